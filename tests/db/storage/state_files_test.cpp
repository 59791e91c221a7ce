// State files, store keys and the configuration-file names.
#include <gtest/gtest.h>

#include "db/storage.hpp"
#include "db/storage/state_files.hpp"
#include "store_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace storage = db::storage;
using json = nlohmann::ordered_json;

// Exercises the JSON state files and the check on configuration-file names, in a data directory
// private to each test. A store key picks the file; load_json answers a result around an optional,
// so failure, absence and a stored null stay three different outcomes. Key texts and
// configuration-file names are two separate lists: "keybindings" parses as a key while
// "keybindings.json" is refused as a configuration file, and for "connections" it is the other way
// round.
TEST_F(FileStoreTest, MissingStateFileReadsAsNoneAndCreatesOnlyTheDirectory) {
  auto value = storage::load_json(storage::StoreKey::Settings);
  ASSERT_TRUE(value);
  EXPECT_FALSE(*value);
  // The fixture leaves data() uncreated and mode() answers 0 for a missing path, so 0700 shows
  // that the load itself made the directory.
  EXPECT_EQ(mode(data()), 0700u);
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(FileStoreTest, StateFilesRoundTripInThePrettyLayout) {
  const json layout = json::parse(R"({"panes":[1,{"w":2.5}],"empty":[],"name":"x"})");
  ASSERT_TRUE(storage::save_json(storage::StoreKey::Layout, layout));
  // Compared byte for byte: two-space indent, an empty array on one line, no newline at the end.
  // Members keep their insertion order; sorted keys would put "empty" before "panes".
  EXPECT_EQ(*get("layout.json"),
            "{\n  \"panes\": [\n    1,\n    {\n      \"w\": 2.5\n    }\n  ],\n  \"empty\": [],\n  \"name\": \"x\"\n}");
  EXPECT_EQ(mode(file("layout.json")), 0600u);
  auto back = storage::load_json(storage::StoreKey::Layout);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, layout);

  put("history.json", "null");
  auto null_value = storage::load_json(storage::StoreKey::History);
  // Both layers are filled here: the read succeeded and the optional holds a value, which happens
  // to be JSON null. A missing file leaves the optional empty instead.
  ASSERT_TRUE(null_value && *null_value);
  EXPECT_TRUE((*null_value)->is_null());

  put("tabs.json", "{oops");
  auto broken = storage::load_json(storage::StoreKey::Tabs);
  ASSERT_FALSE(broken);
  // Damaged text is an error, not none, so a caller can tell it from a file that was never
  // written.
  EXPECT_NE(broken.error().get_if<db::types::AppError::InvalidParameter>(), nullptr);
}

TEST(StoreKeys, OnlyTheExactKeyTextsParse) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"settings", "settings.json"}, {"history", "history.json"},     {"tabs", "tabs.json"},
      {"layout", "layout.json"},     {"favorites", "favorites.json"}, {"tool-paths", "tool-paths.json"},
      {"keybindings", "keybindings.json"}};
  for (const auto& [text, file] : accepted) {
    auto key = storage::parse_store_key(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(storage::store_key_text(*key), text);
    EXPECT_EQ(storage::store_key_file(*key), file);
  }
  for (const char* text : {"Settings", "tool_paths", "connections", "folders", " settings", "settings.json", ""}) {
    EXPECT_FALSE(storage::parse_store_key(text)) << text;
  }
}

TEST_F(FileStoreTest, ConfigFileNamesAreExact) {
  for (const char* name : {"settings.json", "connections.json", "folders.json", "tabs.json", "layout.json",
                           "favorites.json", "history.json", "tool-paths.json"}) {
    auto path = storage::resolve_config_file(name);
    ASSERT_TRUE(path) << name;
    // No file has been put there: a known name resolves to its path whether or not the file
    // exists.
    EXPECT_EQ(*path, data() / name);
  }
  for (const std::string name : {"keybindings.json", "connections", "../settings.json", "/etc/settings.json",
                                 "sub/connections.json", "Settings.json"}) {
    auto path = storage::resolve_config_file(name);
    ASSERT_FALSE(path) << name;
    EXPECT_EQ(path.error().display(), "Invalid parameter: Unknown config file: " + name);
  }
}

TEST_F(FileStoreTest, DeletingConfigFiles) {
  ASSERT_TRUE(storage::save_connection(conn("a")));
  ASSERT_TRUE(storage::delete_config_file("connections.json"));
  EXPECT_FALSE(get("connections.json"));
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  // A deleted connections file reads as an empty list, not as an error.
  EXPECT_TRUE(read->empty());
  // Absent: nothing to do. Undecodable content can be removed too.
  EXPECT_TRUE(storage::delete_config_file("history.json"));
  put("connections.json", "{not json");
  EXPECT_TRUE(storage::delete_config_file("connections.json"));
  EXPECT_FALSE(get("connections.json"));
  auto refused = storage::delete_config_file("keybindings.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid parameter: Unknown config file: keybindings.json");
}

}  // namespace
}  // namespace vellumdock::testing
