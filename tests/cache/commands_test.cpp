// The five cache commands through the command table, as the interface calls them.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "cache_fixture.hpp"

namespace vellumdock::cache::test {
namespace {

using Json = nlohmann::ordered_json;

class CacheCommandsTest : public CacheFixture {
 protected:
  // The base SetUp runs first because cache() dereferences the optional it fills. The context gets
  // a copy of that Cache for the same data directory, so a command's effects can be checked on
  // disk through queries() and schemas(). ctx_ points at the base's rt_, which outlives this
  // class's own members.
  void SetUp() override {
    CacheFixture::SetUp();
    ctx_->state.manage(std::make_shared<Cache>(cache()));
    ctx_->runtime = &rt_;
  }
  // Arguments are passed as JSON text. The answer carries JSON text for success and failure alike,
  // with ok telling them apart.
  app::Answer call(std::string_view name, const Json& args) { return app::invoke(ctx_, name, args.dump()); }
  std::shared_ptr<app::Context> ctx_ = std::make_shared<app::Context>();
};

// The members stand in the order in which the writer puts them out, because a test compares the
// loaded text with this one byte for byte.
const char* const kEntry =
    R"({"storedAt":17,"statements":[{"columns":[{"name":"id","data_type":"int4","column_kind":"integer"}],)"
    R"("rows":[{"id":1},{"id":null}],"query_time_ms":2,"sql":"SELECT id FROM t","truncated":false}]})";

TEST_F(CacheCommandsTest, PutThenLoadAnswersTheSameJson) {
  const Json entry = Json::parse(kEntry);
  auto put = call("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k"}, {"entry", entry}});
  ASSERT_TRUE(put.ok) << put.json;
  EXPECT_EQ(put.json, "null");
  auto load = call("cache_load_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k"}});
  ASSERT_TRUE(load.ok) << load.json;
  EXPECT_EQ(load.json, kEntry);

  // The two-element array form is accepted too.
  Json pair = Json::array({5, entry["statements"]});
  // Position 0 is storedAt and position 1 the statements. The load that follows finds the 5 under
  // its member name, so the form used for the put is not kept.
  ASSERT_TRUE(call("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "p"}, {"entry", pair}}).ok);
  EXPECT_EQ(Json::parse(call("cache_load_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "p"}}).json)["storedAt"], 5);

  // An unknown key is a successful answer of null, not an error.
  auto miss = call("cache_load_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "none"}});
  ASSERT_TRUE(miss.ok);
  EXPECT_EQ(miss.json, "null");
}

TEST_F(CacheCommandsTest, ABadEntryIsAnArgumentErrorAndTouchesNothing) {
  const Json statements = Json::parse(kEntry)["statements"];
  // In turn: a negative time, a fractional time, statements of the wrong type, a missing storedAt,
  // and an array one element short.
  const std::vector<Json> bad{
      {{"storedAt", -1}, {"statements", statements}},
      {{"storedAt", 1.5}, {"statements", statements}},
      {{"storedAt", 1}, {"statements", "no"}},
      {{"statements", statements}},
      Json::array({1}),
  };
  for (const Json& entry : bad) {
    auto put = call("cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k"}, {"entry", entry}});
    ASSERT_FALSE(put.ok) << entry.dump();
    const Json err = Json::parse(put.json);
    // A malformed argument is answered with a bare JSON string, unlike the object with kind and
    // message that a rejected id gives.
    ASSERT_TRUE(err.is_string()) << put.json;
    EXPECT_TRUE(err.get<std::string>().starts_with("invalid args `entry` for command `cache_put_tab_entry`: "))
        << err.get<std::string>();
  }
  // Not even the directory of c1 may appear, so the entry has to be decoded before any path is
  // created.
  EXPECT_TRUE(names_in(queries()).empty());
}

TEST_F(CacheCommandsTest, InvalidIdsAnswerTheWireFormOfTheIdCheck) {
  const std::string expected =
      Json{{"kind", "InvalidParameter"}, {"message", "Invalid parameter: invalid cache id: \"a/b\""}}.dump();
  const std::vector<std::pair<std::string, Json>> calls{
      {"cache_put_tab_entry", {{"connectionId", "c1"}, {"tabId", "a/b"}, {"key", "k"}, {"entry", Json::parse(kEntry)}}},
      {"cache_load_tab_entry", {{"connectionId", "c1"}, {"tabId", "a/b"}, {"key", "k"}}},
      {"cache_clear_tab", {{"connectionId", "a/b"}, {"tabId", "t1"}}},
      {"cache_clear_connection", {{"connectionId", "a/b"}}},
  };
  // The bad id is a/b in every call, once as a tab and once as a connection for different
  // commands, so a single expected text fits them all.
  for (const auto& [name, args] : calls) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.json, expected) << name;
  }
}

TEST_F(CacheCommandsTest, ClearsAndTheSweepAnswerNull) {
  // c1 loses t3, which is not in its list, and keeps t1; t2 is listed but has no directory, and
  // none is made. c2 has an empty list and loses its tab. c3 is a known connection without a tab
  // list.
  for (const char* p : {"c1/t1/index.bin", "c1/t3/index.bin", "c2/t1/index.bin", "c3/t1/index.bin"}) {
    write_file(queries() / p, "x");
  }
  write_file(schemas() / "c3.json", "{}");
  auto sweep = call("cache_sweep_orphans",
                    Json::parse(R"({"knownConnections":["c1","c2","c3"],"knownTabsPerConnection":{"c1":["t1","t2"],"c2":[]}})"));
  ASSERT_TRUE(sweep.ok) << sweep.json;
  EXPECT_EQ(sweep.json, "null");
  EXPECT_EQ(names_in(queries() / "c1"), (std::set<std::string>{"t1"}));
  // A missing directory reads as empty too, so this holds whether or not the sweep keeps c2
  // itself.
  EXPECT_TRUE(names_in(queries() / "c2").empty());

  auto tab = call("cache_clear_tab", {{"connectionId", "c1"}, {"tabId", "t1"}});
  EXPECT_EQ(tab.json, "null");
  EXPECT_FALSE(fs::exists(queries() / "c1" / "t1"));
  // Clearing a connection takes its schema snapshot along with its tabs.
  auto conn = call("cache_clear_connection", {{"connectionId", "c3"}});
  EXPECT_EQ(conn.json, "null");
  EXPECT_FALSE(fs::exists(queries() / "c3"));
  EXPECT_FALSE(fs::exists(schemas() / "c3.json"));

  // A string stands where the list of tabs belongs. The empty knownConnections would make c1 an
  // orphan, so a sweep that began before checking all its arguments would delete it.
  auto wrong = call("cache_sweep_orphans", Json::parse(R"({"knownConnections":[],"knownTabsPerConnection":{"c1":"t1"}})"));
  ASSERT_FALSE(wrong.ok);
  EXPECT_TRUE(Json::parse(wrong.json).get<std::string>().starts_with(
      "invalid args `knownTabsPerConnection` for command `cache_sweep_orphans`: invalid type: string"))
      << wrong.json;
  EXPECT_TRUE(fs::exists(queries() / "c1"));  // refused before anything was touched
}

}  // namespace
}  // namespace vellumdock::cache::test
