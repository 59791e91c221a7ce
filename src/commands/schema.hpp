#pragma once
// The interface's catalogue commands for one open connection: the databases of its server, its
// schemas, the tables of a schema, and the description of one table (cached, or re-read).
//
//   auto tables = co_await list_tables("c1", std::nullopt, manager);   // "public" / "main" / the MySQL database
//   auto d = co_await describe_table("c1", "shop", "orders", manager);  // cached while fresh
//   auto again = co_await refresh_table_description("c1", "shop", "orders", manager);   // read afresh
//
// Connections are looked up in the manager's registry only: an id that is not open (saved or
// not) gives ConnectionNotFound "Connection not found: <id>". Schemas and tables go through the
// connection's schema access layer (cache, one live read per key); databases are asked every
// time. A missing schema takes ConnectionManager::default_schema; a given one, the empty text
// included, is used unchanged. Failures come back unchanged; list_schemas logs each as
// "list_schemas failed" and describe_table as "describe_table failed" (warn), nothing else logs.
// No lock is held here; the manager's registry lock only for its look-up.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/manager.hpp"
#include "db/types/catalog.hpp"
#include "db/types/error.hpp"

namespace vellumdock::commands::schema {

using db::ConnectionManager;

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(std::string connection_id,
                                                                        std::shared_ptr<ConnectionManager> manager);
boost::asio::awaitable<Result<std::vector<db::types::SchemaInfo>>> list_schemas(
    std::string connection_id, std::shared_ptr<ConnectionManager> manager);
boost::asio::awaitable<Result<std::vector<db::types::TableInfo>>> list_tables(std::string connection_id,
                                                                             std::optional<std::string> schema,
                                                                             std::shared_ptr<ConnectionManager> manager);
boost::asio::awaitable<Result<db::types::TableDescription>> describe_table(std::string connection_id,
                                                                           std::optional<std::string> schema,
                                                                           std::string table,
                                                                           std::shared_ptr<ConnectionManager> manager);
// Flags the table's cached description, resolved columns, statistics and definition (not the
// lists), then describes it through the manager; with no open connection it touches no cache.
boost::asio::awaitable<Result<db::types::TableDescription>> refresh_table_description(
    std::string connection_id, std::optional<std::string> schema, std::string table,
    std::shared_ptr<ConnectionManager> manager);

}  // namespace vellumdock::commands::schema
