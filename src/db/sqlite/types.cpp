/*
 * Turns a reported type name into a column kind in two steps: a fixed name table first, then the
 * dialect's declared-type rules for names the table lacks.
 */
#include "db/sqlite/types.hpp"

#include "db/schema/type_names.hpp"
#include "db/sqlite/dialect.hpp"

namespace vellumdock::db::sqlite {

using types::ColumnKind;

namespace {

// Each entry lists its names separated by "|". "NULL" is listed so that it yields Unknown here and
// does not reach the fallback.
constexpr schema::NamedKinds<ColumnKind> sqlite_wire_names[] = {
    {ColumnKind::Integer, "INT|INT2|INT4|INT8|INTEGER|TINYINT|SMALLINT|MEDIUMINT|BIGINT"},
    {ColumnKind::Float, "REAL|FLOAT|DOUBLE"},
    {ColumnKind::Numeric, "NUMERIC|DECIMAL"},
    {ColumnKind::Text, "TEXT|CHAR|CLOB|BLOB|VARCHAR"},
    {ColumnKind::Boolean, "BOOLEAN"},
    {ColumnKind::Date, "DATE"},
    {ColumnKind::Time, "TIME"},
    {ColumnKind::Timestamp, "DATETIME|TIMESTAMP"},
    {ColumnKind::Json, "JSON"},
    {ColumnKind::Unknown, "NULL"},
};

}  // namespace

ColumnKind column_kind_from_sqlite_wire_type(std::string_view name) {
  if (const auto kind = schema::find_kind<ColumnKind>(sqlite_wire_names, name)) return *kind;
  // For example, "integer" in lower case is not matched above and is decided here.
  return SqliteDialect::column_kind_from_sqlite_type(name);
}

}  // namespace vellumdock::db::sqlite
