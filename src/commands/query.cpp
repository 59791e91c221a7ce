/*
 * Reads one page of a table, then lets the connection manager bring its schema cache back in step.
 * The schema is settled once and used for both the read and the healing, and both outcomes wait
 * for their healing step before the answer goes out.
 */
#include "commands/query.hpp"

#include <utility>
#include <vector>

#include "commands/connection.hpp"
#include "db/query_engine/query_engine.hpp"
#include "logging.hpp"

namespace vellumdock::commands::query {

namespace asio = boost::asio;
using db::query_engine::QueryEngine;
using db::types::QueryResult;

namespace {

const logging::Logger log("vellumdock_lib::commands::query");

}  // namespace

asio::awaitable<Result<QueryResult>> get_records(std::string connection_id, db::types::GetRecordsParams params,
                                                 std::shared_ptr<db::ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "get_records", {{"connection_id", connection_id}});
  auto lookup = connection::resolve_connection(*manager, connection_id);
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  std::string schema = params.schema ? *params.schema : conn->default_schema();
  // Written back so that the engine reads the schema the healing names: with none given and a
  // default of "public", table "users" is read and healed as public.users.
  params.schema = schema;
  // Only this copy has the narrowed table list; the healing calls below get the original handle.
  const db::DatabaseConnection reader = conn->with_tables({schema + "." + params.table});
  auto read = QueryEngine::get_records(reader, params);
  auto page = co_await std::move(read);
  if (!page) {
    log.warn("get_records failed", {{"connection_id", connection_id}, {"error", page.error()}});
    connection::funnel_connection_error(manager, connection_id, page.error());
    auto heal = manager->heal_after_failed_read(log, connection_id, *conn, schema, params.table);
    co_await std::move(heal);
    co_return page;
  }

  auto heal = manager->heal_after_page(log, std::move(connection_id), *conn, std::move(schema), params.table, *page);
  co_await std::move(heal);
  co_return page;
}

}  // namespace vellumdock::commands::query
