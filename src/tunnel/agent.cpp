#include "tunnel/agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vellumdock::tunnel::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Unix = asio::local::stream_protocol;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint8_t request_identities = 11;
constexpr std::uint8_t identities_answer = 12;
// More than any agent sends; a longer length is a malformed answer.
constexpr std::uint32_t max_answer = 256 * 1024;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads one SSH string at `pos`; false when the answer ends inside it.
bool take_string(const std::string& body, std::size_t& pos, std::string& out) {
  if (body.size() - pos < 4) return false;
  const std::uint32_t n = be32(reinterpret_cast<const unsigned char*>(body.data() + pos));
  pos += 4;
  if (body.size() - pos < n) return false;
  out.assign(body, pos, n);
  pos += n;
  return true;
}

std::expected<std::vector<Identity>, AgentError> parse(const std::string& body) {
  auto bad = [](std::string why) { return std::unexpected(AgentError{AgentError::Stage::Request, std::move(why)}); };
  if (body.empty()) return bad("the agent's answer is empty");
  if (static_cast<std::uint8_t>(body[0]) != identities_answer) return std::vector<Identity>{};
  std::size_t pos = 1;
  if (body.size() - pos < 4) return bad("the agent's answer ends before its key count");
  const std::uint32_t count = be32(reinterpret_cast<const unsigned char*>(body.data() + pos));
  pos += 4;
  std::vector<Identity> keys;
  for (std::uint32_t i = 0; i < count; ++i) {
    Identity id;
    if (!take_string(body, pos, id.key_blob) || !take_string(body, pos, id.comment)) {
      return bad("the agent's answer ends inside key " + std::to_string(i + 1));
    }
    std::size_t kpos = 0;
    std::string type;
    if (!take_string(id.key_blob, kpos, type) || type.empty()) return bad("key " + std::to_string(i + 1) + " cannot be read");
    keys.push_back(std::move(id));
  }
  return keys;
}

asio::awaitable<std::expected<std::vector<Identity>, AgentError>> exchange(Unix::socket& sock, std::string path) {
  using R = std::expected<std::vector<Identity>, AgentError>;
  auto [cec] = co_await sock.async_connect(Unix::endpoint(path), nothrow);
  if (cec) co_return R(std::unexpected(AgentError{AgentError::Stage::Connect, cec.message()}));
  const std::array<unsigned char, 5> request{0, 0, 0, 1, request_identities};
  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(request), nothrow);
  if (wec) co_return R(std::unexpected(AgentError{AgentError::Stage::Request, wec.message()}));
  std::array<unsigned char, 4> head{};
  auto [hec, got] = co_await asio::async_read(sock, asio::buffer(head), nothrow);
  if (hec) co_return R(std::unexpected(AgentError{AgentError::Stage::Request, hec == asio::error::eof ? std::string("the agent closed the connection without an answer") : hec.message()}));
  const std::uint32_t len = be32(head.data());
  if (len == 0 || len > max_answer) {
    co_return R(std::unexpected(AgentError{AgentError::Stage::Request, "the agent's answer has an invalid length"}));
  }
  std::string body(len, '\0');
  auto [bec, read] = co_await asio::async_read(sock, asio::buffer(body), nothrow);
  if (bec) {
    co_return R(std::unexpected(AgentError{AgentError::Stage::Request,
                                           bec == asio::error::eof ? std::string("the agent's answer is truncated") : bec.message()}));
  }
  co_return parse(body);
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Blocking whole-buffer I/O; false on an error or the peer's end.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
// One agent message, length prefix included; nothing on an error, the end, or a length beyond
// what any agent sends.
std::optional<std::string> read_message(int fd) {
  std::string message(4, '\0');
  if (!read_all(fd, message.data(), 4)) return std::nullopt;
  const std::uint32_t len = be32(reinterpret_cast<const unsigned char*>(message.data()));
  if (len == 0 || len > max_answer) return std::nullopt;
  message.resize(4 + len);
  if (!read_all(fd, message.data() + 4, len)) return std::nullopt;
  return message;
}

}  // namespace

std::expected<std::unique_ptr<OfferProxy>, std::string> OfferProxy::start(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) return std::unexpected(std::string("the socket path is too long"));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int agent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (agent < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::connect(agent, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const std::string why = std::strerror(errno);
    ::close(agent);
    return std::unexpected(why);
  }
  // A stalled agent must not hold the login (or the destructor's join) for ever.
  const timeval limit{10, 0};
  ::setsockopt(agent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(agent, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const std::string why = std::strerror(errno);
    ::close(agent);
    return std::unexpected(why);
  }
  return std::unique_ptr<OfferProxy>(new OfferProxy(pair[0], pair[1], agent));
}

OfferProxy::OfferProxy(int own, int client, int agent) : own_(own), client_(client), agent_(agent) {
  thread_ = std::thread([this] { serve(); });
}

OfferProxy::~OfferProxy() {
  ::shutdown(own_, SHUT_RDWR);  // wakes the thread's read
  ::shutdown(agent_, SHUT_RDWR);
  thread_.join();
  ::close(own_);
  ::close(agent_);
  if (client_ >= 0) ::close(client_);
}

int OfferProxy::take_client_fd() {
  const int fd = client_;
  client_ = -1;
  return fd;
}

void OfferProxy::offer(Identity key) {
  std::lock_guard lock(mutex_);
  offered_ = std::move(key);
}

std::string OfferProxy::offered_answer() const {
  std::lock_guard lock(mutex_);
  std::string body(1, static_cast<char>(identities_answer));
  put32(body, 1);
  put32(body, static_cast<std::uint32_t>(offered_.key_blob.size()));
  body += offered_.key_blob;
  put32(body, static_cast<std::uint32_t>(offered_.comment.size()));
  body += offered_.comment;
  std::string message;
  put32(message, static_cast<std::uint32_t>(body.size()));
  return message + body;
}

void OfferProxy::serve() {
  static constexpr char agent_failure[] = {0, 0, 0, 1, 5};
  bool agent_broken = false;
  while (auto request = read_message(own_)) {
    std::string answer;
    if (static_cast<std::uint8_t>((*request)[4]) == request_identities) {
      answer = offered_answer();
    } else if (!agent_broken && write_all(agent_, request->data(), request->size())) {
      auto relayed = read_message(agent_);
      if (relayed) answer = std::move(*relayed);
      // A lost answer leaves the connection out of step: nothing more goes to the agent.
      agent_broken = !relayed;
    } else {
      agent_broken = true;
    }
    if (answer.empty()) answer.assign(agent_failure, sizeof(agent_failure));
    if (!write_all(own_, answer.data(), answer.size())) return;
  }
}

asio::awaitable<std::expected<std::vector<Identity>, AgentError>> list_identities(
    std::string socket_path, std::chrono::steady_clock::duration limit) {
  using R = std::expected<std::vector<Identity>, AgentError>;
  auto executor = co_await asio::this_coro::executor;
  Unix::socket sock(executor);
  asio::steady_timer timer(executor);
  timer.expires_after(limit);
  auto racing = exchange(sock, std::move(socket_path)) || timer.async_wait(nothrow);
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return R(std::unexpected(AgentError{AgentError::Stage::Request,
                                           "the agent did not answer within " + std::to_string(secs) + " s"}));
  }
  co_return std::get<0>(std::move(raced));
}

}  // namespace vellumdock::tunnel::agent
