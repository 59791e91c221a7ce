/*
 * Builds the SQL text that is particular to SQLite and sorts declared column types into kinds.
 * Names go through the shared schema helpers with the double quote, and casts to text are plain
 * string building. The classifier is a chain of tests on the lower-cased type name in which the
 * first match wins.
 */
#include "db/sqlite/dialect.hpp"

#include "text/unicode.hpp"

namespace vellumdock::db::sqlite {

using types::ColumnKind;

std::string SqliteDialect::quote_ident(std::string_view name) const {
  return schema::quote_identifier(name, '"');
}

std::string SqliteDialect::qualify_table(std::string_view schema, std::string_view table) const {
  return schema::qualify_identifiers(schema, table, '"');
}

std::string SqliteDialect::column_text_cast(std::string_view column) const {
  return format_as_text(quote_ident(column));
}

ColumnKind SqliteDialect::canonicalize_type(std::string_view declared_type) const {
  return column_kind_from_sqlite_type(declared_type);
}

// The expression goes in as it stands, so a column name must be quoted first, as column_text_cast
// does.
std::string SqliteDialect::format_as_text(std::string_view expression) const {
  std::string out = "CAST(";
  out.append(expression).append(" AS TEXT)");
  return out;
}

ColumnKind SqliteDialect::column_kind_from_sqlite_type(std::string_view name) {
  const auto lower = text::to_lower_full(name);
  const std::string_view t = lower;
  const auto has = [t](std::string_view part) { return t.find(part) != std::string_view::npos; };
  // The order matters: "point" and "interval" contain "int".
  if (t.empty()) return ColumnKind::Text;
  if (has("int")) return ColumnKind::Integer;
  if (has("bool")) return ColumnKind::Boolean;
  if (has("char") || has("clob") || has("text") || has("blob")) return ColumnKind::Text;
  if (has("real") || has("floa") || has("doub")) return ColumnKind::Float;
  if (has("dec") || has("num")) return ColumnKind::Numeric;
  // Compared whole, like "time" below: "datetime" passes on to the timestamp test, and "time(3)"
  // ends as Unknown.
  if (t == "date") return ColumnKind::Date;
  if (has("timestamp") || has("datetime")) return ColumnKind::Timestamp;
  if (t == "time") return ColumnKind::Time;
  if (has("json")) return ColumnKind::Json;
  return ColumnKind::Unknown;
}

}  // namespace vellumdock::db::sqlite
