#include "db/sqlite/read_only.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/connection_ops/statement.hpp"
#include "db/read_only_check.hpp"
#include "text/unicode.hpp"
#include "db/sqlite/lexer_rules.hpp"

namespace vellumdock::db::sqlite {

namespace {

using sql::Token;
using sql::TokenKind;

constexpr std::string_view statement_words[] = {"ATTACH", "DETACH", "VACUUM"};
constexpr std::string_view functions[] = {"load_extension"};

// Pragmas that, without "=", only read.
constexpr std::string_view reading_pragmas[] = {
    "analysis_limit", "application_id", "auto_vacuum", "automatic_index", "busy_timeout", "cache_size",
    "cache_spill", "cell_size_check", "checkpoint_fullfsync", "collation_list", "compile_options",
    "data_version", "database_list", "defer_foreign_keys", "encoding", "foreign_key_check",
    "foreign_key_list", "foreign_keys", "freelist_count", "fullfsync", "function_list", "hard_heap_limit",
    "ignore_check_constraints", "index_info", "index_list", "index_xinfo", "integrity_check", "journal_mode",
    "journal_size_limit", "legacy_alter_table", "locking_mode", "max_page_count", "mmap_size", "module_list",
    "page_count", "page_size", "pragma_list", "query_only", "quick_check", "read_uncommitted",
    "recursive_triggers", "reverse_unordered_selects", "schema_version", "secure_delete", "soft_heap_limit",
    "synchronous", "table_info", "table_list", "table_xinfo", "temp_store", "threads", "trusted_schema",
    "user_version", "wal_autocheckpoint", "writable_schema"};

// Of those, the ones whose "(argument)" names what to read rather than a value to set.
constexpr std::string_view reading_with_argument[] = {
    "table_info", "table_xinfo", "index_list", "index_info", "index_xinfo", "foreign_key_list",
    "foreign_key_check", "integrity_check", "quick_check", "table_list"};

// Built-in functions whose effects end with the statement (fts3_tokenizer, load_extension,
// FTS's optimize, sqlite_log and the r-tree debugging functions are not among them).
constexpr std::string_view harmless_functions[] = {
    "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg", "bm25", "ceil", "ceiling",
    "changes", "char", "coalesce", "cos", "cosh", "count", "cume_dist", "current_date", "current_time",
    "current_timestamp", "date", "datetime", "degrees", "dense_rank", "exp", "first_value", "floor", "format",
    "glob", "group_concat", "hex", "highlight", "ifnull", "iif", "instr", "json", "json_array", "json_array_length",
    "json_extract", "json_group_array", "json_group_object", "json_insert", "json_object", "json_patch",
    "json_quote", "json_remove", "json_replace", "json_set", "json_type", "json_valid", "julianday", "lag",
    "last_insert_rowid", "last_value", "lead", "length", "like", "likelihood", "likely", "ln", "log", "log10",
    "log2", "lower", "ltrim", "match", "matchinfo", "max", "min", "mod", "nth_value", "ntile", "nullif", "offsets",
    "percent_rank", "pi", "pow", "power", "printf", "quote", "radians", "random", "randomblob", "rank", "replace",
    "round", "row_number", "rtrim", "sign", "sin", "sinh", "snippet", "soundex", "sqlite_compileoption_get",
    "sqlite_compileoption_used", "sqlite_source_id", "sqlite_version", "sqrt", "strftime", "substr", "substring",
    "subtype", "sum", "tan", "tanh", "time", "total", "total_changes", "trim", "trunc", "typeof", "unicode",
    "unixepoch", "unlikely", "upper", "zeroblob"};

// Built on the first call and kept. It refers to the constant behind lexer_rules() and to the
// arrays above, which all last as long as the program.
const read_only::CheckRules& rules() {
  static const read_only::CheckRules r{{&lexer_rules(), 1}, statement_words, functions, {}};
  return r;
}

types::AppError assignment() {
  return types::AppError::InvalidParameter{"PRAGMA assignments are not permitted in read-only context"};
}

// The name a pragma token stands for: a word as written, a quoted name without its quotes.
std::string name_of(const Token& token) {
  // A text under two characters has no pair of quotes to strip: front() needs a character, and
  // size() - 2 would wrap around.
  if (token.kind != TokenKind::QuotedName || token.text.size() < 2) return std::string(token.text);
  const char quote = token.text.front() == '[' ? ']' : token.text.front();
  std::string name;
  const auto inside = token.text.substr(1, token.text.size() - 2);
  for (std::size_t i = 0; i < inside.size(); ++i) {
    // A doubled closing quote inside the name stands for one, so "a""b" gives a"b.
    if (inside[i] == quote && i + 1 < inside.size() && inside[i + 1] == quote) ++i;
    name.push_back(inside[i]);
  }
  return name;
}

// Whole names are compared without regard to ASCII case: "Page_Count" matches "page_count", "page"
// does not.
bool listed(std::span<const std::string_view> list, std::string_view name) {
  return std::ranges::any_of(list, [&](std::string_view p) { return text::equals_ascii_ci(p, name); });
}

// The PRAGMA rule, on a text whose first code word is PRAGMA.
types::Result<void> check_pragma(std::string_view text) {
  sql::Lexer lex(lexer_rules(), text);
  // The head is kept as tokens, so spaces and comments between its parts make no difference to the
  // size tests below.
  std::vector<Token> head;  // the code tokens after PRAGMA up to "(", "=", ";" or the end
  bool in_head = true, seen_pragma = false, after_semicolon = false;
  std::optional<Token> previous;
  std::size_t statements = 1;
  std::optional<std::string> name;
  while (auto token = lex.next()) {
    if (!token->is_code()) continue;
    if (!seen_pragma) {
      seen_pragma = true;
      continue;
    }
    if (after_semicolon) {
      ++statements;
      after_semicolon = false;
    }
    const bool opens = token->kind == TokenKind::Punct && token->text == "(";
    const bool assigns = token->kind == TokenKind::Punct && token->text == "=";
    if (in_head && (opens || assigns || token->kind == TokenKind::Semicolon)) {
      in_head = false;
      // [schema "."] name
      const bool one = head.size() == 1;
      const bool qualified = head.size() == 3 && head[1].text == ".";
      const auto is_name = [](const Token& t) { return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedName; };
      if ((one && is_name(head[0])) || (qualified && is_name(head[0]) && is_name(head[2]))) name = name_of(head.back());
      else return std::unexpected(assignment());
    }
    // Tested for every token, not just the one that ends the head, so "=" is refused inside an
    // argument as well.
    if (assigns) return std::unexpected(assignment());
    if (opens) {
      // Comparing the data pointers asks whether the previous token is the very one that ended the
      // head, not merely one with equal text. In "table_info((t))" the second "(" follows the
      // first, so it is refused.
      const bool after_name = previous && !head.empty() && previous->text.data() == head.back().text.data();
      if (!after_name || !name || !listed(reading_with_argument, *name)) return std::unexpected(assignment());
    }
    if (token->kind == TokenKind::Semicolon) after_semicolon = true;
    if (in_head) head.push_back(*token);
    previous = token;
  }
  // The text ended without "(", "=" or ";", so the loop never closed the head and the name has to
  // be taken here.
  if (in_head) {
    const bool one = head.size() == 1;
    const bool qualified = head.size() == 3 && head[1].text == ".";
    if (!one && !qualified) return std::unexpected(assignment());
    name = name_of(head.back());
  }
  // The name is set on every way to this point: by the loop when it closed the head, or just
  // above.
  if (!listed(reading_pragmas, *name)) {
    return std::unexpected(types::AppError::InvalidParameter{"PRAGMA " + *name + " is not permitted in read-only context"});
  }
  if (statements > 1) {
    return std::unexpected(types::AppError::QueryNotAllowed{std::string(connection_ops::one_statement_only)});
  }
  return {};
}

bool starts_with_pragma(std::string_view sql) {
  return Token{TokenKind::Word, sql::first_word(lexer_rules(), sql)}.is_word("PRAGMA");
}

// What the authorizer refused first, as the refusal's text.
std::string denial(int action, const char* a, const char* b) {
  // SQLite passes null for arguments an action does not use, and a std::string must not be built
  // from a null pointer.
  const std::string first = a ? a : "";
  const std::string second = b ? b : "";
  // DDL writes the schema table before it asks for its own action
  const bool schema_table = first == "sqlite_master" || first == "sqlite_temp_master" || first == "sqlite_schema" ||
                            first == "sqlite_temp_schema";
  if (schema_table && (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE)) {
    return "changing the schema is not allowed on a read path";
  }
  switch (action) {
    case SQLITE_FUNCTION: return second + "() is not allowed on a read path";
    case SQLITE_PRAGMA: return "PRAGMA " + first + (b ? " with an argument" : "") + " is not allowed on a read path";
    case SQLITE_INSERT: return "INSERT into " + first + " is not allowed on a read path";
    case SQLITE_UPDATE: return "UPDATE of " + first + " is not allowed on a read path";
    case SQLITE_DELETE: return "DELETE from " + first + " is not allowed on a read path";
    case SQLITE_ATTACH: return "ATTACH is not allowed on a read path";
    case SQLITE_DETACH: return "DETACH is not allowed on a read path";
    case SQLITE_TRANSACTION: return first + " is not allowed on a read path";
    case SQLITE_SAVEPOINT: return "SAVEPOINT is not allowed on a read path";
    case SQLITE_ANALYZE: return "ANALYZE is not allowed on a read path";
    case SQLITE_REINDEX: return "REINDEX is not allowed on a read path";
    default: return "changing the schema is not allowed on a read path";
  }
}

// SQLite calls this while compiling a statement; state is the refusal_ of the ReadAuthorizer that
// registered it. Whatever no case allows is denied, so an action code that is not named here is
// refused.
int authorize(void* state, int action, const char* a, const char* b, const char*, const char*) {
  auto& self = *static_cast<std::optional<std::string>*>(state);
  bool allowed = false;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE: allowed = true; break;
    // SQLite asks this when it first connects a virtual table (json_each, pragma_table_info, an
    // FTS table) in a statement; the schema table itself stays unwritable (DEFENSIVE, query_only).
    case SQLITE_UPDATE: allowed = a != nullptr && (std::string_view(a) == "sqlite_master" ||
                                                   std::string_view(a) == "sqlite_temp_master");
      break;
    case SQLITE_FUNCTION: allowed = b != nullptr && listed(harmless_functions, b); break;
    // For example, cache_size passes without an argument but not with one, while table_info passes
    // with its table name.
    case SQLITE_PRAGMA:
      // a = the pragma, b = its argument or value: only the listed reading ones, and an argument
      // only for those that read with one
      allowed = a != nullptr && listed(reading_pragmas, a) && (b == nullptr || listed(reading_with_argument, a));
      break;
    default: break;
  }
  if (allowed) return SQLITE_OK;
  // Only the first refusal is kept, so a later one cannot replace the reason that is reported.
  if (!self) self = denial(action, a, b);
  // SQLITE_DENY makes the whole compilation fail with an error, which the caller can pass to
  // refused_or.
  return SQLITE_DENY;
}

}  // namespace

// SQLite keeps the address of refusal_, so the object must stay in place while it is registered. A
// connection has one authorizer, and this call replaces any earlier one.
ReadAuthorizer::ReadAuthorizer(sqlite3* db) : db_(db) { sqlite3_set_authorizer(db_, authorize, &refusal_); }

// Leaves the connection with no authorizer instead of restoring an earlier one, so two of these
// objects should not overlap on one connection.
ReadAuthorizer::~ReadAuthorizer() { sqlite3_set_authorizer(db_, nullptr, nullptr); }

// A stored refusal wins and the given error is dropped; without one the error comes back
// unchanged.
types::AppError ReadAuthorizer::refused_or(types::AppError error) const {
  if (refusal_) return types::AppError::QueryNotAllowed{*refusal_};
  return error;
}

types::Result<void> validate_read_only_sql(std::string_view sql) { return read_only::check_query(rules(), sql); }

types::Result<void> validate_sqlite_read_only(std::string_view sql) {
  // SQLite stops reading at the first NUL, so text after one would be checked but not run; it is
  // refused before anything else looks at the text.
  if (auto nul = read_only::refuse_nul(sql); !nul) return nul;
  if (starts_with_pragma(sql)) return check_pragma(sql);
  return validate_read_only_sql(sql);
}

types::Result<void> validate_in_read_only_tx(std::string_view sql) {
  if (auto nul = read_only::refuse_nul(sql); !nul) return nul;
  if (starts_with_pragma(sql)) return check_pragma(sql);
  return read_only::check_in_read_only_tx(rules(), sql);
}

}  // namespace vellumdock::db::sqlite
