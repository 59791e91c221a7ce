#pragma once
// The interface's look-ups by key on one open connection: one whole cell, one row, the rows at
// the other end of a relationship, and the counts of the rows that refer to a set of key values.
//
//   auto cell = co_await query::get_cell_value("c1", std::nullopt, "docs", pk, "body", manager);
//   auto row = co_await query::get_record_by_pk("c1", "shop", "users", "id", 42, manager);
//   auto rel = co_await query::get_related_records("c1", std::nullopt, "customers", 7,
//                                                  "customers ← orders", 50, manager);
//   auto counts = co_await query::get_relation_counts("c1", "public", "orders", "customer_id",
//                                                     {1, 2}, manager);   // {"1": 3, "2": 1}
//
// `pk` is a JSON list of [column, value] pairs. The connection comes from resolve_connection
// (its error answered unchanged, nothing logged); a missing schema is the engine's own
// ("public", "main", the MySQL connection's database), a given one, the empty text included, is
// used as is. Each statement reaches the connection's query hooks with the table list
// "{schema}.{table}" of the request's table. A failed cell or row look-up logs a warning
// ("get_cell_value failed", "get_record_by_pk failed") with the connection id, table and error;
// nothing is retried and no error is handed to the connection-failure check. The engine's
// failures are those of db/query_engine/query_engine.hpp. No lock is held here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/manager.hpp"
#include "db/types/error.hpp"
#include "db/types/query.hpp"

namespace vellumdock::commands::query {

using db::ConnectionManager;
using Json = nlohmann::ordered_json;

boost::asio::awaitable<Result<Json>> get_cell_value(std::string connection_id, std::optional<std::string> schema,
                                                    std::string table, Json pk, std::string column,
                                                    std::shared_ptr<ConnectionManager> manager);
boost::asio::awaitable<Result<Json>> get_record_by_pk(std::string connection_id, std::optional<std::string> schema,
                                                      std::string table, std::string pk_column, Json pk_value,
                                                      std::shared_ptr<ConnectionManager> manager);
boost::asio::awaitable<Result<db::types::QueryResult>> get_related_records(
    std::string connection_id, std::optional<std::string> schema, std::string table, Json pk_value,
    std::string relationship, std::optional<std::int64_t> limit, std::shared_ptr<ConnectionManager> manager);
boost::asio::awaitable<Result<Json>> get_relation_counts(std::string connection_id, std::string from_schema,
                                                         std::string from_table, std::string from_column,
                                                         std::vector<Json> pk_values,
                                                         std::shared_ptr<ConnectionManager> manager);

}  // namespace vellumdock::commands::query
