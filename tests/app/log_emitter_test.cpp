// Activity log entries: "sql" and "mcp" kinds, the query hook and operation names.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/log_emitter.hpp"

namespace vellumdock::db {
namespace {

using Json = nlohmann::ordered_json;

// Checks the JSON text that log entries become when they reach the application handle.
// RecordingApp takes the place of that handle: it keeps the name and payload of each emitted event
// in call order, and last() parses the newest one for the checks. Tests either call LogEmitter
// directly or go through SqlLogHook, which works out the operation name from the SQL itself. A
// mutex guards the recorded vectors because one test emits from four threads, but direct reads of
// them are unlocked and must wait until those threads have been joined.
class RecordingApp final : public app::AppHandle {
 public:
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    names.emplace_back(name);
    texts.emplace_back(payload);
    return {};
  }
  // Needs at least one earlier emit, because back() on an empty vector is undefined. A payload
  // that is not valid JSON throws here and so fails the test.
  Json last() const {
    std::lock_guard lock(mutex_);
    return Json::parse(texts.back());
  }
  // Mutable because emit() is const in the interface it overrides, yet has to record what it was
  // given.
  mutable std::vector<std::string> names;
  mutable std::vector<std::string> texts;

 private:
  mutable std::mutex mutex_;
};

// Returns the keys in the order they were written. This depends on Json being ordered_json; plain
// nlohmann::json sorts its keys and would hide a change of order.
std::vector<std::string> members(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The word ends at white space alone, so punctuation stays attached: "(select 1)" gives "(SELECT"
// and "vacuum;" gives "VACUUM;". When nothing is left after skipping, as with an unclosed block
// comment that swallows the rest, the result is "QUERY".
TEST(DetectOperation, NamesTheFirstWordAfterSpaceAndComments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  -- note\n/* block */ select 1", "SELECT"},
      {"with x as (select 1) select * from x", "WITH"},
      {"(select 1)", "(SELECT"},
      {"insert\tinto t values (1)", "INSERT"},
      {"\u00a0\u2003update t set a = 1", "UPDATE"},  // Unicode white space
      {"select\u3000 1", "SELECT"},
      {"straße", "STRASSE"},                        // full upper-casing
      {"", "QUERY"},
      {" \n\t ", "QUERY"},
      {"/* never closed select 1", "QUERY"},
      {"-- only a comment", "QUERY"},
      {"vacuum;", "VACUUM;"},
  };
  for (const auto& [sql, op] : cases) EXPECT_EQ(detect_operation(sql), op) << sql;
}

// An absent error is written as null, but absent data adds no member at all, which is why the
// expected list ends with "error".
TEST(LogEmitter, SqlEntryHasEveryMemberInOrderAndLeavesOutAbsentData) {
  RecordingApp app;
  LogEmitter(app).emit_sql("c1", types::SqlLogCategory::UserQuery, "SELECT", "select 1", {"public.t"}, 12, 3,
                           std::nullopt);
  ASSERT_EQ(app.names.back(), "log_event");
  Json e = app.last();
  EXPECT_EQ(members(e), (std::vector<std::string>{"kind", "id", "timestamp_ms", "connection_id", "category",
                                                  "operation", "sql", "tables", "duration_ms", "row_count", "status",
                                                  "error"}));
  EXPECT_EQ(e["kind"], "sql");
  EXPECT_EQ(e["category"], "user_query");
  EXPECT_EQ(e["tables"], Json::array({"public.t"}));
  EXPECT_EQ(e["duration_ms"], 12);
  EXPECT_EQ(e["row_count"], 3);
  EXPECT_EQ(e["status"], "success");
  EXPECT_TRUE(e["error"].is_null());

  const Json data = {{"tab", "t1"}};
  // No tables, no row count and an empty error text, plus extra data that must come after "error"
  // as the last member.
  LogEmitter(app).emit_sql("c1", types::SqlLogCategory::Mcp, "DELETE", "delete from t", {}, 0, std::nullopt, "",
                           &data);
  e = app.last();
  EXPECT_EQ(e["status"], "error");  // an empty error text is still an error
  EXPECT_EQ(e["error"], "");
  EXPECT_TRUE(e["row_count"].is_null());
  EXPECT_EQ(e["data"], data);
  EXPECT_EQ(members(e).back(), "data");
}

TEST(LogEmitter, ConnectionAndMcpEntries) {
  RecordingApp app;
  LogEmitter(app).emit_connection("c2", "CONNECT", 40, "Connection refused");
  Json e = app.last();
  EXPECT_EQ(e["category"], "connection");
  EXPECT_EQ(e["operation"], "CONNECT");
  EXPECT_TRUE(e["sql"].is_null());
  EXPECT_EQ(e["tables"], Json::array());
  EXPECT_TRUE(e["row_count"].is_null());
  // Uses contains() because operator[] on a non-const Json would insert a null "data" member
  // instead of showing that it is missing.
  EXPECT_FALSE(e.contains("data"));
  EXPECT_EQ(e["status"], "error");

  LogEmitter(app).emit_mcp("tools/call", "run_query", "c2", 7, std::nullopt, true);
  e = app.last();
  EXPECT_EQ(members(e), (std::vector<std::string>{"kind", "id", "timestamp_ms", "method", "tool", "connection_id",
                                                  "duration_ms", "status", "error", "is_write"}));
  EXPECT_EQ(e["kind"], "mcp");
  EXPECT_EQ(e["tool"], "run_query");
  EXPECT_EQ(e["is_write"], true);
  EXPECT_EQ(e["status"], "success");
  LogEmitter(app).emit_mcp("server/stopped", std::nullopt, std::nullopt, 0, std::nullopt, false);
  e = app.last();
  EXPECT_TRUE(e["tool"].is_null());
  EXPECT_TRUE(e["connection_id"].is_null());
}

TEST(SqlLogHook, TurnsEachReportIntoAnSqlEntry) {
  auto app = std::make_shared<RecordingApp>();
  SqlLogHook hook(app);
  const std::vector<std::string> tables{"main.users"};
  hook.on_query("c3", types::SqlLogCategory::SystemQuery,
                QueryEvent{.sql = " /* x */ pragma table_info(users)", .duration_ms = 5, .row_count = 4,
                           .error = std::nullopt, .tables = tables});
  Json e = app->last();
  EXPECT_EQ(e["connection_id"], "c3");
  EXPECT_EQ(e["category"], "system_query");
  EXPECT_EQ(e["operation"], "PRAGMA");
  EXPECT_EQ(e["sql"], " /* x */ pragma table_info(users)");
  EXPECT_EQ(e["tables"], Json::array({"main.users"}));
  EXPECT_EQ(e["row_count"], 4);
  // Empty SQL has no first word, so the operation falls back to "QUERY"; the error text alone
  // turns the status to "error".
  hook.on_query("c3", types::SqlLogCategory::UserQuery,
                QueryEvent{.sql = "", .duration_ms = 1, .row_count = std::nullopt, .error = "syntax error", .tables = {}});
  e = app->last();
  EXPECT_EQ(e["operation"], "QUERY");
  EXPECT_EQ(e["error"], "syntax error");
  EXPECT_EQ(e["status"], "error");
}

// Each thread draws its ids from a generator of its own: threads started together must not
// draw the same ones.
TEST(LogEmitter, EntriesNeverShareAnIdAcrossThreads) {
  RecordingApp app;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) LogEmitter(app).emit_connection("c", "PING", 0, std::nullopt);
    });
  }
  // Joining comes first because the loop below reads app.texts without taking the mutex.
  for (auto& t : threads) t.join();
  // a random (version 4, RFC 4122 variant) UUID in its usual text form
  const std::regex random_uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto& t : app.texts) {
    const auto id = Json::parse(t)["id"].get<std::string>();
    ASSERT_TRUE(std::regex_match(id, random_uuid)) << id;
    ids.insert(id);
  }
  // 4 threads times 250 entries make 1000 ids. The set drops duplicates, so a single repeated id
  // would leave 999 or fewer.
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace vellumdock::db
