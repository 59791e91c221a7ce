/*
 * Gives a column kind its name for messages and reads a kind back from its spelling.
 */
#include "db/types/schema.hpp"

namespace vellumdock::db::types {

std::string_view display_name(ColumnKind kind) {
  // Indexed by the enumerator's value, so the order must follow ColumnKind: TimeTz is 8 and finds
  // "TimeTz".
  static constexpr std::array<std::string_view, 18> names{
      "Integer", "Float",       "Numeric",  "Text", "Boolean", "Uuid",
      "Date",    "Time",        "TimeTz",   "Timestamp", "TimestampTz", "Interval",
      "Json",    "Array",       "Inet",     "Cidr", "Vector",  "Unknown"};
  const auto index = static_cast<std::size_t>(kind);
  return index < names.size() ? names[index] : "Unknown";
}

std::optional<ColumnKind> parse_column_kind(std::string_view spelling) {
  return codec::parse_spelling<ColumnKind>(spelling);
}

}  // namespace vellumdock::db::types
