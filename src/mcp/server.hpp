#pragma once
// The MCP server of the `--mcp` process: reads one request per line from standard input, hands
// it to the request handler and writes the response line, one request at a time in input order.
//
//   McpServer server{McpHandler{manager, nullptr}};
//   co_await server.start();   // until the input ends or a blank line arrives; always success
//
// A notification (a request without an `id` member) is handled and answered with nothing. Read
// and parse failures are answered with -32700 (no id), write failures logged at level error
// ("Failed to write response: Write error: ..."); none ends the loop. While a tool runs nothing
// else is read. Log records go to standard error (the entry installs that).
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mcp/handler.hpp"

namespace vellumdock::mcp::server {

struct McpServer {
  McpHandler handler;

  boost::asio::awaitable<std::expected<void, std::string>> start(int in_fd = 0, int out_fd = 1) const;
};

}  // namespace vellumdock::mcp::server

namespace vellumdock::mcp {
using server::McpServer;
}
