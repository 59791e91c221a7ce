// Command-line requests answered by the real application under Xvfb and the private session bus:
// the page saves and connects (the test PostgreSQL), answers each request once, and the
// invocation prints the answer; the hand-off paths without a socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// The variable is declared outside the do block so that the rest of the test can use it, which
// also means the macro cannot be the body of an if without braces. FAIL and GTEST_SKIP return from
// the function they stand in, so it belongs directly in a test body. In CI a missing desktop fails
// the test; elsewhere it skips it.
#define VD_REQUIRE_DESKTOP(var)                                                                           \
  EnvChanges var;                                                                                         \
  do {                                                                                                    \
    auto vd_env_ = desktop_env();                                                                         \
    if (!vd_env_) {                                                                                       \
      if (in_ci()) FAIL() << "the display or the private session bus of the test services is missing"; \
      GTEST_SKIP() << "no display or private session bus; run scripts/test-services start";              \
    }                                                                                                     \
    var = *vd_env_;                                                                                       \
  } while (0)

// A directory that lives as long as the object. The process id keeps parallel test processes
// apart, but two objects with one name in the same process would share a path, so the tests give
// each its own name. Declare it before the child that uses it, since locals are destroyed in
// reverse order.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / ("vdcli-" + name + "-" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left, as old stores would upset the
    // counts the tests make.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Tries the predicate every 100 ms and once more after the deadline, so it runs at least once even
// with a limit of zero. It may run many times and should therefore only observe.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

std::string logs_of(const fs::path& data_dir) {
  std::string all;
  std::error_code ec;
  // With the error code, a log directory that does not exist yet gives an empty loop, which lets
  // callers poll before the first record is written.
  for (const auto& e : fs::directory_iterator(data_dir / "logs", ec)) all += read_file(e.path().string());
  return all;
}

// The list `member` of a store file ("connections.json", "folders.json"), empty when missing.
Json store_list(const fs::path& data, const std::string& file, const std::string& member) {
  // Without exceptions, text that does not parse becomes a discarded value, neither object nor
  // array, and ends as the empty list below. Polling can thus meet a store that is absent or half
  // written.
  auto doc = Json::parse(read_file((data / file).string()), nullptr, false);
  if (doc.is_object() && doc.contains(member)) return doc[member];
  if (doc.is_array()) return doc;
  return Json::array();
}

// Gives the first connection with that name, or JSON null, which the callers test with is_null to
// wait for a save or to prove there was none.
Json saved_named(const fs::path& data, const std::string& name) {
  for (const auto& c : store_list(data, "connections.json", "connections")) {
    if (c.value("name", "") == name) return c;
  }
  return nullptr;
}

// The page's latest report of a `desktop_driver watch`.
Json last_watch(const Child& app) {
  std::string out = app.out();
  // The output keeps growing, so the search runs from the end to find the newest report.
  auto at = out.rfind("watch ");
  if (at == std::string::npos) return nullptr;
  auto end = out.find('\n', at);
  auto outer = Json::parse(out.substr(at + 6, end - at - 6), nullptr, false);
  // The page already returns its state as JSON text, and the evaluation result wraps that text in
  // JSON again. A report such as "{\"requests\":[]}" therefore parses first to a string and then
  // to the object.
  return outer.is_string() ? Json::parse(outer.get<std::string>(), nullptr, false) : outer;
}

// Turns the changes into an env command so that a shell command, here secret-tool, sees the same
// session bus as the application. Entries without a value are left out, not unset.
std::string env_prefix(const EnvChanges& env) {
  std::string out = "env";
  for (const auto& [k, v] : env) {
    if (v) out += " " + k + "='" + *v + "'";
  }
  return out + " ";
}

// A socket file whose listener has gone, as a crashed instance leaves it.
void leave_stale_socket(const fs::path& path) {
  fs::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the field, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  // Binding creates the file, and closing the descriptor does not remove it. As nothing ever
  // listened, a later connect finds the path but is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// One exchange on the instance socket: `line` out, the answer line back (read to the end).
std::string exchange(const fs::path& socket, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Returned as text so that the caller's comparison shows the reason in its failure message.
    return "connect failed";
  }
  // Bounds each read to 60 s: on a timeout read gives -1, the loop ends and whatever has arrived
  // is returned.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  // A stream socket may take only part of the line per write, so the rest is sent from where the
  // last write stopped.
  while (sent < line.size()) {
    const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(CliDesktop, ThePageSavesConnectsAndAnswersEachRequest) {
  VD_REQUIRE_DESKTOP(env);
  VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(port, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(user, "VELLUMDOCK_TEST_PG_USER");
  VD_REQUIRE_SETTING(password, "VELLUMDOCK_TEST_PG_PASSWORD");
  VD_REQUIRE_SETTING(database, "VELLUMDOCK_TEST_PG_DATABASE");
  TempDir data("page");
  TempDir work("proj");
  env["VELLUMDOCK_DATA_DIR"] = data.path.string();
  // The app's own sessions, by an application name no other test uses (libpq takes it from
  // the environment): other tests use the same database meanwhile.
  const std::string app_name = "vd-cli-desktop-" + std::to_string(::getpid());
  env["PGAPPNAME"] = app_name;
  Child app({VD_DESKTOP_DRIVER, "watch"}, env);
  // The first report means the page has set up its command-line state, so requests sent from here
  // on can be counted.
  ASSERT_TRUE(eventually([&] { return !last_watch(app).is_null(); }, 20s)) << app.out();
  auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VD_VELLUMDOCK);
    return run(args, env, 60s, work.path.string());
  };
  // The invocations run in the work directory, and its name is what a connection is called when
  // --name is not given.
  const std::string name = work.path.filename().string();
  const std::string uri = "postgresql://" + user + ":" + password + "@" + host + ":" + port + "/" + database;
  const std::string psql = "PGPASSWORD='" + password + "' psql -Atq -h " + host + " -p " + port + " -U " + user +
                           " -d postgres -c ";
  // Counts the application's server sessions. The command carries no env prefix, so psql does not
  // run under this application name and does not count itself.
  const std::string backends = psql + "\"select count(*) from pg_stat_activity where application_name='" +
                               app_name + "' and backend_type='client backend'\"";
  // A baseline of zero is what lets the later count above zero prove that the page really
  // connected.
  ASSERT_EQ(std::atoi(command_output(backends).c_str()), 0);

  Finished first = cli({"connect", uri, "--folder", "F", "--badge", "B", "--color", "#e11d48"});
  ASSERT_EQ(first.status, 0) << first.err << app.out();
  EXPECT_EQ(first.out, "connected to " + name + "\n");
  Json saved = saved_named(data.path, name);
  ASSERT_FALSE(saved.is_null()) << read_file((data.path / "connections.json").string());
  EXPECT_EQ(saved["badge"], Json({{"label", "B"}}));
  EXPECT_EQ(saved["paint"], Json({{"kind", "shape"}, {"shape", "square"}, {"color", "#e11d48"}}));
  EXPECT_EQ(saved["source"], Json({{"kind", "cli"}}));
  EXPECT_EQ(saved["passwordStorage"], Json({{"kind", "keychain"}}));
  EXPECT_FALSE(saved.contains("password"));
  // The keychain entry is found by the connection's saved id, which ties the secret to this record
  // while the store file holds no password.
  EXPECT_EQ(command_output(env_prefix(env) + "secret-tool lookup service vellumdock username " +
                         saved["id"].get<std::string>()),
            password);
  EXPECT_GT(std::atoi(command_output(backends).c_str()), 0);
  auto folders = store_list(data.path, "folders.json", "folders");
  ASSERT_EQ(folders.size(), 1u) << folders;
  EXPECT_EQ(folders[0]["name"], "F");
  EXPECT_EQ(saved["folderId"], folders[0]["id"]);

  // The same identity again.
  Finished again = cli({uri});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "connected to existing " + name + "\n");
  Finished focused = cli({"connect", uri, "--no-connect"});
  EXPECT_EQ(focused.out, "focused existing " + name + "\n");

  // A new one, only saved, into the same folder.
  Finished only_saved = cli({"connect", "postgresql://" + user + "@" + host + ":" + port + "/elsewhere", "--no-connect",
                             "--folder", "F", "--name", "kept"});
  EXPECT_EQ(only_saved.status, 0) << only_saved.err;
  EXPECT_EQ(only_saved.out, "saved kept\n");
  Json kept = saved_named(data.path, "kept");
  ASSERT_FALSE(kept.is_null());
  EXPECT_FALSE(kept.contains("source"));
  EXPECT_EQ(kept["folderId"], folders[0]["id"]);
  EXPECT_EQ(store_list(data.path, "folders.json", "folders").size(), 1u);

  // A wrong password: the error answer, one warn record and the notification.
  Finished refused = cli({"connect", "postgresql://" + user + ":wrong@" + host + ":" + port + "/postgres", "--name", "bad"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("vellumdock: ")) << refused.err;
  EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;
  // A connection that could not be opened is not saved either.
  EXPECT_TRUE(saved_named(data.path, "bad").is_null());
  ASSERT_TRUE(eventually([&] { return logs_of(data.path).find("CLI request failed: ") != std::string::npos; }, 5s));
  EXPECT_NE(logs_of(data.path).find("ui.cli"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return last_watch(app)["notifications"].size() == 1; }, 5s)) << app.out();
  Json note = last_watch(app)["notifications"][0];
  EXPECT_EQ(note["title"], "CLI request failed");
  // The notification holds the printed error without its frame, the 12 characters of "vellumdock:
  // " and the final newline. For "vellumdock: no\n", 15 characters long, substr(12, 2) leaves
  // "no".
  EXPECT_EQ(note["detail"].get<std::string>(), refused.err.substr(12, refused.err.size() - 13));

  // A request line whose source names its variant by position: `"kind": 2` is docker, and the
  // page saves the connection with that source.
  const Json params = {{"name", "dockered"}, {"host", host},     {"port", std::stoi(port)}, {"database", "postgres"},
                       {"user", user},       {"password", password}, {"sslMode", nullptr}};
  const std::string line = R"({"requestId":"docker-1","request":{"kind":"connect","params":)" + params.dump() +
                           R"(,"passwordStorage":{"kind":"plaintext"},"color":null,"badge":null,"folder":null,)"
                           R"("autoConnect":true,"source":{"kind":2,"containerId":"c1","service":"db"}}})"
                           "\n";
  // Speaks to the socket directly, so the request reaches the application without passing through
  // the command line's own parsing.
  EXPECT_EQ(exchange(data.path / "cli.sock", line), "{\"status\":\"ok\",\"message\":\"connected to dockered\"}\n");
  Json dockered = saved_named(data.path, "dockered");
  ASSERT_FALSE(dockered.is_null()) << read_file((data.path / "connections.json").string());
  // The position given in the request is stored as the variant's name.
  EXPECT_EQ(dockered["source"], Json({{"kind", "docker"}, {"containerId", "c1"}, {"service", "db"}}));
  // Five invocations and one direct exchange make six; a request delivered twice would push the
  // count past that.
  EXPECT_TRUE(eventually([&] { return last_watch(app)["requests"].size() == 6; }, 3s)) << app.out();
}

TEST(CliDesktop, AnSshTunnelIsPinnedToTheKeyItsFirstConnectSaw) {
  VD_REQUIRE_DESKTOP(env);
  VD_REQUIRE_SETTING(pg_host, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(pg_port, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(pg_user, "VELLUMDOCK_TEST_PG_USER");
  VD_REQUIRE_SETTING(pg_password, "VELLUMDOCK_TEST_PG_PASSWORD");
  VD_REQUIRE_SETTING(pg_database, "VELLUMDOCK_TEST_PG_DATABASE");
  VD_REQUIRE_SETTING(ssh_host, "VELLUMDOCK_TEST_SSH_HOST");
  VD_REQUIRE_SETTING(ssh_port, "VELLUMDOCK_TEST_SSH_PORT");
  VD_REQUIRE_SETTING(ssh_user, "VELLUMDOCK_TEST_SSH_USER");
  VD_REQUIRE_SETTING(ssh_key, "VELLUMDOCK_TEST_SSH_KEY");
  VD_REQUIRE_SETTING(fingerprint, "VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT");
  TempDir data("ssh");
  env["VELLUMDOCK_DATA_DIR"] = data.path.string();
  Child app({VD_DESKTOP_DRIVER, "watch"}, env);
  ASSERT_TRUE(eventually([&] { return !last_watch(app).is_null(); }, 20s)) << app.out();
  Finished r = run({VD_VELLUMDOCK, "connect",
                    "postgresql://" + pg_user + ":" + pg_password + "@" + pg_host + ":" + pg_port + "/" + pg_database,
                    "--ssh", ssh_user + "@" + ssh_host + ":" + ssh_port, "--ssh-key", ssh_key, "--name", "tunnelled"},
                   env, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "connected to tunnelled\n");
  Json saved = saved_named(data.path, "tunnelled");
  ASSERT_FALSE(saved.is_null());
  // The fingerprint was not passed on the command line, so the stored value has to come from the
  // connect itself; it is compared with the one the test settings give for the server.
  EXPECT_EQ(saved["sshTunnel"]["hostKeyFingerprint"], fingerprint);
  EXPECT_EQ(saved["sshTunnel"]["auth"]["kind"], "privateKey");
  EXPECT_EQ(saved["sshTunnel"]["auth"]["path"], ssh_key);
}

TEST(CliDesktop, WithoutAnInstanceTheInvocationBecomesTheApplicationAndServesTheRequestOnce) {
  VD_REQUIRE_DESKTOP(env);
  for (bool stale : {false, true}) {
    TempDir data(stale ? "stale" : "none");
    env["VELLUMDOCK_DATA_DIR"] = data.path.string();
    // Covers the second way to have no instance: the socket file exists, but nobody answers behind
    // it.
    if (stale) leave_stale_socket(data.path / "cli.sock");
    const std::string file = (data.path / "a.db").string();
    auto start = std::chrono::steady_clock::now();
    // Started as a child instead of with run, because this invocation turns into the application
    // and does not end by itself.
    Child served({VD_VELLUMDOCK, "connect", "sqlite://" + file, "--no-connect", "--name", "stashed"}, env);
    ASSERT_TRUE(eventually([&] { return !saved_named(data.path, "stashed").is_null(); }, 20s)) << served.out();
    // The launch tries the socket several times before it takes over. A save earlier than 1.6 s
    // after the start would mean it had skipped that wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1600ms);
    EXPECT_EQ(saved_named(data.path, "stashed")["filePath"], file);
    // Leaves time for a second delivery to show up before the connections are counted.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(store_list(data.path, "connections.json", "connections").size(), 1u);
    EXPECT_TRUE(served.running());
    EXPECT_TRUE(fs::is_socket(data.path / "cli.sock"));
  }
}

TEST(CliDesktop, ASingleInstanceServesLaterLaunchesAndTheDataDirTurnsItOff) {
  VD_REQUIRE_DESKTOP(env);
  TempDir home("home");
  TempDir elsewhere("cwd");
  auto single = env;
  // With the data directory variable removed, the application falls back to .vellumdock under
  // HOME. Pointing HOME at a temporary directory keeps the test away from the user's real data.
  single["HOME"] = home.path.string();
  single["VELLUMDOCK_DATA_DIR"] = std::nullopt;
  const fs::path data = home.path / ".vellumdock";
  {
    Child first({VD_DESKTOP_DRIVER, "watch"}, single);
    ASSERT_TRUE(eventually([&] { return !last_watch(first).is_null(); }, 20s)) << first.out();
    Finished open = run({VD_VELLUMDOCK, "open"}, single, 15s, elsewhere.path.string());
    EXPECT_EQ(open.status, 0) << open.err;
    // The driver looks for changes every 200 ms, so a request wrongly made from a plain open would
    // have been reported within this second.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(last_watch(first)["requests"].size(), 0u);

    // Its socket is gone: after the retries the launch reaches the first instance, which
    // parses the arguments with the launch's directory.
    fs::remove(data / "cli.sock");
    Finished handed = run({VD_VELLUMDOCK, "connect", "sqlite:rel.db", "--no-connect"}, single, 20s,
                          elsewhere.path.string());
    EXPECT_EQ(handed.status, 0) << handed.err;
    const std::string name = elsewhere.path.filename().string();
    ASSERT_TRUE(eventually([&] { return !saved_named(data, name).is_null(); }, 10s)) << first.out();
    // The relative path is resolved against the directory of the launch, not that of the instance
    // that parses it.
    EXPECT_EQ(saved_named(data, name)["filePath"], (elsewhere.path / "rel.db").string());
    EXPECT_TRUE(eventually([&] { return last_watch(first)["requests"].size() == 1; }, 3s));

    // Standard input is never read there.
    Finished stdin_read = run({VD_VELLUMDOCK, "connect", "postgres://u@h/d", "--password-stdin"}, single, 20s,
                              elsewhere.path.string());
    // The launch succeeds once its arguments are handed over; the parse error appears in the
    // running instance's log, and its request count stays at one.
    EXPECT_EQ(stdin_read.status, 0) << stdin_read.err;
    EXPECT_TRUE(eventually([&] { return logs_of(data).find("single-instance argv parse failed") != std::string::npos; }, 5s));
    EXPECT_EQ(last_watch(first)["requests"].size(), 1u);
    EXPECT_TRUE(first.running());
  }

  // With the variable set, each launch is its own instance; a later window leaves the running
  // one's socket alone, and the first stays reachable after the later one has ended.
  auto separate = env;
  separate["VELLUMDOCK_DATA_DIR"] = data.string();
  // The block above has ended and destroyed its child, so this instance can serve the same data
  // directory.
  Child a({VD_DESKTOP_DRIVER, "watch"}, separate);
  ASSERT_TRUE(eventually([&] { return !last_watch(a).is_null(); }, 20s)) << a.out();
  {
    Child b({VD_VELLUMDOCK, "open"}, separate);
    // The log record shows that the second window has found the socket in use. Sending the request
    // before that point would not test the two side by side.
    ASSERT_TRUE(eventually([&] { return logs_of(data).find("another instance serves") != std::string::npos; }, 20s))
        << logs_of(data);
    Finished r = run({VD_VELLUMDOCK, "connect", "sqlite:///tmp/a.db", "--no-connect", "--name", "to-a"}, separate, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "saved to-a\n");
    EXPECT_TRUE(b.running());
  }
  Finished after = run({VD_VELLUMDOCK, "connect", "sqlite:///tmp/a2.db", "--no-connect", "--name", "still-a"}, separate, 20s);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, "saved still-a\n");
  // Both requests are counted in the first instance's page, one sent while the second window was
  // up and one after its block ended.
  EXPECT_TRUE(eventually([&] { return last_watch(a)["requests"].size() == 2; }, 3s)) << a.out();
}

// The application a URI's invocation becomes carries the request in memory: its command line
// is the program name alone, and neither it nor its environment holds the password.
TEST(CliDesktop, TheApplicationStartedFromAURIHoldsNoPasswordInItsCommandLine) {
  VD_REQUIRE_DESKTOP(env);
  TempDir data("argv");
  env["VELLUMDOCK_DATA_DIR"] = data.path.string();
  const std::string secret = "s3cret-pw-" + std::to_string(::getpid());
  // With --no-connect the address is only stored, so nothing has to listen on port 1.
  Child served({VD_VELLUMDOCK, "connect", "postgres://u:" + secret + "@127.0.0.1:1/db", "--no-connect", "--name", "from-uri"},
               env);
  // Up once its own socket server listens.
  ASSERT_TRUE(eventually([&] { return fs::is_socket(data.path / "cli.sock"); }, 20s)) << served.out();
  ASSERT_TRUE(served.running());
  const std::string proc = "/proc/" + std::to_string(served.pid());
  // The kernel ends each argument in cmdline with a NUL byte, so equality with the path plus one
  // NUL proves that no further argument exists.
  EXPECT_EQ(read_file(proc + "/cmdline"), std::string(VD_VELLUMDOCK) + std::string(1, '\0'));
  EXPECT_EQ(read_file(proc + "/environ").find(secret), std::string::npos);
  // The process id is still that of the launched command, yet its executable has another name, so
  // the program was replaced in place.
  EXPECT_NE(fs::read_symlink(proc + "/exe").filename(), "vellumdock");  // it has become the application
  // The request itself was handed over whole: the page saved it, its password in the keychain.
  ASSERT_TRUE(eventually([&] { return !saved_named(data.path, "from-uri").is_null(); }, 20s)) << served.out();
  const Json saved = saved_named(data.path, "from-uri");
  EXPECT_EQ(saved["port"], 1);
  EXPECT_EQ(command_output(env_prefix(env) + "secret-tool lookup service vellumdock username " + saved["id"].get<std::string>()),
            secret);
  // The password may rest in the keychain alone, so neither the store file nor the logs may
  // contain it.
  EXPECT_EQ(read_file((data.path / "connections.json").string()).find(secret), std::string::npos);
  EXPECT_EQ(logs_of(data.path).find(secret), std::string::npos);
}

}  // namespace
}  // namespace vellumdock::testing
