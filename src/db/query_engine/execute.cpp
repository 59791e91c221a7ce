// Ad-hoc SQL: the MCP tools' read-only and write paths and the SQL editor's script statements.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql/lexer_rules.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/sqlite/lexer_rules.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::query_engine {

namespace asio = boost::asio;
using schema::DatabaseEngine;
using types::QueryResult;

namespace {

constexpr std::int64_t default_row_cap = 1000;
constexpr std::int64_t max_row_cap = 10000;

std::span<const sql::LexerRules> readings_of(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::Postgres: return postgres::lexer_readings();
    case DatabaseEngine::Mysql: return mysql::lexer_readings();
    case DatabaseEngine::Sqlite: break;
  }
  return {&sqlite::lexer_rules(), 1};
}

// Whether the outermost query ends in a row limit of its own: a LIMIT clause, or FETCH FIRST|NEXT
// ... ROW|ROWS ONLY|WITH TIES, outside parentheses (a subquery's or a CTE's limit bounds that
// part only). LIMIT as a name does not count: after AS or ".", or with nothing that could be a
// count after it (a FROM, a ",", the end). Code inside a MariaDB executable comment does not
// count either: the server skips it when the version asks for a newer one.
bool has_top_level_limit(const sql::LexerRules& rules, std::string_view sql) {
  std::vector<sql::Token> top;  // the code tokens outside parentheses, in order
  sql::Lexer lex(rules, sql);
  int depth = 0;
  while (auto token = lex.next()) {
    if (!token->is_code() || lex.in_executable_comment()) continue;
    const bool punct = token->kind == sql::TokenKind::Punct;
    if (punct && token->text == ")") --depth;
    if (depth == 0) top.push_back(*token);
    if (punct && token->text == "(") ++depth;
  }
  const auto word_at = [&](std::size_t i, std::string_view word) { return i < top.size() && top[i].is_word(word); };
  const auto names_before = [&](std::size_t i) {
    return i > 0 && (top[i - 1].is_word("AS") || (top[i - 1].kind == sql::TokenKind::Punct && top[i - 1].text == "."));
  };
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (names_before(i)) continue;
    if (top[i].is_word("LIMIT")) {
      const bool count_follows = i + 1 < top.size() && !word_at(i + 1, "FROM") &&
                                 !(top[i + 1].kind == sql::TokenKind::Punct && top[i + 1].text != "(" &&
                                   top[i + 1].text != "-" && top[i + 1].text != "+" && top[i + 1].text != "?" &&
                                   !top[i + 1].text.starts_with("$"));
      if (count_follows) return true;
    }
    if (top[i].is_word("FETCH") && (word_at(i + 1, "FIRST") || word_at(i + 1, "NEXT"))) {
      for (std::size_t j = i + 2; j < top.size() && j <= i + 4; ++j) {
        if ((word_at(j, "ROW") || word_at(j, "ROWS")) && (word_at(j + 1, "ONLY") || word_at(j + 1, "WITH"))) return true;
      }
    }
  }
  return false;
}

// Whether the text ends inside a block comment that is never closed (SQLite runs such a text,
// the comment taking in whatever follows).
bool ends_in_open_comment(const sql::LexerRules& rules, std::string_view sql) {
  sql::Lexer lex(rules, sql);
  std::optional<sql::Token> last;
  while (auto token = lex.next()) last = token;
  return last && last->kind == sql::TokenKind::Comment && !last->closed && last->text.starts_with("/*");
}

// Trailing blanks (Unicode) and ";"s, taken off together.
std::string_view trim_statement_end(std::string_view sql) {
  while (true) {
    const auto trimmed = text::trim_end_space(sql);
    std::size_t end = trimmed.size();
    while (end > 0 && trimmed[end - 1] == ';') --end;
    if (end == sql.size()) return sql;
    sql = trimmed.substr(0, end);
  }
}

QueryResult to_result(DecodedRows decoded, std::string sql, StatementClock::time_point started) {
  QueryResult result;
  result.columns = std::move(decoded.columns);
  if (decoded.written) {
    result.rows = types::ResultRows::from_written(std::move(*decoded.written));
  } else {
    result.rows = types::ResultRows::from_cells(result.columns, std::move(decoded.rows));
  }
  result.sql = std::move(sql);
  result.query_time_ms = elapsed_ms(started);
  return result;
}

}  // namespace

std::string_view statement_final_text(std::string_view statement) noexcept {
  while (!statement.empty() && statement.back() == ';') statement.remove_suffix(1);
  return statement;
}

Result<std::int64_t> readonly_row_cap(std::optional<std::int64_t> limit) {
  if (!limit) return default_row_cap;
  if (*limit < 0) {
    return std::unexpected(AppError::InvalidParameter{"limit must not be negative, got " + std::to_string(*limit)});
  }
  return std::min(*limit, max_row_cap);
}

std::string readonly_final_text(DatabaseEngine engine, std::string_view sql, std::int64_t cap) {
  const auto base = trim_statement_end(sql);
  const auto readings = readings_of(engine);
  // The reading decides nothing before the first word (only blanks and comments stand there).
  const bool show = sql::first_word(readings.front(), base).size() == 4 &&
                    text::equals_ascii_ci(sql::first_word(readings.front(), base), "SHOW");
  const bool own_limit =
      std::all_of(readings.begin(), readings.end(), [&](const auto& rules) { return has_top_level_limit(rules, base); });
  std::string out(base);
  if (!show && !own_limit) {
    // The clause must not end up inside a comment: an open one is closed first.
    if (std::any_of(readings.begin(), readings.end(), [&](const auto& rules) { return ends_in_open_comment(rules, base); })) {
      out += "*/";
    }
    out += "\nLIMIT ";
    out += std::to_string(cap);
  }
  return out;
}

asio::awaitable<Result<QueryResult>> QueryEngine::execute_any(const DatabaseConnection& conn, std::string_view sql,
                                                             std::optional<std::string_view> schema,
                                                             std::optional<types::RowsLayout> as_text) {
  const auto started = StatementClock::now();
  const std::string final_text(statement_final_text(sql));
  auto rows = co_await conn.execute_any(final_text, schema, as_text);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return to_result(std::move(*rows), final_text, started);
}

asio::awaitable<Result<QueryResult>> QueryEngine::execute_readonly(const DatabaseConnection& conn, std::string_view sql,
                                                                  std::optional<std::int64_t> limit,
                                                                  std::optional<std::string_view> schema,
                                                                  std::optional<types::RowsLayout> as_text) {
  const auto started = StatementClock::now();
  auto cap = readonly_row_cap(limit);
  if (!cap) co_return std::unexpected(std::move(cap.error()));
  if (as_text) as_text->expected_rows = static_cast<std::size_t>(*cap);
  auto checked = StrictReadText::check(conn.engine(), readonly_final_text(conn.engine(), sql, *cap));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto rows = co_await conn.execute_in_readonly_tx(*checked, schema, as_text);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return to_result(std::move(*rows), checked->text(), started);
}

asio::awaitable<Result<QueryResult>> QueryEngine::execute_in_session(ScriptSession& session,
                                                                    std::string_view statement,
                                                                    std::optional<types::RowsLayout> as_text) {
  const auto started = StatementClock::now();
  const std::string final_text(statement_final_text(statement));
  auto rows = co_await session.execute(final_text, as_text);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return to_result(std::move(*rows), final_text, started);
}

}  // namespace vellumdock::db::query_engine
