#pragma once
// The instance link: a Unix stream socket "cli.sock" in the data directory over which a later
// `vellumdock` invocation hands a request to the running application. One connection carries
// one exchange: the client writes one PendingRequest line (compact JSON, "\n"), the server
// answers one ResponseMessage line and closes.
//
//   // client (the entry)
//   auto answer = ipc::send_with_retry(ipc::socket_path(), pending);   // up to 4 attempts
//   if (!answer && answer.error().no_listener()) { ... become the application ... }
//   // server (the application)
//   auto server = ipc::start_server([](ipc::PendingRequest r) { ... });   // accept thread
//   server.value()->respond(id, {ipc::ResponseStatus::Ok, "connected to x"});
//
// Safety: the socket is bound under umask 077 and set to 0600 in a directory created 0700; the
// server serves only peers whose SO_PEERCRED uid is its own (others are closed unanswered) and
// the client talks only to a server of its own uid. Lines longer than ServerOptions::max_line
// (1 MiB) are refused. Every read and write has a deadline: the request line 10 s, the answer
// write 10 s, the client's request write 10 s and its wait for the answer 300 s; a peer that
// stalls or dies never holds a thread beyond them.
//
// Threads: one accept thread per server and one detached thread per connection (at most
// ServerOptions::max_connections at once; more are closed unanswered). The one lock is the
// waiters map's mutex, held only to insert or remove one entry, never while reading, writing,
// calling the handler or waiting.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/request.hpp"
#include "commands/cli.hpp"

namespace vellumdock::cli::ipc {

struct PendingRequest {
  std::string requestId;
  CliRequest request;
};

enum class ResponseStatus : std::uint8_t { Ok = 0, Error = 1 };
inline constexpr std::array<std::string_view, 2> response_status_spellings{"ok", "error"};

struct ResponseMessage {
  ResponseStatus status = ResponseStatus::Ok;
  std::string message;
};

constexpr auto codec_shape(std::type_identity<ResponseStatus>) {
  return codec::enumeration<ResponseStatus>("ResponseStatus", response_status_spellings);
}
constexpr auto codec_shape(std::type_identity<ResponseMessage>) {
  return codec::record("ResponseMessage", codec::field("status", &ResponseMessage::status),
                       codec::field("message", &ResponseMessage::message))
      .object_only();
}
constexpr auto codec_shape(std::type_identity<PendingRequest>) {
  return codec::record("PendingRequest", codec::field("requestId", &PendingRequest::requestId),
                       codec::field("request", &PendingRequest::request))
      .object_only();
}

// Compact JSON, no line feed.
std::string write_pending(const PendingRequest& pending);
std::string write_response_text(const ResponseMessage& response);
// The reader's description of the fault on failure; the request must be an object.
std::expected<PendingRequest, std::string> read_pending(std::string_view json);
std::expected<ResponseMessage, std::string> read_response(std::string_view json);

// A fresh version 4 UUID, hyphenated lower case.
std::string new_request_id();

enum class ErrorKind : std::uint8_t {
  NotFound,           // no socket file
  ConnectionRefused,  // a file, nothing accepting
  InvalidInput,       // e.g. a path longer than a socket address holds
  InvalidData,        // "malformed response: {}"
  PermissionDenied,   // also: the socket's owner is another user
  TimedOut,
  AddrInUse,          // the socket is served by a running instance
  Other,
};

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  // No instance listens: the caller may become the application itself.
  bool no_listener() const { return kind == ErrorKind::NotFound || kind == ErrorKind::ConnectionRefused; }
};

// "cli.sock" in the data directory (paths::data_dir); creates nothing.
std::filesystem::path socket_path();

struct ClientTimeouts {
  std::chrono::milliseconds write = std::chrono::seconds(10);
  std::chrono::milliseconds read = std::chrono::seconds(300);
};

// One exchange. Blocks for at most the two time-outs.
std::expected<ResponseMessage, IoError> try_send(const std::filesystem::path& path, const PendingRequest& pending,
                                                 ClientTimeouts timeouts = {});
// try_send, repeated while no instance listens: pauses of 100 ms, 500 ms and 1 s, then the
// fourth result whatever it is.
std::expected<ResponseMessage, IoError> send_with_retry(const std::filesystem::path& path,
                                                        const PendingRequest& pending);

using RequestHandler = std::function<void(PendingRequest)>;

struct ServerOptions {
  std::filesystem::path path;  // empty: socket_path()
  std::chrono::milliseconds answer_wait = std::chrono::seconds(300);
  std::chrono::milliseconds request_wait = std::chrono::seconds(10);
  std::chrono::milliseconds write_wait = std::chrono::seconds(10);
  std::size_t max_line = 1 << 20;
  std::size_t max_connections = 256;
};

struct ServerState;

class IpcServer final : public commands::cli::IpcServer {
 public:
  explicit IpcServer(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}
  // Hands the answer to the connection waiting under `request_id`; false when none waits (never
  // registered, already answered, timed out, replaced).
  bool respond(std::string_view request_id, ResponseMessage answer);
  bool respond(std::string_view request_id, bool ok, std::string message) override;
  // Connections being served now.
  std::size_t connections() const;
  // Stops accepting (tests); connections being served finish on their own.
  void stop();

 private:
  std::shared_ptr<ServerState> state_;
};

// Creates the socket's directory (0700 for new levels), replaces a socket left at the path by an
// instance that has ended (connecting to it is refused), binds, listens and starts the accept
// thread. A socket that accepts is a running instance's and stays: AddrInUse "another instance
// serves {path}". The probe, the replacement and the bind hold the lock file ".cli.sock.lock"
// beside the socket (blocking while another start holds it). Fails with the error of the step
// that failed.
// The handler runs on the connection's thread, several at once.
std::expected<std::shared_ptr<IpcServer>, IoError> start_server(RequestHandler handler, ServerOptions options = {});

}  // namespace vellumdock::cli::ipc
