#pragma once
// Column kinds of SQLite result columns, from the type names the driver reports.
#include <string_view>

#include "db/types/schema.hpp"

namespace vellumdock::db::sqlite {

// The driver's names ("INTEGER", "TEXT", "NULL" is unknown), case-sensitive; any other name
// goes through the declared-type rules (SqliteDialect::column_kind_from_sqlite_type).
types::ColumnKind column_kind_from_sqlite_wire_type(std::string_view name);

}  // namespace vellumdock::db::sqlite
