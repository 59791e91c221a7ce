// Other users of the machine against the MCP server over HTTP as the desktop starts it
// (start_mcp_server in vellumdock-invoke, on its fixed port inside a network namespace of this
// test's own), run once as root and once as an ordinary user: another user's requests sent and
// dropped at once, or sent and waited for, are never served, its idle connections are closed at
// once, the owner is served all the while, and a header left half-sent is closed at its deadline.
// Needs root (throw-away accounts, the namespace); skipped without it outside CI.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/http_server.hpp"
#include "mcp/mcp_process.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int mcp_port = 27420;

std::string random_hex() {
  std::random_device device;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(device()));
  return text;
}

// Retried while another test holds the account files' lock.
bool run_retried(const std::string& command) {
  for (int i = 0; i < 100; ++i) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Account> make_account(const std::string& prefix) {
  const std::string name = prefix + random_hex();
  if (!run_retried("useradd -M -N -d /nonexistent -s /usr/sbin/nologin " + name)) return std::nullopt;
  const passwd* entry = ::getpwnam(name.c_str());
  if (!entry) return std::nullopt;
  return Account{name, entry->pw_uid, entry->pw_gid};
}

class HttpPeersTest : public ::testing::Test {
 protected:
  static inline std::optional<Account> owner;
  static inline std::optional<Account> intruder;
  static inline std::string netns;

  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    owner = make_account("vdown");
    intruder = make_account("vdint");
    const std::string name = "vdpeers" + random_hex();
    if (std::system(("ip netns add " + name + " && ip netns exec " + name + " ip link set lo up").c_str()) == 0) {
      netns = name;
    }
  }
  static void TearDownTestSuite() {
    for (const auto* account : {&owner, &intruder}) {
      if (*account) run_retried("userdel " + (*account)->name);
    }
    if (!netns.empty()) (void)std::system(("ip netns del " + netns).c_str());
  }

  void SetUp() override {
    if (::geteuid() != 0) {
      if (in_ci()) FAIL() << "needs root: throw-away accounts and a network namespace";
      GTEST_SKIP() << "needs root: throw-away accounts and a network namespace";
    }
    ASSERT_TRUE(owner && intruder) << "useradd failed";
    ASSERT_FALSE(netns.empty()) << "ip netns add failed";
  }

  // argv run inside the namespace as `who` (root when none).
  std::vector<std::string> as(const std::optional<Account>& who, std::vector<std::string> argv) const {
    std::vector<std::string> out{"/usr/sbin/ip", "netns", "exec", netns};
    if (who) {
      out.insert(out.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(who->uid),
                             "--regid=" + std::to_string(who->gid), "--clear-groups"});
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  static std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) line += "'" + word + "' ";
    return line;
  }
};

// One client run of peer_client.py to its end: its JSON line.
Json client_result(const std::string& command) {
  const std::string out = command_output(command + " 2>&1");
  const Json parsed = Json::parse(out, nullptr, false);
  return parsed.is_discarded() ? Json{{"unreadable", out}} : parsed;
}

TEST_F(HttpPeersTest, AnotherUserIsNeverServedAndTheOwnerAlwaysIs) {
  const auto header_wait = std::chrono::duration<double>(mcp::http_server::Limits{}.header_wait).count();
  const std::map<std::string, std::string> env_base = {{"PATH", "/usr/bin:/bin"}};

  struct ServerCase {
    const char* what;
    std::optional<Account> user;  // who runs the server and is its owner; root when none
  };
  for (const ServerCase& server : {ServerCase{"run as root", std::nullopt}, ServerCase{"run as an ordinary user", owner}}) {
    SCOPED_TRACE(server.what);
    const fs::path dir = fs::temp_directory_path() / ("vd-peers-" + random_hex());
    fs::create_directories(dir / "data");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::copy_file(VD_PEER_CLIENT, dir / "peer_client.py");
    const fs::path db = dir / "w.db";
    ASSERT_EQ(std::system(("sqlite3 '" + db.string() + "' 'CREATE TABLE t(who TEXT)'").c_str()), 0);
    const Json saved = {{"id", "w"}, {"name", "W"}, {"host", ""}, {"port", 0}, {"database", ""}, {"user", ""},
                        {"sslMode", nullptr}, {"driver", "sqlite"}, {"filePath", db.string()},
                        {"passwordStorage", {{"kind", "not_required"}}}, {"mcpAccess", "write"}};
    std::ofstream(dir / "data" / "connections.json") << Json{{"version", 3}, {"connections", {saved}}}.dump();
    const auto insert = [&](const std::string& who) {
      const fs::path file = dir / ("insert-" + who + ".json");
      std::ofstream(file) << Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                  {"params", {{"name", "execute_query"},
                                              {"arguments", {{"connection_id", "w"},
                                                             {"sql", "INSERT INTO t VALUES ('" + who + "')"}}}}}}
                                 .dump();
      return file.string();
    };
    const std::string intruder_insert = insert("intruder");
    const std::string owner_insert = insert("owner");
    const std::string owner_connect = (dir / "connect.json").string();
    std::ofstream(owner_connect) << R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                    R"("params":{"name":"connect","arguments":{"connection_id":"w"}}})";
    if (server.user) {
      ASSERT_EQ(std::system(("chown -R " + server.user->name + " '" + dir.string() + "'").c_str()), 0);
    }
    const auto rows = [&] { return command_output("sqlite3 '" + db.string() + "' \"SELECT group_concat(who) FROM t\""); };

    McpProcess driver(as(server.user, {VELLUMDOCK_INVOKE_BIN, "--idle-schema-worker", "--events",
                                       (dir / "events.jsonl").string()}),
                      {{"VELLUMDOCK_DATA_DIR", (dir / "data").string()}, {"HOME", dir.string()}, {"PATH", "/usr/bin:/bin"}},
                      dir / "driver.err");
    ASSERT_TRUE(driver.send_line(R"({"cmd":"start_mcp_server"})"));
    const auto started = driver.read_line(20s);
    ASSERT_TRUE(started) << driver.err();
    ASSERT_EQ(Json::parse(*started), (Json{{"ok", {{"running", true}, {"port", mcp_port}}}})) << *started;

    const auto peer = [&](const std::optional<Account>& who, const std::vector<std::string>& args) {
      std::vector<std::string> argv{"/usr/bin/python3", (dir / "peer_client.py").string(), std::to_string(mcp_port)};
      argv.insert(argv.end(), args.begin(), args.end());
      return command_line(as(who, argv));
    };
    const auto owner_call = [&](const std::string& body_file) {
      const Json reply = client_result(peer(server.user, {"post", body_file}));
      EXPECT_EQ(reply.value("status", 0), 200) << reply.dump();
      const Json body = Json::parse(reply.value("body", std::string()), nullptr, false);
      EXPECT_FALSE(body.is_discarded() || body["result"].value("isError", false)) << reply.dump();
    };
    owner_call(owner_connect);
    owner_call(owner_insert);
    EXPECT_EQ(rows(), "owner\n");

    // Sent and dropped at once, sent and half-closed, sent and waited for: no answer, nothing
    // run. With the server held still meanwhile, each dropped connection waits in the listen
    // queue until its peer's socket is gone or orphaned (owned by no one, which reads as root).
    struct BurstCase {
      const char* mode;
      bool server_held;
    };
    for (const BurstCase& c : {BurstCase{"close", true}, BurstCase{"reset", true}, BurstCase{"close", false},
                               BurstCase{"halfclose", false}, BurstCase{"wait", false}}) {
      SCOPED_TRACE(std::string(c.mode) + (c.server_held ? ", the server held still" : ""));
      if (c.server_held) ::kill(driver.pid(), SIGSTOP);
      const Json burst = client_result(peer(intruder, {"burst", "200", c.mode, intruder_insert}));
      if (c.server_held) ::kill(driver.pid(), SIGCONT);
      EXPECT_EQ(burst.value("connected", 0), 200) << burst.dump();
      EXPECT_EQ(burst.value("answered", -1), 0) << burst.dump();
    }

    // Idle connections of another user are closed at once; the owner is served meanwhile.
    McpProcess holder(as(intruder, {"/usr/bin/python3", (dir / "peer_client.py").string(), std::to_string(mcp_port),
                                    "hold", "400"}),
                      env_base, dir / "holder.err");
    const auto held = holder.read_line(30s);
    ASSERT_TRUE(held) << holder.err();
    EXPECT_EQ(Json::parse(*held)["held"], 400) << *held;
    owner_call(owner_insert);
    ASSERT_TRUE(holder.send_line("check"));
    const auto checked = holder.read_line(30s);
    ASSERT_TRUE(checked) << holder.err();
    EXPECT_EQ(Json::parse(*checked), (Json{{"held", 400}, {"closed", 400}}));

    // The owner's own half-sent header is closed, unanswered, at the header's deadline.
    const Json half = client_result(peer(server.user, {"half-header"}));
    EXPECT_EQ(half.value("bytes", -1), 0) << half.dump();
    EXPECT_GE(half.value("closed_after", 0.0), header_wait - 0.5) << half.dump();
    EXPECT_LE(half.value("closed_after", 99.0), header_wait + 4) << half.dump();

    EXPECT_EQ(rows(), "owner,owner\n");
    std::size_t calls = 0;
    std::ifstream events(dir / "events.jsonl");
    for (std::string line; std::getline(events, line);) {
      const Json event = Json::parse(line, nullptr, false);
      if (!event.is_discarded() && event["payload"].value("method", "") == "tools/call") ++calls;
    }
    EXPECT_EQ(calls, 3u);  // the owner's three, nothing of the intruder's reached the handler

    ASSERT_TRUE(driver.send_line(R"({"cmd":"stop_mcp_server"})"));
    EXPECT_TRUE(driver.read_line(20s));
    driver.close_stdin();
    EXPECT_EQ(driver.wait(20s), 0) << driver.err();
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vellumdock::testing
