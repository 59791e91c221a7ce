#pragma once
// The SQLite catalogue listings: the one schema "main" with its table and view counts, and its
// tables and views with their join flags. The engine-neutral dispatch is SchemaIntrospector
// (db/introspector.hpp); SQLite lists no databases.
//
//   auto schemas = co_await list_schemas(conn);   // [{"main", 3, 1}]; an empty file 0 and 0
//   auto tables = co_await list_tables(conn);     // by name, each "main" and -1; "bad-name" no join table
//
// Names SQLite reserves (beginning "sqlite_", in any letter case) are neither listed nor counted
// as tables; the "_" is matched as itself, so "sqlitedata" is listed. Only the listing statement
// can fail a call, with its AppError unchanged.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/catalog.hpp"

namespace vellumdock::db::sqlite {

// table_count, view_count of sqlite_master; both NULL in an empty file.
extern const std::string_view list_schemas_sql;
// name, type of every table and view, by name, and for each table the join items of
// SqliteIntrospector::join_columns_select.
extern const std::string list_tables_sql;
// name, type only: the statement of the one-by-one path.
extern const std::string_view list_names_sql;

// Exactly one entry, "main"; a NULL count reads 0.
boost::asio::awaitable<Result<std::vector<types::SchemaInfo>>> list_schemas(const DatabaseConnection& conn);
// Every table and view by name, each with schema "main" and estimate -1; a view is no join table,
// a table takes the join-table verdict (false for a name validate_identifier refuses). One
// statement; when it fails, the names alone and SqliteIntrospector::detect_join_table on each
// table, one after another (false where those statements fail).
boost::asio::awaitable<Result<std::vector<types::TableInfo>>> list_tables(const DatabaseConnection& conn);

}  // namespace vellumdock::db::sqlite
