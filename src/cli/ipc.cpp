/*
 * Carries one request and one answer, each a line of JSON, over a Unix socket between a command
 * line process and the running application. The client connects, checks who serves the socket,
 * writes its line and waits for the reply. On the server an accept thread starts a thread per
 * connection, which registers a Waiter under the request id, calls the handler and sleeps until
 * respond() fills in the answer or time runs out. The threads are detached and share a ServerState
 * through shared_ptr, so it lives as long as the last of them. Where both mutexes are held, the
 * state's is taken before the waiter's.
 */
#include "cli/ipc.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "db/types/uuid.hpp"
#include "paths.hpp"
#include "text/unicode.hpp"

namespace vellumdock::cli::ipc {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the error number as an argument, so callers have to pass errno before another call can
// change it.
IoError os_error(int err) {
  IoError e;
  e.message = fmt::format("{} (os error {})", std::strerror(err), err);
  switch (err) {
    case ENOENT: e.kind = ErrorKind::NotFound; break;
    case ECONNREFUSED: e.kind = ErrorKind::ConnectionRefused; break;
    case EACCES:
    case EPERM: e.kind = ErrorKind::PermissionDenied; break;
    case EAGAIN:
    case ETIMEDOUT: e.kind = ErrorKind::TimedOut; break;
    case EINVAL:
    case ENAMETOOLONG: e.kind = ErrorKind::InvalidInput; break;
    case EADDRINUSE: e.kind = ErrorKind::AddrInUse; break;
    default: e.kind = ErrorKind::Other; break;
  }
  return e;
}

// Sole owner of a descriptor, with -1 for none. Moving leaves the source at -1, so a descriptor is
// closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership without closing; the caller has to see that the descriptor gets closed.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::expected<sockaddr_un, IoError> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Equal length is refused too, because one byte must remain for the terminating zero: with the
  // 108 bytes Linux has, the longest path is 107.
  if (text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(IoError{ErrorKind::InvalidInput,
                                   fmt::format("path must be shorter than {} bytes: {}", sizeof(addr.sun_path), text)});
  }
  // A NUL inside would cut the path short, and one in front would select Linux's abstract
  // namespace instead of a file.
  if (text.empty() || text.find('\0') != std::string::npos) {
    return std::unexpected(IoError{ErrorKind::InvalidInput, "the socket path is empty or holds a NUL byte"});
  }
  // The terminator comes from the zeroed structure, not from this copy.
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The uid at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd) {
  // The kernel records these credentials for the connection, so the other side cannot choose them
  // by what it sends.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline gives 0, which makes poll check once and return; a negative number would
  // make it wait without limit. The upper bound keeps the cast within int.
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
std::expected<void, IoError> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The remaining time is computed afresh on each turn, so interrupting signals do not extend
    // the wait.
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    // Also reached on a hang-up or socket error, which the caller's next send or recv then
    // reports.
    if (n > 0) return {};
    if (n == 0) return std::unexpected(IoError{ErrorKind::TimedOut, "timed out"});
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// Needs a non-blocking descriptor, since a blocking send could sleep past the deadline.
// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would end the
// process.
std::expected<void, IoError> write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ::ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
      continue;
    }
    return std::unexpected(os_error(errno));
  }
  return {};
}

enum class LineEnd { Feed, Eof };

// One line without its line feed (or everything up to the end of the stream), at most `max`
// bytes, all of it before the deadline.
std::expected<std::string, IoError> read_line(int fd, std::size_t max, Clock::time_point deadline) {
  std::string line;
  char buffer[8192];
  for (;;) {
    ::ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      std::string_view got(buffer, static_cast<std::size_t>(n));
      auto feed = got.find('\n');
      // Without a line feed the whole piece is appended. Bytes behind the feed are dropped, which
      // suits a link that carries one line each way.
      line.append(got.substr(0, feed));
      // Checked after each piece, so the text never exceeds the limit by more than one buffer. A
      // line of exactly max bytes passes.
      if (line.size() > max) {
        return std::unexpected(IoError{ErrorKind::InvalidData, fmt::format("line longer than {} bytes", max)});
      }
      if (feed != std::string_view::npos) return line;
      continue;
    }
    // End of stream is not an error here: a peer that closes at once yields an empty string, which
    // the JSON readers then have to judge.
    if (n == 0) return line;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
      continue;
    }
    return std::unexpected(os_error(errno));
  }
}

}  // namespace

std::string write_pending(const PendingRequest& pending) { return codec::to_json(pending); }
std::string write_response_text(const ResponseMessage& response) { return codec::to_json(response); }

std::expected<PendingRequest, std::string> read_pending(std::string_view json) {
  auto node = codec::parse_json(json);
  if (!node) return std::unexpected(node.error().message());
  if (node->type() == codec::Node::Type::Map) {
    // The request inside must be an object as well (the codec also takes a tagged array).
    for (const auto& entry : node->as<codec::Node::Map>()) {
      if (entry.key.type() == codec::Node::Type::String && entry.key.as<std::string>() == "request" &&
          entry.value.type() != codec::Node::Type::Map) {
        // read_request runs only for its error text; taking error() relies on it failing for a
        // value that is not a map.
        return std::unexpected(read_request(entry.value).error() + " at request");
      }
    }
  }
  auto read = codec::read<PendingRequest>(*node, codec::Mode::Buffered);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

std::expected<ResponseMessage, std::string> read_response(std::string_view json) {
  auto read = codec::from_json_text<ResponseMessage>(json);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

std::string new_request_id() { return db::types::new_uuid(); }

std::filesystem::path socket_path() { return paths::data_dir() / "cli.sock"; }

std::expected<ResponseMessage, IoError> try_send(const std::filesystem::path& path, const PendingRequest& pending,
                                                 ClientTimeouts timeouts) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(os_error(errno));
  }
  // Checked before anything is sent, because a request can hold a database password.
  if (auto uid = peer_uid(fd.get()); !uid || *uid != ::geteuid()) {
    return std::unexpected(IoError{ErrorKind::PermissionDenied, "the socket is served by another user"});
  }
  // Switched only after connect, which thus runs blocking; the deadlines below depend on it.
  if (!set_nonblocking(fd.get())) return std::unexpected(os_error(errno));
  std::string line = write_pending(pending);
  line.push_back('\n');
  if (auto sent = write_all(fd.get(), line, Clock::now() + timeouts.write); !sent) {
    return std::unexpected(sent.error());
  }
  // Reading gets its own deadline, so a slow write does not shorten the wait for the answer.
  auto answer = read_line(fd.get(), std::size_t(1) << 20, Clock::now() + timeouts.read);
  if (!answer) {
    if (answer.error().kind == ErrorKind::InvalidData) {
      return std::unexpected(IoError{ErrorKind::InvalidData, "malformed response: " + answer.error().message});
    }
    return std::unexpected(answer.error());
  }
  auto response = read_response(text::trim_space(*answer));
  if (!response) return std::unexpected(IoError{ErrorKind::InvalidData, "malformed response: " + response.error()});
  return std::move(*response);
}

std::expected<ResponseMessage, IoError> send_with_retry(const std::filesystem::path& path,
                                                        const PendingRequest& pending) {
  using std::chrono::milliseconds;
  // Tries start at about 0, 100, 600 and 1600 ms, plus the time the tries themselves take.
  constexpr milliseconds pauses[] = {milliseconds(100), milliseconds(500), milliseconds(1000)};
  auto result = try_send(path, pending);
  for (auto pause : pauses) {
    // Success and failures other than a missing listener return at once. The same pending request,
    // id included, goes out on each try.
    if (result || !result.error().no_listener()) return result;
    std::this_thread::sleep_for(pause);
    result = try_send(path, pending);
  }
  return result;
}

// ---- server ----

namespace {

// One waiting connection's one-answer channel.
struct Waiter {
  // Guards the three fields below; changed is signalled when answer or replaced is set.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ResponseMessage> answer;
  bool replaced = false;  // the sending end was dropped (a later connection took the id)
  // Lets respond() detect that it holds a waiter whose thread has already moved on.
  bool gone = false;      // the connection stopped waiting
};

}  // namespace

struct ServerState {
  ServerOptions options;
  RequestHandler handler;
  std::mutex mutex;  // over `waiters`
  // The transparent comparison lets respond() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> waiters;
  // Connections being served, raised by the accept thread and lowered when a client thread ends or
  // could not start.
  std::atomic<std::size_t> live{0};
  std::atomic<bool> stopping{false};
  int listener = -1;
};

namespace {

// Sent when the wait runs out, and also when a later connection took over the id.
const ResponseMessage timed_out{ResponseStatus::Error, "timed out waiting for app to handle request"};

void write_response(int fd, const ResponseMessage& answer, std::chrono::milliseconds wait) {
  std::string line = write_response_text(answer);
  line.push_back('\n');
  (void)write_all(fd, line, Clock::now() + wait);
}

// Serves one connection on its own thread, from reading the line to writing the answer. The
// descriptor is owned by the parameter, so each return closes the connection.
void handle_client(Fd fd, const std::shared_ptr<ServerState>& state) {
  const auto& opts = state->options;
  auto line = read_line(fd.get(), opts.max_line, Clock::now() + opts.request_wait);
  if (!line) {
    if (line.error().kind == ErrorKind::InvalidData) {
      write_response(fd.get(), {ResponseStatus::Error, "malformed CLI request: " + line.error().message},
                     opts.write_wait);
    }
    // A timeout or a socket error ends the connection without an answer; only an overlong line is
    // told why.
    return;
  }
  auto pending = read_pending(text::trim_space(*line));
  if (!pending) {
    write_response(fd.get(), {ResponseStatus::Error, "malformed CLI request: " + pending.error()}, opts.write_wait);
    return;
  }
  // Copied because pending is moved into the handler, while the id is needed again for the
  // clean-up.
  const std::string id = pending->requestId;
  auto me = std::make_shared<Waiter>();
  {
    std::lock_guard lock(state->mutex);
    // Registered before the handler runs, so an answer given from inside the handler already finds
    // its waiter. For a new id the slot starts out as a null pointer.
    auto& slot = state->waiters[id];
    if (slot) {
      // Wakes the earlier connection with this id so that it ends now instead of waiting out its
      // time.
      std::lock_guard old(slot->mutex);
      slot->replaced = true;
      slot->changed.notify_all();
    }
    slot = me;
  }
  try {
    if (state->handler) state->handler(std::move(*pending));
  } catch (...) {
    // The handler reports nothing back; the wait below ends the exchange.
  }
  ResponseMessage answer = timed_out;
  {
    std::unique_lock lock(me->mutex);
    // The condition is tested before sleeping, so an answer that arrived during the handler call
    // is not missed.
    me->changed.wait_for(lock, opts.answer_wait, [&] { return me->answer.has_value() || me->replaced; });
    if (me->answer) answer = std::move(*me->answer);
    // Set under the same mutex as the answer: a respond() that took this waiter from the map but
    // locks it later gets false, rather than storing an answer nobody will send.
    me->gone = true;
  }
  {
    std::lock_guard lock(state->mutex);
    // The entry may be gone already, or belong to a later connection with the same id; comparing
    // the pointer keeps that one's waiter in place.
    if (auto it = state->waiters.find(id); it != state->waiters.end() && it->second == me) state->waiters.erase(it);
  }
  write_response(fd.get(), answer, opts.write_wait);
}

void accept_loop(std::shared_ptr<ServerState> state) {
  // Closes the listener on each way out of the loop, as this thread is its owner.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{state->listener};
  for (;;) {
    // Accepted sockets are non-blocking, as read_line and write_all need; the listener itself
    // blocks, so the loop sleeps here.
    int raw = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (state->stopping.load()) {
      if (raw >= 0) ::close(raw);
      return;
    }
    if (raw < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EINVAL || errno == EBADF) return;  // shut down
      // The connection stays queued, so retrying at once would fail again and spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors and the like
      continue;
    }
    Fd fd(raw);
    // Only this user's processes; anyone else is closed without an answer.
    if (auto uid = peer_uid(fd.get()); !uid || *uid != ::geteuid()) continue;
    // fetch_add returns the count before this connection: with a limit of 2 and two being served
    // it returns 2, so the third is closed unanswered and its count taken back.
    if (state->live.fetch_add(1) >= state->options.max_connections) {
      state->live.fetch_sub(1);
      continue;
    }
    try {
      std::thread([state, fd = std::move(fd)]() mutable {
        handle_client(std::move(fd), state);
        state->live.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      // The thread never ran, so its own decrement will not happen; the descriptor is closed along
      // with the unused closure.
      state->live.fetch_sub(1);
    }
  }
}

}  // namespace

// True means the answer was stored for the waiting thread, not that the client has received it.
// The entry is removed on the way, so a second call for the same connection returns false.
bool IpcServer::respond(std::string_view request_id, ResponseMessage answer) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->waiters.find(request_id);
    if (it == state_->waiters.end()) return false;
    waiter = std::move(it->second);
    state_->waiters.erase(it);
  }
  // The state's mutex is released by now, so this never holds it while waiting for a waiter.
  std::lock_guard lock(waiter->mutex);
  if (waiter->gone || waiter->answer) return false;
  waiter->answer = std::move(answer);
  waiter->changed.notify_all();
  return true;
}

bool IpcServer::respond(std::string_view request_id, bool ok, std::string message) {
  return respond(request_id, ResponseMessage{ok ? ResponseStatus::Ok : ResponseStatus::Error, std::move(message)});
}

std::size_t IpcServer::connections() const { return state_->live.load(); }

void IpcServer::stop() {
  // The flag is set before the shutdown, so the accept thread sees it when it wakes. Repeated
  // calls do nothing, and connections already being served run to their end.
  if (state_->stopping.exchange(true)) return;
  ::shutdown(state_->listener, SHUT_RDWR);
}

// Binds the socket and starts the accept thread, or fails without leaving a thread behind. Clients
// may connect as soon as listen succeeds; they queue until the thread accepts them.
std::expected<std::shared_ptr<IpcServer>, IoError> start_server(RequestHandler handler, ServerOptions options) {
  if (options.path.empty()) options.path = socket_path();
  auto addr = address_of(options.path);
  if (!addr) return std::unexpected(addr.error());
  if (auto parent = options.path.parent_path(); !parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec) && !paths::create_private_dirs(parent)) {
      return std::unexpected(IoError{ErrorKind::Other, fmt::format("cannot create {}", parent.string())});
    }
  }
  // Probing, replacing and binding happen under the path's lock file, so two instances starting
  // at once cannot both find the socket stale and each unlink the other's.
  const auto lock_path = options.path.parent_path() / ("." + options.path.filename().string() + ".lock");
  // For "cli.sock" this is ".cli.sock.lock" in the same folder. The early returns below release
  // the lock by closing the descriptor.
  Fd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (held.get() < 0) return std::unexpected(os_error(errno));
  while (::flock(held.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  // A socket that still accepts belongs to a running instance and stays its own; one that
  // refuses was left by an instance that has ended and is replaced. Anything else at the path
  // stays, and binding fails.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a socket is not taken for one and stays.
  if (::lstat(options.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.get() < 0) return std::unexpected(os_error(errno));
    // A full backlog (EAGAIN) is a listener too.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 || errno == EAGAIN) {
      return std::unexpected(
          IoError{ErrorKind::AddrInUse, fmt::format("another instance serves {}", options.path.string())});
    }
    // For other errors it is unclear whether someone listens, so the file is not removed.
    if (errno != ECONNREFUSED) return std::unexpected(os_error(errno));
    ::unlink(options.path.c_str());
  }

  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(os_error(errno));
  // No moment with the file open to others: created under 077, then set to 0600.
  mode_t old_mask = ::umask(077);
  int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(os_error(bind_errno));
  (void)::chmod(options.path.c_str(), 0600);
  if (::listen(listener.get(), 128) != 0) return std::unexpected(os_error(errno));
  // Released only once the socket listens: a socket bound but not yet listening refuses
  // connections, and another starting instance would take it for a leftover and unlink it.
  held.reset();

  auto state = std::make_shared<ServerState>();
  state->options = std::move(options);
  state->handler = std::move(handler);
  // Set before the thread starts, because accept_loop reads it first.
  state->listener = listener.get();
  try {
    std::thread(accept_loop, state).detach();
  } catch (const std::system_error& e) {
    // No thread took over, so the local Fd still owns the listener and closes it on return.
    return std::unexpected(IoError{ErrorKind::Other, e.what()});
  }
  // The accept thread owns the listener from here on; it is closed only by stop().
  (void)listener.release();
  return std::make_shared<IpcServer>(state);
}

}  // namespace vellumdock::cli::ipc
