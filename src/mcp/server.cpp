/*
 * Runs the serve loop of the MCP process. Each pass awaits one outcome from the transport and
 * finishes with it, answer included, before the next read, so answers leave in the order the
 * requests came. The outcome picks the branch: end of input leaves the loop, a request goes
 * through the handler, and an error text becomes an answer without an id.
 */
#include "mcp/server.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "db/types/written_rows.hpp"
#include "logging.hpp"
#include "mcp/transport.hpp"

namespace vellumdock::mcp::server {

namespace asio = boost::asio;

namespace {
const logging::Logger log("vellumdock_lib::mcp::server");
}

asio::awaitable<std::expected<void, std::string>> McpServer::start(int in_fd, int out_fd) const {
  transport::StdioTransport transport(in_fd, out_fd);
  log.info("MCP server started on stdio");
  for (;;) {
    auto reading = transport.read_request();
    transport::ReadOutcome next = co_await std::move(reading);
    if (std::holds_alternative<transport::EndOfInput>(next)) break;
    if (auto* request = std::get_if<protocol::JsonRpcRequest>(&next)) {
      // Copied before the request is moved into the handler, because whether to answer is decided
      // after that move.
      const bool notification = request->notification;
      auto handling = handler.handle_request(std::move(*request));
      auto response = co_await std::move(handling);
      if (notification) continue;  // handled, never answered
      auto writing = transport.write_response(response);
      if (auto written = co_await std::move(writing); !written) {
        log.error(fmt::format("Failed to write response: {}", written.error()));
      }
      // The next large answer is written into this one's buffer, whose pages are in place.
      if (response.tool_text) {
        for (auto& piece : response.tool_text->pieces) db::types::give_back_text_buffer(std::move(piece));
      }
      continue;
    }
    // What is neither end of input nor a request is taken as an error text.
    auto failure = protocol::JsonRpcResponse::error(std::nullopt, protocol::parse_error_code,
                                                    std::move(std::get<std::string>(next)));
    auto writing = transport.write_response(failure);
    if (auto written = co_await std::move(writing); !written) {
      log.error(fmt::format("Failed to write error response: {}", written.error()));
    }
  }
  // Reached only through the break at end of input, so this function itself never returns an error
  // value.
  co_return std::expected<void, std::string>{};
}

}  // namespace vellumdock::mcp::server
