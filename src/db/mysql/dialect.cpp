/*
 * Builds the MySQL spellings of identifiers, parameters and text casts, and sorts declared type
 * names into column kinds. The quoting methods hand the backtick to shared schema helpers, and
 * column_text_cast chains quoting into format_as_text. Nothing here keeps state, so calls may come
 * in any order.
 */
#include "db/mysql/dialect.hpp"

#include "db/schema/type_names.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::mysql {

using types::ColumnKind;

namespace {

// Binary and blob types count as Text and bit as Boolean, so param_cast leaves their markers bare.
constexpr schema::NamedKinds<ColumnKind> mysql_declared_names[] = {
    {ColumnKind::Integer, "int|tinyint|smallint|mediumint|integer|bigint"},
    {ColumnKind::Float, "real|float|double"},
    {ColumnKind::Numeric, "dec|fixed|decimal|numeric"},
    {ColumnKind::Text,
     "char|varchar|text|tinytext|mediumtext|longtext|enum|set|binary|varbinary|blob|tinyblob|"
     "mediumblob|longblob"},
    {ColumnKind::Boolean, "bit|bool|boolean"},
    {ColumnKind::Date, "date"},
    {ColumnKind::Time, "time"},
    {ColumnKind::Timestamp, "datetime|timestamp"},
    {ColumnKind::Json, "json"},
};

}  // namespace

std::string MysqlDialect::quote_ident(std::string_view name) const {
  return schema::quote_identifier(name, '`');
}

std::string MysqlDialect::qualify_table(std::string_view schema, std::string_view table) const {
  return schema::qualify_identifiers(schema, table, '`');
}

// Either way the text holds exactly one "?", so a cast never changes how many values must be
// bound. Time falls to the default and gets no cast.
std::string MysqlDialect::param_cast(std::size_t, ColumnKind kind) const {
  switch (kind) {
    case ColumnKind::Date: return "CAST(? AS DATE)";
    case ColumnKind::Timestamp: return "CAST(? AS DATETIME)";
    default: return "?";
  }
}

std::string MysqlDialect::column_text_cast(std::string_view column) const {
  return format_as_text(quote_ident(column));
}

ColumnKind MysqlDialect::canonicalize_type(std::string_view declared_type) const {
  return column_kind_from_mysql_type(declared_type);
}

// The expression goes in verbatim, so a bare column name must be quoted first, as column_text_cast
// does.
std::string MysqlDialect::format_as_text(std::string_view expression) const {
  std::string out = "CAST(";
  out.append(expression).append(" AS CHAR)");
  return out;
}

ColumnKind MysqlDialect::column_kind_from_mysql_type(std::string_view name) {
  // The table is written in lower case, so "TinyInt" becomes "tinyint" and gives Integer; a name
  // such as "geometry" finds nothing and gives Unknown.
  const auto lower = text::to_lower_full(name);
  return schema::find_kind<ColumnKind>(mysql_declared_names, lower).value_or(ColumnKind::Unknown);
}

}  // namespace vellumdock::db::mysql
