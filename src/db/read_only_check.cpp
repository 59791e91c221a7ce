#include "db/read_only_check.hpp"

#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "db/connection_ops/statement.hpp"

namespace vellumdock::db::read_only {

namespace {

using sql::Token;
using sql::TokenKind;

constexpr std::string_view forbidden_words[] = {
    "INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "CREATE", "TRUNCATE", "GRANT", "REVOKE"};
constexpr std::string_view query_words[] = {"SELECT", "WITH", "EXPLAIN", "SHOW"};

types::AppError refuse(std::string reason) { return types::AppError::QueryNotAllowed{std::move(reason)}; }

types::AppError words_refused(std::string_view word) { return refuse(std::string(word) + " statements are not allowed"); }
types::AppError into_refused() { return refuse("SELECT INTO statements are not allowed"); }

bool word_equals_lower(const Token& token, std::string_view lower) {
  if (token.text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = token.text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_function(const Token& token, std::string_view lower) {
  if (token.kind == TokenKind::Word) return word_equals_lower(token, lower);
  // "pg_advisory_lock" and U&"pg\0061dvisory_lock" name the same function as the bare word
  if (token.kind == TokenKind::QuotedName) return sql::name_value(token) == lower;
  return false;
}

// What one pass over the code finds. Positions in a list are kept as the lowest index found,
// so that the list's order (not the text's) decides the word reported.
struct Findings {
  std::optional<std::string_view> first_word;  // none: the first code token is no word
  bool any_code = false;
  std::size_t forbidden = std::numeric_limits<std::size_t>::max();
  bool into = false;
  std::optional<std::string_view> statement_word;  // the first one met
  std::optional<std::string_view> function;
  bool file_word = false;
  std::size_t statements = 0;
};

Findings scan(const CheckRules& rules, const sql::LexerRules& reading, std::string_view text) {
  Findings f;
  sql::Lexer lex(reading, text);
  bool statement_start = true;
  std::optional<std::string_view> called;  // the watched function name just read
  while (auto token = lex.next()) {
    if (!token->is_code()) continue;
    if (token->kind == TokenKind::Semicolon) {
      statement_start = true;
      continue;
    }
    if (statement_start) ++f.statements;
    if (!f.any_code) {
      f.any_code = true;
      if (token->kind == TokenKind::Word) f.first_word = token->text;
    }
    if (token->kind == TokenKind::Word) {
      for (std::size_t i = 0; i < std::size(forbidden_words) && i < f.forbidden; ++i) {
        if (token->is_word(forbidden_words[i])) f.forbidden = i;
      }
      if (token->is_word("INTO")) f.into = true;
      if (statement_start && !f.statement_word) {
        for (const auto word : rules.statement_words) {
          if (token->is_word(word)) f.statement_word = word;
        }
      }
      for (const auto word : rules.file_words) f.file_word = f.file_word || token->is_word(word);
    }
    // A watched name is a call only when "(" follows it; alone it names a column or a table.
    if (called && token->kind == TokenKind::Punct && token->text == "(") f.function = called;
    called.reset();
    if (!f.function) {
      for (const auto name : rules.functions) {
        if (is_function(*token, name)) called = name;
      }
    }
    statement_start = false;
  }
  return f;
}

std::optional<types::AppError> guard_findings(const Findings& f) {
  if (f.statement_word) return words_refused(*f.statement_word);
  if (f.function) return refuse(std::string(*f.function) + "() is not allowed on a read path");
  if (f.file_word) return into_refused();
  return std::nullopt;
}

std::optional<types::AppError> query_findings(const Findings& f) {
  std::optional<std::string_view> keyword;
  if (f.first_word) {
    for (const auto word : query_words) {
      sql::Token probe{TokenKind::Word, *f.first_word};
      if (probe.is_word(word)) keyword = word;
    }
  }
  if (!keyword) return refuse(std::string(only_queries_message));
  if (*keyword != "SHOW") {
    // A data-changing statement may sit inside a WITH clause or behind EXPLAIN.
    if (f.forbidden < std::size(forbidden_words)) return words_refused(forbidden_words[f.forbidden]);
    // SELECT ... INTO makes a table (PostgreSQL) or writes a file or variables (MariaDB).
    if (f.into) return into_refused();
  }
  if (auto guarded = guard_findings(f)) return guarded;
  if (f.statements > 1) return refuse(std::string(connection_ops::one_statement_only));
  return std::nullopt;
}

template <class Judge>
types::Result<void> under_every_reading(const CheckRules& rules, std::string_view text, Judge judge) {
  if (auto nul = refuse_nul(text); !nul) return nul;
  for (const auto& reading : rules.readings) {
    if (auto refusal = judge(scan(rules, reading, text))) return std::unexpected(std::move(*refusal));
  }
  return {};
}

}  // namespace

types::Result<void> refuse_nul(std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) {
    return std::unexpected(types::AppError::InvalidParameter{std::string(nul_message)});
  }
  return {};
}

types::Result<void> check_query(const CheckRules& rules, std::string_view sql) {
  return under_every_reading(rules, sql, query_findings);
}

types::Result<void> check_in_read_only_tx(const CheckRules& rules, std::string_view sql) {
  return under_every_reading(rules, sql, guard_findings);
}

}  // namespace vellumdock::db::read_only
