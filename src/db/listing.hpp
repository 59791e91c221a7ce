#pragma once
// What the engines' catalogue listings share: the reading of a schema row. The listings
// themselves are SchemaIntrospector::list_databases, list_schemas and list_tables
// (db/introspector.hpp), with their statements in each engine's listing file.
//
//   SchemaInfo s = schema_info_from_row(row);                       // {"shop", 4, 1}
//   auto names = co_await fetch_texts(conn, sql, "datname");         // one text per row
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/catalog.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::listing {

// name from schema_name, the counts from table_count and view_count (0 when not an integer).
// Never fails.
types::SchemaInfo schema_info_from_row(const types::NamedRow& row);

// The `column` text of each row of `sql` (no parameters), in row order; the statement's AppError
// unchanged.
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_texts(const DatabaseConnection& conn,
                                                                     std::string_view sql, std::string_view column);

}  // namespace vellumdock::db::listing
