#pragma once
// The MCP request handler shared by both transports: routes a JSON-RPC request by its method,
// runs "tools/call" through the visibility guard and the tool table, and wraps a tool's outcome
// as an MCP tool result (a failing tool is a result with isError true, never a JSON-RPC error).
// Also the guards every tool uses.
//
//   McpHandler handler{manager, nullptr};                  // no application handle: no reports
//   auto response = co_await handler.handle_request(std::move(request));   // never fails
//   auto text = handler::get_str(arguments, "connection_id");            // or its error text
//
// The handler is read-only and holds no lock: several requests may run on it at once. Every call
// naming a connection sees "connections.json" and the settings as they are at that call (kept in
// memory while unchanged, saved_snapshot.hpp; read on the blocking pool when changed), so a
// changed access level shows at the next call. With an application handle each request but
// "notifications/initialized" and a parameterless "tools/call" is reported as an MCP activity.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/manager.hpp"
#include "db/types/connection.hpp"
#include "events.hpp"
#include "mcp/protocol.hpp"

namespace vellumdock::mcp::handler {

using db::ConnectionManager;
using db::DatabaseConnection;
using db::types::ConnectionInfo;
using db::types::SavedConnection;
using protocol::Json;
using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;
using protocol::RawJson;

// A tool's value already written as the result text (two-space layout), for results whose rows
// should not become a JSON document first: the text's characters as a JSON string (without
// quotes), in pieces that go into the answer one after another (protocol::ToolText).
struct WrittenValue {
  std::vector<std::string> pieces;
};
// One JSON value (or one written), or the plain error text of a failed tool.
using ToolValue = std::variant<Json, WrittenValue>;
using ToolOutcome = std::expected<ToolValue, std::string>;

// ── Guards ──────────────────────────────────────────────────────────────────────────────────

// The text of member `key` of the arguments; "Missing required parameter: {key}" when the
// arguments are no object, the member is missing or it is not a JSON string.
std::expected<std::string_view, std::string> get_str(const Json& arguments, std::string_view key);

struct VisibleSaved {
  SavedConnection saved;
  std::vector<SavedConnection> all;
  db::types::McpAccess access;  // the effective access, never hidden
};

// The saved connection of `id` with every saved connection, both files read afresh;
// "Connection not found: {id}" when none has the id or its effective access is hidden, the
// store's error text when the file cannot be read. Blocking (file reads).
std::expected<VisibleSaved, std::string> load_visible_saved(const std::string& id);

// A clone of the open connection under the SQL log category mcp. Not open: "Connection '{name}' is
// not connected" for a saved one, else "Connection not found: {id}". Opens nothing.
boost::asio::awaitable<std::expected<DatabaseConnection, std::string>> mcp_connection(
    const ConnectionManager& manager, std::string id);

// The listing of the saved connections that are not hidden, in file order, with their effective
// access; `connected` when the id is among `open_ids`; one entry per id, the first record's (the
// one load_visible_saved finds). Linear in the records; reads the settings once (blocking).
std::vector<ConnectionInfo> visible_connection_infos(std::span<const SavedConnection> saved,
                                                     const std::unordered_set<std::string>& open_ids);

// ── The handler ─────────────────────────────────────────────────────────────────────────────

struct McpHandler {
  std::shared_ptr<ConnectionManager> manager;
  app::AppHandlePtr app;  // the desktop's handle; null in the `--mcp` process

  boost::asio::awaitable<JsonRpcResponse> handle_request(JsonRpcRequest request) const;
  boost::asio::awaitable<JsonRpcResponse> handle_tool_call(std::optional<RawJson> id,
                                                           std::optional<Json> params) const;
  // Runs the tool of that exact name ("Unknown tool: {name}" otherwise). `saved` is the visible
  // record the arguments' "connection_id" names (with `all`), when they name one; its access is
  // resolved here (blocking: the settings).
  boost::asio::awaitable<ToolOutcome> dispatch_tool(std::string name, Json arguments,
                                                    std::optional<SavedConnection> saved,
                                                    std::vector<SavedConnection> all) const;
  // The same with the access already resolved. `arguments`, `saved` and `all` must outlive it.
  boost::asio::awaitable<ToolOutcome> run_tool(std::string_view name, const Json& arguments,
                                               const SavedConnection* saved, std::span<const SavedConnection> all,
                                               db::types::McpAccess access) const;
};

}  // namespace vellumdock::mcp::handler

namespace vellumdock::mcp {
using handler::McpHandler;
}
