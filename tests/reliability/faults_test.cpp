// Faults under an open connection, through the program's command table (`vellumdock-invoke`):
// a server of the test's own stopped and started again (the health watcher marks the connection
// unhealthy and reconnects; no statement is lost or run twice), a link stalled and then reset by
// the loopback proxy during a paged read and during a transaction (nothing half applied), and
// the sshd under a tunnel killed. Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "app/temp_dir.hpp"
#include "support.hpp"
#include "support/sshd.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;

struct Engine {
  std::string driver;
  std::string prefix;   // of the test settings
  std::string service;  // scripts/test-services' name
  std::string sleep;    // a statement that waits a second
};

std::string settings_value(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  return it == env.end() ? "" : it->second;
}

// KEY='value' lines of an env file.
std::map<std::string, std::string> read_env(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

// A second client of either engine, for setting up and for checking what really happened.
class Direct {
 public:
  Direct(const Engine& e, const std::string& host, const std::string& port, const std::string& user,
         const std::string& password, const std::string& database) {
    if (e.driver == "postgres") {
      pg_ = std::make_unique<PgClient>("host=" + host + " port=" + port + " user=" + user + " password=" + password +
                                       " dbname=" + database + " connect_timeout=10");
    } else {
      my_ = std::make_unique<MyClient>(host, std::stoi(port), user, password, database);
    }
  }
  std::vector<std::string> rows(const std::string& sql) { return pg_ ? pg_->rows(sql) : my_->rows(sql); }
  std::string value(const std::string& sql) { return pg_ ? pg_->value(sql) : my_->value(sql); }

 private:
  std::unique_ptr<PgClient> pg_;
  std::unique_ptr<MyClient> my_;
};

Json params(const Engine& e, const std::string& host, int port, const std::string& user, const std::string& password,
            const std::string& database) {
  return {{"name", e.driver},
          {"host", host},
          {"port", port},
          {"database", database},
          {"user", user},
          {"password", password},
          {"sslMode", nullptr},
          {"driver", e.driver},
          {"connectionTimeoutSeconds", 5},
          {"queryTimeoutSeconds", 20},
          {"healthCheckIntervalSeconds", 1},
          {"healthPingTimeoutSeconds", 2},
          {"healthPingFailuresBeforeReconnect", 1}};
}

Json page(const std::string& id, int offset, int limit) {
  return {{"connectionId", id},
          {"params", {{"table", "items"}, {"limit", limit}, {"offset", offset},
                      {"sort", Json::array({{{"column", "id"}, {"direction", "Asc"}}})}}}};
}

std::vector<int> ids_of(const Json& answer) {
  std::vector<int> out;
  if (!answer.contains("ok")) return out;
  const Json& rows = answer["ok"].contains("rows") ? answer["ok"]["rows"] : answer["ok"];
  for (const auto& r : rows) {
    const Json& v = r.is_array() ? r[0] : r["id"];
    out.push_back(v.is_string() ? std::stoi(v.get<std::string>()) : v.get<int>());
  }
  return out;
}

// The SQL editor's answer is a list of statement results, where a failed statement carries an
// "error" member: a command succeeded when it answered ok and no statement failed.
bool succeeded(const Json& answer) {
  if (!answer.contains("ok")) return false;
  if (answer["ok"].is_array()) {
    for (const auto& r : answer["ok"]) {
      if (r.contains("error") && !r["error"].is_null()) return false;
    }
  }
  return true;
}

void PrintTo(const Engine& e, std::ostream* os) { *os << e.driver; }

// Asks until an answer succeeds or the time is up.
Json until_ok(InvokeSession& s, const std::string& cmd, const Json& args, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Json last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = s.request(cmd, args, 30s);
    if (succeeded(last)) return last;
    std::this_thread::sleep_for(300ms);
  }
  return last;
}

class FaultsTest : public ::testing::TestWithParam<Engine> {
 protected:
  TempDir dir;
  fs::path data() const { return dir.path() / "data"; }
  void SetUp() override { fs::create_directories(data()); }

  // The table a paged read walks: 500 rows.
  static void fill(Direct& d) {
    d.rows("DROP TABLE IF EXISTS items");
    d.rows("DROP TABLE IF EXISTS audit");
    d.rows("CREATE TABLE items (id INT PRIMARY KEY, note VARCHAR(40))");
    d.rows("CREATE TABLE audit (id INT PRIMARY KEY, what VARCHAR(40))");
    std::string insert = "INSERT INTO items VALUES ";
    for (int i = 1; i <= 500; ++i) insert += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ", 'item " + std::to_string(i) + "')");
    d.rows(insert);
  }
};

TEST_P(FaultsTest, AServerStoppedAndStartedAgainUnderAnOpenConnection) {
  const Engine& e = GetParam();
  if (!test_setting(e.prefix + "_HOST")) {
    if (in_ci()) FAIL() << "the test services did not start";
    GTEST_SKIP() << "run scripts/test-services start";
  }
  // A server of this test's own: stopping it disturbs no other test. Its server user must reach
  // the folder.
  const fs::path services = dir.path() / "services";
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string script = std::string(VD_TEST_SERVICES) + " ";
  const std::string with_dir = "VELLUMDOCK_TEST_SERVICES_DIR='" + services.string() + "' ";
  run_command(with_dir + script + "single " + e.service + " 2>&1");
  struct Stop {
    std::string line;
    ~Stop() { run_command(line); }
  } stop{with_dir + script + "stop 2>&1"};
  const auto env = read_env(services / "env");
  const std::string host = settings_value(env, e.prefix + "_HOST");
  const std::string port = settings_value(env, e.prefix + "_PORT");
  const std::string user = settings_value(env, e.prefix + "_USER");
  const std::string password = settings_value(env, e.prefix + "_PASSWORD");
  ASSERT_FALSE(port.empty()) << "the server of its own did not start";
  {
    Direct setup(e, host, port, user, password, "vellum_test");
    fill(setup);
  }

  const fs::path events = dir.path() / "events.jsonl";
  InvokeSession s(data(), dir.path(), events);
  const Json opened = s.request("connect", {{"id", "x"}, {"params", params(e, host, std::stoi(port), user, password, "vellum_test")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << s.err();
  auto insert = [&](int id, const std::string& what) {
    return s.request("execute_query", {{"connectionId", "x"},
                                       {"sql", "INSERT INTO audit VALUES (" + std::to_string(id) + ", '" + what + "')"}},
                     40s);
  };
  ASSERT_TRUE(succeeded(insert(1, "before")));

  run_command(with_dir + script + "halt " + e.service + " 2>&1");
  const Json during = insert(2, "during");
  EXPECT_FALSE(succeeded(during)) << during.dump();
  // The watcher sees the failed pings and marks the connection.
  std::this_thread::sleep_for(3s);
  run_command(with_dir + script + "resume " + e.service + " 2>&1");

  const Json after = until_ok(s, "execute_query", {{"connectionId", "x"}, {"sql", "INSERT INTO audit VALUES (3, 'after')"}}, 40s);
  EXPECT_TRUE(succeeded(after)) << after.dump() << s.err();
  EXPECT_EQ(ids_of(s.request("get_records", page("x", 0, 100))).size(), 100u);

  Direct check(e, host, port, user, password, "vellum_test");
  // Nothing lost, nothing run twice, the failed statement not run at all.
  EXPECT_EQ(check.rows("SELECT id, what FROM audit ORDER BY id"), (std::vector<std::string>{"1|before", "3|after"}));
  const std::string seen = read_all(events);
  EXPECT_NE(seen.find("unhealthy"), std::string::npos) << "no connection state event told of the outage:\n" << seen;
}

TEST_P(FaultsTest, ALinkStalledAndResetDuringAPagedReadAndATransaction) {
  const Engine& e = GetParam();
  VD_REQUIRE_SETTING(host, e.prefix + "_HOST");
  VD_REQUIRE_SETTING(port, e.prefix + "_PORT");
  VD_REQUIRE_SETTING(user, e.prefix + "_USER");
  VD_REQUIRE_SETTING(password, e.prefix + "_PASSWORD");
  // A database of this test's own on the shared server.
  const std::string db = "vd_faults_" + std::to_string(::getpid()) + "_" + e.driver;
  {
    Direct admin(e, host, port, user, password, "vellum_test");
    admin.rows("DROP DATABASE IF EXISTS " + db);
    admin.rows("CREATE DATABASE " + db);
  }
  struct Drop {
    std::function<void()> f;
    ~Drop() { f(); }
  } drop{[&] {
    Direct admin(e, host, port, user, password, "vellum_test");
    admin.rows("DROP DATABASE IF EXISTS " + db + (e.driver == "postgres" ? " WITH (FORCE)" : ""));
  }};
  Direct direct(e, host, port, user, password, db);
  fill(direct);

  TcpProxy proxy(host, static_cast<std::uint16_t>(std::stoi(port)));
  InvokeSession s(data(), dir.path());
  const Json opened = s.request("connect", {{"id", "x"}, {"params", params(e, "127.0.0.1", proxy.port(), user, password, db)}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << s.err();
  const auto first = ids_of(s.request("get_records", page("x", 0, 100)));
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front(), 1);

  // The next page while the link is stalled, then reset: a clear failure in bounded time.
  proxy.stall();
  const auto started = std::chrono::steady_clock::now();
  s.send("get_records", page("x", 100, 100));
  std::this_thread::sleep_for(800ms);
  proxy.reset_all();
  const Json broken = s.answer(40s);
  EXPECT_TRUE(broken.contains("err")) << broken.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  proxy.resume();
  // Reads work again, and the pages are whole and in order.
  const Json again = until_ok(s, "get_records", page("x", 100, 100), 40s);
  const auto second = ids_of(again);
  ASSERT_EQ(second.size(), 100u) << again.dump();
  EXPECT_EQ(second.front(), 101);
  EXPECT_EQ(second.back(), 200);

  // A transaction cut in its middle: none of it applied.
  const std::string script = "BEGIN; INSERT INTO audit VALUES (1, 'first half'); " + e.sleep +
                             "; INSERT INTO audit VALUES (2, 'second half'); COMMIT";
  s.send("execute_query", {{"connectionId", "x"}, {"sql", script}});
  std::this_thread::sleep_for(500ms);
  proxy.stall();
  std::this_thread::sleep_for(300ms);
  proxy.reset_all();
  proxy.resume();
  const Json cut = s.answer(40s);
  ASSERT_FALSE(cut.is_null()) << "no answer";
  // The server ends the session of the reset link, and rolls its transaction back.
  std::vector<std::string> rows;
  for (int i = 0; i < 50; ++i) {
    rows = direct.rows("SELECT id FROM audit ORDER BY id");
    if (rows.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(rows.empty()) << "half a transaction was applied: " << rows.size() << " rows; answer " << cut.dump();
  const Json fine = until_ok(s, "execute_query", {{"connectionId", "x"}, {"sql", "SELECT COUNT(*) AS n FROM items"}}, 40s);
  EXPECT_TRUE(succeeded(fine)) << fine.dump();
}

INSTANTIATE_TEST_SUITE_P(Engines, FaultsTest,
                         ::testing::Values(Engine{"postgres", "VELLUMDOCK_TEST_PG", "pg", "SELECT pg_sleep(2)"},
                                           Engine{"mysql", "VELLUMDOCK_TEST_MYSQL", "mariadb", "SELECT SLEEP(2)"}),
                         [](const auto& info) { return info.param.driver; });

// The pids of the children of `pid` (sshd serves each session in a child of its own).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(TunnelFaultTest, TheSshServerKilledUnderATunnel) {
  VD_REQUIRE_SETTING(config, "VELLUMDOCK_TEST_SSH_CONFIG");
  VD_REQUIRE_SETTING(ssh_user, "VELLUMDOCK_TEST_SSH_USER");
  VD_REQUIRE_SETTING(key, "VELLUMDOCK_TEST_SSH_KEY");
  VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(port, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(password, "VELLUMDOCK_TEST_PG_PASSWORD");
  TempDir dir;
  fs::create_directories(dir.path() / "data");
  std::string why;
  auto sshd = Sshd::start(config, false, why);
  ASSERT_TRUE(sshd) << why;
  const std::uint16_t ssh_port = sshd->port();
  const Engine pg{"postgres", "VELLUMDOCK_TEST_PG", "pg", ""};
  Json p = params(pg, host, std::stoi(port), "postgres", password, "vellum_test");
  p["sshTunnel"] = {{"host", "127.0.0.1"}, {"port", ssh_port}, {"user", ssh_user},
                    {"auth", {{"kind", "privateKey"}, {"path", key}, {"passphraseStorage", {{"kind", "none"}}}}},
                    {"hostKeyFingerprint", sshd->fingerprint()}};
  InvokeSession s(dir.path() / "data", dir.path(), dir.path() / "events.jsonl");
  const Json opened = s.request("connect", {{"id", "t"}, {"params", p}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << s.err();
  const Json q = {{"connectionId", "t"}, {"sql", "SELECT 1 AS one"}};
  ASSERT_TRUE(succeeded(s.request("execute_query", q)));

  // The listener and every session it serves, killed.
  const pid_t listener = [&] {
    const std::string pid = run_command("ss -ltnpH 'sport = :" + std::to_string(ssh_port) +
                                        "' | sed -n 's/.*pid=\\([0-9]*\\).*/\\1/p' | head -1");
    return pid.empty() ? pid_t(-1) : static_cast<pid_t>(std::stoi(pid));
  }();
  ASSERT_GT(listener, 0);
  const auto sessions = children_of(listener);
  sshd->kill();
  for (pid_t child : sessions) ::kill(child, SIGKILL);

  const auto started = std::chrono::steady_clock::now();
  const Json lost = s.request("execute_query", q, 60s);
  EXPECT_FALSE(succeeded(lost)) << lost.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  // A new sshd on the same port: the connection comes back, by itself or at the user's reconnect.
  auto again = Sshd::start(config, false, why, "", ssh_port);
  ASSERT_TRUE(again) << why;
  ASSERT_EQ(again->fingerprint(), sshd->fingerprint());
  Json back = until_ok(s, "execute_query", q, 10s);
  if (!succeeded(back)) {
    std::cout << "the tunnel did not come back by itself within 10 s: " << back.dump() << "\n";
    (void)s.request("reconnect_connection", {{"id", "t"}}, 30s);
    back = until_ok(s, "execute_query", q, 20s);
  }
  EXPECT_TRUE(succeeded(back)) << back.dump() << s.err();
}

}  // namespace
}  // namespace vellumdock::testing
