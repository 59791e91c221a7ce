#include "db/mysql/read_only.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql/lexer_rules.hpp"
#include "db/read_only_check.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::mysql {

namespace {

using sql::Token;
using sql::TokenKind;

// Each commits the open transaction before it runs, or acts outside it: a read-only transaction
// cannot hold them back.
constexpr std::string_view statement_words[] = {
    "ALTER",   "ANALYZE",  "BACKUP",    "BEGIN",     "BINLOG",   "CACHE",   "CALL",    "CHANGE",   "CHECK",
    "COMMIT",  "CREATE",   "DEALLOCATE", "DO",       "DROP",     "EXECUTE", "FLUSH",   "GRANT",    "HANDLER",
    "INSTALL", "KILL",     "LOAD",      "LOCK",      "OPTIMIZE", "PREPARE", "PURGE",   "RELEASE",  "RENAME",
    "REPAIR",  "RESET",    "REVOKE",    "ROLLBACK",  "SAVEPOINT", "SET",    "SHUTDOWN", "START",   "STOP",
    "TRUNCATE", "UNINSTALL", "UNLOCK",  "USE",       "XA"};

// User locks live with the session, not the transaction.
constexpr std::string_view functions[] = {"get_lock", "release_lock", "release_all_locks"};

constexpr std::string_view file_words[] = {"OUTFILE", "DUMPFILE"};

// Built-in functions whose effects end with the statement. Called as `name(`, each is the
// server's own whatever the database holds; a blank or a comment before "(" (or quotes, or a
// database name) can make it a stored function of that name instead.
constexpr std::string_view builtins[] = {
    "ABS", "ACOS", "ADDDATE", "ADDTIME", "ADD_MONTHS", "AES_DECRYPT", "AES_ENCRYPT", "ASCII", "ASIN", "ATAN",
    "ATAN2", "AVG", "BIN", "BIT_AND", "BIT_COUNT", "BIT_LENGTH", "BIT_OR", "BIT_XOR", "CAST", "CEIL", "CEILING",
    "CHARACTER_LENGTH", "CHARSET", "CHAR_LENGTH", "CHR", "COALESCE", "COERCIBILITY", "COLLATION", "COLUMN_CHECK",
    "COLUMN_EXISTS", "COLUMN_GET", "COLUMN_JSON", "COLUMN_LIST", "COMPRESS", "CONCAT", "CONCAT_WS", "CONNECTION_ID",
    "CONV", "CONVERT_TZ", "COS", "COT", "COUNT", "CRC32", "CRC32C", "CUME_DIST", "CURDATE", "CURRENT_DATE",
    "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURTIME", "DATABASE", "DATE",
    "DATEDIFF", "DATE_ADD", "DATE_FORMAT", "DATE_SUB", "DAY", "DAYNAME", "DAYOFMONTH", "DAYOFWEEK", "DAYOFYEAR",
    "DECODE", "DECODE_HISTOGRAM", "DEGREES", "DENSE_RANK", "ELT", "ENCODE", "EXP", "EXPORT_SET", "EXTRACT",
    "EXTRACTVALUE", "FIELD", "FIND_IN_SET", "FIRST_VALUE", "FLOOR", "FORMAT", "FOUND_ROWS", "FROM_BASE64",
    "FROM_DAYS", "FROM_UNIXTIME", "GREATEST", "GROUP_CONCAT", "HEX", "HOUR", "IFNULL", "INET6_ATON", "INET6_NTOA",
    "INET_ATON", "INET_NTOA", "INSTR", "ISNULL", "IS_FREE_LOCK", "IS_IPV4", "IS_IPV4_COMPAT", "IS_IPV4_MAPPED", "IS_IPV6", "IS_USED_LOCK",
    "JSON_ARRAY", "JSON_ARRAYAGG", "JSON_ARRAY_APPEND", "JSON_ARRAY_INSERT", "JSON_COMPACT", "JSON_CONTAINS",
    "JSON_CONTAINS_PATH", "JSON_DEPTH", "JSON_DETAILED", "JSON_EQUALS", "JSON_EXISTS", "JSON_EXTRACT",
    "JSON_INSERT", "JSON_KEYS", "JSON_LENGTH", "JSON_LOOSE", "JSON_MERGE", "JSON_MERGE_PATCH",
    "JSON_MERGE_PRESERVE", "JSON_NORMALIZE", "JSON_OBJECT", "JSON_OBJECTAGG", "JSON_OVERLAPS", "JSON_PRETTY",
    "JSON_QUERY", "JSON_QUOTE", "JSON_REMOVE", "JSON_REPLACE", "JSON_SEARCH", "JSON_SET", "JSON_TYPE",
    "JSON_UNQUOTE", "JSON_VALID", "JSON_VALUE", "LAG", "LAST_DAY", "LAST_VALUE", "LCASE", "LEAD", "LEAST",
    "LENGTH", "LENGTHB", "LN", "LOCALTIME", "LOCALTIMESTAMP", "LOCATE", "LOG", "LOG10", "LOG2", "LOWER", "LPAD",
    "LTRIM", "MAKEDATE", "MAKETIME", "MAKE_SET", "MAX", "MD5", "MEDIAN", "MICROSECOND", "MID", "MIN", "MINUTE",
    "MONTH", "MONTHNAME", "NATURAL_SORT_KEY", "NOW", "NTH_VALUE", "NTILE", "NULLIF", "NVL", "NVL2", "OCT",
    "OCTET_LENGTH", "ORD", "PERCENTILE_CONT", "PERCENTILE_DISC", "PERCENT_RANK", "PERIOD_ADD", "PERIOD_DIFF", "PI",
    "POSITION", "POW", "POWER", "QUARTER", "QUOTE", "RADIANS", "RAND", "RANK", "REGEXP_INSTR",
    "REGEXP_REPLACE", "REGEXP_SUBSTR", "REVERSE", "ROUND", "ROW_COUNT", "ROW_NUMBER", "RPAD", "RTRIM", "SCHEMA",
    "SECOND", "SEC_TO_TIME", "SESSION_USER", "SFORMAT", "SHA", "SHA1", "SHA2", "SIGN", "SIN", "SOUNDEX", "SPACE",
    "SQRT", "STD", "STDDEV", "STDDEV_POP", "STDDEV_SAMP", "STRCMP", "STR_TO_DATE", "ST_ASGEOJSON", "ST_ASTEXT",
    "ST_CONTAINS", "ST_DISTANCE", "ST_GEOMFROMTEXT", "ST_INTERSECTS", "ST_WITHIN", "ST_X", "ST_Y", "SUBDATE",
    "SUBSTR", "SUBSTRING", "SUBSTRING_INDEX", "SUBTIME", "SUM", "SYSDATE", "SYSTEM_USER", "SYS_GUID", "TAN", "TIME",
    "TIMEDIFF", "TIMESTAMP", "TIMESTAMPADD", "TIMESTAMPDIFF", "TIME_FORMAT", "TIME_TO_SEC", "TO_BASE64", "TO_CHAR",
    "TO_DAYS", "TO_SECONDS", "TRIM", "UCASE", "UNCOMPRESS", "UNCOMPRESSED_LENGTH", "UNHEX", "UNIX_TIMESTAMP",
    "UPPER", "USER", "UTC_DATE", "UTC_TIME", "UTC_TIMESTAMP", "UUID", "UUID_SHORT", "VARIANCE", "VAR_POP",
    "VAR_SAMP", "VERSION", "WEEK", "WEEKDAY", "WEEKOFYEAR", "WEIGHT_STRING", "YEAR", "YEARWEEK"};

// Reserved words that "(" may follow without making a call: no stored function answers to them
// unquoted, with or without blanks before the "(".
constexpr std::string_view reserved_before_paren[] = {
    "ALL", "AND", "ANY", "AS", "BETWEEN", "BINARY", "BY", "CASE", "CHAR", "CONVERT", "DEFAULT", "DISTINCT",
    "DISTINCTROW", "DIV", "ELSE", "EXCEPT", "EXISTS", "FOR", "FROM", "HAVING", "IF", "IN", "INDEX", "INTERSECT",
    "INTERVAL", "IS", "JOIN", "KEY", "LEFT", "LIKE", "LIMIT", "MATCH", "MOD", "NOT", "ON", "OR", "OVER",
    "PARTITION", "RECURSIVE", "REGEXP", "REPEAT", "REPLACE", "RIGHT", "RLIKE", "ROW", "SELECT", "SOME",
    "STRAIGHT_JOIN", "THEN", "UNION", "USING", "VALUES", "WHEN", "WHERE", "WITH", "XOR"};

// Types whose "(" holds a length or a precision, after CAST's AS or in JSON_TABLE's COLUMNS.
constexpr std::string_view sized_types[] = {"BIGINT", "BINARY", "BIT", "CHAR", "CHARACTER", "DATETIME", "DEC",
                                            "DECIMAL", "DOUBLE", "FIXED", "FLOAT", "INT", "INTEGER", "NCHAR",
                                            "NUMERIC", "REAL", "SMALLINT", "TIME", "TIMESTAMP", "TINYINT",
                                            "VARBINARY", "VARCHAR"};

bool listed(std::span<const std::string_view> list, std::string_view word) {
  return std::ranges::any_of(list, [&](std::string_view w) { return text::equals_ascii_ci(w, word); });
}

const read_only::CheckRules& rules() {
  static const read_only::CheckRules r{lexer_readings(), statement_words, functions, file_words};
  return r;
}

types::AppError refuse(std::string reason) { return types::AppError::QueryNotAllowed{std::move(reason)}; }

struct Code {
  Token token;
  bool glued;  // nothing (no blank, no comment) between the previous code token and this one
};

bool is_punct(const Code& c, std::string_view p) { return c.token.kind == TokenKind::Punct && c.token.text == p; }

// Past the ")" that closes the "(" at `open`; code.size() when it is never closed.
std::size_t after_group(const std::vector<Code>& code, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (is_punct(code[i], "(")) ++depth;
    if (is_punct(code[i], ")") && --depth == 0) return i + 1;
  }
  return code.size();
}

// Whether the word before the "(" at `open` may stand there without calling a function of its
// own choosing; the refusal when not.
std::optional<types::AppError> judge_call(const std::vector<Code>& code, std::size_t open, bool in_columns) {
  const Code& name = code[open - 1];
  const Code* before = open >= 2 ? &code[open - 2] : nullptr;
  const std::string_view word = name.token.text;
  const auto shown = [&] { return std::string(word) + "()"; };
  const bool named = name.token.kind == TokenKind::Word || name.token.kind == TokenKind::QuotedName;
  if (!named) return std::nullopt;  // "(" groups or opens a subquery
  if (before && is_punct(*before, ".")) {
    const std::string qualifier = open >= 3 ? std::string(code[open - 3].token.text) + "." : std::string(".");
    return refuse(qualifier + shown() + " is not allowed on a read path");
  }
  if (name.token.kind == TokenKind::QuotedName) return refuse(shown() + " is not allowed on a read path");
  // MariaDB reads "1f" as one name: the stored function 1f.
  if (before && name.glued && before->token.kind == TokenKind::Number) {
    return refuse(std::string(before->token.text) + shown() + " is not allowed on a read path");
  }
  if (listed(reserved_before_paren, word)) return std::nullopt;
  const bool after_group_end = before && is_punct(*before, ")");
  if (after_group_end && text::equals_ascii_ci(word, "AGAINST")) return std::nullopt;  // MATCH (a) AGAINST (...)
  if (before && before->token.kind == TokenKind::String && text::equals_ascii_ci(word, "COLUMNS")) return std::nullopt;
  if (before && (before->token.is_word("FROM") || before->token.is_word("JOIN")) &&
      text::equals_ascii_ci(word, "JSON_TABLE")) {
    return std::nullopt;
  }
  if (listed(sized_types, word) && (in_columns || (before && before->token.is_word("AS")))) return std::nullopt;
  // WITH name (columns) AS (...): a common table expression's column list.
  const std::size_t next = after_group(code, open);
  if (next + 1 < code.size() && code[next].token.is_word("AS") && is_punct(code[next + 1], "(")) return std::nullopt;
  if (!listed(builtins, word)) return refuse(shown() + " is not allowed on a read path");
  if (!code[open].glued) {
    return refuse(std::string(word) + " (...) is not allowed on a read path: no blank or comment may stand between a "
                                      "function's name and its \"(\"");
  }
  return std::nullopt;
}

// What only an exact reading shows, refused on every read path: executable comments, calls of
// anything but a listed built-in, assignments to variables, sequences moved on.
std::optional<types::AppError> strict_findings(const sql::LexerRules& reading, std::string_view sql) {
  std::vector<Code> code;
  sql::Lexer lex(reading, sql);
  bool glued = true;
  while (auto token = lex.next()) {
    if (token->kind == TokenKind::Comment && (token->text.starts_with("/*!") || token->text.starts_with("/*M!"))) {
      return refuse("executable comments are not allowed on a read path");
    }
    if (!token->is_code()) {
      glued = false;
      continue;
    }
    code.push_back({*token, glued});
    glued = true;
  }
  std::vector<bool> columns;  // per open "(": whether it holds JSON_TABLE's column list
  for (std::size_t i = 0; i < code.size(); ++i) {
    const Token& t = code[i].token;
    if (is_punct(code[i], ":") && i + 1 < code.size() && code[i + 1].glued && is_punct(code[i + 1], "=")) {
      return refuse("assignments (:=) are not allowed on a read path");
    }
    if (t.is_word("NEXT") && i + 2 < code.size() && code[i + 1].token.is_word("VALUE") &&
        code[i + 2].token.is_word("FOR")) {
      return refuse("NEXT VALUE FOR is not allowed on a read path");
    }
    if (t.is_word("NEXTVAL") && i > 0 && is_punct(code[i - 1], ".")) return refuse("NEXTVAL is not allowed on a read path");
    if (is_punct(code[i], ")") && !columns.empty()) columns.pop_back();
    if (!is_punct(code[i], "(")) continue;
    const bool in_columns = !columns.empty() && columns.back();
    if (i > 0) {
      if (auto refusal = judge_call(code, i, in_columns)) return refusal;
    }
    columns.push_back(i > 0 && code[i - 1].token.is_word("COLUMNS"));
  }
  return std::nullopt;
}

template <class Check>
types::Result<void> strictly(std::string_view sql, Check check) {
  if (auto plain = check(rules(), sql); !plain) return plain;
  for (const auto& reading : lexer_readings()) {
    if (auto refusal = strict_findings(reading, sql)) return std::unexpected(std::move(*refusal));
  }
  return {};
}

}  // namespace

std::span<const std::string_view> harmless_builtins() noexcept { return builtins; }
std::span<const std::string_view> words_before_paren() noexcept { return reserved_before_paren; }

types::Result<void> validate_read_only_sql(std::string_view sql) { return strictly(sql, read_only::check_query); }

types::Result<void> validate_in_read_only_tx(std::string_view sql) {
  return strictly(sql, read_only::check_in_read_only_tx);
}

}  // namespace vellumdock::db::mysql
