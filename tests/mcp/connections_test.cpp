// list_connections and connect through `vellumdock --mcp`, on a data directory written by the
// test: what MCP clients may see (and how soon a change to the files is seen), and opening real
// PostgreSQL, MariaDB and SQLite connections with passwords from the private Secret Service,
// through the test sshd and a stalled proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "mcp_process.hpp"
#include "support/sshd.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using Json = nlohmann::ordered_json;

// Builds a record with filler server values. Members of `extra` are added or replace a filler of
// the same name, so {"port", 1} would override 5432.
Json record(const std::string& id, const std::string& name, Json extra = Json::object()) {
  Json r = {{"id", id}, {"name", name}, {"host", "h"}, {"port", 5432}, {"database", "d"}, {"user", "u"}, {"sslMode", nullptr}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Gives each test its own data directory and at most one server process, which starts with the
// first call. Files can therefore be written before the server exists and rewritten while it runs,
// and a test sees how the next call reacts. call() does the JSON-RPC exchange; error_of() and
// value_of() read its result as a failure or a success.
class ConnectionsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::map<std::string, std::string> env;
  std::unique_ptr<McpProcess> server;
  int next_id = 1;

  fs::path data() const { return dir.path() / "data"; }

  void SetUp() override {
    fs::create_directories(data());
    // With the log at trace, the tests that search the server's error output for a password cover
    // its most detailed logging.
    env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"VELLUMDOCK_DATA_DIR", data().string()},
           {"VELLUMDOCK_LOG", "trace"}};
    // Passed on only where the test settings have it; the SQLite tests do without a keychain.
    if (auto bus = test_setting("DBUS_SESSION_BUS_ADDRESS")) env["DBUS_SESSION_BUS_ADDRESS"] = *bus;
  }

  void write_connections(const Json& list) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the next call goes out.
    std::ofstream(data() / "connections.json") << Json{{"version", 3}, {"connections", list}}.dump();
  }
  void write_settings(const Json& defaults) {
    std::ofstream(data() / "settings.json") << Json{{"state", {{"connectionDefaults", defaults}}}}.dump();
  }

  McpProcess& mcp() {
    // Later calls reuse the process, so connections opened by one call are still open for the
    // next.
    if (!server) server = std::make_unique<McpProcess>(env, dir.path() / "mcp.err");
    return *server;
  }

  // The tool result of one call: {"content":[...]} or with "isError".
  Json call(const std::string& tool, const Json& arguments, bool with_arguments = true) {
    Json params = {{"name", tool}};
    // Leaving the member out is a different request from sending an empty object, and the listing
    // test makes both.
    if (with_arguments) params["arguments"] = arguments;
    const int id = next_id++;
    const Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
    EXPECT_TRUE(mcp().send_line(request.dump()));
    // One line is one message. The long wait only bounds a server that hangs; on no answer the
    // failure is recorded together with the server's error output, and null is returned.
    const auto line = mcp().read_line(std::chrono::seconds(60));
    if (!line) {
      ADD_FAILURE() << "no answer to " << request.dump() << "\n" << mcp().err();
      return Json();
    }
    const Json answer = Json::parse(*line);
    // Each request has a new id, so a leftover answer to an earlier one would be noticed here.
    EXPECT_EQ(answer["id"], id);
    return answer["result"];
  }
  // The error text of a failed call ("" when it succeeded).
  std::string error_of(const Json& result) {
    // Success is recognised by the missing member; if it is there, it has to be true.
    if (!result.contains("isError")) return "";
    EXPECT_EQ(result["isError"], true);
    return result["content"][0]["text"].get<std::string>();
  }
  // The JSON value of a successful call.
  Json value_of(const Json& result) {
    EXPECT_FALSE(result.contains("isError")) << result.dump();
    // The tool's value is JSON text inside the JSON answer, so it is parsed a second time here,
    // after call() has parsed the line around it.
    return Json::parse(result["content"][0]["text"].get<std::string>());
  }
  std::vector<std::string> listed_ids(const Json& listing) {
    std::vector<std::string> ids;
    // Keeps the order of the listing, because the tests compare it with the order of the records
    // in the file.
    for (const auto& e : listing) ids.push_back(e["id"]);
    return ids;
  }
  // Gives null when the id is not listed, so that a comparison with one of the entry's members
  // fails.
  Json entry(const Json& listing, const std::string& id) {
    for (const auto& e : listing) {
      if (e["id"] == id) return e;
    }
    return Json();
  }
};

// Access is settled in steps: the record's own value, then the parent's, then the settings
// default, and "read" if none is set. So "read_under_hidden" is seen despite its parent, and
// "child_of_writer" gets "write" without saying so itself.
TEST_F(ConnectionsTest, OnlyConnectionsWhoseEffectiveAccessIsNotHiddenAreSeen) {
  const fs::path db = dir.path() / "one.db";
  std::ofstream(db).flush();  // an empty file is an empty database
  write_connections(Json::array({
      record("own_hidden", "A", {{"mcpAccess", "hidden"}}),
      record("hidden_parent", "P", {{"mcpAccess", "hidden"}}),
      record("child_of_hidden", "C", {{"parentConnectionId", "hidden_parent"}}),
      record("read_under_hidden", "R", {{"parentConnectionId", "hidden_parent"}, {"mcpAccess", "read"}}),
      record("ui_hidden", "U", {{"hidden", true}}),
      record("writer", "W", {{"mcpAccess", "write"}}),
      record("child_of_writer", "CW", {{"parentConnectionId", "writer"}}),
      record("plain", "Plain"),
      record("12", "Twelve", {{"mcpAccess", "hidden"}}),
      record("lite", "Lite", {{"driver", "sqlite"}, {"filePath", db.string()}, {"passwordStorage", {{"kind", "not_required"}}}}),
  }));
  const Json first = value_of(call("list_connections", Json::object()));
  // "ui_hidden" is listed because its `hidden` flag is separate from mcpAccess and does not count
  // here.
  EXPECT_EQ(listed_ids(first),
            (std::vector<std::string>{"read_under_hidden", "ui_hidden", "writer", "child_of_writer", "plain", "lite"}));
  EXPECT_EQ(entry(first, "child_of_writer")["mcpAccess"], "write");
  EXPECT_EQ(entry(first, "read_under_hidden")["mcpAccess"], "read");
  EXPECT_EQ(entry(first, "plain")["mcpAccess"], "read");
  EXPECT_EQ(entry(first, "lite")["filePath"], db.string());
  EXPECT_FALSE(entry(first, "writer").contains("filePath"));
  for (const auto& e : first) {
    EXPECT_FALSE(e.contains("newHostKeyFingerprint"));
    EXPECT_EQ(e["connected"], false);
  }
  // The text is the value laid out with two spaces.
  const std::string text = call("list_connections", Json::object())["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"read_under_hidden\",\n    \"name\": \"R\",\n")) << text;

  // The settings default applies to whatever sets no access of its own, at the next call.
  write_settings({{"mcpAccess", "hidden"}});
  // The default now takes away "plain", "ui_hidden" and "lite", while "child_of_writer" stays
  // because its parent's value comes before the default. The last argument leaves `arguments` out
  // of the request, which must work like an empty object.
  EXPECT_EQ(listed_ids(value_of(call("list_connections", Json::object(), false))),
            (std::vector<std::string>{"read_under_hidden", "writer", "child_of_writer"}));
  // Hidden by its own value, through a parent, through the default, or not there at all: the text
  // is the same, so a client cannot tell a hidden connection from a missing one. "12" is among
  // them so that the number 12 below, if it were turned into text, would give this error instead
  // of the expected one.
  for (const std::string id : {"own_hidden", "child_of_hidden", "plain", "12", "nowhere"}) {
    EXPECT_EQ(error_of(call("connect", {{"connection_id", id}})), "Connection not found: " + id);
    // The listing needs no id, but one that is given and not visible is refused all the same.
    EXPECT_EQ(error_of(call("list_connections", {{"connection_id", id}})), "Connection not found: " + id);
  }
  // A number is not looked up: the tool answers for itself.
  EXPECT_EQ(error_of(call("connect", {{"connection_id", 12}})), "Missing required parameter: connection_id");
  // Arguments that are no object reach the tool as they are.
  EXPECT_EQ(listed_ids(value_of(call("list_connections", Json::array({{{"connection_id", "own_hidden"}}})))).size(), 3u);
  EXPECT_EQ(error_of(call("connect", Json::array({{{"connection_id", "writer"}}}))), "Missing required parameter: connection_id");
  // Lifts the hidden default; "lite" has no access of its own and could not be opened otherwise.
  write_settings(Json::object());

  // Open, then its record deleted: no longer listed, though still open.
  const Json opened = value_of(call("connect", {{"connection_id", "lite"}}));
  EXPECT_EQ(opened["connected"], true);
  EXPECT_EQ(opened["filePath"], db.string());
  EXPECT_EQ(entry(value_of(call("list_connections", Json::object())), "lite")["connected"], true);
  write_connections(Json::array({record("writer", "W", {{"mcpAccess", "write"}})}));
  EXPECT_EQ(listed_ids(value_of(call("list_connections", Json::object()))), std::vector<std::string>{"writer"});
}

// A hand-edited file with two records of one id: the first is the record of that id for the
// listing, for access inherited through it, and for every call; the second is never seen.
TEST_F(ConnectionsTest, TheFirstOfTwoRecordsOfOneIdIsTheOneListedAndUsed) {
  // Two files, so that their sizes show at the end which record was used.
  const fs::path first_db = dir.path() / "first.db", second_db = dir.path() / "second.db";
  std::ofstream(first_db).flush();
  std::ofstream(second_db).flush();
  const Json lite = {{"driver", "sqlite"}, {"passwordStorage", {{"kind", "not_required"}}}};
  // Adds the SQLite members to a record's own extras; with no password required, the connection
  // opens without a keychain or a server.
  auto with = [&](Json extra) {
    for (auto& [k, v] : lite.items()) extra[k] = v;
    return extra;
  };
  write_connections(Json::array({
      record("dup", "First", with({{"filePath", first_db.string()}, {"mcpAccess", "write"}})),
      record("kid", "Kid", with({{"filePath", first_db.string()}, {"parentConnectionId", "dup"}})),
      record("dup", "Second", with({{"filePath", second_db.string()}, {"mcpAccess", "hidden"}})),
      record("other", "Other", with({{"filePath", second_db.string()}})),
  }));
  const Json listing = value_of(call("list_connections", Json::object()));
  // The id appears once, at the place of its first record. "other" shares the second file but is
  // never opened, so it cannot change that file's size.
  EXPECT_EQ(listed_ids(listing), (std::vector<std::string>{"dup", "kid", "other"}));
  EXPECT_EQ(entry(listing, "dup")["name"], "First");
  EXPECT_EQ(entry(listing, "dup")["filePath"], first_db.string());
  EXPECT_EQ(entry(listing, "dup")["mcpAccess"], "write");
  EXPECT_EQ(entry(listing, "kid")["mcpAccess"], "write");  // inherited from the first record
  const Json opened = value_of(call("connect", {{"connection_id", "dup"}}));
  EXPECT_EQ(opened["name"], "First");
  EXPECT_EQ(opened["filePath"], first_db.string());
  // Write access is the first record's too: the statement commits.
  EXPECT_EQ(error_of(call("execute_query", {{"connection_id", "dup"}, {"sql", "CREATE TABLE made (x INTEGER)"}})), "");
  // An empty file is a valid empty SQLite database, and it grows only when something is committed
  // to it. The sizes therefore tell which file the statement reached.
  EXPECT_GT(fs::file_size(first_db), 0u);
  EXPECT_EQ(fs::file_size(second_db), 0u);
}

TEST_F(ConnectionsTest, ConnectAnswersTheEffectiveAccessAlsoForAConnectionAlreadyOpen) {
  const fs::path db = dir.path() / "w.db";
  std::ofstream(db).flush();
  // The record has no access of its own, so whatever connect reports must come from the parent
  // "top".
  auto lite = [&] {
    return record("w", "Writer",
                  {{"driver", "sqlite"}, {"filePath", db.string()}, {"passwordStorage", {{"kind", "not_required"}}},
                   {"parentConnectionId", "top"}});
  };
  write_connections(Json::array({record("top", "Top", {{"mcpAccess", "write"}}), lite()}));
  EXPECT_EQ(value_of(call("connect", {{"connection_id", "w"}}))["mcpAccess"], "write");
  write_connections(Json::array({record("top", "Top", {{"mcpAccess", "read"}}), lite()}));
  // Only the parent's record has changed, and the connection is still open from the first call.
  // The answer must be worked out from the current file, not repeated from the moment of opening.
  const Json again = value_of(call("connect", {{"connection_id", "w"}}));
  EXPECT_EQ(again["mcpAccess"], "read");
  EXPECT_EQ(again["connected"], true);
}

TEST_F(ConnectionsTest, EveryChangeToTheFilesReachesTheNextQueryAlsoWhenTheSizeStaysTheSame) {
  const fs::path db = dir.path() / "q.db";
  std::ofstream(db).flush();
  // Both files rewritten in place at a fixed size, so that only their times and contents change.
  const auto fixed = [](const fs::path& path, const Json& value) {
    std::string text = value.dump();
    // JSON allows trailing spaces, so the padded file still parses. A text over 600 characters
    // would be cut off by the resize, which the check above prevents.
    ASSERT_LE(text.size(), 600u);
    text.resize(600, ' ');
    std::ofstream(path) << text;
  };
  const auto lite = [&](const std::string& id, Json access) {
    Json extra = {{"driver", "sqlite"}, {"filePath", db.string()}, {"passwordStorage", {{"kind", "not_required"}}}};
    // With null the member is left out entirely, and the settings default decides.
    if (!access.is_null()) extra["mcpAccess"] = access;
    return record(id, "Lite " + id, extra);
  };
  const auto connections_with = [&](Json list) {
    fixed(data() / "connections.json", Json{{"version", 3}, {"connections", list}});
  };
  const auto defaults = [&](const std::string& access) {
    fixed(data() / "settings.json", Json{{"state", {{"connectionDefaults", {{"mcpAccess", access}}}}}});
  };
  connections_with(Json::array({lite("q", "write")}));
  ASSERT_EQ(error_of(call("connect", {{"connection_id", "q"}})), "");
  // Needs the write access set just above; the INSERT statements of the steps depend on this
  // table.
  ASSERT_EQ(error_of(call("execute_query", {{"connection_id", "q"}, {"sql", "CREATE TABLE t (x INTEGER)"}})), "");

  const std::string refused = "Query not allowed: Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed";
  struct Step {
    std::string what;
    std::function<void()> edit;
    std::string error;  // of a write statement right after the edit ("" when it runs)
  };
  // The steps build on each other, since an edit changes only what it names. After the third the
  // record has no access of its own and the next three work through the settings default. The
  // default is still "write" when the record is then hidden, so that step shows the record's own
  // value winning.
  const Step steps[] = {
      {"own access lowered", [&] { connections_with(Json::array({lite("q", "read")})); }, refused},
      {"own access raised", [&] { connections_with(Json::array({lite("q", "write")})); }, ""},
      {"own access gone, the settings default write", [&] {
         connections_with(Json::array({lite("q", nullptr)}));
         defaults("write");
       }, ""},
      {"settings default lowered", [&] { defaults("read"); }, refused},
      {"settings default hidden", [&] { defaults("hidden"); }, "Connection not found: q"},
      {"settings default write again", [&] { defaults("write"); }, ""},
      {"record hidden", [&] { connections_with(Json::array({lite("q", "hidden")})); }, "Connection not found: q"},
      {"record back", [&] { connections_with(Json::array({lite("q", "write")})); }, ""},
      {"record deleted though still open", [&] { connections_with(Json::array({lite("other", "write")})); },
       "Connection not found: q"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The files settle and a call sees them (and may keep them); the edit follows at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)call("execute_query", {{"connection_id", "q"}, {"sql", "SELECT 1"}});
    step.edit();
    const Json insert = {{"connection_id", "q"}, {"sql", "INSERT INTO t VALUES (1)"}};
    // The two error texts tell the cases apart: with read access the statement is refused, while a
    // hidden or deleted record is reported as not found.
    EXPECT_EQ(error_of(call("execute_query", insert)), step.error);
  }
  // The new record uses the same database file, but the connection left open under "q" must not be
  // counted as its own.
  EXPECT_EQ(entry(value_of(call("list_connections", Json::object())), "other")["connected"], false);
}

// ── Real servers ────────────────────────────────────────────────────────────────────────────

struct Server {
  std::string driver;
  std::string prefix;  // of the test settings
};

// Combines the fixture above with a parameter, so each TEST_P runs once for every server in the
// instantiation below.
class ServerConnectTest : public ConnectionsTest, public ::testing::WithParamInterface<Server> {};

// Stores the password with secret-tool on the session bus of the test settings. The password goes
// in through standard input and so does not appear on the command line. env.at() throws if SetUp
// found no bus, so a caller has to require that setting first.
void store_keychain(const std::map<std::string, std::string>& env, const std::string& id, const std::string& password) {
  const std::string line = "DBUS_SESSION_BUS_ADDRESS='" + env.at("DBUS_SESSION_BUS_ADDRESS") +
                           "' secret-tool store --label=test service vellumdock username '" + id + "' target default";
  FILE* p = ::popen(line.c_str(), "w");
  ASSERT_NE(p, nullptr);
  std::fputs(password.c_str(), p);
  // pclose waits for the tool to end, so the entry is in the keychain when this function returns.
  ASSERT_EQ(::pclose(p), 0);
}

void clear_keychain(const std::map<std::string, std::string>& env, const std::string& id) {
  // The attributes must be the same as in store_keychain, or the entry is not matched.
  const std::string line = "DBUS_SESSION_BUS_ADDRESS='" + env.at("DBUS_SESSION_BUS_ADDRESS") +
                           "' secret-tool clear service vellumdock username '" + id + "' target default";
  ASSERT_EQ(std::system(line.c_str()), 0);
}

TEST_P(ServerConnectTest, PasswordsComeFromTheirStorageAndFailuresAreDisplayTexts) {
  const Server& s = GetParam();
  VD_REQUIRE_SETTING(host, s.prefix + "_HOST");
  VD_REQUIRE_SETTING(port, s.prefix + "_PORT");
  VD_REQUIRE_SETTING(user, s.prefix + "_USER");
  VD_REQUIRE_SETTING(password, s.prefix + "_PASSWORD");
  VD_REQUIRE_SETTING(database, s.prefix + "_DATABASE");
  VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
  // No `password` member is written, so a connection gets its password from its storage or not at
  // all.
  auto server_record = [&](const std::string& id, Json storage, Json extra = Json::object()) {
    Json r = {{"id", id}, {"name", "Sales " + id}, {"host", host}, {"port", std::stoi(port)}, {"database", database},
              {"user", user}, {"sslMode", nullptr}, {"driver", s.driver}, {"passwordStorage", storage}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // Driver and process id in the name keep the keychain entries of the two engines and of parallel
  // runs apart.
  const std::string kc = "kc-" + s.driver + "-" + std::to_string(::getpid());
  write_connections(Json::array({
      server_record(kc, {{"kind", "keychain"}}, {{"mcpAccess", "write"}}),
      server_record("plain", {{"kind", "plaintext"}}),
      server_record("none", {{"kind", "none"}}),
      server_record("bw", {{"kind", "bitwarden"}, {"itemId", "item-1"}, {"fieldId", "field-2"}}),
  }));
  store_keychain(env, kc, password);

  const Json opened = value_of(call("connect", {{"connection_id", kc}}));
  EXPECT_EQ(opened["id"], kc);
  EXPECT_EQ(opened["connected"], true);
  EXPECT_EQ(opened["driver"], s.driver);
  EXPECT_EQ(opened["mcpAccess"], "write");
  // With the secret gone, the next connect can only succeed by answering from the connection
  // already open.
  clear_keychain(env, kc);
  EXPECT_EQ(value_of(call("connect", {{"connection_id", kc}})), opened);  // the open entry, nothing resolved

  EXPECT_EQ(error_of(call("connect", {{"connection_id", "plain"}})), "Invalid parameter: No password stored for this connection");
  // Without a password the attempt gets as far as the database, which refuses it. Only the
  // beginning is compared, because each engine words the rest in its own way.
  EXPECT_TRUE(error_of(call("connect", {{"connection_id", "none"}})).starts_with("Database error: "));
  EXPECT_EQ(error_of(call("connect", {{"connection_id", "bw"}})),
            "Invalid parameter: Bitwarden session expired. Please unlock Bitwarden and reconnect. (item: item-1, field: "
            "field-2)");
  const Json listing = value_of(call("list_connections", Json::object()));
  EXPECT_EQ(entry(listing, kc)["connected"], true);
  // A failed attempt must not leave an entry that counts as open.
  for (const char* id : {"plain", "none", "bw"}) EXPECT_EQ(entry(listing, id)["connected"], false) << id;

  mcp().close_stdin();
  const auto status = mcp().wait(std::chrono::seconds(2));  // ends by itself with a connection open
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // Checked after the process has ended, so the output searched is complete.
  EXPECT_EQ(mcp().err().find(password), std::string::npos) << "a password reached the trace";
}

// The generator names the instances after their driver, so a failure shows which engine it
// concerns.
INSTANTIATE_TEST_SUITE_P(Engines, ServerConnectTest,
                         ::testing::Values(Server{"postgres", "VELLUMDOCK_TEST_PG"}, Server{"mysql", "VELLUMDOCK_TEST_MYSQL"}),
                         [](const auto& info) { return info.param.driver; });

TEST_F(ConnectionsTest, AChildInheritsItsParentsConnectTimeout) {
  VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(port, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(password, "VELLUMDOCK_TEST_PG_PASSWORD");
  TcpProxy proxy(host, static_cast<std::uint16_t>(std::stoi(port)));
  // Set before the first connect, so that the attempt gets no answer through the proxy and can
  // only end by its time limit.
  proxy.stall();
  write_connections(Json::array({
      record("parent", "Parent", {{"connectionTimeoutSeconds", 2}}),
      {{"id", "child"}, {"name", "Child"}, {"host", "127.0.0.1"}, {"port", proxy.port()}, {"database", "vellum_test"},
       {"user", "postgres"}, {"sslMode", nullptr}, {"password", password}, {"passwordStorage", {{"kind", "plaintext"}}},
       {"parentConnectionId", "parent"}},
  }));
  // The first call also starts the server, so the measured time includes its start-up.
  const auto started = std::chrono::steady_clock::now();
  const std::string error = error_of(call("connect", {{"connection_id", "child"}}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(error.empty());
  // The bounds lie around the parent's 2 s: at least 1.5 s shows that there was a wait and not an
  // immediate refusal, and less than 8 s that no much longer limit was used.
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << error;
  EXPECT_LT(took, std::chrono::seconds(8)) << error;
  EXPECT_EQ(mcp().err().find(password), std::string::npos);
}

// ── SSH tunnels ─────────────────────────────────────────────────────────────────────────────

class TunnelConnectTest : public ConnectionsTest {
 protected:
  // These must be set before tunnelled() is called: it takes the port from the running sshd and
  // converts pg_port to a number.
  std::unique_ptr<Sshd> sshd;
  std::string pg_host, pg_port, pg_password;

  Json tunnelled(const std::string& id, std::optional<std::string> pin) {
    Json tunnel = {{"host", "127.0.0.1"}, {"port", sshd->port()}, {"user", *test_setting("VELLUMDOCK_TEST_SSH_USER")},
                   {"auth", {{"kind", "privateKey"}, {"path", *test_setting("VELLUMDOCK_TEST_SSH_KEY")},
                             {"passphraseStorage", {{"kind", "none"}}}}}};
    // No pin leaves the member out, while an empty pin writes an empty string. The test expects
    // both to be treated as not pinned.
    if (pin) tunnel["hostKeyFingerprint"] = *pin;
    return {{"id", id}, {"name", "Tunnel " + id}, {"host", pg_host}, {"port", std::stoi(pg_port)}, {"database", "vellum_test"},
            {"user", "postgres"}, {"sslMode", nullptr}, {"password", pg_password}, {"passwordStorage", {{"kind", "plaintext"}}},
            {"sshTunnel", tunnel}};
  }
};

TEST_F(TunnelConnectTest, OnlyAPinnedHostKeyOpensATunnelAndAChildNeedsItsParentOpen) {
  VD_REQUIRE_SETTING(config, "VELLUMDOCK_TEST_SSH_CONFIG");
  VD_REQUIRE_SETTING(h, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(p, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(pw, "VELLUMDOCK_TEST_PG_PASSWORD");
  pg_host = h;
  pg_port = p;
  pg_password = pw;
  std::string why;
  // On failure `why` receives the reason, which the assertion below prints.
  sshd = Sshd::start(config, false, why);
  ASSERT_TRUE(sshd) << why;
  // Differs from the key of the running sshd, to reach the mismatch error and not the one for a
  // missing pin.
  const std::string other = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // Has no tunnel of its own and names "pinned" as its parent, so it depends on that connection
  // being open.
  Json child = {{"id", "child"}, {"name", "Child"}, {"host", pg_host}, {"port", std::stoi(pg_port)}, {"database", "vellum_test"},
                {"user", "postgres"}, {"sslMode", nullptr}, {"password", pg_password},
                {"passwordStorage", {{"kind", "plaintext"}}}, {"parentConnectionId", "pinned"}};
  write_connections(Json::array({tunnelled("unpinned", std::nullopt), tunnelled("empty", ""), tunnelled("wrong", other),
                                 tunnelled("pinned", sshd->fingerprint()), child}));
  const std::string user = *test_setting("VELLUMDOCK_TEST_SSH_USER");

  // The start-up probe's connection is logged a moment after the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Taken before the refused calls. If the log is still the same afterwards, the refusal came
  // before sshd was contacted at all.
  const std::string before = sshd->log();
  for (const char* id : {"unpinned", "empty"}) {
    EXPECT_EQ(error_of(call("connect", {{"connection_id", id}})),
              "SSH tunnel error: Host key not pinned for " + user + "@127.0.0.1:" + std::to_string(sshd->port()) +
                  "; connect once in the desktop application to confirm it");
  }
  EXPECT_EQ(sshd->log(), before) << "sshd was contacted";

  // Has to come before "pinned" is opened below. Connecting the child does not open the parent;
  // the error gives the parent's display name, not its id.
  EXPECT_EQ(error_of(call("connect", {{"connection_id", "child"}})), "Connection 'Tunnel pinned' is not connected");
  EXPECT_EQ(error_of(call("connect", {{"connection_id", "wrong"}})),
            "SSH host key mismatch \u2014 expected " + other + ", got " + sshd->fingerprint());
  const Json listing = value_of(call("list_connections", Json::object()));
  // None of the failures may leave anything open, and "pinned" must not have been opened as a side
  // effect of the child's attempt.
  for (const char* id : {"unpinned", "empty", "wrong", "pinned", "child"}) {
    EXPECT_EQ(entry(listing, id)["connected"], false) << id;
  }

  const Json opened = value_of(call("connect", {{"connection_id", "pinned"}}));
  EXPECT_EQ(opened["connected"], true);
  // The key matched its pin, so there is no new fingerprint to report.
  EXPECT_FALSE(opened.contains("newHostKeyFingerprint"));
  // The same call that failed above succeeds now that the parent is open.
  EXPECT_EQ(value_of(call("connect", {{"connection_id", "child"}}))["connected"], true);
  EXPECT_EQ(mcp().err().find(pg_password), std::string::npos);
}

}  // namespace
}  // namespace vellumdock::testing
