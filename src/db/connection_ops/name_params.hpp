#pragma once
// The bound names of the catalogue statements: a schema and a table (or object) name as fresh
// text values, in that order, for the placeholders of every engine ($1, $2 or ?, ?).
//
//   auto params = name_params("public", "orders");          // {Text "public", Text "orders"}
//   conn.fetch_named_with(sql, params);
//   name_params("shop", "orders", /*twice=*/true);           // schema, table, schema, table
//
// Pure; copies the names (the views may die after the call); never fails.
#include <string_view>
#include <vector>

#include "db/types/value.hpp"

namespace vellumdock::db::connection_ops {

// The schema then the table; `twice` repeats the pair, for statements naming both twice.
std::vector<types::DbValue> name_params(std::string_view schema, std::string_view table, bool twice = false);

}  // namespace vellumdock::db::connection_ops
