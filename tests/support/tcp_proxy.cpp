/*
 * Forwards loopback TCP connections to a target and lets a test delay, stall, reset or refuse
 * them. A single thread runs loop(), which polls the listener, a wake pipe and the two sockets of
 * each link, and moves bytes through one queue of timed chunks per direction. The list of links
 * belongs to that thread. Callers on other threads set atomics, or hand a function to
 * run_in_loop() and wait until the loop has run it. Killed links are only marked, and leave the
 * list at the end of the turn.
 */
#include "support/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vellumdock::testing {

namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closing with a zero linger sends a reset instead of a normal close.
void close_with_reset(int fd) {
  // Lets kill() run on a link whose descriptors are already -1.
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A chunk stays at the front of its queue until `sent` reaches its size, so a partial write
// resumes at the right byte. `due` is fixed when the bytes are read, so a later change of delay
// does not touch it.
struct Chunk {
  std::vector<char> data;
  std::size_t sent = 0;
  Clock::time_point due;
};

// Bytes on their way from one socket to the other.
struct Flow {
  std::deque<Chunk> queue;
  bool eof = false;       // the reading side has ended
  // Set once, after the queue has drained; it also keeps the shutdown from being repeated.
  bool shut = false;      // the end was passed on
  std::size_t held() const { return queue.size(); }
};

struct Link {
  int client = -1;
  int server = -1;
  bool connecting = true;
  Flow up;    // client to server
  Flow down;  // server to client
  bool dead = false;
};

}  // namespace

struct TcpProxy::Impl {
  sockaddr_storage target{};
  socklen_t target_len = 0;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::uint16_t port = 0;

  std::atomic<bool> stalled{false};
  std::atomic<bool> refusing{false};
  std::atomic<std::int64_t> delay_ms{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open_links{0};

  // Work the loop thread runs for a caller, who waits for it.
  std::mutex mutex;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> commands;
  std::uint64_t commands_done = 0;
  std::uint64_t commands_queued = 0;

  mutable std::mutex ports_mutex;
  // Ports are added as connections are started and are not removed when links end. The separate
  // mutex lets a reader copy them without waiting for a turn of the loop.
  std::vector<std::uint16_t> upstream_ports;

  std::list<Link> links;  // loop thread only
  std::thread thread;

  void poke() const {
    char c = 1;
    (void)!::write(wake[1], &c, 1);
  }

  // Must not be called from the loop thread, which would wait for itself. Each caller holds a
  // ticket: if three commands are queued from zero, one drain moves commands_done from 0 to 3 and
  // releases the holders of 1, 2 and 3 together.
  void run_in_loop(std::function<void()> f) {
    std::unique_lock lock(mutex);
    commands.push_back(std::move(f));
    const std::uint64_t mine = ++commands_queued;
    poke();
    done_cv.wait(lock, [&] { return commands_done >= mine; });
  }

  void drain_commands() {
    std::deque<std::function<void()>> todo;
    {
      // The queue is taken under the lock but run without it, so callers can go on queueing
      // meanwhile. The count rises only after the commands have run, since it is what the waiting
      // callers trust.
      std::lock_guard lock(mutex);
      todo.swap(commands);
    }
    for (auto& f : todo) f();
    {
      std::lock_guard lock(mutex);
      commands_done += todo.size();
    }
    done_cv.notify_all();
  }

  void kill(Link& link) {
    close_with_reset(link.client);
    close_with_reset(link.server);
    // The descriptor numbers may be reused at once, so they are forgotten here. The link itself
    // stays in the list because loop() still holds pointers to it during this turn.
    link.client = link.server = -1;
    link.dead = true;
  }

  // The dead links leave the list at the end of the loop's turn.
  void reset_links() {
    for (auto& link : links) kill(link);
  }

  void accept_new() {
    while (true) {
      // The listener is nonblocking, so this fails once no connection is waiting, which ends the
      // loop.
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      // Counted before the check for refusal, so refused connections are included.
      ++accepted;
      // The kernel has already completed the client's connect; what the client sees is a reset
      // right afterwards.
      if (refusing) {
        close_with_reset(fd);
        continue;
      }
      set_nonblocking(fd);
      int server = ::socket(target.ss_family, SOCK_STREAM, 0);
      set_nonblocking(server);
      int rc = ::connect(server, reinterpret_cast<const sockaddr*>(&target), target_len);
      // A nonblocking connect normally reports EINPROGRESS. The link then starts as connecting,
      // and loop() learns the outcome later.
      if (rc < 0 && errno != EINPROGRESS) {
        close_with_reset(fd);
        ::close(server);
        continue;
      }
      // The local port is assigned once connect has been called, so it can be read before the
      // connection is complete.
      sockaddr_storage local{};
      socklen_t local_len = sizeof local;
      ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &local_len);
      {
        std::lock_guard lock(ports_mutex);
        upstream_ports.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port));
      }
      Link link;
      link.client = fd;
      link.server = server;
      link.connecting = rc < 0;
      links.push_back(std::move(link));
      ++open_links;
    }
  }

  // Reads what is there into the flow; false when the socket failed.
  bool read_into(int fd, Flow& flow) {
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        // Each read gets its own due time: with a delay of 200 ms, bytes read at 1000 ms may leave
        // from 1200 ms on.
        flow.queue.push_back(Chunk{{buffer, buffer + n}, 0, Clock::now() + std::chrono::milliseconds(delay_ms.load())});
        continue;
      }
      if (n == 0) {
        // Only noted here. write_from() passes the end on after the queued bytes, so delayed data
        // is not cut off.
        flow.eof = true;
        return true;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // Writes the chunks that are due; false when the socket failed.
  bool write_from(Flow& flow, int fd) {
    const auto now = Clock::now();
    // Only the front chunk is tested, which keeps the order when the delay shrinks: a chunk due at
    // 1050 ms waits behind one due at 1200 ms.
    while (!flow.queue.empty() && flow.queue.front().due <= now) {
      Chunk& c = flow.queue.front();
      // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default
      // end the test process.
      ssize_t n = ::send(fd, c.data.data() + c.sent, c.data.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      c.sent += static_cast<std::size_t>(n);
      // The socket took only part of the chunk; the rest stays queued for a later turn.
      if (c.sent < c.data.size()) return true;
      flow.queue.pop_front();
    }
    if (flow.queue.empty() && flow.eof && !flow.shut) {
      ::shutdown(fd, SHUT_WR);
      flow.shut = true;
    }
    return true;
  }

  void loop() {
    while (!stopping) {
      // Slots 0 and 1 are fixed and have no owner. `owners` runs parallel to `fds`, so every push
      // to one needs a push to the other.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
      std::vector<Link*> owners{nullptr, nullptr};
      const bool moving = !stalled;
      for (auto& link : links) {
        // A connecting link is watched even while stalled, and only on the server side. What the
        // client sends meanwhile waits in its socket.
        if (link.connecting) {
          fds.push_back({link.server, POLLOUT, 0});
          owners.push_back(&link);
          continue;
        }
        if (!moving) continue;
        short client_events = 0, server_events = 0;
        // A full queue stops further reading, so a slow receiver pushes back on the sender. The
        // limit counts chunks, not bytes, and is checked once per turn, so one read_into() call
        // can go past 64.
        if (!link.up.eof && link.up.held() < 64) client_events |= POLLIN;
        if (!link.down.eof && link.down.held() < 64) server_events |= POLLIN;
        if (!link.up.queue.empty()) server_events |= POLLOUT;
        if (!link.down.queue.empty()) client_events |= POLLOUT;
        fds.push_back({link.client, client_events, 0});
        owners.push_back(&link);
        fds.push_back({link.server, server_events, 0});
        owners.push_back(&link);
      }
      // Short polls keep delayed chunks moving without a timer of their own.
      ::poll(fds.data(), fds.size(), 10);
      if (fds[0].revents & POLLIN) {
        char buffer[64];
        // The pipe must be emptied, or the next poll would return at once.
        while (::read(wake[0], buffer, sizeof buffer) > 0) {
        }
      }
      // Commands run after the poll and before any bytes move, so a stall or reset already holds
      // for the rest of this turn.
      drain_commands();
      if (fds[1].revents & POLLIN) accept_new();

      for (std::size_t i = 2; i < fds.size(); ++i) {
        Link& link = *owners[i];
        // A command, or the link's other socket, may have killed it since the poll.
        if (link.dead) continue;
        if (link.connecting) {
          if (fds[i].revents == 0) continue;
          // Being writable only means that the connect has finished; SO_ERROR tells whether it
          // succeeded.
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(link.server, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            kill(link);
          } else {
            link.connecting = false;
          }
          continue;
        }
        // Checked again because a command may have stalled the proxy after `moving` was read.
        if (stalled) continue;
        const bool is_client = fds[i].fd == link.client;
        Flow& inbound = is_client ? link.up : link.down;    // read from this socket
        Flow& outbound = is_client ? link.down : link.up;   // written to this socket
        bool ok = true;
        // A hang-up is read as well, to collect the last bytes and reach the end of the stream.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ok = read_into(fds[i].fd, inbound);
        if (ok && (fds[i].revents & POLLERR)) ok = false;
        if (ok) ok = write_from(outbound, fds[i].fd);
        if (!ok) kill(link);
      }
      // Chunks that fell due while their socket had nothing to report.
      if (!stalled) {
        for (auto& link : links) {
          if (link.dead || link.connecting) continue;
          if (!write_from(link.up, link.server) || !write_from(link.down, link.client)) kill(link);
          // A link is finished only when the end was passed on both ways; with one side closed,
          // the other direction keeps flowing.
          if (link.up.shut && link.down.shut) kill(link);
        }
      }
      std::size_t before = links.size();
      // The only place where links are erased during the loop, when `owners` is no longer used.
      // open_links falls here too, so it can lag briefly behind reset_all().
      links.remove_if([](const Link& l) { return l.dead; });
      open_links -= before - links.size();
    }
    reset_links();
    links.clear();
    open_links = 0;
  }
};

TcpProxy::TcpProxy(const std::string& target_host, std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(target_port);
  if (::getaddrinfo(target_host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("tcp proxy: cannot resolve " + target_host);
  }
  // Only the first resolved address is used for all connections.
  std::memcpy(&impl_->target, found->ai_addr, found->ai_addrlen);
  impl_->target_len = found->ai_addrlen;
  ::freeaddrinfo(found);

  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 64) != 0) {
    throw std::runtime_error("tcp proxy: cannot listen");
  }
  // Binding with port 0 let the kernel choose, so the real port has to be asked for.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  set_nonblocking(impl_->listener);
  if (::pipe(impl_->wake) != 0) throw std::runtime_error("tcp proxy: cannot make a pipe");
  set_nonblocking(impl_->wake[0]);
  // Started last, because the loop uses the sockets and the pipe set up above. It captures the
  // Impl pointer, which stays the same for the proxy's life.
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

TcpProxy::~TcpProxy() {
  // The flag is set before the wake-up so that the loop sees it, and the descriptors are closed
  // only after the join, when the thread no longer uses them.
  impl_->stopping = true;
  impl_->poke();
  impl_->thread.join();
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::uint16_t TcpProxy::port() const { return impl_->port; }

void TcpProxy::stall() {
  // Set from the loop thread, so no bytes are being moved any more once this call returns.
  impl_->run_in_loop([impl = impl_.get()] { impl->stalled = true; });
}

void TcpProxy::resume() {
  impl_->run_in_loop([impl = impl_.get()] { impl->stalled = false; });
}

// Applies to bytes read from now on; chunks already queued keep their due time.
void TcpProxy::set_delay(std::chrono::milliseconds delay) { impl_->delay_ms = delay.count(); }

void TcpProxy::reset_all() {
  impl_->run_in_loop([impl = impl_.get()] { impl->reset_links(); });
}

// Links already open carry on.
void TcpProxy::refuse_new(bool refuse) { impl_->refusing = refuse; }

std::size_t TcpProxy::open_links() const { return impl_->open_links; }
std::size_t TcpProxy::accepted() const { return impl_->accepted; }

std::vector<std::uint16_t> TcpProxy::upstream_ports() const {
  std::lock_guard lock(impl_->ports_mutex);
  return impl_->upstream_ports;
}

}  // namespace vellumdock::testing
