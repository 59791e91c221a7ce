#include "mcp/transport.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "runtime/task.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::mcp::transport {

namespace asio = boost::asio;

namespace {

constexpr std::size_t read_chunk = 8 * 1024;
constexpr std::size_t keep_buffer = 1024 * 1024;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct ReadResult {
  std::string bytes;
  int error = 0;  // errno of a failed read
};

}  // namespace

StdioTransport::StdioTransport(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> StdioTransport::read_line() {
  for (;;) {
    const std::size_t from = start_ + scanned_;
    if (const auto nl = buffer_.find('\n', from); nl != std::string::npos) {
      std::string line = buffer_.substr(start_, nl - start_);
      start_ = nl + 1;
      scanned_ = 0;
      if (start_ >= read_chunk && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      co_return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size() - start_;
    if (eof_) {
      if (scanned_ == 0) co_return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      buffer_.clear();
      start_ = scanned_ = 0;
      co_return std::optional<std::string>(std::move(line));
    }
    // Only here, with no whole line buffered, does the read wait (on the blocking pool).
    auto reading = runtime::run_blocking([fd = in_fd_] {
      ReadResult r;
      r.bytes.resize(read_chunk);
      for (;;) {
        const ssize_t n = ::read(fd, r.bytes.data(), r.bytes.size());
        if (n >= 0) {
          r.bytes.resize(static_cast<std::size_t>(n));
          return r;
        }
        if (errno != EINTR) {
          r.error = errno;
          r.bytes.clear();
          return r;
        }
      }
    });
    ReadResult got = co_await std::move(reading);
    if (got.error != 0) {
      // A broken input that fails every read at once would answer forever: after a bound it ends.
      if (++failed_reads_ >= max_failed_reads) eof_ = true;
      co_return std::unexpected(os_error(got.error));
    }
    failed_reads_ = 0;
    if (got.bytes.empty()) {
      eof_ = true;
    } else {
      buffer_.append(got.bytes);
    }
  }
}

asio::awaitable<ReadOutcome> StdioTransport::read_request() {
  auto reading = read_line();
  auto line = co_await std::move(reading);
  if (!line) co_return fmt::format("Failed to read stdin: {}", line.error());
  if (!*line) co_return EndOfInput{};
  if (!text::valid_utf8(**line)) co_return std::string("Failed to read stdin: stream did not contain valid UTF-8");
  const std::string_view trimmed = text::trim_space(**line);
  if (trimmed.empty()) co_return EndOfInput{};
  auto request = protocol::read_request(trimmed);
  if (!request) co_return fmt::format("Parse error: {}", request.error());
  co_return std::move(*request);
}

asio::awaitable<std::expected<void, std::string>> StdioTransport::write_response(const JsonRpcResponse& response) {
  out_.clear();
  protocol::write_response(out_, response);
  out_ += '\n';
  std::size_t done = 0;
  while (done < out_.size()) {
    const ssize_t n = ::write(out_fd_, out_.data() + done, out_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) co_return std::unexpected(std::string("Write error: failed to write whole buffer"));
    co_return std::unexpected(fmt::format("Write error: {}", os_error(errno)));
  }
  // A large answer's buffer is given back rather than kept resident until the next one.
  if (out_.capacity() > keep_buffer) std::string().swap(out_);
  co_return std::expected<void, std::string>{};
}

}  // namespace vellumdock::mcp::transport
