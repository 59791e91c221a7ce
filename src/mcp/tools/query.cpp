// The query tool: execute_query on the write path or through the read guard.
#include <optional>
#include <string>
#include <utility>

#include "codec/json_writer.hpp"
#include "db/query_engine/query_engine.hpp"
#include "mcp/read_guard.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/bodies.hpp"

namespace vellumdock::mcp::tools {

namespace asio = boost::asio;
using db::types::AppError;
using db::types::McpAccess;

asio::awaitable<ToolOutcome> execute_query(const McpHandler& handler, const ToolCall& call) {
  auto id_arg = handler::get_str(call.arguments, "connection_id");
  if (!id_arg) co_return std::unexpected(std::move(id_arg.error()));
  auto sql = handler::get_str(call.arguments, "sql");
  if (!sql) co_return std::unexpected(std::move(sql.error()));
  const std::string id(*id_arg);
  const auto limit = arguments::integer(call.arguments, "limit");
  const auto schema = arguments::text(call.arguments, "schema");
  if (auto nul = arguments::refuse_nul(call.arguments, {"sql", "schema"}); !nul.empty()) co_return std::unexpected(std::move(nul));

  // Request handling resolved the record and its access from the same text, at this call.
  if (call.saved == nullptr) co_return std::unexpected(AppError(AppError::ConnectionNotFound{id}).display());
  const McpAccess access = call.access;
  if (access == McpAccess::Hidden) co_return std::unexpected(AppError(AppError::ConnectionNotFound{id}).display());

  auto connecting = handler::mcp_connection(*handler.manager, id);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  // The rows are written as they are read, for their place in the tool's text (a member of its
  // top object), escaped for the text's place in the answer line.
  db::types::RowsLayout rows_layout{codec::Style::Indented, 1};
  rows_layout.escaped = true;
  db::types::Result<db::types::QueryResult> result;
  if (access == McpAccess::Write) {
    auto running = db::query_engine::QueryEngine::execute_any(*conn, *sql, schema, rows_layout);
    result = co_await std::move(running);
  } else {
    auto running = read_guard::run_read_query(*conn, *sql, limit, schema, rows_layout);
    result = co_await std::move(running);
  }
  if (!result) co_return std::unexpected(result.error().display());
  co_return handler::WrittenValue{db::types::indented_json_chars(std::move(*result))};
}

}  // namespace vellumdock::mcp::tools
