#include "commands/lookups.hpp"

#include <fmt/format.h>

#include "app/command.hpp"
#include "commands/connection.hpp"
#include "db/query_engine/query_engine.hpp"
#include "logging.hpp"

namespace vellumdock::commands::query {

namespace asio = boost::asio;
using db::DatabaseConnection;
using db::query_engine::QueryEngine;

namespace {

const logging::Logger log("vellumdock_lib::commands::query");

// The handle whose statements the hooks report against schema.table.
DatabaseConnection for_table(const DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  return conn.with_tables({fmt::format("{}.{}", schema, table)});
}

// The [column, value] pairs of "pk"; anything else is refused as the command table refuses an
// argument of the wrong form.
Result<QueryEngine::KeyPairs> key_pairs(const Json& pk) {
  const auto refused = [] {
    return std::unexpected(AppError::InvalidParameter{
        app::invalid_args_text("pk", "get_cell_value", "expected a list of [column, value] pairs")});
  };
  if (!pk.is_array()) return refused();
  QueryEngine::KeyPairs out;
  out.reserve(pk.size());
  for (const auto& pair : pk) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) return refused();
    out.emplace_back(pair[0].get<std::string>(), pair[1]);
  }
  return out;
}

}  // namespace

asio::awaitable<Result<Json>> get_cell_value(std::string connection_id, std::optional<std::string> schema,
                                             std::string table, Json pk, std::string column,
                                             std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "get_cell_value",
                             {{"schema", logging::optional_debug(schema)}, {"connection_id", connection_id},
                              {"table", table}, {"column", column}});
  auto pairs = key_pairs(pk);
  if (!pairs) co_return std::unexpected(std::move(pairs.error()));
  auto lookup = connection::resolve_connection(*manager, connection_id);
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const std::string name = schema ? *schema : conn->default_schema();
  const DatabaseConnection handle = for_table(*conn, name, table);
  auto op = QueryEngine::get_cell_value(handle, name, table, *pairs, column);
  auto value = co_await std::move(op);
  if (!value) {
    log.warn("get_cell_value failed", {{"connection_id", connection_id},
                                       {"table", table},
                                       {"column", column},
                                       {"error", value.error()}});
  }
  co_return value;
}

asio::awaitable<Result<Json>> get_record_by_pk(std::string connection_id, std::optional<std::string> schema,
                                               std::string table, std::string pk_column, Json pk_value,
                                               std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "get_record_by_pk",
                             {{"schema", logging::optional_debug(schema)}, {"pk_column", pk_column},
                              {"connection_id", connection_id}, {"table", table}});
  auto lookup = connection::resolve_connection(*manager, connection_id);
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const std::string name = schema ? *schema : conn->default_schema();
  const DatabaseConnection handle = for_table(*conn, name, table);
  auto op = QueryEngine::get_record_by_pk(handle, name, table, pk_column, pk_value);
  auto row = co_await std::move(op);
  if (!row) {
    log.warn("get_record_by_pk failed",
             {{"connection_id", connection_id}, {"table", table}, {"error", row.error()}});
  }
  co_return row;
}

asio::awaitable<Result<db::types::QueryResult>> get_related_records(std::string connection_id,
                                                                    std::optional<std::string> schema,
                                                                    std::string table, Json pk_value,
                                                                    std::string relationship,
                                                                    std::optional<std::int64_t> limit,
                                                                    std::shared_ptr<ConnectionManager> manager) {
  auto lookup = connection::resolve_connection(*manager, connection_id);
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const std::string name = schema ? *schema : conn->default_schema();
  const DatabaseConnection handle = for_table(*conn, name, table);
  auto op = QueryEngine::get_related_records_impl(handle, name, table, pk_value, relationship, limit);
  co_return co_await std::move(op);
}

asio::awaitable<Result<Json>> get_relation_counts(std::string connection_id, std::string from_schema,
                                                  std::string from_table, std::string from_column,
                                                  std::vector<Json> pk_values,
                                                  std::shared_ptr<ConnectionManager> manager) {
  auto lookup = connection::resolve_connection(*manager, connection_id);
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const DatabaseConnection handle = for_table(*conn, from_schema, from_table);
  auto op = QueryEngine::get_relation_counts(handle, from_schema, from_table, from_column, pk_values);
  co_return co_await std::move(op);
}

}  // namespace vellumdock::commands::query
