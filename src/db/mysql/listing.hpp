#pragma once
// The MySQL / MariaDB catalogue listings: the server's databases, the connection's database as
// its one schema with table and view counts, and one schema's tables and views with estimates
// and join flags. The engine-neutral dispatch is SchemaIntrospector (db/introspector.hpp).
//
//   auto names = co_await list_databases(conn);           // {"shop", "test"}
//   auto schemas = co_await list_schemas(conn);           // [{"shop", 4, 1}]; an empty one 0 and 0
//   auto tables = co_await list_tables(conn, "shop");     // by name; TABLE_ROWS 0 and views give -1
//
// Names travel only as bound text parameters. One statement per call; its AppError comes back
// unchanged, nothing partial. Cells of another type never fail a row (empty text, -1, false).
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/catalog.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::mysql {

// database_name, by name, without information_schema, performance_schema, mysql and sys.
extern const std::string_view list_databases_sql;
// schema_name, table_count, view_count of the schema bound to its one "?"; no row when it holds
// no table and no view.
extern const std::string_view list_schemas_sql;
// table_schema, table_name, TABLE_TYPE, estimated_row_count, is_join_table; the schema bound to
// each of its four "?".
extern const std::string_view list_tables_sql;

// "VIEW" and "SYSTEM VIEW" are views, anything else a table; an estimate above 0 is kept, else -1;
// a join table when is_join_table is a non-zero integer.
types::TableInfo table_info_from_row(const types::NamedRow& row);

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const DatabaseConnection& conn);
// Always one entry: the database the connection was opened with (database_name()), counted 0 and
// 0 when the statement finds nothing.
boost::asio::awaitable<Result<std::vector<types::SchemaInfo>>> list_schemas(const DatabaseConnection& conn);
boost::asio::awaitable<Result<std::vector<types::TableInfo>>> list_tables(const DatabaseConnection& conn,
                                                                          std::string_view schema);

}  // namespace vellumdock::db::mysql
