#pragma once
// The interface's switch for the MCP server over HTTP: start, stop and status, with the managed
// state McpServerState. At most one server runs per process, on 127.0.0.1:27420.
//
//   auto status = co_await mcp_server::start_mcp_server(manager, state, app);
//   // {"running":true,"port":27420}, or "Failed to bind MCP server on port 27420: ..."
//   mcp_server::stop_mcp_server(state, app);        // {"running":false,"port":null}
//
// The server itself comes in through McpTransport (the start-up fills it), as this layer does
// not see the MCP modules. Each of the state's two slots has its own mutex, held only to read or
// replace its value, never across a wait and never together. Stop blocks its caller until the
// listener is closed (at most two seconds). Activity: "server/started" with the port as `tool`
// after a start that bound, "server/stopped" after a stop that stopped a server, or when the
// server ended by itself (its port file stays then).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.hpp"
#include "db/manager.hpp"
#include "events.hpp"

namespace vellumdock::commands::mcp_server {

inline constexpr std::uint16_t mcp_port = 27420;

struct McpServerStatus {
  bool running = false;
  std::optional<std::uint16_t> port;  // null when stopped
};

constexpr auto codec_shape(std::type_identity<McpServerStatus>) {
  using S = McpServerStatus;
  return codec::record("McpServerStatus", codec::field("running", &S::running), codec::field("port", &S::port));
}

// A running server as the commands hold it.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Stops the server and every connection it serves; returns once its listener is closed.
  virtual void abort() = 0;
};

struct BoundServer {
  std::shared_ptr<ServerControl> control;
  std::uint16_t port = 0;
};

// What the commands need of the HTTP transport.
struct McpTransport {
  // Binds and serves (port file and listening record included); `on_ended` runs when the serve
  // loop ends by itself. The error is the bind failure's whole text.
  std::function<std::expected<BoundServer, std::string>(app::AppHandlePtr, std::shared_ptr<db::ConnectionManager>,
                                                        std::uint16_t port,
                                                        std::function<void(const std::string&)> on_ended)>
      bind_and_serve;
  std::function<void()> remove_port_file;
};

class McpServerState {
 public:
  explicit McpServerState(McpTransport transport) : transport_(std::move(transport)) {}
  const McpTransport& transport() const { return transport_; }

  std::optional<std::uint16_t> port() const;
  void set_port(std::optional<std::uint16_t> port);
  // Records `control` as the running server's, releasing (not stopping) any recorded before.
  void record_control(std::shared_ptr<ServerControl> control);
  // Takes the recorded control out; with `only`, only when it is that one.
  std::shared_ptr<ServerControl> take_control(const ServerControl* only = nullptr);

 private:
  McpTransport transport_;
  mutable std::mutex control_mutex_;
  std::shared_ptr<ServerControl> control_;
  mutable std::mutex port_mutex_;
  std::optional<std::uint16_t> port_;
};

boost::asio::awaitable<std::expected<McpServerStatus, std::string>> start_mcp_server(
    std::shared_ptr<db::ConnectionManager> manager, std::shared_ptr<McpServerState> state, app::AppHandlePtr app);
McpServerStatus stop_mcp_server(std::shared_ptr<McpServerState> state, app::AppHandlePtr app);
McpServerStatus get_mcp_server_status(std::shared_ptr<McpServerState> state);

}  // namespace vellumdock::commands::mcp_server
