#pragma once
// The MCP server over HTTP inside the desktop application: POST "/mcp" on 127.0.0.1, one JSON-RPC
// request per body, one compact JSON-RPC response per answer (status 200 once the body is read;
// 202 and no body for a notification), and the "mcp-port" file of the data directory that tells
// other local programs the port.
//
//   auto served = http_server::bind_and_serve(app, manager, 27420, on_ended);
//   if (!served) ...;   // "Failed to bind MCP server on port 27420: Address already in use"
//   ...
//   served->handle.abort();   // listener, serve task and every accepted connection closed
//
// Each accepted connection is served by a task of its own on the runtime that called
// bind_and_serve; requests on different connections run the shared, read-only McpHandler at the
// same time. Only a live, established loopback connection whose socket belongs to this process's
// user is served (asked of the kernel, by both ends, when it is accepted); any other is closed at
// once, nothing of it read and nothing answered. A served connection has Limits: its header
// within header_wait, its body within body_wait, the next request's first byte within idle_wait
// of the last answer, else it is closed unanswered; past max_connections served at once, a new
// one is closed unanswered. Requests must carry a `Host` of "127.0.0.1:{port}" or
// "localhost:{port}" and no `Origin` but "http://127.0.0.1:{port}" or "http://localhost:{port}".
// Rejections are plain text ("text/plain; charset=utf-8"):
//   403 "Host not allowed" / "Origin not allowed"
//   404 (another path), 405 (another method on "/mcp")
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"   (over 2 MiB)
//   400 "Failed to buffer the request body: ..."                     (body cut short)
//   400 "Failed to parse the request body as JSON: ..."              (not JSON, text after it)
//   422 "Failed to deserialize the JSON body into the target type: ..."   (not a request)
// Nothing here holds a lock across a wait; abort() may block its caller for up to two seconds
// while the listener closes (never on one of the runtime's worker threads).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "db/manager.hpp"
#include "events.hpp"
#include "mcp/handler.hpp"
#include "mcp/protocol.hpp"

namespace vellumdock::mcp::http_server {

// The largest request body served.
inline constexpr std::size_t body_limit = 2 * 1024 * 1024;

// How long a served connection may take, and how many are served at once.
struct Limits {
  std::chrono::milliseconds header_wait{5000};  // from the connection's start or the request's first byte
  std::chrono::milliseconds body_wait{30000};   // from the end of the header
  std::chrono::milliseconds idle_wait{10000};   // from an answer to the next request's first byte
  std::size_t max_connections = 128;
};

namespace detail {
struct ServerCore;
}

// Stops a running server. Copies share the server; releasing every copy does not stop it.
class ServerHandle {
 public:
  // Ends the serve task, closes the listener and shuts down every connection it accepted, so
  // nothing is answered after this returns. Idempotent. Off the runtime's worker threads it
  // waits (at most two seconds) until the listener is closed and the port free again.
  void abort() const;
  // True once the serve loop has ended, by abort() or by itself.
  bool is_finished() const;
  bool operator==(const ServerHandle&) const = default;

 private:
  friend struct Binder;
  explicit ServerHandle(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ServerCore> core_;
};

struct Served {
  ServerHandle handle;
  std::uint16_t port = 0;  // the port listened on
};

// Called once, from the serve task, when the serve loop ended by itself (not after abort()),
// with the error's text; the error record is written before.
using OnEnded = std::function<void(const std::string& error)>;

// Binds 127.0.0.1:`port` (0: one the system picks), logs "MCP HTTP server listening" with
// `port`, writes the port file and starts the serve task with one McpHandler{manager, app}.
// The bind failure's text is "Failed to bind MCP server on port {port}: {system text}"; nothing
// is logged or written then. Blocks only for the bind and the port file.
std::expected<Served, std::string> bind_and_serve(app::AppHandlePtr app, std::shared_ptr<db::ConnectionManager> manager,
                                                  std::uint16_t port, OnEnded on_ended = {}, Limits limits = {});

// "mcp-port" in the data directory: the port in decimal, no line end, written whole, owner-only
// (0600). The directory is not created; every failure is ignored, as is a missing file on
// removal.
void write_port_file(std::uint16_t port);
void remove_port_file();

// For tests: called before each accept of every server; an error it returns ends the serve loop
// as that accept's failure would. Empty (the default) to remove it.
void set_accept_fault(std::function<std::error_code()> fault);

}  // namespace vellumdock::mcp::http_server
