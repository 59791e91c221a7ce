// The page's Neon view in the real application under Xvfb: the HTTPS mock stands in for the Neon
// API, the private Secret Service holds the key, and a branch connects to the test PostgreSQL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "support/https_mock.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Drives the view through its actions, one step after another, and reports what it saw.
constexpr const char* scenario = R"JS((function () {
  const v = window.vellumdock;
  if (!v || !v.neon) return null;
  if (!window.__neonTest) {
    const t = window.__neonTest = { done: null };
    const n = v.neon;
    const b = window.__VELLUMDOCK__;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const until = async (f, ms) => {
      const end = Date.now() + ms;
      while (!f()) { if (Date.now() > end) throw new Error('timed out'); await sleep(50); }
    };
    (async () => {
      await n.ready;
      t.started = n.started === true;
      t.projects = n.projects.map((p) => p.id);
      await n.actions.expand('l1', true);
      await until(() => n.branches.l1, 10000);
      t.branches = n.branches.l1.map((x) => x.id);
      await n.actions.expand('l1', false);
      await n.actions.connect('l1:branch:dev');
      t.connected = !!n.open['l1:branch:dev'];
      t.afterConnect = n.messages.slice();
      await sleep(3000);
      const asked = [];
      n.confirm = (text) => { asked.push(text); return true; };
      await n.actions.setSynced('l1', 'dev', false);
      t.asked = asked;
      t.open = (await b.invoke('list_connections')).filter((c) => c.connected).map((c) => c.id);
      n.projects.push({ id: 'ghost', name: 'ghost', syncedBranchIds: [] });
      await n.actions.setSynced('ghost', 'x', true);
      n.prompt = () => '  n1  ';
      await n.actions.createBranch('l1:branch:main');
      t.created = n.connections.some((c) => c.id === 'l1:branch:n1');
      t.canDeleteParent = n.actions.canDelete('l1:branch:main');
      t.canDeleteChild = n.actions.canDelete('l1:branch:n1');
      await n.actions.deleteBranch('l1:branch:n1');
      t.kept = n.connections.some((c) => c.id === 'l1:branch:n1');
      t.messages = n.messages.slice();
      const out = Object.assign({}, t);
      delete out.done;
      t.done = JSON.stringify(out);
    })().catch((e) => { t.done = JSON.stringify({ error: String(e) + ' ' + String(e && e.stack), messages: v.neon.messages }); });
  }
  return window.__neonTest.done;
})())JS";

class NeonDesktopTest : public HttpsMockTest {};

TEST_F(NeonDesktopTest, TheViewShowsSyncsConnectsCreatesAndDeletesBranches) {
  if (IsSkipped() || HasFatalFailure()) return;
  auto desktop = desktop_env();
  if (!desktop) {
    if (in_ci()) FAIL() << "the display or the private session bus of the test services is missing";
    GTEST_SKIP() << "no display or private session bus; run scripts/test-services start";
  }
  VD_REQUIRE_SETTING(pg_host, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(pg_port, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(pg_user, "VELLUMDOCK_TEST_PG_USER");
  VD_REQUIRE_SETTING(pg_password, "VELLUMDOCK_TEST_PG_PASSWORD");

  // Removed again at the end of the test. A fatal assertion returns before that and leaves the
  // folder in place.
  const fs::path dir = fs::temp_directory_path() / ("vd-neon-view-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "data");
  EnvChanges env = *desktop;
  env["VELLUMDOCK_DATA_DIR"] = (dir / "data").string();
  env["HOME"] = dir.string();
  // Sends the application's Neon requests to the mock, with the fixture's CA file for its HTTPS
  // certificate.
  env["VD_NEON_URL"] = mock->base_url() + "/api/v2";
  env["VD_NEON_CA"] = ca_file;
  // Builds a shell prefix such as env DISPLAY=':99' that gives secret-tool the same environment as
  // the driver. Both then talk to the same private Secret Service, so the key stored here is the
  // one the application finds. Entries without a value are skipped.
  std::string prefix = "env";
  for (const auto& [k, v] : env) {
    if (v) prefix += " " + k + "='" + *v + "'";
  }
  prefix += " ";

  // A database of this test's own, so its sessions are the branch connection's.
  const std::string db = "neon_view_" + std::to_string(::getpid());
  // The options -Atq reduce the output to the bare value, which atoi can read below. The session
  // uses the postgres database, because a database cannot be dropped from a session of its own,
  // and so these queries are not counted as sessions of the test's database.
  const std::string psql = "PGPASSWORD='" + pg_password + "' psql -Atq -h " + pg_host + " -p " + pg_port + " -U " + pg_user + " -d postgres -c ";
  command_output(psql + "'create database " + db + "'");

  const std::string credential = "cred-view-" + std::to_string(::getpid());
  // printf %s adds no newline, so the stored secret is exactly the key. secret-tool reads it from
  // standard input. The test stops here if storing fails, since the project refers to this
  // credential.
  ASSERT_EQ(std::system(("printf %s 'napi_view_key' | " + prefix + "secret-tool store --label=t service vellumdock-neon username " + credential + " target default").c_str()), 0);
  // Host and user stay empty, so connecting depends on what the connection_uri request answers.
  // The root branch passes a null parent and gets no parentConnectionId; dev with parent main gets
  // l1:branch:main.
  auto branch_conn = [](const std::string& id, const Json& parent) {
    Json c{{"id", "l1:branch:" + id}, {"name", id}, {"host", ""}, {"port", 5432}, {"database", "neondb"}, {"user", ""},
           {"sslMode", "require"}, {"driver", "postgres"}, {"passwordStorage", {{"kind", "none"}}},
           {"source", {{"kind", "neonBranch"}, {"projectId", "l1"}, {"branchId", id}, {"parentBranchId", parent}}}};
    if (!parent.is_null()) c["parentConnectionId"] = "l1:branch:" + parent.get<std::string>();
    return c;
  };
  // Must be complete before the driver starts. The temporary stream flushes and closes at the end
  // of this statement.
  std::ofstream(dir / "data" / "connections.json")
      << Json{{"version", 3},
              {"connections", {branch_conn("main", nullptr), branch_conn("dev", "main")}},
              {"neonCredentials", {{{"id", credential}, {"label", "k"}, {"authMethod", "api_key_user"}, {"accountId", "u"}}}},
              {"neonProjects", {{{"id", "l1"}, {"credentialId", credential}, {"neonProjectId", "pa"}, {"name", "Shop"},
                                 {"region", "r"}, {"syncedBranchIds", {"main", "dev"}}}}}}
             .dump();
  auto branch = [](const std::string& id, const Json& parent) { return Json{{"id", id}, {"name", id}, {"parent_id", parent}}; };
  // Lists feat as well, which is not among the synced branches, so its appearance in the view
  // proves that the list came from the API.
  mock->on("GET", "/api/v2/projects/pa/branches",
           MockReply{.body = Json{{"branches", {branch("main", nullptr), branch("dev", "main"), branch("feat", "main")}}}.dump()});
  // Names this test's database rather than the stored neondb. A session there shows that the parts
  // of the answer were used.
  const std::string uri = "postgresql://" + pg_user + ":" + pg_password + "@" + pg_host + ":" + pg_port + "/" + db + "?sslmode=disable";
  mock->on("GET", "/api/v2/projects/pa/connection_uri", MockReply{.body = Json{{"uri", uri}}.dump()});
  mock->on("POST", "/api/v2/projects/pa/branches",
           MockReply{.status = 201, .body = Json{{"branch", branch("n1", "main")}, {"endpoints", Json::array()}}.dump()});
  // Makes the deletion fail, for the check that the connection survives it.
  mock->on("DELETE", "/api/v2/projects/pa/branches/n1", MockReply{.status = 404});
  std::ofstream(dir / "scenario.js") << scenario;

  std::atomic<int> sessions{0};
  std::atomic<bool> running{true};
  // The scenario disconnects the branch before it ends, so a count taken afterwards would find
  // nothing. This thread samples while the driver runs and keeps the highest count; the scenario's
  // three-second pause after connecting leaves time for several samples.
  std::thread watch([&] {
    while (running) {
      // The statement stands in double quotes for the shell because the SQL has single quotes
      // around the database name.
      const std::string n = command_output(psql + "\"select count(*) from pg_stat_activity where datname='" + db + "'\"");
      // Empty output from a failed query leaves the earlier maximum. Reading and then storing is
      // enough because this thread is the only writer.
      if (!n.empty()) sessions = std::max(sessions.load(), std::atoi(n.c_str()));
      std::this_thread::sleep_for(200ms);
    }
  });
  Finished done = run({VD_DESKTOP_DRIVER, "script", (dir / "scenario.js").string()}, env, 120s);
  // Cleared before the join, which would otherwise wait forever. No fatal assertion may stand
  // between starting the thread and joining it: returning early would destroy a joinable thread
  // and end the program.
  running = false;
  watch.join();
  command_output(prefix + "secret-tool clear service vellumdock-neon username " + credential);
  // Clean-up comes before the first assertion on the result, so a failed scenario does not skip
  // it. The force option ends sessions still open on the database, which would otherwise block the
  // drop.
  command_output(psql + "'drop database if exists " + db + " with (force)'");

  ASSERT_EQ(done.status, 0) << done.out << done.err;
  const auto first = done.out.find('\n');
  Json seen = Json::parse(done.out.substr(0, first), nullptr, false);
  // The page's report is a JSON string inside the printed JSON, so it is parsed twice.
  if (seen.is_string()) seen = Json::parse(seen.get<std::string>(), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << done.out;
  // The scenario catches its own exceptions and reports them under this key, for example when a
  // wait times out.
  ASSERT_FALSE(seen.contains("error")) << seen.dump();
  EXPECT_TRUE(seen["started"].get<bool>());
  // Json::array states plainly that a single element is meant as a list.
  EXPECT_EQ(seen["projects"], Json::array({"l1"}));
  EXPECT_EQ(seen["branches"], (Json{"main", "dev", "feat"}));
  // Connecting resolved the branch and reached the test server with the answer's parts.
  EXPECT_TRUE(seen["connected"].get<bool>()) << seen.dump();
  EXPECT_GE(sessions.load(), 1);
  // Unticking the open branch asked, disconnected and sent the whole new set.
  EXPECT_EQ(seen["asked"], Json::array({"Disconnect and unsync branch?"}));
  EXPECT_EQ(seen["open"], Json::array());
  // Read after the driver has ended, so it shows the final state on disk.
  const Json stored = Json::parse(std::ifstream(dir / "data" / "connections.json"), nullptr, false);
  // The set starts as main and dev. Unticking dev leaves main, creating n1 adds it, and the failed
  // deletion does not take it out again.
  EXPECT_EQ(stored["neonProjects"][0]["syncedBranchIds"], (Json{"main", "n1"}));
  const auto& messages = seen["messages"];
  // The scenario adds the ghost project to the page only, so the backend does not know it and its
  // refusal must appear among the messages.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Couldn't update branch selection: Connection not found: ghost"),
            messages.end())
      << messages.dump();
  // Create took the branch as parent and a trimmed name; its parent cannot be deleted.
  EXPECT_TRUE(seen["created"].get<bool>());
  // At that point n1 is a child of main, while n1 itself has no children.
  EXPECT_FALSE(seen["canDeleteParent"].get<bool>());
  EXPECT_TRUE(seen["canDeleteChild"].get<bool>());
  // The failed deletion shows the event's message and keeps the connection.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "neon api: resource not found"), messages.end()) << messages.dump();
  EXPECT_TRUE(seen["kept"].get<bool>());

  std::size_t listings = 0, uris = 0;
  for (const auto& r : mock->requests()) {
    // Each comparison adds 0 or 1 to its counter.
    listings += r.method == "GET" && r.path == "/api/v2/projects/pa/branches";
    uris += r.path == "/api/v2/projects/pa/connection_uri";
    if (r.method == "POST") {
      // The name was typed with spaces around it, so this checks that the trimmed form went out in
      // the request.
      EXPECT_EQ(Json::parse(r.body)["branch"], (Json{{"name", "n1"}, {"parent_id", "main"}}));
    }
  }
  // The view may refresh its list more than once, so only a lower bound holds.
  EXPECT_GE(listings, 1u);
  // The scenario connects once, and that must resolve the branch with a single request.
  EXPECT_EQ(uris, 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vellumdock::testing
