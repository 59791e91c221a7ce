#pragma once
// Column kinds of PostgreSQL result columns, from the type names the driver reports.
#include <string_view>

#include "db/types/schema.hpp"

namespace vellumdock::db::postgres {

// Upper-case wire names ("INT4", "TIMESTAMPTZ", "_INT4"); case-sensitive. pgvector types (and
// their "_" array types) are vector; other "_" or "[]" names are array; inet and cidr have no
// wire name here and are unknown.
types::ColumnKind column_kind_from_pg_wire_type(std::string_view name);

}  // namespace vellumdock::db::postgres
