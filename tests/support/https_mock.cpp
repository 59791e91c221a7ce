/*
 * Runs a Python HTTPS server as a child process and drives it over two pipes, one JSON object per
 * line in each direction. The constructor starts the child and waits for a first line with its
 * port. Later commands go through Impl::call, which pairs each command with one answer. Tests
 * script replies by method and path, then ask for the requests and handshake counts that the
 * server recorded. The destructor asks the child to quit and kills it if it lingers.
 */
#include "https_mock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "test_env.hpp"

extern char** environ;

namespace vellumdock::testing {

namespace {

using Json = nlohmann::json;

// Headers and query items travel as arrays of [name, value] pairs, which keep their order and
// repeated names; a JSON object would lose both.
HeaderList pairs_of(const Json& list) {
  HeaderList out;
  for (const auto& p : list) out.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::string>());
  return out;
}

Json reply_json(const MockReply& r) {
  // Created as an array so that a reply without headers sends [] and not null.
  Json headers = Json::array();
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  return {{"status", r.status},
          {"headers", headers},
          {"body", r.body},
          {"delay_ms", r.delay.count()},
          {"body_delay_ms", r.body_delay.count()}};
}

}  // namespace

std::optional<std::string> MockRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first because strncasecmp looks only at the given number of characters:
    // without that, "Content-Type" would match a search for a shorter prefix. The first match
    // wins.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

struct HttpsMock::Impl {
  // -1 marks a process or descriptor that does not exist yet; the destructor skips those.
  pid_t pid = -1;
  int to_server = -1;
  int from_server = -1;
  std::uint16_t port = 0;
  std::string pending;  // bytes read past the last line
  std::mutex mutex;

  // One line from the server, waiting at most 10 s.
  std::string read_line() {
    for (;;) {
      // Buffered bytes are searched before reading, since one read may bring part of a line or
      // more than one line.
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_server, POLLIN, 0};
      int ready = ::poll(&p, 1, 10000);
      if (ready < 0 && errno == EINTR) continue;
      // Zero means that the wait timed out, a negative value that poll failed.
      if (ready <= 0) throw std::runtime_error("https mock: no answer from the server");
      char buf[65536];
      ssize_t n = ::read(from_server, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file. It can show up because the constructor closes its own copy of the
      // pipe's write end.
      if (n <= 0) throw std::runtime_error("https mock: the server has ended");
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  Json call(const Json& command) {
    // Held over both the write and the read, so threads sharing the mock cannot take each other's
    // answers.
    std::lock_guard lock(mutex);
    // dump() escapes line breaks inside strings, so the command stays on a single line.
    std::string line = command.dump() + "\n";
    // A pipe may accept only part of a long command, so the rest is written from the offset
    // reached.
    for (std::size_t off = 0; off < line.size();) {
      ssize_t n = ::write(to_server, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("https mock: the server has ended");
      off += static_cast<std::size_t>(n);
    }
    Json answer = Json::parse(read_line());
    if (answer.contains("error")) throw std::runtime_error("https mock: " + answer["error"].get<std::string>());
    return answer;
  }
};

HttpsMock::HttpsMock(const std::string& cert_file, const std::string& key_file) : impl_(std::make_unique<Impl>()) {
  // A write to a server that has died must fail, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
  // by dup2. If it inherited the write end of its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("https mock: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string script = VD_HTTPS_MOCK_SCRIPT;
  std::vector<char*> argv = {const_cast<char*>("python3"), script.data(), const_cast<char*>(cert_file.c_str()),
                             const_cast<char*>(key_file.c_str()), nullptr};
  // Looks python3 up in PATH and returns the error number directly instead of setting errno.
  int rc = ::posix_spawnp(&impl_->pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  impl_->to_server = in[1];
  impl_->from_server = out[0];
  if (rc != 0) throw std::runtime_error("https mock: cannot start python3");
  Json hello = Json::parse(impl_->read_line());
  impl_->port = hello.at("port").get<std::uint16_t>();
}

HttpsMock::~HttpsMock() {
  if (impl_->to_server >= 0) {
    // The size less one leaves out the terminating null byte. The result of the write is ignored,
    // as the child may already have ended.
    static constexpr char quit[] = "{\"op\":\"quit\"}\n";
    [[maybe_unused]] auto n = ::write(impl_->to_server, quit, sizeof quit - 1);
    ::close(impl_->to_server);
  }
  if (impl_->pid > 0) {
    // A handler asleep in a long delay does not hold the process up for more than a moment.
    for (int i = 0; i < 40; ++i) {
      // Forty tries 25 ms apart allow about one second. Once the child is reaped its pid is
      // cleared, so the kill below cannot hit an unrelated process that got the same number.
      if (::waitpid(impl_->pid, nullptr, WNOHANG) == impl_->pid) {
        impl_->pid = -1;
        break;
      }
      ::usleep(25000);
    }
    if (impl_->pid > 0) {
      ::kill(impl_->pid, SIGKILL);
      ::waitpid(impl_->pid, nullptr, 0);
    }
  }
  if (impl_->from_server >= 0) ::close(impl_->from_server);
}

std::uint16_t HttpsMock::port() const { return impl_->port; }

std::string HttpsMock::base_url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(impl_->port);
}

void HttpsMock::on(std::string_view method, std::string_view path, std::vector<MockReply> replies) {
  if (replies.empty()) throw std::invalid_argument("https mock: a script needs a reply");
  Json list = Json::array();
  for (const auto& r : replies) list.push_back(reply_json(r));
  impl_->call({{"op", "script"}, {"method", method}, {"path", path}, {"replies", list}});
}

void HttpsMock::on(std::string_view method, std::string_view path, MockReply reply) {
  on(method, path, std::vector<MockReply>{std::move(reply)});
}

std::vector<MockRequest> HttpsMock::requests() const {
  Json answer = impl_->call({{"op", "requests"}});
  std::vector<MockRequest> out;
  for (const auto& r : answer.at("requests")) {
    MockRequest m;
    m.method = r.at("method");
    m.target = r.at("target");
    m.path = r.at("path");
    m.query = r.at("query");
    m.query_items = pairs_of(r.at("query_items"));
    m.headers = pairs_of(r.at("headers"));
    m.body = r.at("body");
    m.connection = r.at("connection");
    out.push_back(std::move(m));
  }
  return out;
}

std::size_t HttpsMock::handshakes() const { return impl_->call({{"op", "requests"}}).at("handshakes"); }

std::size_t HttpsMock::failed_handshakes() const {
  return impl_->call({{"op", "requests"}}).at("failed_handshakes");
}

bool HttpsMock::wait_failed_handshakes(std::size_t n, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so even a zero limit gets one look. The server counts failures
    // in its own process, so a client may be ahead of the count.
    if (failed_handshakes() >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    ::usleep(10000);
  }
}

void HttpsMock::clear() { impl_->call({{"op", "clear"}}); }

void HttpsMockTest::SetUp() {
  VD_REQUIRE_SETTING(cert, "VELLUMDOCK_TEST_TLS_CERT");
  VD_REQUIRE_SETTING(key, "VELLUMDOCK_TEST_TLS_KEY");
  VD_REQUIRE_SETTING(ca, "VELLUMDOCK_TEST_TLS_CA");
  cert_file = cert;
  key_file = key;
  ca_file = ca;
  // Comes last because start_mock reads the certificate and key paths stored above.
  mock = start_mock();
}

std::unique_ptr<HttpsMock> HttpsMockTest::start_mock() const {
  return std::make_unique<HttpsMock>(cert_file, key_file);
}

}  // namespace vellumdock::testing
