// The SSH tunnel against the test services' sshd (and private ones), forwarding to their
// PostgreSQL and to loopback servers of the test.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/manager.hpp"
#include "runtime/task.hpp"
#include "db/manager/manager_fixture.hpp"
#include "support/sshd.hpp"
#include "support/test_env.hpp"
#include "tunnel/ssh.hpp"

namespace vellumdock::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::types::SshAuth;
using db::types::SshTunnelConfig;
using TunnelPtr = std::unique_ptr<SshTunnel>;

// Blocks the test's thread until the coroutine has finished, so the tests read as plain sequential
// steps.
Result<TunnelPtr> open(OpenTunnelArgs args) { return runtime::block_on(ssh::open(std::move(args))); }
// Returns once the tunnel has finished closing, which is why a test may dial the port straight
// afterwards and expect a refusal. The pointer itself stays set.
void close(TunnelPtr& t) { runtime::block_on(t->close()); }

// An unexpected success turns into the text "(opened)", so a comparison with an error text fails
// readably and no absent error is touched.
std::string error_of(const Result<TunnelPtr>& r) { return r ? std::string("(opened)") : r.error().display(); }

// A TCP connection to 127.0.0.1:port (or ::1), or -1.
int dial(std::uint16_t port, bool v6 = false) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closes `fd` (after any bytes it sends) within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  // The end is fixed once, so a peer that keeps sending bytes cannot stretch the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Data is read and dropped. Zero (an orderly end) and a negative result (a reset, for
    // instance) both count as closed.
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// A listener on 127.0.0.1 run by a thread: `serve` gets each accepted socket (and closes it).
class Listener {
 public:
  // Binding and listening happen here, before the thread starts, so port() is valid and clients
  // can connect as soon as the constructor returns. Port 0 lets the system choose; a given port is
  // used as it is.
  explicit Listener(std::function<void(int)> serve, std::uint16_t port = 0) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes the blocked accept fail, and that ends the loop.
        if (c < 0) return;
        // Each connection gets its own thread, so several clients can be served at once. Only the
        // accepting thread touches workers_ until the destructor has joined it, so the vector
        // needs no lock.
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accepting thread is joined first because it may still append to workers_. The workers
    // follow, so a `serve` that waits for its client holds the destructor until that client
    // closes.
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Echoes until the client ends its side, then ends its own.
void echo(int fd) {
  std::vector<char> buf(65536);
  for (;;) {
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // send may take fewer bytes than it was given, so the rest is sent in further rounds.
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end the
    // whole test process.
    for (ssize_t off = 0; off < n;) {
      const auto w = ::send(fd, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(fd, SHUT_WR);
}

// Fixture that reads the service settings and swaps HOME for a scratch directory. Its helpers
// build tunnel configurations for the shared sshd, start private sshd processes and talk to
// PostgreSQL with libpq.
class SshTest : public ::testing::Test {
 protected:
  // A skip or fatal failure here leaves SetUp early and GoogleTest then omits the test body, but
  // TearDown still runs. It therefore has to cope with home_ and old_home_ never having been
  // filled.
  void SetUp() override {
    auto need = [](const char* name) { return testing::test_setting(name); };
    for (const char* name :
         {"VELLUMDOCK_TEST_SSH_HOST", "VELLUMDOCK_TEST_SSH_PORT", "VELLUMDOCK_TEST_SSH_USER", "VELLUMDOCK_TEST_SSH_KEY",
          "VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT", "VELLUMDOCK_TEST_SSH_PASSWORD_USER", "VELLUMDOCK_TEST_SSH_PASSWORD",
          "VELLUMDOCK_TEST_SSH_CONFIG", "VELLUMDOCK_TEST_PG_PORT", "VELLUMDOCK_TEST_PG_PASSWORD"}) {
      if (!need(name)) {
        if (testing::in_ci()) FAIL() << name << " is not set: the test services did not start";
        GTEST_SKIP() << name << " is not set; run scripts/test-services start";
      }
    }
    // The loop above has returned if a setting was missing, so these dereferences hold a value.
    host_ = *need("VELLUMDOCK_TEST_SSH_HOST");
    port_ = static_cast<std::uint16_t>(std::stoi(*need("VELLUMDOCK_TEST_SSH_PORT")));
    user_ = *need("VELLUMDOCK_TEST_SSH_USER");
    key_ = *need("VELLUMDOCK_TEST_SSH_KEY");
    fingerprint_ = *need("VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT");
    pw_user_ = *need("VELLUMDOCK_TEST_SSH_PASSWORD_USER");
    password_ = *need("VELLUMDOCK_TEST_SSH_PASSWORD");
    config_path_ = *need("VELLUMDOCK_TEST_SSH_CONFIG");
    pg_port_ = static_cast<std::uint16_t>(std::stoi(*need("VELLUMDOCK_TEST_PG_PORT")));
    pg_password_ = *need("VELLUMDOCK_TEST_PG_PASSWORD");
    // A scratch home with a copy of the client key as ~/k and an ~/.ssh/config that would break
    // every login if it were read.
    home_ = fs::temp_directory_path() / ("vd-ssh-home-" + std::to_string(::getpid()));
    // A directory left by an earlier test in this process, or by an earlier process with the same
    // pid, would make copy_file fail on the existing ~/k.
    fs::remove_all(home_);
    fs::create_directories(home_ / ".ssh");
    fs::copy_file(key_, home_ / "k");
    fs::permissions(home_ / "k", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(home_ / ".ssh" / "config") << "Host *\n  Port 1\n  User nobody\n  HostName nowhere.invalid\n";
    // The value is copied before setenv, since the pointer from getenv need not survive a change
    // of the variable.
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("KEYDIR");
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // The overload with an error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }

  // The default path goes through the tunnel's own "~" expansion and lands on the key copied to
  // the scratch home.
  SshTunnelConfig key_config(std::string path = "~/k") const {
    SshTunnelConfig c;
    c.host = host_;
    c.port = port_;
    c.user = user_;
    c.auth.value = SshAuth::PrivateKey{std::move(path), {}};
    return c;
  }
  // The password is not part of the configuration: a test passes it separately in
  // OpenTunnelArgs::ssh_password, and leaving it out is one of the failure cases.
  SshTunnelConfig password_config() const {
    SshTunnelConfig c = key_config();
    c.user = pw_user_;
    c.auth.value = SshAuth::Password{};
    return c;
  }
  OpenTunnelArgs to_pg(SshTunnelConfig c) const {
    OpenTunnelArgs a;
    a.config = std::move(c);
    a.target_host = "127.0.0.1";
    a.target_port = pg_port_;
    return a;
  }
  // Reads the whole log on each call. The shared sshd's log also holds what other tests caused, so
  // look in it only for text unique to the caller, such as a client port.
  std::string sshd_log() const {
    std::ifstream in(fs::path(config_path_).parent_path() / "sshd.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // libpq hands back a connection object even when connecting failed: check PQstatus, and end it
  // with PQfinish in either case.
  PGconn* pg_through(std::uint16_t local_port) const {
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(local_port) +
                                 " user=postgres dbname=postgres connect_timeout=10 sslmode=disable password=" +
                                 pg_password_;
    return PQconnectdb(conninfo.c_str());
  }
  // Gives the first column of the first row, so the query must return a row. A failure comes back
  // as "ERROR " plus libpq's message, which then shows up in the caller's failed comparison.
  static std::string scalar(PGconn* conn, const char* sql) {
    PGresult* r = PQexec(conn, sql);
    std::string out = PQresultStatus(r) == PGRES_TUPLES_OK ? PQgetvalue(r, 0, 0) : std::string("ERROR ") + PQerrorMessage(conn);
    PQclear(r);
    return out;
  }
  // The test PostgreSQL as the manager connects to it, by name.
  db::types::ConnectParams pg_params(std::string name) const {
    db::types::ConnectParams p;
    p.name = std::move(name);
    p.host = "127.0.0.1";
    p.port = pg_port_;
    p.database = "postgres";
    p.user = "postgres";
    p.password = pg_password_;
    return p;
  }
  // SELECT 1 on a connection made through a tunnel, which it then ends.
  static void expect_select_one(PGconn* conn) {
    // PQstatus needs no check of its own: on a failed connection scalar gives an error text, which
    // is not "1".
    EXPECT_EQ(scalar(conn, "SELECT 1"), "1");
    PQfinish(conn);
  }
  // A private server has a log of its own and can be killed or replaced without disturbing other
  // tests. ASSERT macros cannot be used in a function that returns a value, so a caller must
  // assert the pointer before using it.
  std::unique_ptr<testing::Sshd> own_sshd(bool new_host_key, const std::string& extra_keys = "") const {
    std::string error;
    auto s = testing::Sshd::start(config_path_, new_host_key, error, extra_keys);
    EXPECT_TRUE(s) << error;
    return s;
  }

  std::string host_, user_, key_, fingerprint_, pw_user_, password_, config_path_, pg_password_;
  std::uint16_t port_ = 0, pg_port_ = 0;
  fs::path home_;
  std::optional<std::string> old_home_;
};

TEST_F(SshTest, PasswordAndKeyTunnelsCarrySelectOneFromTheirOwnPorts) {
  auto pw = to_pg(password_config());
  pw.ssh_password = password_;
  auto by_password = open(pw);
  ASSERT_TRUE(by_password) << error_of(by_password);
  // Opened while the first tunnel is still up, so the two local ports have to differ.
  auto by_key = open(to_pg(key_config()));
  ASSERT_TRUE(by_key) << error_of(by_key);
  EXPECT_NE((*by_password)->local_port(), (*by_key)->local_port());
  // ~/.ssh/config in the scratch home points elsewhere: it was not read.
  for (auto* t : {&*by_password, &*by_key}) {
    EXPECT_EQ((*t)->host_key_fingerprint(), fingerprint_);
    // "SHA256:" has 7 characters and the unpadded base64 of a 32-byte digest has 43, together 50.
    EXPECT_EQ((*t)->host_key_fingerprint().size(), 50u);
    PGconn* conn = pg_through((*t)->local_port());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    EXPECT_EQ(scalar(conn, "SELECT 1"), "1");
    // sshd names our loopback client as the channel's originator.
    sockaddr_in local{};
    // The client's own port must be read before PQfinish closes the socket; it is the part of the
    // log line that is unique to this connection.
    socklen_t len = sizeof local;
    ::getsockname(PQsocket(conn), reinterpret_cast<sockaddr*>(&local), &len);
    const std::string originator = "originator 127.0.0.1 port " + std::to_string(ntohs(local.sin_port));
    PQfinish(conn);
    EXPECT_THAT(sshd_log(), ::testing::HasSubstr(originator));
    // The listener is on the IPv4 loopback only.
    int v6 = dial((*t)->local_port(), true);
    EXPECT_LT(v6, 0);
    if (v6 >= 0) ::close(v6);
  }
  close(*by_password);
  close(*by_key);
}

TEST_F(SshTest, AnUnresolvableHostIsReportedAsSuch) {
  auto c = key_config();
  // The .invalid domain is reserved and never resolves, so the failure does not depend on the
  // network.
  c.host = "nowhere.invalid";
  EXPECT_EQ(error_of(open(to_pg(c))), "SSH tunnel error: could not resolve to any address");
}

// The TCP ports this process's own sockets listen on.
std::set<unsigned> own_listening_ports() {
  // Works in two steps: collect the inodes of this process's sockets from its descriptors, then
  // look those inodes up in the kernel's TCP tables.
  std::set<std::string> inodes;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // A link reads "socket:[12345]": dropping the 8 leading characters and the closing bracket
    // leaves 12345. A descriptor closed since the listing began gives an error and is passed over.
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<unsigned> ports;
  // These tables list the sockets of the whole network namespace, not just this process's, hence
  // the match by inode below.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is LISTEN. The local address is in hexadecimal with the port after the colon:
      // "0100007F:1538" gives 0x1538, which is port 5432.
      if (state == "0A" && inodes.contains(inode)) ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The listening ports once they equal `expected`, or as they are after `within`: a dropped
// tunnel's loop closes its listener at its next turn, not during the drop.
std::set<unsigned> own_listening_ports_settled(const std::set<unsigned>& expected,
                                               std::chrono::milliseconds within = 1000ms) {
  // Returns as soon as the sets match, so the full wait is spent only when they never do. The
  // caller still has to compare the result.
  const auto until = std::chrono::steady_clock::now() + within;
  auto ports = own_listening_ports();
  while (ports != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    ports = own_listening_ports();
  }
  return ports;
}

TEST_F(SshTest, TheHostKeyIsComparedExactlyBeforeAnyLogin) {
  auto sshd = own_sshd(false);
  ASSERT_TRUE(sshd);
  const std::string fp = sshd->fingerprint();
  // Base64 tells upper from lower case, so a pin in lower case is another fingerprint and must be
  // rejected.
  std::string lower = fp;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Row {
    std::optional<std::string> pin;
    bool trust;
    bool opens;
  };
  // The refused pins are near misses of the right one: without the "SHA256:" prefix, in lower
  // case, with a blank before or after, and empty. An empty pin is still a pin and matches
  // nothing, unlike nullopt, which accepts the key. With `trust` set even a wrong pin opens.
  const Row rows[] = {
      {fp, false, true},
      {fp.substr(7), false, false},
      {lower, false, false},
      {" " + fp, false, false},
      {fp + " ", false, false},
      {std::string(), false, false},
      {"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", true, true},
      {std::nullopt, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pin.value_or("(no pin)"));
    auto c = key_config();
    c.port = sshd->port();
    c.hostKeyFingerprint = row.pin;
    auto args = to_pg(c);
    args.trust_new_host_key = row.trust;
    const auto logins_before = sshd->log().find("userauth-request") == std::string::npos ? 0u : 1u;
    // Earlier rows that open do log in, so the check below looks only at what the log gained after
    // this point.
    const auto log_size = sshd->log().size();
    const auto listening = own_listening_ports();
    auto t = open(args);
    if (row.opens) {
      ASSERT_TRUE(t) << error_of(t);
      EXPECT_EQ((*t)->host_key_fingerprint(), fp);
      close(*t);
    } else {
      // Each row that is refused carries a pin, so the dereference holds.
      EXPECT_EQ(error_of(t), "SSH host key mismatch — expected " + *row.pin + ", got " + fp);
      ASSERT_TRUE(!t && t.error().kind() == AppError::Kind::SshHostKeyMismatch);
      // Give sshd a moment to log what it got, then look at what this row added.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(sshd->log().substr(log_size).find("userauth-request"), std::string::npos);
      // A refused host key must leave no local listener behind either.
      EXPECT_EQ(own_listening_ports(), listening);
    }
    (void)logins_before;
  }
}

TEST_F(SshTest, LoginFailuresNameTheirCause) {
  const std::string enc = (home_ / "enc").string();
  // No row supplies the phrase, so the last one has to fail while loading the key, before it can
  // be offered to the server.
  testing::run_command("ssh-keygen -q -t ed25519 -N secret-phrase -f " + enc);
  ASSERT_TRUE(fs::exists(enc));
  const std::string d = home_.string();
  struct Row {
    SshTunnelConfig config;
    std::optional<std::string> password;
    std::optional<std::string> keydir;  // KEYDIR, when set
    std::string error;                  // empty: opens
  };
  const std::string failed = "SSH tunnel error: SSH authentication failed for " + pw_user_ + "@127.0.0.1";
  // With KEYDIR unset the default directory is used and the key is found. With KEYDIR set but
  // empty the path becomes "/k", which does not exist. The error quotes the path as configured,
  // not as expanded.
  const std::vector<Row> rows = {
      {password_config(), std::string("wrong"), std::nullopt, failed},
      {password_config(), std::nullopt, std::nullopt, failed},
      {key_config("~/k"), {}, std::nullopt, ""},
      {key_config("$HOME/k"), {}, std::nullopt, ""},
      {key_config("${KEYDIR:-" + d + "}/k"), {}, std::nullopt, ""},
      {key_config("$NOSUCHVAR/id"), {}, std::nullopt,
       "SSH tunnel error: Invalid key path: error looking key 'NOSUCHVAR' up: environment variable not found"},
      {key_config("~/missing"), {}, std::nullopt, "SSH tunnel error: Private key not found: ~/missing"},
      {key_config("${KEYDIR:-" + d + "}/k"), {}, std::string(""),
       "SSH tunnel error: Private key not found: ${KEYDIR:-" + d + "}/k"},
      {key_config("~/enc"), {}, std::nullopt, "SSH tunnel error: Failed to load key ~/enc: "},
  };
  ::unsetenv("NOSUCHVAR");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.empty() ? "opens" : row.error);
    // The environment belongs to the whole process, so KEYDIR is set or cleared for each row and
    // none inherits it from the row before.
    if (row.keydir) {
      ::setenv("KEYDIR", row.keydir->c_str(), 1);
    } else {
      ::unsetenv("KEYDIR");
    }
    auto args = to_pg(row.config);
    args.ssh_password = row.password;
    auto t = open(args);
    if (row.error.empty()) {
      ASSERT_TRUE(t) << error_of(t);
      close(*t);
    } else {
      // Only the start is compared, because the text after "Failed to load key ~/enc: " gives the
      // detailed cause.
      EXPECT_THAT(error_of(t), ::testing::StartsWith(row.error));
    }
  }
  ::unsetenv("KEYDIR");
}

TEST_F(SshTest, AnEncryptedKeyOpensWithItsPassphrase) {
  const std::string enc = (home_ / "enc").string();
  testing::run_command("ssh-keygen -q -t ed25519 -N secret-phrase -f " + enc);
  std::ifstream in(enc + ".pub");
  std::string pub;
  std::getline(in, pub);
  // The new public key is handed to a private sshd as an extra accepted key, so the login can
  // succeed once the key is decrypted.
  auto sshd = own_sshd(false, pub);
  ASSERT_TRUE(sshd);
  auto c = key_config("~/enc");
  c.port = sshd->port();
  auto args = to_pg(c);
  // The same arguments are used twice with only the passphrase changed, so the difference in
  // outcome comes from it alone.
  args.key_passphrase = "wrong-phrase";
  EXPECT_THAT(error_of(open(args)), ::testing::StartsWith("SSH tunnel error: Failed to load key ~/enc: "));
  args.key_passphrase = "secret-phrase";
  auto t = open(args);
  EXPECT_TRUE(t) << error_of(t);
  if (t) close(*t);
}

TEST_F(SshTest, AListenerThatNeverSpeaksTimesOutAfterTenSecondsAndIsLetGo) {
  // Declared before the listener, whose destructor joins the thread that writes it; the flag
  // therefore outlives its last use.
  std::atomic<bool> released{false};
  // Accepts and reads but never answers. The 15 seconds exceed the expected ten, so `released`
  // turns true only if the client really closes its socket after giving up.
  Listener silent([&](int fd) { released = closed_within(fd, 15s); });
  auto c = key_config();
  c.port = silent.port();
  c.user = "u";
  const auto start = std::chrono::steady_clock::now();
  auto t = open(to_pg(c));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_of(t), "SSH connect timed out: u@127.0.0.1:" + std::to_string(silent.port()));
  // Half a second of slack below the ten-second limit.
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 12s);  // a busy machine runs the timer late, never early
  // Gives the listener's thread time to notice the close and store its result.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(released.load());
}

TEST_F(SshTest, FiveParallelForwardsCarryOneHundredMegabytesUnchanged) {
  Listener target(echo);
  auto args = to_pg(key_config());
  args.target_port = target.port();
  auto t = open(args);
  ASSERT_TRUE(t) << error_of(t);
  // 20 << 20 is 20 MiB for each client, 100 MiB over the five. It is a multiple of the 65536-byte
  // buffer, so the writer sends exactly 320 full chunks.
  const std::size_t each = 20u << 20;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back([&, i] {
      int fd = dial((*t)->local_port());
      if (fd < 0) return;
      std::uint64_t sent_sum = 0, got_sum = 0;
      std::size_t got = 0;
      // Writing and reading need separate threads: the echo sends back while it receives, and a
      // client that wrote all 20 MiB before reading could fill the buffers in both directions and
      // stall for good.
      std::thread writer([&] {
        std::vector<unsigned char> buf(65536);
        // Each client seeds the xorshift generator differently, so bytes that strayed into another
        // client's forward would change the sums.
        std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
        for (std::size_t off = 0; off < each; off += buf.size()) {
          for (auto& b : buf) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
            // Multiplying before adding makes the sum depend on order, so swapped bytes show as
            // well as changed ones. Overflow simply wraps, alike on both sides.
            sent_sum = sent_sum * 31 + b;
          }
          for (std::size_t w = 0; w < buf.size();) {
            const auto n = ::send(fd, buf.data() + w, buf.size() - w, MSG_NOSIGNAL);
            if (n <= 0) return;
            w += static_cast<std::size_t>(n);
          }
        }
        ::shutdown(fd, SHUT_WR);
      });
      std::vector<unsigned char> buf(65536);
      for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        // The writer's shutdown travels through the tunnel to the echo, which then ends its own
        // side; that end of stream finishes this loop.
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) got_sum = got_sum * 31 + buf[static_cast<std::size_t>(k)];
        got += static_cast<std::size_t>(n);
      }
      // sent_sum is written by the other thread and may be read only after this join.
      writer.join();
      ::close(fd);
      if (got == each && got_sum == sent_sum) ++good;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 5);
  close(*t);
}

TEST_F(SshTest, ADeadTargetIsLoggedAndTheNextConnectionIsServed) {
  const std::uint16_t port = testing::closed_port();
  auto args = to_pg(key_config());
  args.target_port = port;
  auto t = open(args);
  ASSERT_TRUE(t) << error_of(t);
  // Drops what was logged so far, so the count of exactly one failure below belongs to this
  // connection.
  db::test::recorded().clear();
  int fd = dial((*t)->local_port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closed_within(fd, 5s));
  ::close(fd);
  std::vector<db::test::Json> failures;
  // The log entry may come after the client's socket is closed, so it is polled for up to 2
  // seconds (100 rounds of 20 ms).
  for (int i = 0; i < 100 && failures.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    failures = db::test::recorded().logs("tunnel bridge failed");
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0]["error"].get<std::string>(),
              ::testing::StartsWith("SSH tunnel error: direct-tcpip failed: "));
  // Now something listens on the very port that refused before, so the same open tunnel must be
  // able to reach it without being reopened.
  Listener target(echo, port);
  fd = dial((*t)->local_port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  char buf[4] = {};
  // MSG_WAITALL waits for all four bytes even if they arrive in pieces.
  EXPECT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(fd);
  close(*t);
}

TEST_F(SshTest, ATerminatedBackendClosesTheTunnelledClientAtOnce) {
  auto t = open(to_pg(key_config()));
  ASSERT_TRUE(t) << error_of(t);
  PGconn* tunnelled = pg_through((*t)->local_port());
  ASSERT_EQ(PQstatus(tunnelled), CONNECTION_OK) << PQerrorMessage(tunnelled);
  const std::string pid = scalar(tunnelled, "SELECT pg_backend_pid()");
  // A second connection outside the tunnel issues the termination, so its own result does not
  // depend on the forward under test.
  PGconn* direct = pg_through(pg_port_);
  ASSERT_EQ(PQstatus(direct), CONNECTION_OK) << PQerrorMessage(direct);
  // The cast turns the boolean into 1 or 0, so the text compared is "1".
  EXPECT_EQ(scalar(direct, ("SELECT pg_terminate_backend(" + pid + ")::int").c_str()), "1");
  // PostgreSQL may send a last error message before it closes; closed_within reads past it to the
  // end of the stream.
  EXPECT_TRUE(closed_within(PQsocket(tunnelled), 1s));
  PQfinish(tunnelled);
  PQfinish(direct);
  close(*t);
}

TEST_F(SshTest, AfterCloseThePortRefusesAndOpenForwardsWorkOn) {
  auto t = open(to_pg(key_config()));
  ASSERT_TRUE(t) << error_of(t);
  const auto port = (*t)->local_port();
  PGconn* conn = pg_through(port);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  close(*t);
  EXPECT_LT(dial(port), 0);
  // Closing ends the listener only: the session forwarded earlier must still carry a new query.
  EXPECT_EQ(scalar(conn, "SELECT 2"), "2");
  PQfinish(conn);
}

TEST_F(SshTest, ADroppedTunnelStopsAcceptingWithoutWaiting) {
  auto t = open(to_pg(key_config()));
  ASSERT_TRUE(t) << error_of(t);
  const auto port = (*t)->local_port();
  const auto start = std::chrono::steady_clock::now();
  // Destroys the tunnel without a call to close(), so the destructor alone has to stop the
  // listener.
  t->reset();
  // Nothing waited for (a busy machine may still hold the thread a while).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  bool refused = false;
  // The listener may go a moment after the drop. Up to 50 attempts, 20 ms apart, allow it about a
  // second, and a connection that still gets through is closed and tried again.
  for (int i = 0; i < 50 && !refused; ++i) {
    int fd = dial(port);
    refused = fd < 0;
    if (fd >= 0) ::close(fd);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(SshTest, AKilledServerLeavesAcceptedConnectionsClosedAtOnce) {
  auto sshd = own_sshd(false);
  ASSERT_TRUE(sshd);
  auto c = key_config();
  c.port = sshd->port();
  auto t = open(to_pg(c));
  ASSERT_TRUE(t) << error_of(t);
  sshd->kill();
  // The local listener outlives the dead server, so dialling succeeds, but the accepted socket
  // must be closed promptly and not left hanging. The second round checks that this holds beyond
  // the first connection.
  for (int i = 0; i < 2; ++i) {
    int fd = dial((*t)->local_port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_within(fd, 2s));
    ::close(fd);
  }
  close(*t);
}

// What sshd logged it agreed for one direction ("client->server" or "server->client"): the
// text after "cipher: ", up to the end of the line, or empty.
std::string agreed(const std::string& log, const std::string& direction) {
  const std::string mark = "kex: " + direction + " cipher: ";
  // Takes the last match, so the most recent key exchange counts when the log holds several.
  const auto at = log.rfind(mark);
  if (at == std::string::npos) return "";
  const auto from = at + mark.size();
  // When no newline follows, the count becomes very large and substr stops at the end of the log.
  return log.substr(from, log.find('\n', from) - from);
}

TEST_F(SshTest, TheClientPicksTheFastestCipherTheServerHasAndNeverAWeakOne) {
#if defined(__x86_64__) || defined(__i386__)
  // Hardware AES-GCM needs both the AES instructions and carry-less multiplication, so the
  // expected cipher depends on the machine that runs the test. Without both, ChaCha20-Poly1305 is
  // expected.
  const bool aes_in_hardware = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#else
  const bool aes_in_hardware = false;
#endif
  const std::string fastest = aes_in_hardware ? "aes128-gcm@openssh.com" : "chacha20-poly1305@openssh.com";
  struct Case {
    std::string server_config;
    std::string agreed;  // "cipher MAC: mac compression: …" as sshd logs it; empty: no tunnel
  };
  // Each case adds lines to a private sshd's configuration. GCM and ChaCha20-Poly1305 authenticate
  // by themselves, which sshd logs as "<implicit>"; only the counter-mode cases involve a separate
  // MAC.
  const Case cases[] = {
      {"", fastest + " MAC: <implicit> compression: none"},
      // The server's own order does not matter; compression stays off when the server allows it.
      {"Ciphers chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com\nCompression yes\n",
       fastest + " MAC: <implicit> compression: none"},
      {"Ciphers chacha20-poly1305@openssh.com\n", "chacha20-poly1305@openssh.com MAC: <implicit> compression: none"},
      {"Ciphers aes256-gcm@openssh.com\n", "aes256-gcm@openssh.com MAC: <implicit> compression: none"},
      // A counter-mode cipher keeps an SHA-2 MAC even where the server would take SHA-1 first.
      {"Ciphers aes192-ctr\nMACs hmac-sha1,hmac-sha1-etm@openssh.com,hmac-sha2-512\n",
       "aes192-ctr MAC: hmac-sha2-512 compression: none"},
      // Nothing weaker is ever offered.
      {"Ciphers aes128-cbc,aes256-cbc,3des-cbc\n", ""},
      {"Ciphers aes128-ctr\nMACs hmac-sha1,hmac-md5\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_config);
    std::string error;
    auto sshd = testing::Sshd::start(config_path_, false, error, "", 0, c.server_config);
    ASSERT_TRUE(sshd) << error;
    auto config = key_config();
    config.port = sshd->port();
    auto t = open(to_pg(config));
    // With no algorithm in common the key exchange fails, so the server must not have seen any
    // login attempt.
    if (c.agreed.empty()) {
      EXPECT_FALSE(t) << "opened with " << agreed(sshd->log(), "server->client");
      EXPECT_THAT(sshd->log(), ::testing::Not(::testing::HasSubstr("userauth-request")));
      continue;
    }
    ASSERT_TRUE(t) << error_of(t);
    expect_select_one(pg_through((*t)->local_port()));
    const std::string log = sshd->log();
    // Ciphers are negotiated for each direction separately, so both are checked.
    EXPECT_THAT(agreed(log, "client->server"), ::testing::StartsWith(c.agreed));
    EXPECT_THAT(agreed(log, "server->client"), ::testing::StartsWith(c.agreed));
    close(*t);
  }
}

// A real ssh-agent on its own socket, ended by its pid.
class Agent {
 public:
  explicit Agent(const fs::path& sock) : sock_(sock) {
    // With -D the agent stays in the foreground and keeps the forked pid, which is what lets the
    // destructor signal and reap it. If exec fails, _exit ends the child without running the test
    // process's exit handlers a second time.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The agent is usable once its socket exists; the wait is capped at about 2 seconds (200
    // rounds of 10 ms).
    for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Agent() {
    ::kill(pid_, SIGTERM);
    // Waiting for the child keeps it from lingering as a zombie until the test process ends.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void add(const std::string& key, bool confirm = false) {
    // Standard input comes from /dev/null, so ssh-add cannot sit waiting for someone to type.
    testing::run_command("SSH_ASKPASS=/bin/false SSH_AUTH_SOCK=" + sock_.string() + " ssh-add -q " +
                         (confirm ? "-c " : "") + key + " < /dev/null 2>&1");
  }

 private:
  fs::path sock_;
  pid_t pid_ = -1;
};

// Gives the one line of the .pub file, the form in which own_sshd takes extra keys.
std::string public_key(const std::string& key) {
  std::ifstream in(key + ".pub");
  std::string line;
  std::getline(in, line);
  return line;
}
std::string key_fingerprint(const std::string& key) {
  // ssh-keygen -l prints the key size, the fingerprint, the comment and the type; the second field
  // is the "SHA256:" form that sshd also logs.
  return testing::run_command("ssh-keygen -l -E sha256 -f " + key + ".pub | awk '{print $2}'");
}

// The fingerprints of the keys sshd was offered, in order of first offer.
std::vector<std::string> offered(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("userauth_pubkey") == std::string::npos) continue;
    const auto at = line.find("SHA256:");
    if (at == std::string::npos) continue;
    // 50 characters are the 7 of "SHA256:" and the 43 of the digest, as in the fingerprint length
    // checked above.
    const std::string fp = line.substr(at, 50);
    // sshd can log the same key more than once during a login, so repeats are dropped and the
    // first position is kept.
    if (std::find(out.begin(), out.end(), fp) == out.end()) out.push_back(fp);
  }
  return out;
}

// Fresh unencrypted ed25519 keys in `dir`, by name; their paths.
std::vector<std::string> new_keys(const fs::path& dir, std::initializer_list<const char*> names) {
  std::vector<std::string> keys;
  for (const char* name : names) {
    keys.push_back((dir / name).string());
    // The empty -N means no passphrase, so neither ssh-keygen nor a later ssh-add has to ask for
    // one.
    testing::run_command("ssh-keygen -q -t ed25519 -N '' -f " + keys.back());
  }
  return keys;
}

TEST_F(SshTest, TheAgentsKeysAreTriedInItsOrderUntilOneIsAccepted) {
  const auto keys = new_keys(home_, {"a1", "a2", "a3"});
  // Only the last of the three keys is accepted, so the login succeeds only after the first two
  // have been offered and turned down.
  auto sshd = own_sshd(false, public_key(keys[2]));
  ASSERT_TRUE(sshd);
  Agent agent(home_ / "agent.sock");
  for (const auto& k : keys) agent.add(k);
  ::setenv("SSH_AUTH_SOCK", (home_ / "agent.sock").c_str(), 1);
  auto c = key_config();
  c.port = sshd->port();
  c.auth.value = SshAuth::Agent{};
  auto t = open(to_pg(c));
  ASSERT_TRUE(t) << error_of(t);
  expect_select_one(pg_through((*t)->local_port()));
  // Exact equality checks the order and also that no other key, such as the scratch home's ~/k,
  // was offered.
  EXPECT_EQ(offered(sshd->log()),
            (std::vector<std::string>{key_fingerprint(keys[0]), key_fingerprint(keys[1]), key_fingerprint(keys[2])}));
  close(*t);
  ::unsetenv("SSH_AUTH_SOCK");
}

// A key added with `ssh-add -c` and no one to confirm: the server accepts it, the agent refuses
// to sign, and the login goes on with the next key.
TEST_F(SshTest, AKeyTheAgentWillNotSignWithIsSkipped) {
  const auto keys = new_keys(home_, {"c1", "c2"});
  // The server accepts both keys, so skipping the first can only be due to the agent's refusal to
  // sign.
  auto sshd = own_sshd(false, public_key(keys[0]) + "\n" + public_key(keys[1]));
  ASSERT_TRUE(sshd);
  Agent agent(home_ / "agent.sock");
  agent.add(keys[0], /*confirm=*/true);
  agent.add(keys[1]);
  ::setenv("SSH_AUTH_SOCK", (home_ / "agent.sock").c_str(), 1);
  auto c = key_config();
  c.port = sshd->port();
  c.auth.value = SshAuth::Agent{};
  auto t = open(to_pg(c));
  ASSERT_TRUE(t) << error_of(t);
  expect_select_one(pg_through((*t)->local_port()));
  EXPECT_EQ(offered(sshd->log()), (std::vector<std::string>{key_fingerprint(keys[0]), key_fingerprint(keys[1])}));
  close(*t);
  // Only the key that will not sign: refused, with the authentication text.
  Agent lone(home_ / "lone.sock");
  lone.add(keys[0], /*confirm=*/true);
  ::setenv("SSH_AUTH_SOCK", (home_ / "lone.sock").c_str(), 1);
  EXPECT_EQ(error_of(open(to_pg(c))), "SSH tunnel error: SSH authentication failed for " + c.user + "@127.0.0.1");
  ::unsetenv("SSH_AUTH_SOCK");
}

TEST_F(SshTest, AMissingAgentIsNamed) {
  auto c = key_config();
  // The cases below share this configuration and differ only in SSH_AUTH_SOCK: unset, a path that
  // does not exist, a plain file, and a socket whose peer hangs up.
  c.auth.value = SshAuth::Agent{};
  ::unsetenv("SSH_AUTH_SOCK");
  EXPECT_EQ(error_of(open(to_pg(c))),
            "SSH tunnel error: SSH agent unavailable: Environment variable `SSH_AUTH_SOCK` not found");
  ::setenv("SSH_AUTH_SOCK", (home_ / "nothing-here.sock").c_str(), 1);
  EXPECT_EQ(error_of(open(to_pg(c))),
            "SSH tunnel error: SSH agent unavailable: Unable to connect to ssh-agent. The environment variable "
            "`SSH_AUTH_SOCK` was set, but it points to a nonexistent file or directory.");
  // A file that is not a socket: the agent cannot be reached.
  std::ofstream(home_ / "plain.sock").flush();
  ::setenv("SSH_AUTH_SOCK", (home_ / "plain.sock").c_str(), 1);
  EXPECT_EQ(error_of(open(to_pg(c))), "SSH tunnel error: SSH agent unavailable: Connection refused");
  // An agent that takes the connection and closes it without answering: reached, but its
  // identities request failed.
  const fs::path mute = home_ / "mute.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy stops one byte short, so the path stays zero-terminated.
  std::strncpy(addr.sun_path, mute.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms timeout lets the loop look at `stop` regularly; a blocking accept would leave
      // the join below waiting for another client.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      // An agent request without a body is five bytes: a four-byte length and one type byte.
      char request[5];  // the identities request, read whole so that closing resets nothing
      std::size_t got = 0;
      for (ssize_t n; got < sizeof request && (n = ::read(peer, request + got, sizeof request - got)) > 0;) {
        got += static_cast<std::size_t>(n);
      }
      ::close(peer);
    }
  });
  ::setenv("SSH_AUTH_SOCK", mute.c_str(), 1);
  // This is an EXPECT on purpose of the thread: a fatal assertion would return while `closer` is
  // still joinable, and destroying such a thread terminates the process.
  EXPECT_EQ(error_of(open(to_pg(c))),
            "SSH tunnel error: SSH agent request failed: the agent closed the connection without an answer");
  stop = true;
  closer.join();
  ::close(listener);
  ::unsetenv("SSH_AUTH_SOCK");
}

TEST_F(SshTest, AChildUsesItsParentsForwardAndGoesWhenTheParentGoes) {
  auto sshd = own_sshd(false);
  ASSERT_TRUE(sshd);
  auto manager = db::ConnectionManager::create(nullptr);
  db::types::ConnectParams p = pg_params("parent");
  auto c = key_config();
  c.port = sshd->port();
  p.sshTunnel = c;
  auto parent = runtime::block_on(manager->connect("parent", p, nullptr));
  ASSERT_TRUE(parent) << parent.error().display();
  // The child starts as a copy of the parent's parameters, loses the tunnel settings and names the
  // parent instead, so the only tunnel it can use is the parent's.
  db::types::ConnectParams q = p;
  q.name = "child";
  q.sshTunnel.reset();
  q.parentConnectionId = "parent";
  auto child = runtime::block_on(manager->connect("child", q, nullptr));
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_EQ(child->host, "127.0.0.1");
  // The same local port for both shows that the child reuses the listener and opens none of its
  // own.
  EXPECT_EQ(child->port, parent->port);
  EXPECT_TRUE(own_listening_ports().contains(parent->port));
  ASSERT_TRUE(runtime::block_on(manager->ping("child")));

  // Only the parent is disconnected; the empty list after it shows that the child was taken down
  // too.
  ASSERT_TRUE(runtime::block_on(manager->disconnect("parent")));
  EXPECT_TRUE(runtime::block_on(manager->list()).empty());
  EXPECT_FALSE(own_listening_ports().contains(parent->port));
  PGconn* refused = pg_through(parent->port);
  EXPECT_NE(PQstatus(refused), CONNECTION_OK);
  PQfinish(refused);
}

TEST_F(SshTest, ADriverFailureBehindTheTunnelLeavesNoListener) {
  auto manager = db::ConnectionManager::create(nullptr);
  db::types::ConnectParams p = pg_params("wrong password");
  // The SSH login is valid and only PostgreSQL's password is wrong, so the tunnel is already open
  // when the driver fails and has to be taken down again.
  p.password = "not-" + pg_password_;
  p.sshTunnel = key_config();
  const auto before = own_listening_ports();
  auto connected = runtime::block_on(manager->connect("w", p, nullptr));
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.error().display().find("password"), std::string::npos) << connected.error().display();
  // The settled variant is needed because a tunnel dropped on the failure path may close its
  // listener slightly later.
  EXPECT_EQ(own_listening_ports_settled(before), before);
  // test_connection has to clean up after the same failure as connect does.
  auto tested = runtime::block_on(manager->test_connection(p));
  ASSERT_FALSE(tested);
  EXPECT_EQ(own_listening_ports_settled(before), before);
  EXPECT_TRUE(runtime::block_on(manager->list()).empty());
}

TEST_F(SshTest, TheManagerConnectsThroughItsTunnelAndAReplacedHostKeyStopsReconnects) {
  auto sshd = own_sshd(false);
  ASSERT_TRUE(sshd);
  const std::string first_key = sshd->fingerprint();
  auto manager = db::ConnectionManager::create(nullptr);
  db::types::ConnectParams p = pg_params("tunnelled");
  auto c = key_config();
  c.port = sshd->port();
  p.sshTunnel = c;
  auto info = runtime::block_on(manager->connect("t1", p, nullptr));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->host, "127.0.0.1");
  // The port reported is the tunnel's local one; PostgreSQL's own port here would mean that the
  // tunnel was bypassed.
  EXPECT_NE(info->port, pg_port_);
  // The configuration holds no pin, so the key seen on this first connect is reported back to the
  // caller.
  EXPECT_EQ(info->newHostKeyFingerprint, first_key);
  PGconn* conn = pg_through(info->port);
  EXPECT_EQ(scalar(conn, "SELECT 1"), "1");
  PQfinish(conn);

  // The same server address with another host key: the reconnect keeps the key connect saw.
  const auto port = sshd->port();
  // The old server has to be gone before the next one can bind the same port.
  sshd.reset();
  std::string error;
  auto replaced = testing::Sshd::start(config_path_, true, error, "", port);
  ASSERT_TRUE(replaced) << error;
  auto again = runtime::block_on(manager->reconnect("t1"));
  ASSERT_FALSE(again);
  // The error is checked by its type and fields: `expected` is the key from the first connect,
  // although the caller's configuration never named one.
  const auto* mismatch = again.error().get_if<AppError::SshHostKeyMismatch>();
  ASSERT_NE(mismatch, nullptr) << again.error().display();
  EXPECT_EQ(mismatch->expected, first_key);
  EXPECT_EQ(mismatch->actual, replaced->fingerprint());
  // Gives sshd time to write its log, so that the missing login request means none was sent and
  // not that it was still on its way.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(replaced->log().find("userauth-request"), std::string::npos);
  runtime::block_on(manager->disconnect("t1"));
}

}  // namespace
}  // namespace vellumdock::tunnel
