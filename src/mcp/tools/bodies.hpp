#pragma once
// The bodies of the MCP tools, one function each, as the handler's tool table calls them. A body
// reads its required text arguments with handler::get_str first, in the table's order, and ends
// with one JSON value or one error text (an AppError as its display text).
//
//   ToolCall call{arguments, saved_or_null, all_saved};
//   auto outcome = co_await tools::connect(handler, call);
//
// Bodies hold no lock of their own; store reads, settings reads and password look-ups run on
// the blocking pool.
#include <span>

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.hpp"

namespace vellumdock::mcp::tools {

using handler::Json;
using handler::SavedConnection;
using handler::ToolOutcome;
using handler::ToolValue;

// One call's inputs. `saved` is the visible saved record the arguments' "connection_id" text
// names (request handling resolved it), with every saved record in `all` and its effective
// access as resolved for this call (never hidden); null, empty and read when the arguments name
// none.
struct ToolCall {
  const Json& arguments;
  const SavedConnection* saved;
  std::span<const SavedConnection> all;
  db::types::McpAccess access = db::types::McpAccess::Read;
};

using ToolBody = boost::asio::awaitable<ToolOutcome> (*)(const McpHandler&, const ToolCall&);

// The visible saved connections with their state and effective access, in file order.
boost::asio::awaitable<ToolOutcome> list_connections(const McpHandler& handler, const ToolCall& call);
// Opens the saved connection (or answers the open one), with the password its storage names and
// the inherited time-outs. An own SSH tunnel without a pinned host key is refused before sshd is
// contacted: nobody is there to confirm the key.
boost::asio::awaitable<ToolOutcome> connect(const McpHandler& handler, const ToolCall& call);

// The catalogue of an open connection, read live (schema.cpp). Without a "schema" text the
// connection's own: "public", "main", or the database a MySQL connection was opened with.
boost::asio::awaitable<ToolOutcome> list_schemas(const McpHandler& handler, const ToolCall& call);
boost::asio::awaitable<ToolOutcome> list_tables(const McpHandler& handler, const ToolCall& call);
boost::asio::awaitable<ToolOutcome> describe_table(const McpHandler& handler, const ToolCall& call);
// The tables around "tables" to "depth" hops (1 unless a non-negative integer: its low 32
// bits), with their relationships and the boundary. Describes the whole schema through the
// manager's schema access (cached); a table that cannot be described is logged and left out.
boost::asio::awaitable<ToolOutcome> get_schema_graph(const McpHandler& handler, const ToolCall& call);

// Rows (records.cpp): a page of a table, one row by a column's value, the rows at the other end
// of a relationship. The query engine builds and runs the statements on the read-only path.
boost::asio::awaitable<ToolOutcome> get_records(const McpHandler& handler, const ToolCall& call);
boost::asio::awaitable<ToolOutcome> get_record(const McpHandler& handler, const ToolCall& call);
boost::asio::awaitable<ToolOutcome> get_related_records(const McpHandler& handler, const ToolCall& call);

// The assistant's SQL (query.cpp): with write access run as it is and committed; with read
// access through read_guard::run_read_query. The access is the call's, resolved by request
// handling from the files as they are at this call.
boost::asio::awaitable<ToolOutcome> execute_query(const McpHandler& handler, const ToolCall& call);

}  // namespace vellumdock::mcp::tools
