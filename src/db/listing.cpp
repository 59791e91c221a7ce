// The catalogue listings of SchemaIntrospector (declared in db/introspector.hpp): one branch per
// engine, PostgreSQL's schema and table statements read here.
#include "db/listing.hpp"

#include "db/introspector.hpp"
#include "db/mysql/listing.hpp"
#include "db/postgres/listing.hpp"
#include "db/sqlite/listing.hpp"

namespace vellumdock::db {

namespace listing {

// The braces fill SchemaInfo by position: name, then tables, then views. Both counts come from the
// same getter, so a swap would go unnoticed.
types::SchemaInfo schema_info_from_row(const types::NamedRow& row) {
  return {types::RowExt::get_str(row, "schema_name"), types::RowExt::get_i64(row, "table_count"),
          types::RowExt::get_i64(row, "view_count")};
}

// The coroutine holds only views of its text arguments, and column is read after the statement has
// finished, so the caller's text must stay alive until the awaitable completes.
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_texts(const DatabaseConnection& conn,
                                                                     std::string_view sql, std::string_view column) {
  auto op = conn.fetch_named(sql);
  // An asio awaitable is move-only, so a named one has to be moved into co_await and can be
  // awaited just once.
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  // One entry per row, duplicates kept. A statement without rows gives an empty list, not an
  // error.
  for (const types::NamedRow& row : *rows) texts.push_back(types::RowExt::get_str(row, column));
  co_return texts;
}

}  // namespace listing

namespace introspector {

namespace asio = boost::asio;
using schema::DatabaseEngine;
using types::DbValue;
using types::SchemaInfo;
using types::TableInfo;

asio::awaitable<Result<std::vector<std::string>>> SchemaIntrospector::list_databases(const DatabaseConnection& conn) {
  switch (conn.dialect().engine()) {
    case DatabaseEngine::Sqlite:
      // A successful empty list, so callers need no special case for this engine.
      co_return std::vector<std::string>{};
    case DatabaseEngine::Mysql: {
      auto op = mysql::list_databases(conn);
      co_return co_await std::move(op);
    }
    // PostgreSQL leaves the switch and continues below it. An engine added without a case of its
    // own would take the same path.
    case DatabaseEngine::Postgres:
      break;
  }
  auto op = postgres::PostgresIntrospector::list_databases(conn);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<SchemaInfo>>> SchemaIntrospector::list_schemas(const DatabaseConnection& conn) {
  switch (conn.dialect().engine()) {
    case DatabaseEngine::Sqlite: {
      auto op = sqlite::list_schemas(conn);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Mysql: {
      auto op = mysql::list_schemas(conn);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Postgres:
      break;
  }
  auto op = conn.fetch_named(postgres::list_schemas_sql);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<SchemaInfo> schemas;
  schemas.reserve(rows->size());
  // The statement has to name its result columns schema_name, table_count and view_count, because
  // the row is read by those names.
  for (const NamedRow& row : *rows) schemas.push_back(listing::schema_info_from_row(row));
  co_return schemas;
}

// The schema reaches the MySQL and PostgreSQL branches only; the SQLite call is made without it.
asio::awaitable<Result<std::vector<TableInfo>>> SchemaIntrospector::list_tables(const DatabaseConnection& conn,
                                                                                std::string_view schema) {
  switch (conn.dialect().engine()) {
    case DatabaseEngine::Sqlite: {
      auto op = sqlite::list_tables(conn);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Mysql: {
      auto op = mysql::list_tables(conn, schema);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Postgres:
      break;
  }
  // The vector and its own copy of the schema name live in the coroutine frame, so they remain
  // valid while the statement is suspended.
  const std::vector<DbValue> params{DbValue::Text{std::string(schema)}};
  auto op = conn.fetch_named_with(postgres::list_tables_sql, params);
  auto rows = co_await std::move(op);
  // Returning before the list is built means a failure hands over the error alone.
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<TableInfo> tables;
  tables.reserve(rows->size());
  for (const NamedRow& row : *rows) tables.push_back(postgres::table_info_from_row(row));
  co_return tables;
}

}  // namespace introspector

}  // namespace vellumdock::db
