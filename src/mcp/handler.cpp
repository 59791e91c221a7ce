/*
 * Answers JSON-RPC requests. A tool call first has the connection it names checked against the
 * saved files, then its tool is found by name and run, and the outcome is reported and wrapped as
 * a result; other methods are answered directly. Saved records travel to the tools as pointers and
 * spans into a loaded snapshot, so whoever starts a tool must keep that snapshot alive until the
 * tool ends. An unknown connection and a hidden one give the same error text.
 */
#include "mcp/handler.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "db/connection_settings.hpp"
#include "db/log_emitter.hpp"
#include "db/storage.hpp"
#include "mcp/saved_snapshot.hpp"
#include "mcp/tools/bodies.hpp"
#include "mcp/tools/catalogue.hpp"
#include "runtime/task.hpp"
#include "version.hpp"

namespace vellumdock::mcp::handler {

namespace asio = boost::asio;
using db::types::AppError;
using db::types::McpAccess;
using db::types::SqlLogCategory;
namespace connection_settings = db::connection_settings;

namespace {

// The tools by exact name, in catalogue order.
struct ToolEntry {
  std::string_view name;
  tools::ToolBody body;
};
// Decides what can be called, while "tools/list" is built from tools::tool_definitions(). A new
// tool therefore needs an entry in both, under the same name, and the array size raised.
constexpr std::array<ToolEntry, 10> tool_table{{
    {"list_connections", &tools::list_connections},
    {"connect", &tools::connect},
    {"list_schemas", &tools::list_schemas},
    {"list_tables", &tools::list_tables},
    {"describe_table", &tools::describe_table},
    {"get_records", &tools::get_records},
    {"get_record", &tools::get_record},
    {"get_related_records", &tools::get_related_records},
    {"get_schema_graph", &tools::get_schema_graph},
    {"execute_query", &tools::execute_query},
}};

// Rounds down: 1.9 ms is reported as 1, and anything under a millisecond as 0.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A failed tool is still a JSON-RPC success; only isError marks it. On success isError is left
// unset, not set to false.
JsonRpcResponse tool_result(std::optional<RawJson> id, std::string text, bool failed) {
  protocol::McpToolCallResult result{{{"text", std::move(text)}}, std::nullopt};
  if (failed) result.isError = true;
  return JsonRpcResponse::success(std::move(id), protocol::to_json_value(std::move(result)));
}

}  // namespace

// ── Guards ──────────────────────────────────────────────────────────────────────────────────

std::expected<std::string_view, std::string> get_str(const Json& arguments, std::string_view key) {
  // The returned view points into `arguments`, so it is valid only while that document lives
  // unchanged. An empty string counts as present.
  if (arguments.is_object()) {
    auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  }
  return std::unexpected(fmt::format("Missing required parameter: {}", key));
}

namespace {

// `saved` points into the snapshot that was searched and must not outlive it.
struct Visible {
  const SavedConnection* saved;
  McpAccess access;  // never hidden
};

// The record of `id` in the files as loaded, when its effective access is not hidden.
std::expected<Visible, std::string> visible_in(const saved_snapshot::Snapshot& files, const std::string& id) {
  auto it = std::ranges::find(files.all, id, &SavedConnection::id);
  // A missing record is treated as hidden, so both cases take the same error path and a caller
  // cannot tell that a hidden connection exists. When several records share an id, the first one
  // decides.
  const McpAccess access =
      it == files.all.end() ? McpAccess::Hidden : connection_settings::resolve_mcp_access(*it, files.all, files.defaults);
  if (access == McpAccess::Hidden) return std::unexpected(AppError(AppError::ConnectionNotFound{id}).display());
  return Visible{&*it, access};
}

}  // namespace

std::expected<VisibleSaved, std::string> load_visible_saved(const std::string& id) {
  auto files = saved_snapshot::load();
  if (!files) return std::unexpected(std::move(files.error()));
  auto found = visible_in(**files, id);
  if (!found) return std::unexpected(std::move(found.error()));
  // Copies the record and the whole list, so the result stays valid after the snapshot is
  // released.
  return VisibleSaved{*found->saved, (*files)->all, found->access};
}

asio::awaitable<std::expected<DatabaseConnection, std::string>> mcp_connection(const ConnectionManager& manager,
                                                                               std::string id) {
  auto resolving = manager.resolve_connection(std::move(id));
  auto conn = co_await std::move(resolving);
  if (!conn) co_return std::unexpected(conn.error().display());
  co_return conn->with_category(SqlLogCategory::Mcp);
}

std::vector<ConnectionInfo> visible_connection_infos(std::span<const SavedConnection> saved,
                                                     const std::unordered_set<std::string>& open_ids) {
  // Resolved for all records in one pass; access[i] belongs to saved[i].
  const auto access = connection_settings::resolve_mcp_access_all(saved, connection_settings::load_app_connection_defaults());
  // An id is entered even when its record is hidden, so a hidden first record also keeps a later
  // visible one with the same id off the list. The views borrow the ids from `saved`.
  std::unordered_set<std::string_view> listed;
  listed.reserve(saved.size());
  std::vector<ConnectionInfo> infos;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    const auto& record = saved[i];
    // A later record of an id already listed is never the one a call with that id uses.
    if (!listed.insert(record.id).second || access[i] == McpAccess::Hidden) continue;
    infos.push_back(db::types::saved_connection_info(record, open_ids.contains(record.id), access[i]));
  }
  return infos;
}

// ── Request handling ────────────────────────────────────────────────────────────────────────

namespace {

// Every method but "tools/call".
asio::awaitable<JsonRpcResponse> handle_other(app::AppHandlePtr app, JsonRpcRequest request) {
  const auto started = std::chrono::steady_clock::now();
  // A reference into `request`; it stays valid because the branches below move only request.id
  // out.
  const std::string& method = request.method;
  JsonRpcResponse response;
  if (method == "initialize") {
    // The protocol version is fixed and does not depend on what the client sent in its params.
    protocol::McpInitializeResult result{"2024-11-05", {}, {"vellumdock", version()}};
    response = JsonRpcResponse::success(std::move(request.id), protocol::to_json_value(result));
  } else if (method == "tools/list") {
    // The catalogue depends on nothing: written once, its text shared by every answer.
    static const auto listing = [] {
      // Runs on the first "tools/list" only; initialization of a function's static is thread-safe,
      // so simultaneous first requests are fine.
      protocol::McpToolsListResult result;
      for (auto& tool : tools::tool_definitions()) {
        result.tools.push_back({std::move(tool.name), std::move(tool.description), std::move(tool.input_schema)});
      }
      std::string text;
      codec::JsonWriter w(text);
      codec::codec_write(w, protocol::to_json_value(std::move(result)));
      return std::make_shared<const std::string>(std::move(text));
    }();
    response = JsonRpcResponse::success_text(std::move(request.id), listing);
  } else if (method == "ping" || method == "notifications/initialized") {
    response = JsonRpcResponse::success(std::move(request.id), Json::object());
    if (method != "ping") co_return response;  // never reported; the transports send it nowhere
  } else {
    response = JsonRpcResponse::error(std::move(request.id), protocol::method_not_found_code,
                                      fmt::format("Method not found: {}", method));
  }
  // Without an application handle there is nobody to report to, and the response is returned as it
  // is.
  if (app) {
    std::optional<std::string_view> error;
    // A view into `response`, which stays untouched until the report is made.
    if (response.rpc_error) error = response.rpc_error->message;
    db::LogEmitter(*app).emit_mcp(method, std::nullopt, std::nullopt, whole_ms(std::chrono::steady_clock::now() - started),
                                  error, false);
  }
  co_return response;
}

}  // namespace

// A tool call goes straight to its own coroutine, with no frame between.
asio::awaitable<JsonRpcResponse> McpHandler::handle_request(JsonRpcRequest request) const {
  // Not a coroutine itself: it returns the awaitable of the one it picks. Those take their
  // parameters by value, so the moved parts of `request` live in their frames after this function
  // has returned. The handler itself must outlive the awaitable.
  if (request.method == "tools/call") return handle_tool_call(std::move(request.id), std::move(request.params));
  return handle_other(app, std::move(request));
}

asio::awaitable<JsonRpcResponse> McpHandler::handle_tool_call(std::optional<RawJson> id,
                                                              std::optional<Json> params) const {
  // A protocol error, unlike the failures further down, which become tool results. It is returned
  // before anything is reported.
  if (!params) co_return JsonRpcResponse::error(std::move(id), protocol::invalid_params_code, "Missing params");
  std::string name;
  Json arguments = Json::object();
  if (params->is_object()) {
    // A missing or non-string name stays empty, matches no entry in the table and ends as an
    // unknown tool.
    if (auto it = params->find("name"); it != params->end() && it->is_string()) name = it->get<std::string>();
    // Taken whatever its JSON type, which is why the object check is repeated before looking for
    // the connection id.
    if (auto it = params->find("arguments"); it != params->end()) arguments = std::move(*it);
  }

  std::optional<std::string> connection_id;
  if (arguments.is_object()) {
    if (auto it = arguments.find("connection_id"); it != arguments.end() && it->is_string()) {
      connection_id = it->get<std::string>();
    }
  }
  // The files as they are now: kept from an earlier call while neither changed, else read.
  std::shared_ptr<const saved_snapshot::Snapshot> files;
  // Points into *files. Both are declared at this level so that the snapshot lives until the tool
  // has finished.
  std::optional<Visible> visible;
  if (connection_id) {
    files = saved_snapshot::unchanged();
    // A placeholder, overwritten either by the lookup or by the load's error.
    std::expected<Visible, std::string> found = std::unexpected(std::string());
    if (!files) {
      // Reading files may block, so it is moved off the thread that runs this coroutine. This
      // happens only when no unchanged snapshot is at hand.
      auto loading = runtime::run_blocking([] { return saved_snapshot::load(); });
      auto loaded = co_await std::move(loading);
      if (loaded) files = std::move(*loaded);
      else found = std::unexpected(std::move(loaded.error()));
    }
    if (files) found = visible_in(*files, *connection_id);
    if (!found) {
      // Reported with a duration of 0 because no tool ran, and before the next line moves the
      // error text away.
      if (app) db::LogEmitter(*app).emit_mcp("tools/call", name, *connection_id, 0, found.error(), false);
      co_return tool_result(std::move(id), std::move(found.error()), true);
    }
    visible = *found;
  }
  // Judged by the tool and the connection's access, not by the SQL: a SELECT sent through
  // execute_query on a connection with write access is marked as a write too.
  const bool is_write = name == "execute_query" && visible && visible->access == McpAccess::Write;

  // Started after the files are loaded, so the reported time covers the tool alone.
  const auto started = std::chrono::steady_clock::now();
  const std::span<const SavedConnection> all = files ? std::span<const SavedConnection>(files->all) : std::span<const SavedConnection>();
  // run_tool takes its arguments by reference, pointer and view. They stay valid because this
  // frame holds `name`, `arguments` and `files` while it waits. A call that names no connection
  // runs with read access.
  auto dispatching = run_tool(name, arguments, visible ? visible->saved : nullptr, all,
                              visible ? visible->access : McpAccess::Read);
  ToolOutcome outcome = co_await std::move(dispatching);
  const auto elapsed = whole_ms(std::chrono::steady_clock::now() - started);
  // Reported before the outcome is unpacked, since `error` is a view into the text moved out
  // below.
  if (app) {
    std::optional<std::string_view> error;
    if (!outcome) error = outcome.error();
    std::optional<std::string_view> conn;
    if (connection_id) conn = *connection_id;
    db::LogEmitter(*app).emit_mcp("tools/call", name, conn, elapsed, error, is_write);
  }
  if (!outcome) co_return tool_result(std::move(id), std::move(outcome.error()), true);
  // Text a tool has already written is handed on in its pieces, without being joined; a Json value
  // is laid out as indented text here.
  if (auto* written = std::get_if<WrittenValue>(&*outcome)) {
    co_return JsonRpcResponse::tool(std::move(id), protocol::ToolText{std::move(written->pieces), false});
  }
  co_return tool_result(std::move(id), codec::to_json(std::get<Json>(*outcome), codec::Style::Indented), false);
}

asio::awaitable<ToolOutcome> McpHandler::dispatch_tool(std::string name, Json arguments,
                                                       std::optional<SavedConnection> saved,
                                                       std::vector<SavedConnection> all) const {
  McpAccess access = McpAccess::Read;
  if (saved) {
    // The lambda captures this coroutine's parameters by reference. They live in its frame, which
    // stays suspended until the blocking work is done.
    auto resolving = runtime::run_blocking([&saved, &all] { return connection_settings::resolve_mcp_access(*saved, all); });
    access = co_await std::move(resolving);
  }
  // `saved` is taken as already visible: the visibility check is not repeated here.
  auto running = run_tool(name, arguments, saved ? &*saved : nullptr, all, access);
  co_return co_await std::move(running);
}

asio::awaitable<ToolOutcome> McpHandler::run_tool(std::string_view name, const Json& arguments,
                                                  const SavedConnection* saved, std::span<const SavedConnection> all,
                                                  McpAccess access) const {
  // The match is exact and case-sensitive: "connect" is found, "Connect" is not.
  auto it = std::ranges::find(tool_table, name, &ToolEntry::name);
  if (it == tool_table.end()) co_return std::unexpected(fmt::format("Unknown tool: {}", name));
  // Kept in this frame until the tool's coroutine has finished, so the body may refer to it across
  // its own suspensions.
  const tools::ToolCall call{arguments, saved, all, access};
  auto running = it->body(*this, call);
  co_return co_await std::move(running);
}

}  // namespace vellumdock::mcp::handler
