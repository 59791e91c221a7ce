#pragma once
// The standard-input/output transport of the MCP server: one request per input line in, one
// compact response line out.
//
//   StdioTransport transport;                          // fd 0 and 1
//   auto next = co_await transport.read_request();     // request, error text, or nothing
//   auto written = co_await transport.write_response(response);   // or "Write error: ..."
//
// A line ends at a line feed or at the end of input; white space at both ends is dropped and a
// line left empty ends the input, so later lines are never read. Lines have no length limit. A
// line that is not valid UTF-8 gives "Failed to read stdin: ...", one that is not a request
// "Parse error: ...". Reading waits only when no whole line is buffered: on the runtime's
// reactor when the input is a pipe or a socket (the descriptor is then in non-blocking mode),
// else on the blocking pool. Writing blocks the calling thread until the line is written
// (standard output is the peer's pipe; nothing else writes to it), in parts by gathering
// writes, so that a large tool text is never copied into the line; an output pipe is grown to
// a megabyte where the system allows. Not for concurrent use.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "mcp/protocol.hpp"

namespace vellumdock::mcp::transport {

using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;

// What one read gives: a request, the error text to answer with -32700, or the end.
struct EndOfInput {};
using ReadOutcome = std::variant<JsonRpcRequest, std::string, EndOfInput>;

class StdioTransport {
 public:
  explicit StdioTransport(int in_fd = 0, int out_fd = 1);
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  boost::asio::awaitable<ReadOutcome> read_request();
  boost::asio::awaitable<std::expected<void, std::string>> write_response(const JsonRpcResponse& response);

  // Read failures in a row, without input used, after which the input counts as ended.
  static constexpr int max_failed_reads = 64;

 private:
  // The next line without its line feed; nothing at the end of input; an error text.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_line();
  // Until the input can be read without blocking; false when the reactor cannot watch it.
  boost::asio::awaitable<bool> wait_readable();

  struct InputWatch;

  int in_fd_;
  int out_fd_;
  std::string buffer_;       // read ahead; [start_, size) is not yet used
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
  int failed_reads_ = 0;
  std::string out_;   // the line, or the part of it before a tool text
  std::string tail_;  // the part after a tool text
  std::unique_ptr<InputWatch> watch_;  // the reactor's view of a pipe or socket input
  bool watch_tried_ = false;
};

}  // namespace vellumdock::mcp::transport
