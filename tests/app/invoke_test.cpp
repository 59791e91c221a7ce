// The command table through app::invoke / app::invoke_handler, without a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "commands/changelog.hpp"
#include "commands/cli.hpp"
#include "db/manager.hpp"
#include "logging.hpp"
#include "temp_dir.hpp"

namespace vellumdock::app {
namespace {

using Json = nlohmann::ordered_json;

// Answers carry JSON text, so the plain message is turned into a quoted and escaped JSON string
// before it is compared. A line break in a name, for example, becomes \n.
std::string not_found(std::string_view name) { return Json(not_found_text(name)).dump(); }

// A data directory of the test's own whose "plugins" is a file, so creating it fails, and a
// changelog address that refuses: no command of the table reaches the network or the user's files.
class CommandSandbox {
 public:
  CommandSandbox() {
    // The old value is copied into a string at once, because the setenv below may invalidate the
    // pointer that getenv returned.
    const char* old = std::getenv("VELLUMDOCK_DATA_DIR");
    if (old) old_ = old;
    ::setenv("VELLUMDOCK_DATA_DIR", dir_.path().c_str(), 1);
    // A folder cannot be created where a file of that name already exists, whatever the rights of
    // the user, so this also works for root.
    std::ofstream(dir_.path() / "plugins") << "a file";
    commands::changelog::set_changelog_source({"https://127.0.0.1:1/changelog.json", ""});
  }
  ~CommandSandbox() {
    // The changelog source belongs to the whole process, so it is reset here for the tests that
    // run afterwards.
    commands::changelog::set_changelog_source({});
    if (old_) {
      ::setenv("VELLUMDOCK_DATA_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("VELLUMDOCK_DATA_DIR");
    }
  }

 private:
  // Members are destroyed after the destructor's body, so the environment is restored before this
  // directory is removed.
  testing::TempDir dir_;
  // Empty means the variable was not set before, which is different from set to an empty text: in
  // the first case it is removed again.
  std::optional<std::string> old_;
};

// Registers the log level slot and nothing else; a test that needs the connection manager or the
// CLI server adds it to `state` itself.
std::shared_ptr<Context> fresh_context() {
  auto ctx = std::make_shared<Context>();
  ctx->state.manage(std::make_shared<logging::InterfaceLogLevel>());
  return ctx;
}

TEST(CommandTable, HoldsTheEightySevenNamesOnceWithElevenSynchronous) {
  const auto names = command_names();
  EXPECT_EQ(names.size(), 87u);
  // A set drops duplicates, so equal sizes mean that no name occurs twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  std::set<std::string_view> sync;
  for (auto n : names) {
    if (is_sync_command(n)) sync.insert(n);
  }
  const std::set<std::string_view> expected{"install_cli",          "uninstall_cli",        "get_cli_install_status",
                                            "cli_respond",          "get_mcp_server_status", "stop_mcp_server",
                                            "set_frontend_log_level", "log_message",        "ensure_plugins_dir_cmd",
                                            "discover_plugins_cmd", "format_sql"};
  // Comparing whole sets reports a missing command as well as an extra one, and does not depend on
  // the table's order.
  EXPECT_EQ(sync, expected);
}

TEST(CommandTable, EveryNameIsRecognisedWithEmptyArguments) {
  CommandSandbox sandbox;
  auto ctx = fresh_context();
  for (auto name : command_names()) {
    // With no arguments a command that needs some stops at the first one, while a command without
    // any really runs. That is why the sandbox is needed here.
    const Answer a = invoke(ctx, name, "{}");
    EXPECT_NE(a.json, not_found(name)) << name;
    const Json err = Json::parse(a.json);
    // Either an answer, an AppError, or a plain text; never a bare not-found.
    if (!a.ok && err.is_string()) {
      const std::string text = err.get<std::string>();
      // The accepted texts are an unreadable argument, a state that was not registered, a command
      // that is not available, the macOS-only installer, and the two failures that the sandbox
      // brings about. Error objects are not looked at more closely.
      EXPECT_TRUE(text.starts_with("invalid args `") || text.starts_with("state not managed") ||
                  text.ends_with("not available yet") || text == "CLI install is macOS-only in this build" ||
                  text.starts_with("Failed to create plugins dir: ") || text.starts_with("error sending request for url ("))
          << name << ": " << text;
    }
  }
}

TEST(CommandTable, UnknownNamesAreNotRecognisedAndNamedAsSent) {
  auto ctx = fresh_context();
  // Names are compared exactly: another case, a trailing space or line break, and the empty name
  // are all unknown.
  for (std::string_view name : {"Connect", "connect ", "", "CONNECT", "list_tables\n"}) {
    bool answered = false;
    // For an unknown name invoke_handler returns false and leaves the callback uncalled, so its
    // caller has to answer. invoke, below, does so with the not-found text.
    EXPECT_FALSE(invoke_handler(ctx, name, {"{}"}, [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
    const Answer a = invoke(ctx, name, "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, not_found(name));
  }
}

// One refused call. An empty expected_error means that just the start of the text is compared,
// where the rest comes from the JSON parser.
struct ArgCase {
  std::string name;
  std::string args;
  std::string expected_error;  // the plain text the shell answers
};

TEST(CommandTable, ArgumentFailuresNameTheFirstArgumentThatCannotBeRead) {
  // Arguments are read in a fixed order and the first bad one is named: connect with {} lacks both
  // `id` and `params` but reports `id`. Nothing is converted, so "5" is no integer and "yes" no
  // boolean. A struct may also come as an array of its fields, which must then have exactly 5
  // elements, so 0 and 6 are refused. A key given twice is an error even though its values differ,
  // instead of the last one winning.
  const std::vector<ArgCase> cases = {
      {"connect", "{}", "invalid args `id` for command `connect`: command connect missing required key id"},
      {"connect", R"({"params":{}})", "invalid args `id` for command `connect`: command connect missing required key id"},
      {"connect", R"({"id":"a"})", "invalid args `params` for command `connect`: command connect missing required key params"},
      {"connect", R"({"id":null,"params":{}})", "invalid args `id` for command `connect`: invalid type: null, expected a string"},
      {"hint_table_navigation", R"({"connectionId":"c","table":"t"})",
       "invalid args `schema` for command `hint_table_navigation`: command hint_table_navigation missing required key schema"},
      {"get_related_records", R"({"connectionId":"c","table":"t","pkValue":1,"relationship":"r","limit":"5"})",
       "invalid args `limit` for command `get_related_records`: invalid type: string, expected a signed 64-bit integer"},
      {"execute_query", R"({"connectionId":"c","sql":"select 1","system":"yes"})",
       "invalid args `system` for command `execute_query`: invalid type: string, expected a boolean"},
      {"cache_sweep_orphans", R"({"knownConnections":[1],"knownTabsPerConnection":{}})",
       "invalid args `knownConnections` for command `cache_sweep_orphans`: invalid type: integer, expected a string at [0]"},
      {"log_message", R"({"level":"info","target":"t"})",
       "invalid args `message` for command `log_message`: command log_message missing required key message"},
      {"set_frontend_log_level", R"({"level":3})",
       "invalid args `level` for command `set_frontend_log_level`: invalid type: integer, expected a string"},
      {"test_ssh_tunnel", R"({"params":[]})",
       "invalid args `params` for command `test_ssh_tunnel`: invalid length 0, expected struct TestSshTunnelParams "
       "with 5 elements"},
      {"test_ssh_tunnel",
       R"({"params":[{"host":"h","port":22,"user":"u","auth":{"kind":"agent"}},null,null,false,null,null]})",
       "invalid args `params` for command `test_ssh_tunnel`: invalid length 6, expected struct TestSshTunnelParams "
       "with 5 elements"},
      {"test_ssh_tunnel",
       R"({"params":{"tunnel":{"host":"h","port":22,"user":"u","auth":{"kind":"agent"}},"trustNewHostKey":false,)"
       R"("trustNewHostKey":true}})",
       "invalid args `params` for command `test_ssh_tunnel`: duplicate field `trustNewHostKey`"},
      {"list_tables", "not json at all", ""},  // checked below: names connectionId
  };
  auto ctx = fresh_context();
  for (const auto& c : cases) {
    const Answer a = invoke(ctx, c.name, c.args);
    ASSERT_FALSE(a.ok) << c.name << " " << c.args;
    const Json err = Json::parse(a.json);
    ASSERT_TRUE(err.is_string()) << a.json;
    // This is the case that is not JSON. It is still reported against the first argument of the
    // command, connectionId.
    if (c.expected_error.empty()) {
      EXPECT_TRUE(err.get<std::string>().starts_with("invalid args `connectionId` for command `list_tables`: "))
          << err.get<std::string>();
    } else {
      EXPECT_EQ(err.get<std::string>(), c.expected_error) << c.name << " " << c.args;
    }
  }
}

TEST(CommandTable, OptionalArgumentsMayBeAbsentOrNull) {
  auto ctx = fresh_context();
  // The manager starts without connections, so the id "c" is unknown to it and the command fails
  // only after its arguments were accepted.
  ctx->state.manage(db::ConnectionManager::create(nullptr));
  // A missing schema and a null one must lead to the same result.
  for (const char* args : {R"({"connectionId":"c"})", R"({"connectionId":"c","schema":null})"}) {
    const Answer a = invoke(ctx, "list_tables", args);
    ASSERT_FALSE(a.ok);
    const Json err = Json::parse(a.json);
    ASSERT_TRUE(err.is_object()) << a.json;  // the command ran: its own AppError, not an argument error
    EXPECT_EQ(err["kind"], "ConnectionNotFound");
  }
}

TEST(CommandTable, BytesPayloadIsRefusedByCommandsWithArguments) {
  auto ctx = fresh_context();
  Answer got;
  // The second field of Payload marks the call as carrying bytes. log_message and
  // get_cli_install_status are both synchronous, so the callback has run by the time
  // invoke_handler returns and `got` can be read without waiting.
  ASSERT_TRUE(invoke_handler(ctx, "log_message", Payload{"", true}, [&](Answer a) { got = std::move(a); }));
  EXPECT_EQ(Json::parse(got.json),
            "invalid args `level` for command `log_message`: command log_message expected a value for key level but "
            "the IPC call used a bytes payload");
  // A command without interface arguments does not look at the payload.
  ASSERT_TRUE(invoke_handler(ctx, "get_cli_install_status", Payload{"", true}, [&](Answer a) { got = std::move(a); }));
  EXPECT_TRUE(got.ok);
}

TEST(CommandTable, ErrorFormsFollowTheCommand) {
  CommandSandbox sandbox;
  auto ctx = fresh_context();
  const Json install = Json::parse(invoke(ctx, "install_cli", "{}").json);
  EXPECT_EQ(install, "CLI install is macOS-only in this build");
  EXPECT_EQ(Json::parse(invoke(ctx, "uninstall_cli", "{}").json), install);
  // Text rejections for the six; the AppError object for the rest.
  for (std::string_view name : {"fetch_changelog", "start_mcp_server", "ensure_plugins_dir_cmd"}) {
    // The sandbox makes two of these fail: the changelog address refuses the connection, and a
    // file stands where the plugins folder should go.
    const Answer a = invoke(ctx, name, "{}");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(Json::parse(a.json).is_string()) << name << " " << a.json;
  }
  for (std::string_view name : {"commit_changes", "preview_changes_sql", "insert_row", "update_cell", "delete_row"}) {
    // One set of arguments serves all five commands. No connection "c" was opened, yet the answer
    // is not ConnectionNotFound: the refusal of row editing comes first.
    const Answer a = invoke(ctx, name, R"({"connectionId":"c","changes":[],"params":{}})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"({"kind":"QueryNotAllowed","message":"Query not allowed: row editing is not supported in this build"})")
        << name;
  }
  const Answer status = invoke(ctx, "get_cli_install_status", "{}");
  EXPECT_TRUE(status.ok);
  // The text is compared as it stands, so the order of the keys and the explicit nulls are part of
  // what is checked.
  EXPECT_EQ(status.json,
            R"({"supported":false,"installed":false,"installPath":"/usr/local/bin/vellumdock","currentTarget":null,"bundledWrapperPath":null,"upToDate":false})");
  const Answer settings = invoke(ctx, "open_local_network_settings", "{}");
  EXPECT_TRUE(settings.ok);
  // A command that succeeds without a result answers with a JSON null.
  EXPECT_EQ(settings.json, "null");
}

// Records each answer it is given and accepts just the id "waiting", so a test can check both what
// was passed on and how a refusal by the server is treated.
class FakeIpcServer final : public commands::cli::IpcServer {
 public:
  bool respond(std::string_view request_id, bool ok, std::string message) override {
    // The lock protects `answers`, since commands may call this from different threads.
    std::lock_guard lock(mutex);
    answers.emplace_back(std::string(request_id), ok, std::move(message));
    return request_id == "waiting";
  }
  std::mutex mutex;
  std::vector<std::tuple<std::string, bool, std::string>> answers;
};

TEST(CommandTable, CliRespondNeedsItsServerAndAnExactStatus) {
  auto ctx = fresh_context();
  // Built through Json because the text is compared with an answer that is already JSON.
  const std::string missing =
      Json("state not managed for field `server` on command `cli_respond`. The state must be registered before the "
           "command is used")
          .dump();
  // Without the socket server: always the missing-state text, whatever the arguments.
  EXPECT_EQ(invoke(ctx, "cli_respond", "{}").json, missing);
  EXPECT_EQ(invoke(ctx, "cli_respond", R"({"requestId":"r","status":"ok","message":"m"})").json, missing);

  auto server = std::make_shared<FakeIpcServer>();
  // The fake is registered under the interface type, because the command looks its state up by
  // that type and not by the class of the object.
  ctx->state.manage<commands::cli::IpcServer>(server);
  // The status is matched exactly, so "OK" is refused, and the empty list below shows that the
  // server was not called.
  const Answer upper = invoke(ctx, "cli_respond", R"({"requestId":"r","status":"OK","message":"m"})");
  EXPECT_FALSE(upper.ok);
  EXPECT_EQ(upper.json, R"("invalid status `OK`")");
  EXPECT_TRUE(server->answers.empty());

  // Both calls answer null although the fake returns true for the first id and false for the
  // second: the server's result is not passed on. Status "error" arrives as false and "ok" as
  // true.
  EXPECT_EQ(invoke(ctx, "cli_respond", R"({"requestId":"waiting","status":"error","message":"no"})").json, "null");
  EXPECT_EQ(invoke(ctx, "cli_respond", R"({"requestId":"gone","status":"ok","message":"fine"})").json, "null");
  ASSERT_EQ(server->answers.size(), 2u);
  EXPECT_EQ(server->answers[0], std::make_tuple(std::string("waiting"), false, std::string("no")));
  EXPECT_EQ(server->answers[1], std::make_tuple(std::string("gone"), true, std::string("fine")));
}

TEST(CommandTable, SetFrontendLogLevelMapsItsWords) {
  auto ctx = fresh_context();
  // This is the same object the command writes to, so its changes can be read here directly.
  auto slot = ctx->state.get<logging::InterfaceLogLevel>();
  // Five lower-case words have a level of their own. Any other text here gives 2, the value of
  // info: "Error" with a capital becomes 2 and not 0.
  const std::map<std::string, int> words{{"error", 0}, {"warn", 1},    {"info", 2}, {"debug", 3}, {"trace", 4},
                                         {"INFO", 2},  {"warning", 2}, {"", 2},     {"Error", 2}};
  for (const auto& [word, value] : words) {
    // 9 lies outside the range 0 to 4, so a call that left the slot untouched would be noticed,
    // even for a word that maps to the previous value.
    slot->value = 9;
    const Answer a = invoke(ctx, "set_frontend_log_level", Json{{"level", word}}.dump());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
    EXPECT_EQ(slot->value.load(), value) << "'" << word << "'";
  }
  // 1 differs from the fallback 2, so a refused call that still stored the fallback would show.
  slot->value = 1;
  EXPECT_FALSE(invoke(ctx, "set_frontend_log_level", "{}").ok);
  EXPECT_EQ(slot->value.load(), 1);  // a refused call changes nothing
}

TEST(CommandTable, ConcurrentAsynchronousInvocationsAreAllAnswered) {
  auto ctx = fresh_context();
  const std::vector<std::string_view> names{"open_local_network_settings", "list_tables", "connect",
                                            "commit_changes", "get_records"};
  std::mutex mutex;
  std::condition_variable cv;
  std::map<int, Answer> answers;
  std::vector<std::thread> threads;
  // Ten calls over five names, so each command runs twice: call 0 and call 5 are both
  // open_local_network_settings.
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      const auto name = names[i % names.size()];
      // `i` is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the test waits for all ten answers before its locals go
      // away.
      const bool known = invoke_handler(ctx, name, {R"({"connectionId":"c","id":"x"})"}, [&, i](Answer a) {
        std::lock_guard lock(mutex);
        // A second answer to the same call would simply replace the first in the map, so it has to
        // be caught here.
        EXPECT_FALSE(answers.contains(i)) << "answered twice";
        answers[i] = std::move(a);
        // The notification is sent with the lock still held, so the waiting thread cannot see the
        // tenth answer and destroy `cv` while it is in use.
        cv.notify_all();
      });
      EXPECT_TRUE(known);
    });
  }
  // Joining shows that the calls have returned, not that they were answered: an asynchronous
  // command may call back later from another thread. The wait below covers that.
  for (auto& t : threads) t.join();
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return answers.size() == 10; });
  EXPECT_TRUE(answers[0].ok);  // open_local_network_settings
  EXPECT_EQ(answers[0].json, "null");
  // Call 2 is connect. Its `id` is present, so the first argument it lacks is `params`; the extra
  // connectionId is not an error.
  EXPECT_EQ(Json::parse(answers[2].json), "invalid args `params` for command `connect`: command connect missing required key params");
}

}  // namespace
}  // namespace vellumdock::app
