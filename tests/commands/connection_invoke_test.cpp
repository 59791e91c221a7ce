// The connection commands end to end through the headless driver `vellumdock-invoke --events`:
// the answers the interface gets and the events it is sent, against PostgreSQL, MariaDB and a
// SQLite file.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "support/test_env.hpp"
#include "support/json_member.hpp"

using vellumdock::testing::member;

namespace vellumdock::commands::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vellumdock::testing::test_setting;

// Parses one JSON value per non-empty line, in file order. A file that was not created reads as no
// lines, so the caller sees an empty vector; a line that is not JSON throws from `Json::parse` and
// fails the test.
std::vector<Json> json_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// What one run left behind. `answers[i]` belongs to the i-th request, `events` keeps the order of
// sending, and `err` serves as the explanation printed when an expectation on the run fails.
struct Session {
  std::vector<Json> answers;
  std::vector<Json> events;
  std::string err;
};

// One run of the driver over `requests`, with a fresh data directory.
Session invoke(const std::vector<Json>& requests) {
  vellumdock::testing::TempDir dir;
  {
    // The inner scope closes the stream, so the requests are flushed to disk before the driver
    // reads them.
    std::ofstream in(dir.path() / "in.jsonl");
    for (const auto& r : requests) in << r.dump() << '\n';
  }
  // The single quotes keep the shell from splitting a temporary path that has a space in it.
  const auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
  // `env -u` drops the log setting and the session bus address the test runner may have, so
  // neither reaches the driver. VELLUMDOCK_INVOKE_BIN is a string literal joined in at compile
  // time.
  const std::string command = "env -u VELLUMDOCK_LOG -u DBUS_SESSION_BUS_ADDRESS VELLUMDOCK_DATA_DIR=" + at("data") +
                              " " VELLUMDOCK_INVOKE_BIN " --idle-schema-worker --events " + at("events.jsonl") + " < " + at("in.jsonl") +
                              " > " + at("out.jsonl") + " 2> " + at("err.txt");
  // `std::system` gives a wait status, not an exit code, hence the WIFEXITED and WEXITSTATUS
  // checks below.
  const int status = std::system(command.c_str());
  Session s;
  s.answers = json_lines(dir.path() / "out.jsonl");
  s.events = json_lines(dir.path() / "events.jsonl");
  std::ifstream err(dir.path() / "err.txt");
  s.err = std::string(std::istreambuf_iterator<char>(err), {});
  // EXPECT, because gtest's ASSERT macros need a function returning void. The run goes on after a
  // failure here, so callers check the number of answers themselves before indexing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.err;
  EXPECT_EQ(s.answers.size(), requests.size()) << s.err;
  return s;
}

Json request(const std::string& cmd, Json args = Json::object()) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// The activity records of the run: "OPERATION status" per connection id, in order.
std::vector<std::string> activity(const Session& s, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : s.events) {
    const auto& p = member(e, "payload");
    if (member(e, "event") == "log_event" && member(p, "kind") == "sql" && member(p, "connection_id") == id) {
      // An expectation and not part of the filter: a sql record of this id with another category
      // fails the test instead of being passed over.
      EXPECT_EQ(member(p, "category"), "connection");
      out.push_back(member(p, "operation").get<std::string>() + " " + member(p, "status").get<std::string>());
    }
  }
  return out;
}

// The connection states sent for one id, in order and with repeats kept, so a surplus event shows
// up as an extra element.
std::vector<std::string> states(const Session& s, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : s.events) {
    if (member(e, "event") == "connection_state_event" && member(e, "payload", "id") == id) out.push_back(member(e, "payload", "state"));
  }
  return out;
}

// Only the host decides whether the server counts as configured. Once it is set, the port must be
// set too and be a number, while database, user and password fall back to "".
std::optional<Json> server_params(const std::string& prefix, const char* driver) {
  auto host = test_setting(prefix + "_HOST");
  if (!host) return std::nullopt;
  return Json{{"name", prefix},
              {"host", *host},
              {"port", std::stoi(*test_setting(prefix + "_PORT"))},
              {"database", test_setting(prefix + "_DATABASE").value_or("")},
              {"user", test_setting(prefix + "_USER").value_or("")},
              {"password", test_setting(prefix + "_PASSWORD").value_or("")},
              {"sslMode", nullptr},
              {"connectionTimeoutSeconds", 10},
              {"driver", driver}};
}

// Declares `var` in the calling test, so it has to be a macro, and it expands to several
// statements. The host requirement comes first because the dereference after it relies on that
// setting being present.
#define VD_REQUIRE_PARAMS(var, prefix, driver)  \
  VD_REQUIRE_SETTING(var##_host_, prefix "_HOST"); \
  Json var = *server_params(prefix, driver)

struct Engine {
  const char* prefix;
  const char* driver;
  std::string refusal;  // the server's text for a wrong password
};

// Runs one conversation in a single driver process: "e1" connects with the right password, "e2"
// with a wrong one. Answers are checked by position, so a request added in the middle shifts every
// index after it.
void expect_the_command_lifecycle(const Json& params, const std::string& refusal) {
  Json wrong = params;
  wrong["password"] = "not-the-password";
  const auto s = invoke({
      request("list_connections"),
      request("connect", {{"id", "e1"}, {"params", params}}),
      request("connect", {{"id", "e2"}, {"params", wrong}}),
      request("list_connections"),
      request("ping_connection", {{"id", "e1"}}),
      request("hint_table_navigation", {{"connectionId", "e1"}, {"table", "t"}}),
      request("hint_table_navigation", {{"connectionId", "e1"}, {"schema", ""}, {"table", "t"}}),
      request("hint_table_navigation", {{"connectionId", "nobody"}, {"schema", "public"}, {"table", "t"}}),
      request("test_connection", {{"params", params}}),
      request("disconnect", {{"id", "e1"}}),
      request("disconnect", {{"id", "e1"}}),
      request("reconnect_connection", {{"id", "e1"}}),
      request("list_connections"),
  });
  // Must be an ASSERT: the indexing below would read past the end if the driver had stopped early.
  ASSERT_EQ(s.answers.size(), 13u);
  EXPECT_EQ(s.answers[0], Json::parse(R"({"ok":[]})"));
  const Json& info = s.answers[1]["ok"];
  EXPECT_EQ(info["id"], "e1");
  EXPECT_EQ(info["connected"], true);
  EXPECT_EQ(info["host"], params["host"]);
  EXPECT_EQ(s.answers[2]["err"]["kind"], "Database");
  EXPECT_EQ(s.answers[2]["err"]["message"], refusal);
  // One entry and not two: the refused "e2" leaves nothing in the list, and "e1" is listed with
  // the same summary its connect returned.
  ASSERT_EQ(s.answers[3]["ok"].size(), 1u);
  EXPECT_EQ(s.answers[3]["ok"][0], info);
  EXPECT_EQ(s.answers[4], Json::parse(R"({"ok":null})"));
  // A missing `schema` key is refused while the arguments are decoded, and the error is a plain
  // string, not a kind and message object. The next two answers show that an empty schema and an
  // unknown connection id are both accepted.
  EXPECT_EQ(s.answers[5]["err"], "invalid args `schema` for command `hint_table_navigation`: command "
                                 "hint_table_navigation missing required key schema");
  EXPECT_EQ(s.answers[6], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(s.answers[7], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(s.answers[8], Json::parse(R"({"ok":{}})"));
  EXPECT_EQ(s.answers[9], Json::parse(R"({"ok":null})"));
  // The first disconnect removed "e1", so a second one and a reconnect both fail to find it.
  // Objects of `ordered_json` also compare by key order, so "kind" has to come before "message".
  EXPECT_EQ(s.answers[10], Json::parse(R"({"err":{"kind":"ConnectionNotFound","message":"Connection not found: e1"}})"));
  EXPECT_EQ(s.answers[11], Json::parse(R"({"err":{"kind":"ConnectionNotFound","message":"Connection not found: e1"}})"));
  EXPECT_EQ(s.answers[12], Json::parse(R"({"ok":[]})"));

  // Connect, ping and the two disconnects each leave one record; the hints, the test and the
  // refused reconnect leave none under this id.
  EXPECT_EQ(activity(s, "e1"), (std::vector<std::string>{"CONNECT success", "PING success", "DISCONNECT success",
                                                         "DISCONNECT error"}));
  EXPECT_EQ(activity(s, "e2"), std::vector<std::string>{"CONNECT error"});
  // Three states only: the failed second disconnect and the failed reconnect send no state event
  // for "e1".
  EXPECT_EQ(states(s, "e1"), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(states(s, "e2"), (std::vector<std::string>{"connecting", "disconnected"}));
}

TEST(ConnectionCommandsThroughTheDriver, PostgresLifecycle) {
  VD_REQUIRE_PARAMS(p, "VELLUMDOCK_TEST_PG", "postgres");
  // The text names the user, so the configured PostgreSQL user has to be "postgres".
  expect_the_command_lifecycle(p, R"(password authentication failed for user "postgres")");
}

TEST(ConnectionCommandsThroughTheDriver, MariadbLifecycle) {
  VD_REQUIRE_PARAMS(p, "VELLUMDOCK_TEST_MYSQL", "mysql");
  // MariaDB puts the user and the client's address into the refusal, so the settings must log in
  // as "vellum" and the server must see the connection coming from 127.0.0.1.
  expect_the_command_lifecycle(p, "Access denied for user 'vellum'@'127.0.0.1' (using password: YES)");
}

TEST(ConnectionCommandsThroughTheDriver, SqliteConnectAndAMissingFile) {
  vellumdock::testing::TempDir dir;
  const std::string file = (dir.path() / "local.db").string();
  sqlite3* db = nullptr;
  // Opening and closing without a write leaves an empty file, which SQLite takes as an empty
  // database.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_close(db);
  Json params{{"name", "Local"}, {"host", ""},       {"port", 0},          {"database", "main"},
              {"user", ""},      {"password", ""},   {"sslMode", nullptr}, {"driver", "sqlite"},
              {"filePath", file}};
  Json missing = params;
  // SQLite creates a missing file by default, so the refusal expected below also shows that a
  // mistyped path does not turn into a new database.
  missing["filePath"] = (dir.path() / "gone.db").string();
  const auto s = invoke({request("connect", {{"id", "s1"}, {"params", params}}),
                         request("test_connection", {{"params", missing}}),
                         request("connect", {{"id", "s2"}, {"params", missing}})});
  ASSERT_EQ(s.answers.size(), 3u);
  EXPECT_EQ(s.answers[0]["ok"]["filePath"], file);
  const Json refusal = {{"kind", "InvalidParameter"},
                        {"message", "Invalid parameter: SQLite database file not found: " + missing["filePath"].get<std::string>()}};
  EXPECT_EQ(s.answers[1]["err"], refusal);
  EXPECT_EQ(s.answers[2]["err"], refusal);
  EXPECT_EQ(activity(s, "s1"), std::vector<std::string>{"CONNECT success"});
  // The refused connect is still recorded under the id it was asked for.
  EXPECT_EQ(activity(s, "s2"), std::vector<std::string>{"CONNECT error"});
  EXPECT_TRUE(activity(s, "").empty()) << "the test sends no activity record";
}

}  // namespace
}  // namespace vellumdock::commands::test
