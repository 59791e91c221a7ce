#pragma once
// The PostgreSQL catalogue listings: the statements that list databases, schemas with their
// counts and one schema's tables, views and materialized views with estimates and join flags,
// and the reading of their rows. The engine-neutral dispatch is SchemaIntrospector
// (db/introspector.hpp).
//
//   auto names = co_await PostgresIntrospector::list_databases(conn);   // {"postgres", "shop"}
//   auto rows = co_await conn.fetch_named_with(list_tables_sql, {DbValue::Text{"shop"}});
//   TableInfo t = table_info_from_row(rows->at(0));
//
// list_tables_sql takes the schema as $1 (bound as text, never written into the text); the
// other two take no parameter. Failures are the connection's AppError, unchanged; a row whose
// cells are missing or of another type never fails (empty texts, 0, false).
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/catalog.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::postgres {

// datname of every database that is not a template, by name.
extern const std::string_view list_databases_sql;
// schema_name, table_count (relkind r), view_count (v and m), by name; the system schemas and the
// temporary namespaces left out, a schema without relations counted 0 and 0.
extern const std::string_view list_schemas_sql;
// table_schema, table_name, object_kind ("table", "view", "materialized_view"),
// estimated_row_count (reltuples; 0 for views), is_join_table, all kinds together by name. A
// table is a join table when two or more of its columns are foreign-key columns and none lies
// outside the foreign-key and primary-key columns. Read from pg_catalog with the visibility of the
// information_schema views (what the role may see of each table, its keys and its columns), each
// table's keys and columns found through their indexes.
extern const std::string_view list_tables_sql;

// "materialized_view" and "view" give their kinds, any other text a table; the estimate as it
// comes (0 when it is not an integer); the flag false when it is not a boolean.
types::TableInfo table_info_from_row(const types::NamedRow& row);

struct PostgresIntrospector {
  // One statement, no parameters; the names in row order.
  static boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const DatabaseConnection& conn);
};

}  // namespace vellumdock::db::postgres
