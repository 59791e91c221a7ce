#include "db/sqlite/read_only.hpp"

#include <array>

#include "db/postgres/read_only.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::sqlite {

namespace {

constexpr std::array<std::string_view, 6> catalogue_pragmas{
    "table_info", "table_xinfo", "index_list", "index_info", "index_xinfo", "foreign_key_list"};

bool is_word_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Every "(" must directly follow (white space aside) the name of a catalogue pragma. Each
// backward walk stops at the previous "(", so the whole check is linear.
bool only_catalogue_calls(std::string_view text) {
  for (auto open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
    auto end = open;
    while (end > 0 && is_ascii_space(text[end - 1])) --end;
    auto begin = end;
    while (begin > 0 && is_word_byte(text[begin - 1])) --begin;
    const auto name = text.substr(begin, end - begin);
    bool known = false;
    for (const auto pragma : catalogue_pragmas) known = known || text::equals_ascii_ci(name, pragma);
    if (!known) return false;
  }
  return true;
}

}  // namespace

types::Result<void> validate_sqlite_read_only(std::string_view sql) {
  const auto rest = text::trim_start_space(sql);
  if (rest.size() < 6 || !text::equals_ascii_ci(rest.substr(0, 6), "PRAGMA")) {
    return postgres::validate_read_only_sql(sql);
  }
  // The function form "PRAGMA foreign_keys(0)" sets a value just like "= 0".
  if (sql.find('=') != std::string_view::npos || !only_catalogue_calls(rest.substr(6))) {
    return std::unexpected(types::AppError::InvalidParameter{
        "PRAGMA assignments are not permitted in read-only context"});
  }
  return {};
}

}  // namespace vellumdock::db::sqlite
