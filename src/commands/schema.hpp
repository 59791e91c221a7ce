#pragma once
// The interface's catalogue commands for one open connection: the databases of its server, its
// schemas, the tables of a schema, the description, statistics and definition of one object
// (cached, or re-read), the schema's graph, and the refresh of a materialized view.
//
//   auto tables = co_await list_tables("c1", std::nullopt, manager);   // "public" / "main" / the MySQL database
//   auto d = co_await describe_table("c1", "shop", "orders", manager);  // cached while fresh
//   auto again = co_await refresh_table_description("c1", "shop", "orders", manager);   // read afresh
//   auto stats = co_await refresh_table_stats("c1", std::nullopt, "orders", manager);  // ANALYZE, then read
//   auto graph = co_await get_schema_graph("c1", "shop", manager);    // nodes and edges
//   co_await refresh_materialized_view("c1", std::nullopt, "daily", manager);   // PostgreSQL only
//
// Connections are looked up in the manager's registry only: an id that is not open (saved or
// not) gives ConnectionNotFound "Connection not found: <id>". Catalogue reads go through the
// connection's schema access layer (cache, one live read per key); databases are asked every
// time. A missing schema takes ConnectionManager::default_schema; a given one, the empty text
// included, is used unchanged. Failures come back unchanged; list_schemas logs each as
// "list_schemas failed", describe_table as "describe_table failed" (warn), the refresh of a
// materialized view its outcome ("materialized view refreshed" info, "refresh_materialized_view
// failed" warn; nothing for an id that is not open); the graph logs what it leaves out (see
// ConnectionManager::get_schema_graph). No lock is held here; the manager's registry lock only
// for its look-up.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/manager.hpp"
#include "db/types/catalog.hpp"
#include "db/types/error.hpp"
#include "db/types/stats.hpp"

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

boost::asio::awaitable<Result<db::types::TableStats>> get_table_stats(std::string connection_id,
                                                                     std::optional<std::string> schema,
                                                                     std::string table,
                                                                     std::shared_ptr<ConnectionManager> manager);
// ANALYZE of the table (SchemaIntrospector::analyze_table); once it succeeded the table's cached
// description, resolved columns, statistics and definition are flagged and the statistics read
// through the manager. A failed ANALYZE is returned with the cache as it was.
boost::asio::awaitable<Result<db::types::TableStats>> refresh_table_stats(std::string connection_id,
                                                                         std::optional<std::string> schema,
                                                                         std::string table,
                                                                         std::shared_ptr<ConnectionManager> manager);
boost::asio::awaitable<Result<db::types::ObjectDefinition>> get_object_definition(
    std::string connection_id, std::optional<std::string> schema, std::string name,
    std::shared_ptr<ConnectionManager> manager);
boost::asio::awaitable<Result<db::types::SchemaGraph>> get_schema_graph(std::string connection_id,
                                                                       std::optional<std::string> schema,
                                                                       std::shared_ptr<ConnectionManager> manager);
// SchemaIntrospector::refresh_materialized_view; after a success the view's cache entries are
// flagged, so its description and definition (is_populated) are read afresh. A failure leaves
// the cache as it was.
boost::asio::awaitable<Result<void>> refresh_materialized_view(std::string connection_id,
                                                               std::optional<std::string> schema, std::string view,
                                                               std::shared_ptr<ConnectionManager> manager);

}  // namespace vellumdock::commands::schema
