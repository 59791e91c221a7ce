#include "mcp/http_server.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "file_lock.hpp"
#include "logging.hpp"
#include "paths.hpp"
#include "runtime/task.hpp"

namespace vellumdock::mcp::http_server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

const logging::Logger log("vellumdock_lib::mcp::http_server");

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto listener_close_wait = std::chrono::seconds(2);
constexpr auto linger_limit = std::chrono::seconds(1);

std::mutex fault_mutex;
std::function<std::error_code()> accept_fault;

std::function<std::error_code()> current_fault() {
  std::lock_guard lock(fault_mutex);
  return accept_fault;
}

}  // namespace

namespace detail {

struct ServerCore {
  std::uint16_t port = 0;
  Limits limits;
  std::shared_ptr<const McpHandler> handler;
  runtime::Runtime* runtime = nullptr;
  OnEnded on_ended;
  std::optional<runtime::AbortHandle> task;  // set once, before the handle leaves bind_and_serve

  std::mutex mutex;  // guards `closing` and `sessions`
  bool closing = false;
  std::unordered_set<int> sessions;  // descriptors of the connections being served

  std::atomic<bool> finished{false};
  std::promise<void> closed;  // set once the listener is closed
  std::shared_future<void> closed_future = closed.get_future().share();

  // Registers a served connection's descriptor; false once the server is closing or serves as
  // many connections as it may.
  bool enter(int fd) {
    std::lock_guard lock(mutex);
    if (closing || sessions.size() >= limits.max_connections) return false;
    sessions.insert(fd);
    return true;
  }
  // Before the connection's socket is closed, so that a shutdown never meets a reused number.
  void leave(int fd) {
    std::lock_guard lock(mutex);
    sessions.erase(fd);
  }
  bool is_closing() {
    std::lock_guard lock(mutex);
    return closing;
  }
};

}  // namespace detail

// ── The handle ──────────────────────────────────────────────────────────────────────────────

void ServerHandle::abort() const {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->closing = true;
    // The connections' own tasks see the end of their stream (or a failed write) and close.
    for (int fd : core_->sessions) ::shutdown(fd, SHUT_RDWR);
  }
  if (core_->task) core_->task->abort();
  if (!core_->runtime->in_worker_thread()) core_->closed_future.wait_for(listener_close_wait);
}

bool ServerHandle::is_finished() const { return !core_ || core_->finished.load(); }

struct Binder {
  static ServerHandle handle(std::shared_ptr<detail::ServerCore> core) { return ServerHandle(std::move(core)); }
};

namespace {

using Core = std::shared_ptr<detail::ServerCore>;

// ── Who may talk to the server ──────────────────────────────────────────────────────────────

// Whether the peer's socket, asked of the kernel by the connection's two ends, is a live one of
// this process's user: established and held by a process (it has an inode). A peer that has
// already closed leaves an orphaned or time-wait record whose owner reads as root, so anything
// but an exact, established, held match is refused.
bool peer_is_own_user(const tcp::endpoint& local, const tcp::endpoint& remote) {
  if (!local.address().is_v4() || !remote.address().is_v4()) return false;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_ESTABLISHED;
  // The peer's socket: its source is the remote end, its destination our end.
  const auto sport = htons(remote.port());
  const auto dport = htons(local.port());
  const auto src = htonl(remote.address().to_v4().to_uint());
  const auto dst = htonl(local.address().to_v4().to_uint());
  message.request.id.idiag_sport = sport;
  message.request.id.idiag_dport = dport;
  std::memcpy(&message.request.id.idiag_src[0], &src, sizeof(src));
  std::memcpy(&message.request.id.idiag_dst[0], &dst, sizeof(dst));
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool own = false;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
      static_cast<ssize_t>(sizeof(message))) {
    // The kernel answers within the send; nothing is waited for.
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
    if (n > 0) {
      auto* header = reinterpret_cast<nlmsghdr*>(reply);
      if (NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        own = found->idiag_family == AF_INET && found->idiag_state == TCP_ESTABLISHED && found->idiag_inode != 0 &&
              found->id.idiag_sport == sport && found->id.idiag_dport == dport &&
              std::memcmp(&found->id.idiag_src[0], &src, sizeof(src)) == 0 &&
              std::memcmp(&found->id.idiag_dst[0], &dst, sizeof(dst)) == 0 && found->idiag_uid == ::geteuid();
      }
    }
  }
  ::close(fd);
  return own;
}

// A live connection from loopback whose socket belongs to this process's user.
bool peer_allowed(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec || !remote.address().is_loopback()) return false;
  const auto local = socket.local_endpoint(ec);
  if (ec) return false;
  return peer_is_own_user(local, remote);
}

// ASCII letter case only: every text compared here is ASCII on our side.
char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (folded(a[i]) != folded(b[i])) return false;
  }
  return true;
}

// "127.0.0.1:{port}" or "localhost:{port}" after `scheme` ("" for a Host, "http://" for an Origin).
bool names_this_server(std::string_view value, std::string_view scheme, std::uint16_t port) {
  char digits[8];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), port);
  const std::string_view port_text(digits, static_cast<std::size_t>(written.ptr - digits));
  if (!equals_ignoring_case(value.substr(0, scheme.size()), scheme)) return false;
  value.remove_prefix(std::min(scheme.size(), value.size()));
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    if (value.size() == host.size() + 1 + port_text.size() && equals_ignoring_case(value.substr(0, host.size()), host) &&
        value[host.size()] == ':' && value.substr(host.size() + 1) == port_text) {
      return true;
    }
  }
  return false;
}

// "application/json", with parameters, or any application type with the "+json" suffix.
bool is_json_media_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = value.substr(0, slash);
  const std::string_view subtype = value.substr(slash + 1);
  if (!equals_ignoring_case(type, "application") || subtype.empty()) return false;
  if (equals_ignoring_case(subtype, "json")) return true;
  return subtype.size() > 5 && equals_ignoring_case(subtype.substr(subtype.size() - 5), "+json");
}

// ── Answers ─────────────────────────────────────────────────────────────────────────────────

using Request = http::request<http::string_body>;

// An answer's status line and fields; its body goes beside it.
struct Answer {
  unsigned version = 11;
  http::status status = http::status::ok;
  std::string_view content_type;  // none when empty
  bool allow_post = false;        // "Allow: POST"
  std::string body;
};

Answer answer(unsigned version, http::status status, std::string_view content_type = {}, std::string body = {}) {
  Answer a;
  a.version = version;
  a.status = status;
  a.content_type = content_type;
  a.body = std::move(body);
  return a;
}

Answer plain(unsigned version, http::status status, std::string body) {
  return answer(version, status, "text/plain; charset=utf-8", std::move(body));
}

// The head of an answer whose body is `length` bytes: the status line, Content-Type, Allow, the
// Connection field that keeps or ends the connection against the version's default, and
// Content-Length.
std::string head_of(const Answer& answer, std::size_t length, bool keep_alive) {
  // Appended piece by piece: this runs for every answer.
  const auto number = [](std::string& out, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + 20);  // the digits of any 64-bit number
    const auto written = std::to_chars(out.data() + at, out.data() + out.size(), n);
    out.resize(static_cast<std::size_t>(written.ptr - out.data()));
  };
  const std::string_view reason = http::obsolete_reason(answer.status);
  std::string head;
  head.reserve(96 + answer.content_type.size() + reason.size());
  head += "HTTP/";
  number(head, answer.version / 10);
  head += '.';
  number(head, answer.version % 10);
  head += ' ';
  number(head, static_cast<unsigned>(answer.status));
  head += ' ';
  head += reason;
  head += "\r\n";
  if (!answer.content_type.empty()) {
    head += "Content-Type: ";
    head += answer.content_type;
    head += "\r\n";
  }
  if (answer.allow_post) head += "Allow: POST\r\n";
  if (answer.version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (answer.version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "Content-Length: ";
  number(head, length);
  head += "\r\n\r\n";
  return head;
}

// The answer to a request whose header rules it out before its body is read; none when it passes.
std::optional<Answer> check_header(const Request& request, std::uint16_t port) {
  const unsigned version = request.version();
  const auto hosts = request.equal_range(http::field::host);
  if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second ||
      !names_this_server(hosts.first->value(), "", port)) {
    return plain(version, http::status::forbidden, "Host not allowed");
  }
  for (auto [it, end] = request.equal_range(http::field::origin); it != end; ++it) {
    if (!names_this_server(it->value(), "http://", port)) return plain(version, http::status::forbidden, "Origin not allowed");
  }
  std::string_view target = request.target();
  target = target.substr(0, target.find('?'));
  if (target != "/mcp") return answer(version, http::status::not_found);
  if (request.method() != http::verb::post) {
    Answer refusal = answer(version, http::status::method_not_allowed);
    refusal.allow_post = true;
    return refusal;
  }
  const auto type = request.find(http::field::content_type);
  if (type == request.end() || !is_json_media_type(type->value())) {
    return plain(version, http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
  }
  return std::nullopt;
}

// ── Serving ─────────────────────────────────────────────────────────────────────────────────

// Writes the answer with `body` (pieces written one after another) in one go; true when it went
// out and the connection stays open. The caller keeps `answer` and the pieces until it ends.
asio::awaitable<bool> send_parts(tcp::socket& socket, const Answer& answer, std::span<const std::string_view> body,
                                 bool keep_alive) {
  std::size_t length = 0;
  for (const auto piece : body) length += piece.size();
  const std::string head = head_of(answer, length, keep_alive);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(body.size() + 1);
  buffers.emplace_back(asio::buffer(head));
  for (const auto piece : body) {
    if (!piece.empty()) buffers.emplace_back(asio::buffer(piece));
  }
  auto [ec, n] = co_await asio::async_write(socket, buffers, use_tuple);
  (void)n;
  co_return !ec && keep_alive;
}

asio::awaitable<bool> send(tcp::socket& socket, Answer answer, bool keep_alive) {
  const std::string_view body[] = {answer.body};
  auto sending = send_parts(socket, answer, body, keep_alive);
  co_return co_await std::move(sending);
}

asio::awaitable<void> discard_input(tcp::socket& socket) {
  char sink[16384];
  for (std::size_t total = 0; total < 4 * body_limit;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
    total += n;
  }
}

// Ends our side, then reads what the peer still sends for up to a second, so that an answer
// given before the whole request was read is not lost to a reset.
asio::awaitable<void> close_gently(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer deadline(co_await asio::this_coro::executor, linger_limit);
  auto draining = discard_input(socket) || deadline.async_wait(use_tuple);
  co_await std::move(draining);
}

// The deadline of a connection's current wait. One timer serves the connection: it is set again
// only when a deadline comes earlier than the one it waits for (a later one is taken up when it
// fires), so a request costs no timer of its own. Once a deadline passes, the socket's pending
// read ends and every later one ends at once (cancelled, the receiving side shut): the
// connection is closed unanswered. Runs on the connection's strand, as its task does.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, tcp::socket& socket)
      : state_(std::make_shared<State>(executor, socket)) {}
  ~Watchdog() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The wait that starts now ends within `limit`.
  void arm(std::chrono::milliseconds limit) {
    State& s = *state_;
    s.due = std::chrono::steady_clock::now() + limit;
    if (s.waits > 0 && s.timer.expiry() <= *s.due) return;
    s.timer.expires_at(*s.due);
    wait(state_);
  }
  // No deadline until the next arm().
  void disarm() { state_->due.reset(); }
  // What a read that failed ended with: timed_out when the deadline passed.
  boost::system::error_code reason(boost::system::error_code ec) const {
    return ec && state_->expired ? make_error_code(asio::error::timed_out) : ec;
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, tcp::socket& s) : timer(executor), socket(&s) {}
    asio::steady_timer timer;
    tcp::socket* socket;  // null once the connection is done
    std::optional<std::chrono::steady_clock::time_point> due;
    int waits = 0;  // async_waits not yet completed
    bool expired = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    ++state->waits;
    state->timer.async_wait([state](boost::system::error_code ec) {
      --state->waits;
      if (ec || state->socket == nullptr || !state->due || state->expired) return;
      if (std::chrono::steady_clock::now() < *state->due) {
        state->timer.expires_at(*state->due);
        wait(state);
        return;
      }
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
      state->socket->shutdown(tcp::socket::shutdown_receive, ignored);
    });
  }

  std::shared_ptr<State> state_;
};

using Parser = http::request_parser<http::string_body>;

// The reads of a connection, each ending with its error (none when it succeeded).
// The header, taken from what is already buffered when it is all there (no read to complete).
asio::awaitable<boost::system::error_code> read_header(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                       Parser& parser) {
  if (buffer.size() > 0) {
    boost::system::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec && ec != http::error::need_more) co_return ec;
    if (parser.is_header_done()) co_return boost::system::error_code{};
  }
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
  (void)n;
  co_return ec;
}
// The body, taken from what is already buffered when it is all there.
asio::awaitable<boost::system::error_code> read_body(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                                     Parser& parser) {
  if (!parser.is_done() && buffer.size() > 0) {
    parser.eager(true);
    boost::system::error_code ec;
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec && ec != http::error::need_more) co_return ec;
  }
  if (parser.is_done()) co_return boost::system::error_code{};
  auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
  (void)n;
  co_return ec;
}
// The next request's first bytes, into the buffer. A read, not a wait for readiness: the reactor
// then needs no change of the socket's registration per request.
asio::awaitable<boost::system::error_code> read_first(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  constexpr std::size_t chunk = 16384;
  auto [ec, n] = co_await socket.async_read_some(buffer.prepare(chunk), use_tuple);
  buffer.commit(n);
  co_return ec;
}

// Serves one accepted, registered connection, request after request, until it closes, stalls
// past a limit or the server stops.
asio::awaitable<void> serve_connection(Core core, tcp::socket socket) {
  // Left before the socket (a parameter, destroyed after this) is closed, however this ends.
  struct Leave {
    Core& core;
    int fd;
    ~Leave() { core->leave(fd); }
  } leave{core, socket.native_handle()};
  const Limits& limits = core->limits;
  {
    // An answer goes out whole at once, not held back for the acknowledgement of the last one.
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
  }
  boost::beast::flat_buffer buffer;
  std::string head;
  std::string tail;
  {
    Watchdog watchdog(co_await asio::this_coro::executor, socket);
    for (bool open = true, first = true; open; first = false) {
      if (!first && buffer.size() == 0) {
        // Between requests: the next one begins within the idle limit.
        watchdog.arm(limits.idle_wait);
        auto idling = read_first(socket, buffer);
        if (co_await std::move(idling)) break;
      }
      Parser parser;
      parser.body_limit(boost::none);  // the limit is checked below, after the header's checks
      watchdog.arm(limits.header_wait);
      auto heading = read_header(socket, buffer, parser);
      const auto read_ec = watchdog.reason(co_await std::move(heading));
      if (read_ec) {
        if (read_ec != http::error::end_of_stream && read_ec != asio::error::eof && read_ec != asio::error::timed_out &&
            !core->is_closing()) {
          auto sending = send(socket, plain(11, http::status::bad_request, "Failed to read the request"), false);
          co_await std::move(sending);
        }
        break;
      }
      const Request& head_part = parser.get();
      const unsigned version = head_part.version();
      const bool keep_alive = head_part.keep_alive();
      const bool expects_continue = equals_ignoring_case(head_part[http::field::expect], "100-continue");
      const auto length = parser.content_length();

      if (auto refusal = check_header(head_part, core->port)) {
        // The body is read and dropped when that is cheap, so the connection can go on.
        bool drain = !expects_continue && length && *length <= body_limit;
        if (drain) {
          watchdog.arm(limits.body_wait);
          auto draining = read_body(socket, buffer, parser);
          drain = !watchdog.reason(co_await std::move(draining));
        }
        watchdog.disarm();
        auto sending = send(socket, std::move(*refusal), drain && keep_alive);
        open = co_await std::move(sending);
        continue;
      }
      watchdog.disarm();
      if (length && *length > body_limit) {
        auto sending = send(socket, plain(version, http::status::payload_too_large,
                                          "Failed to buffer the request body: length limit exceeded"),
                            false);
        co_await std::move(sending);
        break;
      }
      if (expects_continue) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(go_on), use_tuple);
        (void)n;
        if (ec) break;
      }
      parser.body_limit(body_limit);
      watchdog.arm(limits.body_wait);
      auto reading = read_body(socket, buffer, parser);
      const auto body_ec = watchdog.reason(co_await std::move(reading));
      watchdog.disarm();
      if (body_ec) {
        if (core->is_closing() || body_ec == asio::error::timed_out) break;
        std::string text = body_ec == http::error::body_limit
                               ? "Failed to buffer the request body: length limit exceeded"
                               : "Failed to buffer the request body: " + body_ec.message();
        const auto status =
            body_ec == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request;
        auto sending = send(socket, plain(version, status, std::move(text)), false);
        co_await std::move(sending);
        break;
      }

      auto request = protocol::read_request(parser.get().body());
      if (!request) {
        const bool shape = protocol::is_shape_error(request.error());
        std::string text = fmt::format("{}: {}",
                                       shape ? "Failed to deserialize the JSON body into the target type"
                                             : "Failed to parse the request body as JSON",
                                       request.error());
        auto sending = send(
            socket, plain(version, shape ? http::status::unprocessable_entity : http::status::bad_request, std::move(text)),
            keep_alive);
        open = co_await std::move(sending);
        continue;
      }
      const bool notification = request->notification;
      auto handling = core->handler->handle_request(std::move(*request));
      const auto response = co_await std::move(handling);
      if (core->is_closing()) break;  // stopped meanwhile: left unanswered
      if (notification) {
        // A notification gets no JSON-RPC answer: accepted, with an empty body.
        auto sending = send(socket, answer(version, http::status::accepted), keep_alive);
        open = co_await std::move(sending);
        continue;
      }
      // The response's pieces go out where they are, joined by no copy.
      const auto parts = protocol::response_parts(response, head, tail);
      const Answer ok = answer(version, http::status::ok, "application/json");
      auto sending = send_parts(socket, ok, parts, keep_alive);
      open = co_await std::move(sending);
    }
  }
  auto closing = close_gently(socket);
  co_await std::move(closing);
}

// Accept failures that concern one connection, or a shortage that passes; the loop goes on.
bool passing_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == std::errc::too_many_files_open_in_system || ec == std::errc::protocol_error ||
         ec == std::errc::operation_not_permitted;
}

asio::awaitable<void> serve(Core core, std::shared_ptr<tcp::acceptor> acceptor) {
  // However the loop ends (an error, the abort, or its exception), the listener closes first.
  struct CloseListener {
    Core& core;
    tcp::acceptor& acceptor;
    ~CloseListener() {
      boost::system::error_code ec;
      acceptor.close(ec);
      core->finished.store(true);
      core->closed.set_value();
    }
  };
  std::string error;
  {
    CloseListener closer{core, *acceptor};
    for (;;) {
      if (auto fault = current_fault()) {
        if (const auto ec = fault()) {
          error = ec.message();
          break;
        }
      }
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (core->is_closing()) co_return;
      if (ec) {
        if (!passing_accept_error(ec)) {
          error = ec.message();
          break;
        }
        if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
          co_await pause.async_wait(use_tuple);
        }
        continue;
      }
      // Only this user's live connections, and no more than the limit; anyone else is closed at
      // once, nothing of it read.
      if (!peer_allowed(socket) || !core->enter(socket.native_handle())) {
        boost::system::error_code close_ec;
        socket.close(close_ec);
        continue;
      }
      runtime::spawn(*core->runtime, serve_connection(core, std::move(socket)));
    }
  }
  log.error(fmt::format("MCP HTTP server error: {}", error));
  if (!core->is_closing() && core->on_ended) core->on_ended(error);
}

}  // namespace

// ── Starting ────────────────────────────────────────────────────────────────────────────────

std::expected<Served, std::string> bind_and_serve(app::AppHandlePtr app, std::shared_ptr<db::ConnectionManager> manager,
                                                  std::uint16_t port, OnEnded on_ended, Limits limits) {
  runtime::Runtime& runtime = runtime::Runtime::current();
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.context());
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("Failed to bind MCP server on port {}: {}", port, ec.message()));

  std::uint16_t bound = port;
  if (const auto local = acceptor->local_endpoint(ec); !ec) bound = local.port();
  log.info("MCP HTTP server listening", {{"port", bound}});
  write_port_file(bound);

  auto core = std::make_shared<detail::ServerCore>();
  core->port = bound;
  core->limits = limits;
  core->handler = std::make_shared<const McpHandler>(McpHandler{std::move(manager), std::move(app)});
  core->runtime = &runtime;
  core->on_ended = std::move(on_ended);
  auto task = runtime::spawn(runtime, serve(core, std::move(acceptor)));
  core->task = task.abort_handle();
  return Served{Binder::handle(std::move(core)), bound};
}

// ── The port file ───────────────────────────────────────────────────────────────────────────

void write_port_file(std::uint16_t port) {
  const auto path = paths::data_dir() / "mcp-port";
  auto opened = file_lock::open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return;
  const int fd = *opened;
  (void)::fchmod(fd, 0600);  // also a file an earlier run left open to others
  const std::string text = std::to_string(port);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void remove_port_file() {
  std::error_code ec;
  std::filesystem::remove(paths::data_dir() / "mcp-port", ec);
}

void set_accept_fault(std::function<std::error_code()> fault) {
  std::lock_guard lock(fault_mutex);
  accept_fault = std::move(fault);
}

}  // namespace vellumdock::mcp::http_server
