#include "db/postgres/read_only.hpp"

#include <array>
#include <string>

#include "text/unicode.hpp"

namespace vellumdock::db::postgres {

namespace {

constexpr std::array<std::string_view, 9> forbidden_words{
    "INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "CREATE", "TRUNCATE", "GRANT", "REVOKE"};

bool is_word_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `word` occurs in `text` with a non-word byte (or the text's end) on both sides.
bool contains_word(std::string_view text, std::string_view word) {
  for (auto pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    const bool starts = pos == 0 || !is_word_byte(text[pos - 1]);
    const auto after = pos + word.size();
    const bool ends = after == text.size() || !is_word_byte(text[after]);
    if (starts && ends) return true;
  }
  return false;
}

types::AppError refuse(std::string reason) {
  return types::AppError::QueryNotAllowed{std::move(reason)};
}

}  // namespace

std::string_view strip_leading_comments(std::string_view sql) noexcept {
  while (true) {
    sql = text::trim_start_space(sql);
    if (sql.size() < 2) return sql;
    if (sql.starts_with("--")) {
      const auto newline = sql.find('\n', 2);
      if (newline == std::string_view::npos) return {};
      sql.remove_prefix(newline + 1);
    } else if (sql.starts_with("/*")) {
      const auto close = sql.find("*/", 2);
      if (close == std::string_view::npos) return {};
      sql.remove_prefix(close + 2);
    } else {
      return sql;
    }
  }
}

types::Result<void> validate_read_only_sql(std::string_view sql) {
  const std::string upper = text::to_upper_full(strip_leading_comments(sql));
  const std::string_view text = upper;
  if (text.starts_with("SHOW")) return {};
  if (!text.starts_with("SELECT") && !text.starts_with("WITH") && !text.starts_with("EXPLAIN")) {
    return std::unexpected(refuse("Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed"));
  }
  // WITH is scanned too: a data-changing statement may sit inside a WITH clause.
  for (const auto word : forbidden_words) {
    if (contains_word(text, word)) {
      return std::unexpected(refuse(std::string(word) + " statements are not allowed"));
    }
  }
  // SELECT ... INTO makes a table (PostgreSQL) or writes a file (MySQL INTO OUTFILE / DUMPFILE).
  if (contains_word(text, "INTO")) {
    return std::unexpected(refuse("SELECT INTO statements are not allowed"));
  }
  return {};
}

}  // namespace vellumdock::db::postgres
