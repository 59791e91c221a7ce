/*
 * Maps the type name of a result column to a ColumnKind by looking it up in a constant table.
 */
#include "db/mysql/types.hpp"

#include "db/schema/type_names.hpp"

namespace vellumdock::db::mysql {

using types::ColumnKind;

namespace {

// Names of one kind are separated by "|"; the unsigned integers are entries of their own, and
// binary and blob names count as Text.
constexpr schema::NamedKinds<ColumnKind> mysql_wire_names[] = {
    {ColumnKind::Integer,
     "INT|TINYINT|SMALLINT|MEDIUMINT|BIGINT|INT UNSIGNED|TINYINT UNSIGNED|SMALLINT UNSIGNED|"
     "MEDIUMINT UNSIGNED|BIGINT UNSIGNED"},
    {ColumnKind::Float, "FLOAT|DOUBLE"},
    {ColumnKind::Numeric, "DECIMAL"},
    {ColumnKind::Text,
     "CHAR|VARCHAR|TEXT|TINYTEXT|MEDIUMTEXT|LONGTEXT|ENUM|SET|BIT|BINARY|VARBINARY|BLOB|TINYBLOB|"
     "MEDIUMBLOB|LONGBLOB"},
    {ColumnKind::Boolean, "BOOLEAN"},
    {ColumnKind::Date, "DATE"},
    {ColumnKind::Time, "TIME"},
    {ColumnKind::Timestamp, "DATETIME|TIMESTAMP"},
    {ColumnKind::Json, "JSON"},
};

}  // namespace

// "BIGINT UNSIGNED" gives Integer; "YEAR" is in no list and gives Unknown.
ColumnKind column_kind_from_mysql_wire_type(std::string_view name) {
  return schema::find_kind<ColumnKind>(mysql_wire_names, name).value_or(ColumnKind::Unknown);
}

}  // namespace vellumdock::db::mysql
