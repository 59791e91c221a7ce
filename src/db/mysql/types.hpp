#pragma once
// Column kinds of MySQL / MariaDB result columns, from the type names the driver reports.
#include <string_view>

#include "db/types/schema.hpp"

namespace vellumdock::db::mysql {

// Upper-case wire names ("BIGINT UNSIGNED", "VARCHAR"); case-sensitive. On the wire "BIT" is
// text (the declared type "bit" is boolean).
types::ColumnKind column_kind_from_mysql_wire_type(std::string_view name);

}  // namespace vellumdock::db::mysql
