#pragma once
// The interface's table page command: one page of a table or view of an open connection, read by
// the query engine, with the connection-failure check and the schema cache kept in step with the
// table (self-healing).
//
//   auto page = co_await query::get_records("c1", params, manager);   // QueryResult or AppError
//
// One call: resolve_connection (an id not open answers ConnectionNotFound "Connection not found:
// {id}", or ConnectionNotConnected with the saved connection's name, at once: nothing logged,
// nothing touched); the schema is params.schema or the engine's own ("public", "main", the MySQL
// database); the page is read on a copy of the handle whose table list is "{schema}.{table}".
//   - a failed read logs warn "get_records failed" (connection_id, error), goes through
//     funnel_connection_error (never waits), and, when the table's description is cached, logs
//     info "query failed with cached schema — invalidating to allow self-healing"
//     (connection_id, table) and drops the table's cache entries; the error is answered unchanged.
//   - a page with rows whose column names differ from the cached description (a name more, fewer
//     or another; not the order) logs info "column drift detected — invalidating stale
//     description" (connection_id, table), drops the entries and describes the table again
//     before answering (that description's failure is dropped). An empty page is not compared.
// Nothing is retried. No lock of its own; the schema cache's locks only inside its operations.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/manager.hpp"
#include "db/types/error.hpp"
#include "db/types/query.hpp"

namespace vellumdock::commands::query {

boost::asio::awaitable<Result<db::types::QueryResult>> get_records(std::string connection_id,
                                                                   db::types::GetRecordsParams params,
                                                                   std::shared_ptr<db::ConnectionManager> manager);

}  // namespace vellumdock::commands::query
