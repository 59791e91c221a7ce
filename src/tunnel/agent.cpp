#include "tunnel/agent.hpp"

#include <array>
#include <cstdint>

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

}  // namespace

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
