#include "mcp/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/task.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::mcp::transport {

namespace asio = boost::asio;

namespace {

constexpr std::size_t read_chunk = 8 * 1024;
constexpr std::size_t keep_buffer = 1024 * 1024;
constexpr int out_pipe_size = 1024 * 1024;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct ReadResult {
  std::string bytes;
  int error = 0;      // errno of a failed read
  bool again = false;  // nothing to read after all
};

}  // namespace

struct StdioTransport::InputWatch {
  explicit InputWatch(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
  ~InputWatch() { (void)descriptor.release(); }  // the descriptor stays open: it is the process's input
  asio::posix::stream_descriptor descriptor;
};

StdioTransport::StdioTransport(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
  // A pipe to the client holds a megabyte rather than the usual 64 KiB: a large answer then
  // passes in a few wake-ups of each side instead of hundreds. Where that is refused (another
  // system's bound), the pipe stays as it is.
  struct stat st {};
  if (::fstat(out_fd_, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(out_fd_, F_SETPIPE_SZ, out_pipe_size);
}

StdioTransport::~StdioTransport() = default;

asio::awaitable<bool> StdioTransport::wait_readable() {
  if (!watch_tried_) {
    watch_tried_ = true;
    struct stat st {};
    // The reactor watches pipes and sockets; files and terminals are read on the blocking pool.
    if (::fstat(in_fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      const auto executor = co_await asio::this_coro::executor;
      try {
        watch_ = std::make_unique<InputWatch>(asio::posix::stream_descriptor(executor, in_fd_));
      } catch (const boost::system::system_error&) {
        watch_.reset();
      }
    }
  }
  if (!watch_) co_return false;
  for (;;) {
    boost::system::error_code ec;
    co_await watch_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    pollfd ready{in_fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) co_return true;
  }
}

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
    // Only here, with no whole line buffered, does the read wait: on the reactor, else on the
    // blocking pool. A descriptor the reactor made non-blocking is waited for with poll().
    const auto read_some = [fd = in_fd_](bool may_block) {
      ReadResult r;
      r.bytes.resize(read_chunk);
      for (;;) {
        const ssize_t n = ::read(fd, r.bytes.data(), r.bytes.size());
        if (n >= 0) {
          r.bytes.resize(static_cast<std::size_t>(n));
          return r;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !may_block) {
          r.again = true;
          r.bytes.clear();
          return r;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd ready{fd, POLLIN, 0};
          (void)::poll(&ready, 1, -1);
          continue;
        }
        if (errno != EINTR) {
          r.error = errno;
          r.bytes.clear();
          return r;
        }
      }
    };
    ReadResult got;
    auto waiting = wait_readable();
    const bool watched = co_await std::move(waiting);
    if (watched) {
      got = read_some(false);
      if (got.again) continue;  // taken meanwhile: wait again
    } else {
      auto reading = runtime::run_blocking([read_some] { return read_some(true); });
      got = co_await std::move(reading);
    }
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
  // The line in parts, a large tool text among them where it stands: written by one gathering
  // write after another, never joined into one buffer first.
  auto parts = protocol::response_parts(response, out_, tail_);
  tail_ += '\n';
  if (parts.size() == 1) {
    out_ += '\n';
    parts.front() = out_;
  } else {
    parts.back() = tail_;
  }
  std::vector<iovec> pending;
  pending.reserve(parts.size());
  for (const auto part : parts) {
    if (!part.empty()) pending.push_back(iovec{const_cast<char*>(part.data()), part.size()});
  }
  std::size_t next = 0;
  while (next < pending.size()) {
    const auto count = static_cast<int>(std::min<std::size_t>(pending.size() - next, IOV_MAX));
    const ssize_t n = ::writev(out_fd_, pending.data() + next, count);
    if (n > 0) {
      auto done = static_cast<std::size_t>(n);
      while (done > 0 && done >= pending[next].iov_len) done -= pending[next++].iov_len;
      if (done > 0) {
        pending[next].iov_base = static_cast<char*>(pending[next].iov_base) + done;
        pending[next].iov_len -= done;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Output on the same open socket as a watched input is non-blocking too: it waits here.
      pollfd ready{out_fd_, POLLOUT, 0};
      (void)::poll(&ready, 1, -1);
      continue;
    }
    if (n == 0) co_return std::unexpected(std::string("Write error: failed to write whole buffer"));
    co_return std::unexpected(fmt::format("Write error: {}", os_error(errno)));
  }
  // A large answer's buffer is given back rather than kept resident until the next one.
  if (out_.capacity() > keep_buffer) std::string().swap(out_);
  if (tail_.capacity() > keep_buffer) std::string().swap(tail_);
  co_return std::expected<void, std::string>{};
}

}  // namespace vellumdock::mcp::transport
