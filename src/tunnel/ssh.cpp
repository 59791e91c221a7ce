#include "tunnel/ssh.hpp"

#include <libssh/libssh.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "db/types/connection.hpp"
#include "logging.hpp"
#include "tunnel/agent.hpp"

namespace vellumdock::tunnel::ssh {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::io_context::executor_type;

namespace {

constexpr auto open_deadline = std::chrono::seconds(10);
constexpr auto channel_deadline = std::chrono::seconds(10);
// A forward that missed a wake-up looks again after this long: the session's ticker pokes every
// waiter this often, so the waits themselves need no timer of their own.
constexpr auto idle_recheck = std::chrono::milliseconds(200);
constexpr auto until_poked = Clock::time_point::max();
// Each direction of a forward copies through one buffer of this size. 64 KiB rather than 16 KiB:
// the remote-to-local side gathers what libssh has read into it before one write to the local
// socket, and 16 KiB buffers carried five parallel 100 MB forwards about 13 % slower.
constexpr std::size_t buffer_size = 0x10000;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

const logging::Logger& logger() {
  static const logging::Logger instance("tunnel::ssh");
  return instance;
}

AppError tunnel_error(std::string message) { return AppError::SshTunnel{std::move(message)}; }

// Set at exit: sessions still alive then (held by forwards that the loop's teardown destroys)
// skip libssh's teardown, whose crypto may already be gone.
std::atomic<bool> exiting{false};

// A single-threaded io_context on a thread of its own, one per session: every wait of the
// forwards resumes on the thread that polled, with no hand-over between threads. The thread
// ends when nothing is left to run; the last holder destroys the context after that.
struct Loop {
  asio::io_context ctx{1};
};

struct LiveLoops {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<Loop>> loops;
};
// Never destroyed: the exit handler uses it.
LiveLoops& live_loops() {
  static auto* instance = new LiveLoops;
  return *instance;
}

// At exit: stops the loops still running and waits up to 2 s for their threads to leave them.
void stop_loops_at_exit() {
  exiting = true;
  auto& live = live_loops();
  std::vector<std::shared_ptr<Loop>> running;
  {
    std::lock_guard lock(live.mutex);
    running = live.loops;
  }
  for (auto& l : running) l->ctx.stop();
  std::unique_lock lock(live.mutex);
  live.ended.wait_for(lock, std::chrono::seconds(2), [&] { return live.loops.empty(); });
}

// Runs `loop` on a new thread until it has no work left; call after queueing its first work.
void run_loop(std::shared_ptr<Loop> loop) {
  static const bool exit_noted = std::atexit(stop_loops_at_exit) == 0;
  (void)exit_noted;
  auto& live = live_loops();
  {
    std::lock_guard lock(live.mutex);
    live.loops.push_back(loop);
  }
  std::thread([loop = std::move(loop)]() mutable {
    loop->ctx.run();
    auto& live = live_loops();
    std::lock_guard lock(live.mutex);
    std::erase(live.loops, loop);
    live.ended.notify_all();
  }).detach();
}

// What a task waiting on its session parks on: its timer, cancelled to wake it. Shared with the
// watch on its local socket, which may complete after the task has gone.
struct Waiter {
  explicit Waiter(Strand s) : timer(s) {}
  asio::steady_timer timer;
  bool local_watched = false;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// One SSH session and its socket. Every libssh call runs on `strand`; the last holder ends the
// session there too.
struct Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<Loop> l, Strand s) : loop(std::move(l)), strand(s), socket(s) {}
  ~Session() {
    if (ssh != nullptr && !exiting) {
      ssh_disconnect(ssh);
      ssh_free(ssh);
    }
    // libssh never closes a socket it was handed; `socket` closes it after this body.
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string error_text() const { return ssh_get_error(ssh); }

  // Wakes every task waiting on this session: one of them may have read the packets meant for
  // the others. A task that is not waiting looks again before it next waits.
  void poke_all() {
    for (auto* w : waiters) w->timer.cancel();
  }

  // One wait per direction on the socket, shared by every waiting task: when it completes, all
  // of them look. Armed only by a task about to wait, after libssh found nothing to take.
  // False when flushing took bytes off the socket: the caller looks again instead of waiting.
  bool watch() {
    if (!read_watched) {
      read_watched = true;
      socket.async_wait(tcp::socket::wait_read, [weak = weak_from_this()](const boost::system::error_code&) {
        if (auto self = weak.lock()) {
          self->read_watched = false;
          self->poke_all();
        }
      });
    }
    // libssh keeps asking for writability a while after its buffer has gone out: wait for it
    // only when a flush leaves something behind.
    if (!write_watched && (ssh_get_poll_flags(ssh) & SSH_WRITE_PENDING) != 0) {
      const bool left = ssh_blocking_flush(ssh, 0) == SSH_AGAIN;
      if (took_bytes()) {
        poke_all();
        return false;
      }
      if (!left) return true;
      write_watched = true;
      socket.async_wait(tcp::socket::wait_write, [weak = weak_from_this()](const boost::system::error_code&) {
        if (auto self = weak.lock()) {
          self->write_watched = false;
          self->poke_all();
        }
      });
    }
    return true;
  }

  // Whether the last libssh call took bytes off the socket; resets the mark.
  bool took_bytes() {
    const bool took = socket_bytes.in_bytes != seen_bytes;
    seen_bytes = socket_bytes.in_bytes;
    return took;
  }

  std::shared_ptr<Loop> loop;  // first: outlives the members below
  Strand strand;
  tcp::socket socket;
  ssh_session ssh = nullptr;
  // Bytes libssh has taken off and put on the socket: libssh takes at most 4 KB per call, so a
  // call that yields nothing may have taken part of a packet, and more may be waiting.
  ssh_counter_struct socket_bytes{};
  std::uint64_t seen_bytes = 0;
  std::vector<Waiter*> waiters;
  bool read_watched = false;
  bool write_watched = false;
  bool opening_channel = false;
};
using SessionPtr = std::shared_ptr<Session>;

// Parks `w` until the session's socket can move what libssh has pending, `local` (if given) is
// readable, `until` passes, or another task pokes. All on the session's strand. Call only after
// libssh and `local` were found to have nothing: a readiness that came before is not seen.
asio::awaitable<void> wait_io(Session& s, const WaiterPtr& w, Clock::time_point until, tcp::socket* local = nullptr) {
  if (!s.watch()) co_return;
  w->timer.expires_at(until);
  if (local != nullptr && !w->local_watched) {
    w->local_watched = true;
    local->async_wait(tcp::socket::wait_read, [w](const boost::system::error_code&) {
      w->local_watched = false;
      w->timer.cancel();
    });
  }
  s.waiters.push_back(w.get());
  (void)co_await w->timer.async_wait(nothrow);
  std::erase(s.waiters, w.get());
}

// Runs `call` (a non-blocking libssh step) until it stops answering `again`, waiting on the
// socket only when the step took no bytes from it.
template <class Call>
asio::awaitable<int> drive(Session& s, Clock::time_point deadline, int again, Call call) {
  auto w = std::make_shared<Waiter>(s.strand);
  s.took_bytes();
  for (;;) {
    const int rc = call();
    const bool took = s.took_bytes();
    if (took) s.poke_all();  // it may have read other channels' data too
    if (rc != again || Clock::now() >= deadline) co_return rc;
    if (took) {
      co_await asio::post(s.strand, asio::use_awaitable);  // the forwards it read for run first
    } else {
      co_await wait_io(s, w, deadline);
    }
  }
}

// ── Host key ─────────────────────────────────────────────────────────────────────────────────

std::optional<std::string> server_fingerprint(ssh_session ssh) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(ssh, &key) != SSH_OK) return std::nullopt;
  unsigned char* hash = nullptr;
  std::size_t len = 0;
  const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
  ssh_key_free(key);
  if (rc != 0) return std::nullopt;
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "SHA256:";
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const unsigned v = (hash[i] << 16) | (hash[i + 1] << 8) | hash[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (len - i == 1) {
    const unsigned v = hash[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (len - i == 2) {
    const unsigned v = (hash[i] << 16) | (hash[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  ssh_clean_pubkey_hash(&hash);
  return out;
}

// ── Authentication ───────────────────────────────────────────────────────────────────────────

struct Timeout {};
// true: accepted, false: refused; an error; or the deadline passed.
using AuthOutcome = std::variant<bool, AppError, Timeout>;

// Runs one non-blocking libssh authentication call until it settles.
template <class Call>
asio::awaitable<AuthOutcome> auth_loop(Session& s, Clock::time_point deadline, Call call) {
  const int rc = co_await drive(s, deadline, SSH_AUTH_AGAIN, call);
  if (rc == SSH_AUTH_SUCCESS) co_return AuthOutcome{true};
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) co_return AuthOutcome{false};
  if (rc == SSH_AUTH_ERROR) co_return AuthOutcome{tunnel_error(s.error_text())};
  co_return AuthOutcome{Timeout{}};
}

std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_dir() {
  if (auto h = env_value("HOME")) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return std::string(pw->pw_dir);
  return std::nullopt;
}

asio::awaitable<AuthOutcome> authenticate(Session& s, const db::types::SshTunnelConfig& config,
                                          const std::optional<std::string>& password,
                                          const std::optional<std::string>& passphrase, Clock::time_point deadline) {
  using db::types::SshAuth;
  if (config.auth.is<SshAuth::Password>()) {
    const std::string pw = password.value_or("");
    co_return co_await auth_loop(s, deadline, [&] { return ssh_userauth_password(s.ssh, nullptr, pw.c_str()); });
  }
  if (const auto* key_auth = std::get_if<SshAuth::PrivateKey>(&config.auth.value)) {
    auto expanded = expand_path(key_auth->path);
    if (!expanded) co_return AuthOutcome{tunnel_error("Invalid key path: " + expanded.error())};
    struct stat st {};
    if (::stat(expanded->c_str(), &st) != 0) co_return AuthOutcome{tunnel_error("Private key not found: " + key_auth->path)};
    ssh_key key = nullptr;
    const int rc = ssh_pki_import_privkey_file(expanded->c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                               nullptr, &key);
    if (rc != SSH_OK) {
      co_return AuthOutcome{tunnel_error("Failed to load key " + key_auth->path + ": " +
                                         (rc == SSH_EOF ? "the file could not be read"
                                                        : "not a private key, or its passphrase is missing or wrong"))};
    }
    std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(key, ssh_key_free);
    co_return co_await auth_loop(s, deadline, [&] { return ssh_userauth_publickey(s.ssh, nullptr, owned.get()); });
  }
  // The agent.
  auto sock_path = env_value("SSH_AUTH_SOCK");
  if (!sock_path) co_return AuthOutcome{tunnel_error("SSH agent unavailable: Environment variable `SSH_AUTH_SOCK` not found")};
  struct stat st {};
  if (::stat(sock_path->c_str(), &st) != 0) {
    co_return AuthOutcome{tunnel_error(
        "SSH agent unavailable: Unable to connect to ssh-agent. The environment variable `SSH_AUTH_SOCK` was set, but "
        "it points to a nonexistent file or directory.")};
  }
  // The keys one at a time, each through a proxy that shows libssh only that key: libssh's own
  // loop stops at the first key whose signature the agent refuses.
  auto listing = co_await agent::list_identities(*sock_path, std::chrono::seconds(5));
  if (!listing) {
    const bool connecting = listing.error().stage == agent::AgentError::Stage::Connect;
    co_return AuthOutcome{
        tunnel_error((connecting ? "SSH agent unavailable: " : "SSH agent request failed: ") + listing.error().message)};
  }
  auto proxy = agent::OfferProxy::start(*sock_path);
  if (!proxy) co_return AuthOutcome{tunnel_error("SSH agent unavailable: " + proxy.error())};
  const int fd = (*proxy)->take_client_fd();
  // libssh owns the client end from here and closes it with the session.
  if (ssh_set_agent_socket(s.ssh, fd) != SSH_OK) {
    ::close(fd);
    co_return AuthOutcome{tunnel_error("SSH agent request failed: could not use the agent socket")};
  }
  for (agent::Identity& key : *listing) {
    (*proxy)->offer(std::move(key));
    auto outcome = co_await auth_loop(s, deadline, [&] { return ssh_userauth_agent(s.ssh, nullptr); });
    // A refused signature (an error here) passes to the next key, as a refused key does.
    if (std::holds_alternative<bool>(outcome) && !std::get<bool>(outcome)) continue;
    if (std::holds_alternative<AppError>(outcome)) continue;
    co_return outcome;
  }
  co_return AuthOutcome{false};
}

// ── Forwarding ───────────────────────────────────────────────────────────────────────────────

struct TunnelState {
  TunnelState(std::shared_ptr<Loop> l, Strand s) : loop(std::move(l)), strand(s), acceptor(s), done(s) {
    done.expires_at(Clock::time_point::max());
  }
  std::shared_ptr<Loop> loop;  // first: outlives the members below
  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer done;  // cancelled when the accept loop has ended
  bool stopping = false;
  bool ended = false;
};

// Runs on the strand: stops accepting.
void stop_accepting(TunnelState& st) {
  st.stopping = true;
  boost::system::error_code ignored;
  st.acceptor.close(ignored);
}

// Copies both ways until both ends are done, either fails, or the channel closes. End of stream
// passes on: the channel's end-of-data shuts the local sending side, the local end sends it.
asio::awaitable<void> bridge_one(Session& s, tcp::socket& local, ssh_channel ch) {
  std::vector<char> up(buffer_size), down(buffer_size);
  std::size_t up_off = 0, up_len = 0;
  bool local_done = false, remote_done = false;
  boost::system::error_code ec;
  local.non_blocking(true, ec);
  if (ec) co_return;
  const auto waiter = std::make_shared<Waiter>(s.strand);
  for (;;) {
    bool progress = false;
    if (!remote_done) {
      // Gather what libssh has before writing once to the local side. A call that yields
      // nothing may still have taken bytes (part of a packet, or another channel's data): go on
      // while it does, up to a bound that lets the other forwards run.
      std::size_t have = 0;
      bool failed = false;
      bool took_any = false;
      const std::uint64_t taken_before = s.socket_bytes.in_bytes;
      while (have < down.size()) {
        const int n = ssh_channel_read_nonblocking(ch, down.data() + have, static_cast<std::uint32_t>(down.size() - have), 0);
        if (n == SSH_ERROR) failed = true;
        if (n < 0) break;
        have += static_cast<std::size_t>(n);
        const bool took = s.took_bytes();
        took_any = took_any || took;
        if (n > 0) continue;
        if (!took) break;
        if (s.socket_bytes.in_bytes - taken_before >= 2 * buffer_size) {
          // Not empty yet: look again after the others had their turn, without waiting.
          progress = true;
          break;
        }
      }
      if (took_any) s.poke_all();
      if (have > 0) {
        // Straight to the socket; only what does not fit now waits.
        std::size_t sent = local.write_some(asio::buffer(down.data(), have), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec.clear();
          sent = 0;
        } else if (ec) {
          co_return;
        }
        if (sent < have) {
          auto [wec, written] = co_await asio::async_write(local, asio::buffer(down.data() + sent, have - sent), nothrow);
          if (wec) co_return;
        }
        progress = true;
      }
      if (failed) co_return;
      if (have == 0 && ssh_channel_is_eof(ch) != 0) {
        remote_done = true;
        local.shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    if (!local_done) {
      if (up_len == 0) {
        const std::size_t n = local.read_some(asio::buffer(up), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          ec.clear();
        } else if (ec == asio::error::eof) {
          local_done = true;
          ssh_channel_send_eof(ch);
        } else if (ec) {
          co_return;
        } else {
          up_off = 0;
          up_len = n;
        }
      }
      if (up_len > 0) {
        const int w = ssh_channel_write(ch, up.data() + up_off, static_cast<std::uint32_t>(up_len));
        if (w == SSH_ERROR) co_return;
        if (s.took_bytes()) progress = true;  // waiting for window, it read packets: look again
        if (w > 0) {
          up_off += static_cast<std::size_t>(w);
          up_len -= static_cast<std::size_t>(w);
          progress = true;
        }
      }
    }
    if (local_done && remote_done) co_return;
    if (ssh_channel_is_closed(ch) != 0 && !progress) co_return;
    if (progress) {
      s.poke_all();
      co_await asio::post(s.strand, asio::use_awaitable);  // let the tunnel's other forwards run
      continue;
    }
    const bool want_local = !local_done && up_len == 0;
    co_await wait_io(s, waiter, until_poked, want_local ? &local : nullptr);
  }
}

asio::awaitable<void> forward_one(SessionPtr s, tcp::socket local, std::string target_host, std::uint16_t target_port) {
  boost::system::error_code ec;
  const auto peer = local.remote_endpoint(ec);
  const std::string origin = ec ? std::string("127.0.0.1") : peer.address().to_string();
  const int origin_port = ec ? 0 : peer.port();
  // One channel opening at a time per tunnel.
  const auto waiter = std::make_shared<Waiter>(s->strand);
  while (s->opening_channel) co_await wait_io(*s, waiter, until_poked);
  s->opening_channel = true;
  ssh_channel ch = ssh_channel_new(s->ssh);
  std::optional<std::string> failure;
  if (ch == nullptr) failure = s->error_text();
  if (!failure) {
    const int rc = co_await drive(*s, Clock::now() + channel_deadline, SSH_AGAIN, [&] {
      return ssh_channel_open_forward(ch, target_host.c_str(), target_port, origin.c_str(), origin_port);
    });
    if (rc == SSH_ERROR) {
      failure = s->error_text();
    } else if (rc != SSH_OK) {
      failure = "the server did not answer within 10 s";
    }
  }
  s->opening_channel = false;
  s->poke_all();
  if (failure) {
    if (ch != nullptr) ssh_channel_free(ch);
    local.close(ec);
    logger().warn("tunnel bridge failed", {{"error", tunnel_error("direct-tcpip failed: " + *failure)}});
    co_return;
  }
  co_await bridge_one(*s, local, ch);
  local.close(ec);
  if (ssh_channel_is_closed(ch) == 0) ssh_channel_close(ch);
  ssh_channel_free(ch);
}

// Pokes every waiter of the session each idle_recheck until the session is gone.
asio::awaitable<void> tick(std::weak_ptr<Session> weak, Strand strand) {
  asio::steady_timer timer(strand);
  for (;;) {
    timer.expires_after(idle_recheck);
    (void)co_await timer.async_wait(nothrow);
    auto s = weak.lock();
    if (!s) co_return;
    s->poke_all();
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<TunnelState> st, SessionPtr session, std::string target_host,
                                  std::uint16_t target_port) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(nothrow);
    if (ec) {
      if (!st->stopping) logger().warn("tunnel accept failed", {{"error", ec.message()}});
      break;
    }
    asio::co_spawn(st->strand, forward_one(session, std::move(sock), target_host, target_port), asio::detached);
  }
  boost::system::error_code ignored;
  st->acceptor.close(ignored);
  session.reset();
  st->ended = true;
  st->done.cancel();
}

asio::awaitable<void> close_on_strand(std::shared_ptr<TunnelState> st) {
  stop_accepting(*st);
  if (!st->ended) co_await st->done.async_wait(nothrow);
}

class Tunnel final : public SshTunnel {
 public:
  Tunnel(std::shared_ptr<TunnelState> st, std::uint16_t port, std::string fingerprint)
      : st_(std::move(st)), keep_(asio::make_work_guard(st_->strand)), port_(port), fingerprint_(std::move(fingerprint)) {}
  ~Tunnel() override {
    if (st_) asio::post(st_->strand, [st = st_] { stop_accepting(*st); });
    keep_.reset();
  }
  std::uint16_t local_port() const override { return port_; }
  std::string host_key_fingerprint() const override { return fingerprint_; }
  asio::awaitable<void> close() override {
    if (!st_) co_return;
    auto st = std::move(st_);
    auto closing = asio::co_spawn(st->strand, close_on_strand(st), asio::use_awaitable);
    co_await std::move(closing);
    keep_.reset();
  }

 private:
  std::shared_ptr<TunnelState> st_;
  // The loop runs while this handle lives, even with no forward and no accept waiting.
  asio::executor_work_guard<Strand> keep_;
  std::uint16_t port_;
  std::string fingerprint_;
};

// ── Opening ──────────────────────────────────────────────────────────────────────────────────

AppError timeout_error(const db::types::SshTunnelConfig& c) {
  return AppError::SshConnectTimeout{c.user + "@" + c.host + ":" + std::to_string(c.port)};
}

asio::awaitable<Result<std::unique_ptr<SshTunnel>>> open_on_strand(OpenTunnelArgs args, std::shared_ptr<Loop> loop,
                                                                    asio::executor_work_guard<Strand> starting) {
  // From here this coroutine keeps the loop running.
  starting.reset();
  const Strand strand = loop->ctx.get_executor();
  using R = Result<std::unique_ptr<SshTunnel>>;
  const auto deadline = Clock::now() + open_deadline;
  const auto& config = args.config;
  auto session = std::make_shared<Session>(loop, strand);

  // Resolve and connect with Asio, under the deadline.
  tcp::resolver resolver(strand);
  asio::steady_timer timer(strand);
  timer.expires_at(deadline);
  const std::string service = std::to_string(config.port);
  auto resolving = resolver.async_resolve(config.host, service, nothrow) || timer.async_wait(nothrow);
  auto resolved = co_await std::move(resolving);
  if (resolved.index() == 1) co_return R(std::unexpected(timeout_error(config)));
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again ||
      (!rec && results.empty())) {
    co_return R(std::unexpected(tunnel_error("could not resolve to any address")));
  }
  if (rec) co_return R(std::unexpected(tunnel_error(rec.message())));
  auto connecting = asio::async_connect(session->socket, results, nothrow) || timer.async_wait(nothrow);
  auto connected = co_await std::move(connecting);
  if (connected.index() == 1) co_return R(std::unexpected(timeout_error(config)));
  if (auto [cec, endpoint] = std::get<0>(connected); cec) co_return R(std::unexpected(tunnel_error(cec.message())));

  // libssh reads and writes the connected socket; Asio keeps owning (and closes) it.
  session->ssh = ssh_new();
  if (session->ssh == nullptr) co_return R(std::unexpected(tunnel_error("could not create an SSH session")));
  const int fd = session->socket.native_handle();
  bool off = false;
  const unsigned port = config.port;
  ssh_options_set(session->ssh, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(session->ssh, SSH_OPTIONS_HOST, config.host.c_str());
  ssh_options_set(session->ssh, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session->ssh, SSH_OPTIONS_USER, config.user.c_str());
  ssh_options_set(session->ssh, SSH_OPTIONS_FD, &fd);
  const std::string ciphers = cipher_preference();
  ssh_options_set(session->ssh, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
  ssh_options_set(session->ssh, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
  ssh_options_set(session->ssh, SSH_OPTIONS_COMPRESSION, "no");
  ssh_set_blocking(session->ssh, 0);
  ssh_set_counters(session->ssh, &session->socket_bytes, nullptr);

  const int connected_rc = co_await drive(*session, deadline, SSH_AGAIN, [&] { return ssh_connect(session->ssh); });
  if (connected_rc == SSH_ERROR) co_return R(std::unexpected(tunnel_error(session->error_text())));
  if (connected_rc != SSH_OK) co_return R(std::unexpected(timeout_error(config)));

  // The host key, before any login is sent.
  auto fingerprint = server_fingerprint(session->ssh);
  if (!fingerprint) co_return R(std::unexpected(tunnel_error("host key was not observed")));
  if (config.hostKeyFingerprint && *config.hostKeyFingerprint != *fingerprint && !args.trust_new_host_key) {
    co_return R(std::unexpected(AppError::SshHostKeyMismatch{*config.hostKeyFingerprint, *fingerprint}));
  }

  auto auth = co_await authenticate(*session, config, args.ssh_password, args.key_passphrase, deadline);
  if (std::holds_alternative<Timeout>(auth)) co_return R(std::unexpected(timeout_error(config)));
  if (auto* e = std::get_if<AppError>(&auth)) co_return R(std::unexpected(std::move(*e)));
  if (!std::get<bool>(auth)) {
    co_return R(std::unexpected(tunnel_error("SSH authentication failed for " + config.user + "@" + config.host)));
  }

  auto st = std::make_shared<TunnelState>(loop, strand);
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  st->acceptor.open(loopback.protocol(), ec);
  if (!ec) st->acceptor.bind(loopback, ec);
  if (!ec) st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return R(std::unexpected(tunnel_error("Failed to bind local listener: " + ec.message())));
  const auto local = st->acceptor.local_endpoint(ec);
  if (ec) co_return R(std::unexpected(tunnel_error("local_addr failed: " + ec.message())));

  asio::co_spawn(strand, tick(session, strand), asio::detached);
  asio::co_spawn(strand, accept_loop(st, std::move(session), args.target_host, args.target_port), asio::detached);
  co_return R(std::make_unique<Tunnel>(std::move(st), local.port(), std::move(*fingerprint)));
}

bool name_char(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }

}  // namespace

std::string cipher_preference() {
  // libssh's own default set, reordered: no cipher is added or dropped.
  static constexpr const char* chacha_first =
      "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  static constexpr const char* gcm_first =
      "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
#if defined(__x86_64__) || defined(__i386__)
  static const bool aes_in_hardware = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return aes_in_hardware ? gcm_first : chacha_first;
#else
  return chacha_first;
#endif
}

asio::awaitable<Result<std::unique_ptr<SshTunnel>>> open(OpenTunnelArgs args) {
  // libssh takes C strings: refused before the server is even reached.
  for (const auto& [what, secret] : {std::pair{"SSH password", &args.ssh_password},
                                     std::pair{"SSH key passphrase", &args.key_passphrase}}) {
    if (auto bad = db::types::refuse_nul(what, secret->value_or("")); !bad) co_return std::unexpected(std::move(bad.error()));
  }
  auto loop = std::make_shared<Loop>();
  // The spawn starts when awaited; the guard keeps the loop's thread waiting for it until then.
  auto opening = asio::co_spawn(loop->ctx, open_on_strand(std::move(args), loop, asio::make_work_guard(loop->ctx)),
                                asio::use_awaitable);
  run_loop(std::move(loop));
  co_return co_await std::move(opening);
}

std::expected<std::string, std::string> expand_path(std::string_view path, const EnvLookup& env,
                                                    const std::optional<std::string>& home) {
  std::string out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/') && home) {
    out = *home;
    i = 1;
  }
  auto missing = [](std::string_view name) {
    return std::unexpected("error looking key '" + std::string(name) + "' up: environment variable not found");
  };
  while (i < path.size()) {
    const char c = path[i];
    if (c != '$' || i + 1 == path.size()) {
      out += c;
      ++i;
      continue;
    }
    const char next = path[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
    } else if (next == '{') {
      const auto close = path.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += "${";
        i += 2;
        continue;
      }
      const std::string_view body = path.substr(i + 2, close - i - 2);
      const auto sep = body.find(":-");
      const std::string_view name = sep == std::string_view::npos ? body : body.substr(0, sep);
      if (auto value = env(name)) {
        out += *value;
      } else if (sep != std::string_view::npos) {
        out += body.substr(sep + 2);
      } else {
        return missing(name);
      }
      i = close + 1;
    } else if (name_char(static_cast<unsigned char>(next))) {
      std::size_t end = i + 1;
      while (end < path.size() && name_char(static_cast<unsigned char>(path[end]))) ++end;
      const std::string_view name = path.substr(i + 1, end - i - 1);
      auto value = env(name);
      if (!value) return missing(name);
      out += *value;
      i = end;
    } else {
      out += '$';
      ++i;
    }
  }
  return out;
}

std::expected<std::string, std::string> expand_path(std::string_view path) {
  return expand_path(path, env_value, home_dir());
}

}  // namespace vellumdock::tunnel::ssh
