// Our SSH tunnel against OpenSSH's `ssh -N -L` to the same sshd and PostgreSQL, turn about:
// the time to read 100 MB of `COPY ... TO STDOUT` and the time of 1000 sequential SELECT 1 on
// one connection through each forward. A bare libssh forward (a poll loop on a thread, same
// ciphers) runs in the same turns as the ceiling libssh itself allows.
// SSH_TUNNEL_TURNS sets the number of turns (5 by default).
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "runtime/runtime.hpp"
#include "tunnel/ssh.hpp"

// POSIX leaves this declaration to the program. posix_spawnp takes it below, so ssh starts with
// this process's environment.
extern char** environ;

namespace vb = vellumdock::bench;
namespace vd = vellumdock;

namespace {

constexpr int kTurns = 5;
constexpr int kRows = 100000;  // of 1,000 bytes and a newline: about 100 MB
constexpr int kPings = 1000;

// Binding with port 0 lets the kernel choose, and getsockname tells which port it chose. The
// socket is closed before returning so that ssh can bind the same number.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A single connect attempt, closed at once. main repeats it to learn when ssh has begun to listen.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// TLS is off, so the only encryption on the path being timed is that of the SSH session. The
// caller owns the connection returned and must PQfinish it; a failed one is finished here, as
// libpq requires even then.
PGconn* through(const vd::db::types::ConnectParams& p, std::uint16_t port) {
  const std::string info = "host=127.0.0.1 port=" + std::to_string(port) + " user=" + p.user +
                           " password=" + p.password + " dbname=" + p.database + " sslmode=disable";
  PGconn* c = PQconnectdb(info.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect through %u failed: %s\n", port, PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  return c;
}

// Seconds to read the whole COPY; bytes read into `bytes`.
std::optional<double> copy_out(const vd::db::types::ConnectParams& p, std::uint16_t port, std::size_t& bytes) {
  PGconn* c = through(p, port);
  if (c == nullptr) return std::nullopt;
  const std::string sql = "COPY (SELECT repeat('x', 1000) FROM generate_series(1, " + std::to_string(kRows) +
                          ")) TO STDOUT";
  // The clock starts after the connection is made, so login time is not part of the figure.
  const auto start = vb::Clock::now();
  PGresult* r = PQexec(c, sql.c_str());
  const bool started = PQresultStatus(r) == PGRES_COPY_OUT;
  PQclear(r);
  // Set back on each call, so the caller sees the size of the latest copy and not a sum.
  bytes = 0;
  if (started) {
    char* buf = nullptr;
    int n = 0;
    // With 0 as its last argument the call blocks until a row is there. It gives the row's length,
    // here 1,001 with the newline, and a negative number at the end or on an error. Each buffer
    // belongs to the caller and goes back through PQfreemem.
    while ((n = PQgetCopyData(c, &buf, 0)) > 0) {
      bytes += static_cast<std::size_t>(n);
      PQfreemem(buf);
    }
    while ((r = PQgetResult(c)) != nullptr) PQclear(r);
  }
  const double took = vb::seconds(vb::Clock::now() - start);
  PQfinish(c);
  if (!started) return std::nullopt;
  return took;
}

// Seconds for kPings sequential SELECT 1 on one connection.
std::optional<double> pings(const vd::db::types::ConnectParams& p, std::uint16_t port) {
  PGconn* c = through(p, port);
  if (c == nullptr) return std::nullopt;
  const auto start = vb::Clock::now();
  // Each query waits for its answer before the next is sent, so this measures delay and not
  // throughput: 250 ms for the 1,000 is 0.25 ms a round trip.
  for (int i = 0; i < kPings; ++i) {
    if (!vb::exec(c, "SELECT 1")) {
      PQfinish(c);
      return std::nullopt;
    }
  }
  const double took = vb::seconds(vb::Clock::now() - start);
  PQfinish(c);
  return took;
}

// The least a libssh forward can do, as a ceiling for ours: one blocking session on a thread of its
// own, one connection at a time, a poll loop over the two sockets that drains the channel into a
// 64 KB buffer before each write. No Asio, no timers, no strand.
class BareForward {
 public:
  // The thread uses the members below, so it must be joined before they are destroyed.
  ~BareForward() { stop(); }

  // Logs in with the key and listens on 127.0.0.1; the port, or nothing with a message.
  std::optional<std::uint16_t> start(std::map<std::string, std::string>& env, std::string target_host,
                                     std::uint16_t target_port) {
    target_host_ = std::move(target_host);
    target_port_ = target_port;
    ssh_ = ssh_new();
    const bool off = false;
    const unsigned port = static_cast<unsigned>(std::stoi(env["VELLUMDOCK_TEST_SSH_PORT"]));
    // Keeps libssh from reading the SSH configuration files, as -F /dev/null does for the ssh
    // command. It has to be set before ssh_connect.
    ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(ssh_, SSH_OPTIONS_HOST, env["VELLUMDOCK_TEST_SSH_HOST"].c_str());
    ssh_options_set(ssh_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(ssh_, SSH_OPTIONS_USER, env["VELLUMDOCK_TEST_SSH_USER"].c_str());
    // The tunnel's own cipher list is set for both directions, so a difference in time does not
    // come from a different choice of ciphers.
    const std::string ciphers = vd::tunnel::ssh::cipher_preference();
    ssh_options_set(ssh_, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
    ssh_options_set(ssh_, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    // libssh adds to these counters as it uses the socket. bridge compares in_bytes around a read
    // to see whether anything was taken in.
    ssh_set_counters(ssh_, &socket_bytes_, nullptr);
    ssh_key key = nullptr;
    // The steps stop at the first that fails. The key may then still be null, which ssh_key_free
    // accepts, and the session is left for stop to free.
    if (ssh_connect(ssh_) != SSH_OK ||
        ssh_pki_import_privkey_file(env["VELLUMDOCK_TEST_SSH_KEY"].c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK ||
        ssh_userauth_publickey(ssh_, nullptr, key) != SSH_AUTH_SUCCESS) {
      std::fprintf(stderr, "bare libssh session failed: %s\n", ssh_get_error(ssh_));
      ssh_key_free(key);
      return std::nullopt;
    }
    ssh_key_free(key);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // The socket is listening before the port is returned, so a client that connects before the
    // thread reaches accept waits in the backlog.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "bare libssh listener failed\n");
      return std::nullopt;
    }
    // From here until stop has joined it, the thread alone uses the SSH session, which libssh does
    // not allow two threads to use at once.
    thread_ = std::thread([this] { serve(); });
    return ntohs(a.sin_port);
  }

  // The order matters. The shutdown wakes a blocked accept, the join waits for the thread, and
  // only then is the descriptor closed, so its number cannot be reused under the thread. The
  // session goes last because serve uses it. A bridge still running is waited for, so clients
  // should be closed first. A second call finds nothing left to do, which lets the destructor
  // follow an explicit stop.
  void stop() {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (ssh_ != nullptr) {
      ssh_disconnect(ssh_);
      ssh_free(ssh_);
      ssh_ = nullptr;
    }
  }

 private:
  // Takes connections strictly one after another: the next waits in the backlog until bridge
  // returns. The channel and the socket are released here whichever way bridge ends, and a failed
  // accept ends the thread.
  void serve() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ssh_channel ch = ssh_channel_new(ssh_);
      if (ssh_channel_open_forward(ch, target_host_.c_str(), target_port_, "127.0.0.1", 0) == SSH_OK) bridge(fd, ch);
      ssh_channel_free(ch);
      ::close(fd);
    }
  }

  void bridge(int fd, ssh_channel ch) {
    std::vector<char> buf(0x10000);
    const int ssh_fd = ssh_get_fd(ssh_);
    for (;;) {
      std::size_t have = 0;
      while (have < buf.size()) {
        const std::uint64_t before = socket_bytes_.in_bytes;
        const int n = ssh_channel_read_nonblocking(ch, buf.data() + have, static_cast<std::uint32_t>(buf.size() - have), 0);
        // Only SSH_ERROR gives up at once. Other negative results end the draining, so bytes
        // already gathered are still written before the end of the channel is looked at.
        if (n == SSH_ERROR) return;
        if (n < 0) break;
        // libssh takes 4 KB off the socket per call: nothing read and nothing taken means empty.
        if (n == 0 && socket_bytes_.in_bytes == before) break;
        have += static_cast<std::size_t>(n);
      }
      // write may take only part. If 65,536 bytes are waiting and 40,000 go out, the next pass
      // sends the remaining 25,536.
      for (std::size_t off = 0; off < have;) {
        const ssize_t w = ::write(fd, buf.data() + off, have - off);
        if (w <= 0) return;
        off += static_cast<std::size_t>(w);
      }
      // Drains again before sleeping: libssh may already hold data it took off the socket, and
      // poll would not report that.
      if (have > 0) continue;
      // Reached only when a drain has found nothing, so data that came ahead of the end has
      // already been passed on.
      if (ssh_channel_is_eof(ch) != 0 || ssh_channel_is_closed(ch) != 0) return;
      // Waits without a limit for either side. When the SSH socket wakes it, there is nothing to
      // do here, as the next pass drains the channel.
      pollfd fds[2] = {{ssh_fd, POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return;
      // A hang-up or an error also leads to the read, whose result of zero or less then closes the
      // channel.
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) {
          ssh_channel_send_eof(ch);
          ssh_channel_close(ch);
          return;
        }
        if (ssh_channel_write(ch, buf.data(), static_cast<std::uint32_t>(n)) != n) return;
      }
    }
  }

  ssh_session ssh_ = nullptr;
  ssh_counter_struct socket_bytes_{};
  int listen_fd_ = -1;
  std::thread thread_;
  std::string target_host_;
  std::uint16_t target_port_ = 0;
};

// Compares medians, so one slow turn weighs little. Times come in seconds and are printed in
// milliseconds: 600 ms against 500 ms gives a ratio of 1.20. The target is printed beside it and
// does not change the exit code.
void report(const char* what, const std::vector<double>& ours, const std::vector<double>& peer,
            const std::vector<double>& bare, double target) {
  const double a = vb::percentile(ours, 0.5), b = vb::percentile(peer, 0.5), c = vb::percentile(bare, 0.5);
  std::printf("%-16s ours %8.1f ms, ssh -L %8.1f ms, bare libssh loop %8.1f ms  (ours / ssh = %.2f, target <= %.1f;"
              " bare / ssh = %.2f)\n",
              what, a * 1e3, b * 1e3, c * 1e3, a / b, target, c / b);
}

}  // namespace

int main() {
  auto pg = vb::test_pg_params();
  if (!pg) return 1;
  auto env = vb::read_env(std::getenv("VELLUMDOCK_TEST_ENV_FILE"));
  for (const char* k : {"VELLUMDOCK_TEST_SSH_HOST", "VELLUMDOCK_TEST_SSH_PORT", "VELLUMDOCK_TEST_SSH_USER",
                        "VELLUMDOCK_TEST_SSH_KEY", "VELLUMDOCK_TEST_SSH_KNOWN_HOSTS",
                        "VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT"}) {
    // Looking up a missing name with [] creates an empty entry, so a variable that is absent and
    // one that is blank are caught alike.
    if (env[k].empty()) {
      std::fprintf(stderr, "%s is not set\n", k);
      return 1;
    }
  }

  // Ours.
  vd::runtime::Runtime rt{{.worker_threads = 4}};
  vd::tunnel::OpenTunnelArgs args;
  args.config.host = env["VELLUMDOCK_TEST_SSH_HOST"];
  args.config.port = static_cast<std::uint16_t>(std::stoi(env["VELLUMDOCK_TEST_SSH_PORT"]));
  args.config.user = env["VELLUMDOCK_TEST_SSH_USER"];
  args.config.auth.value = vd::db::types::SshAuth::PrivateKey{env["VELLUMDOCK_TEST_SSH_KEY"], {}};
  args.config.hostKeyFingerprint = env["VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT"];
  args.target_host = pg->host;
  args.target_port = pg->port;
  auto tunnel = vd::runtime::block_on(rt, vd::tunnel::ssh::open(args));
  if (!tunnel) {
    std::fprintf(stderr, "our tunnel failed: %s\n", tunnel.error().display().c_str());
    return 1;
  }
  const std::uint16_t our_port = (*tunnel)->local_port();

  // OpenSSH's.
  const std::uint16_t ssh_port = free_port();
  const std::string forward = std::to_string(ssh_port) + ":" + pg->host + ":" + std::to_string(pg->port);
  // BatchMode stops ssh from waiting at a prompt, and ExitOnForwardFailure makes it quit if it
  // cannot bind the local port. The host key must match the given known hosts file.
  std::vector<std::string> argv_text = {"ssh", "-N", "-F", "/dev/null", "-o", "BatchMode=yes",
                                        "-o", "ExitOnForwardFailure=yes", "-o", "StrictHostKeyChecking=yes",
                                        "-o", "UserKnownHostsFile=" + env["VELLUMDOCK_TEST_SSH_KNOWN_HOSTS"],
                                        "-i", env["VELLUMDOCK_TEST_SSH_KEY"], "-p", env["VELLUMDOCK_TEST_SSH_PORT"],
                                        "-L", forward, env["VELLUMDOCK_TEST_SSH_USER"] + "@" + env["VELLUMDOCK_TEST_SSH_HOST"]};
  std::vector<char*> argv;
  // The pointers lead into argv_text, so its strings must stay unchanged until the spawn. The list
  // ends with the null pointer that posix_spawnp requires.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t ssh_pid = -1;
  if (::posix_spawnp(&ssh_pid, "ssh", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "ssh could not start\n");
    return 1;
  }
  bool up = false;
  // Up to 500 attempts with 10 ms between them, so about 5 s for ssh to log in and listen.
  for (int i = 0; i < 500 && !up; ++i) {
    up = accepts(ssh_port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    std::fprintf(stderr, "ssh -L did not come up on %u\n", ssh_port);
    ::kill(ssh_pid, SIGTERM);
    return 1;
  }

  BareForward bare;
  const auto bare_port = bare.start(env, pg->host, pg->port);
  if (!bare_port) {
    ::kill(ssh_pid, SIGTERM);
    return 1;
  }

  std::vector<double> our_copy, ssh_copy, bare_copy, our_ping, ssh_ping, bare_ping;
  std::size_t bytes = 0;
  int rc = 0;
  const int turns = std::getenv("SSH_TUNNEL_TURNS") != nullptr ? std::atoi(std::getenv("SSH_TUNNEL_TURNS")) : kTurns;
  // Each turn runs all three forwards for both measurements, so a slow spell on the machine or the
  // server tends to touch them all.
  for (int turn = 0; turn < turns && rc == 0; ++turn) {
    auto a = copy_out(*pg, our_port, bytes);
    auto b = copy_out(*pg, ssh_port, bytes);
    auto e = copy_out(*pg, *bare_port, bytes);
    auto c = pings(*pg, our_port);
    auto d = pings(*pg, ssh_port);
    auto f = pings(*pg, *bare_port);
    // Results are kept only when all six are there, so the lists stay of equal length.
    if (!a || !b || !c || !d || !e || !f) {
      rc = 1;
      break;
    }
    our_copy.push_back(*a);
    ssh_copy.push_back(*b);
    bare_copy.push_back(*e);
    our_ping.push_back(*c);
    ssh_ping.push_back(*d);
    bare_ping.push_back(*f);
  }
  // The forwards are taken down before rc is looked at, so a failed turn cleans up as well.
  // waitpid collects the ssh process after the signal so that it does not remain as a zombie.
  bare.stop();
  ::kill(ssh_pid, SIGTERM);
  int status = 0;
  ::waitpid(ssh_pid, &status, 0);
  vd::runtime::block_on(rt, (*tunnel)->close());
  if (rc != 0) {
    std::fprintf(stderr, "a turn failed\n");
    return rc;
  }
  std::printf("through the same sshd to the same PostgreSQL, %d turns each\n", turns);
  std::printf("COPY TO STDOUT: %.1f MB\n", static_cast<double>(bytes) / 1e6);
  report("100 MB COPY", our_copy, ssh_copy, bare_copy, 1.5);
  report("1000 SELECT 1", our_ping, ssh_ping, bare_ping, 1.3);
  return 0;
}
