// The store's interface commands through the command table.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "db/manager.hpp"
#include "mcp/protocol.hpp"
#include "store_fixture.hpp"

namespace vellumdock::testing {
namespace {

using Json = nlohmann::ordered_json;

// Drives the store through app::invoke, by command name and JSON text, and checks both the answers
// and the files left behind. The helpers return the parsed body, so a test can compare it whole.
class StoreCommands : public FileStoreTest {
 protected:
  // A wrong outcome is recorded without stopping the test, and the body is parsed either way.
  Json ok(std::string_view name, const std::string& args = "{}") {
    const app::Answer a = app::invoke(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return Json::parse(a.json);
  }
  Json err(std::string_view name, const std::string& args) {
    const app::Answer a = app::invoke(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    return Json::parse(a.json);
  }
  // ordered_json compares objects with their member order, so `kind` must stay before `message`
  // here.
  static Json invalid(const std::string& text) {
    return Json{{"kind", "InvalidParameter"}, {"message", "Invalid parameter: " + text}};
  }
};

TEST_F(StoreCommands, SavedConnectionsAndFolders) {
  EXPECT_EQ(ok("load_saved_connections"), Json::array());
  EXPECT_EQ(ok("load_folders"), Json::array());
  const std::string conn = R"({"id":"c1","name":"n","host":"h","port":5432,"database":"d","user":"u","sslMode":null,"folderId":"f1"})";
  // The connection names folder f1 before that folder exists, and the save still succeeds.
  EXPECT_TRUE(ok("save_connection", R"({"conn":)" + conn + "}").is_null());
  EXPECT_TRUE(ok("save_folder", R"({"folder":{"id":"f1","name":"F"}})").is_null());
  const Json list = ok("load_saved_connections");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["folderId"], "f1");
  EXPECT_EQ(ok("load_folders")[0]["name"], "F");
  EXPECT_TRUE(ok("delete_folder", R"({"id":"f1"})").is_null());
  // Deleting the folder keeps its connection but removes the `folderId` member altogether, rather
  // than leaving null.
  EXPECT_FALSE(ok("load_saved_connections")[0].contains("folderId"));

  const std::string child = R"({"id":"c2","name":"n","host":"h","port":5432,"database":"d","user":"u","sslMode":null,"parentConnectionId":"nope"})";
  EXPECT_EQ(err("save_connection", R"({"conn":)" + child + "}"), invalid("Parent connection not found: nope"));

  std::string log;
  log = captured_log([&] { EXPECT_TRUE(ok("delete_saved_connection", R"({"id":"c1"})").is_null()); });
  EXPECT_NE(log.find("saved connection deleted connection_id=c1"), std::string::npos) << log;
  // Unreadable JSON makes the next delete fail, which must be logged with the connection id and
  // the reason.
  put("connections.json", "{broken");
  log = captured_log([&] { err("delete_saved_connection", R"({"id":"c1"})"); });
  EXPECT_NE(log.find("failed to delete saved connection connection_id=c1 error=Invalid parameter: "), std::string::npos)
      << log;

  const app::Answer missing = app::invoke("delete_folder", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("missing required key id"), std::string::npos) << missing.json;
}

// A member given twice keeps its last occurrence wherever the text is read as a document: in
// "connections.json" and in command arguments. The earlier occurrence is not read at all (a
// wrong type there does not fail), and the other connections load beside the one that repeats.
TEST_F(StoreCommands, ARepeatedMemberKeepsItsLastOccurrenceInTheFileAndInArguments) {
  struct Case {
    const char* label;
    std::string conn;     // a connection record with one member given twice
    const char* id;       // its id once read
    const char* pointer;  // the member that repeats, read back
    Json last;            // its last occurrence
  };
  // In the last case the first port is a string and the second a number: reading the first at all
  // would fail the record, so 6543 shows that it was skipped.
  const std::vector<Case> cases = {
      {"id", R"({"id":"first","name":"n","host":"h","port":1,"database":"d","user":"u","id":"r-id"})", "r-id", "/id",
       "r-id"},
      {"region of an aws storage",
       R"({"id":"r-region","name":"n","host":"h","port":1,"database":"d","user":"u","passwordStorage":)"
       R"({"kind":"aws","profile":"p","region":"eu-west-1","secretId":"s","key":"k","region":"us-east-2"}})",
       "r-region", "/passwordStorage/region", "us-east-2"},
      {"name of an icon paint",
       R"({"id":"r-icon","name":"n","host":"h","port":1,"database":"d","user":"u",)"
       R"("paint":{"kind":"icon","name":"database","color":"#fff","name":"star"}})",
       "r-icon", "/paint/name", "star"},
      {"port, first of the wrong type",
       R"({"id":"r-port","name":"n","port":"5432","host":"h","database":"d","user":"u","port":6543})", "r-port",
       "/port", 6543},
  };
  const std::string plain = record_json("plain");

  // The file: every connection loads, each repeated member with its last value.
  std::string list = plain;
  // `plain` leads the list, so case i is loaded at index i + 1.
  for (const auto& c : cases) list += "," + c.conn;
  put("connections.json", R"({"version":3,"connections":[)" + list + "]}");
  Json loaded = ok("load_saved_connections");
  ASSERT_EQ(loaded.size(), cases.size() + 1) << loaded;
  EXPECT_EQ(loaded[0]["id"], "plain");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(loaded[i + 1]["id"], cases[i].id);
    // The pointer reaches nested members as well, such as the region inside `passwordStorage`.
    EXPECT_EQ(loaded[i + 1].at(Json::json_pointer(cases[i].pointer)), cases[i].last) << loaded[i + 1];
  }

  // The arguments: the same records saved one by one from a fresh file.
  std::filesystem::remove(file("connections.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(ok("save_connection", R"({"conn":)" + c.conn + "}").is_null());
  }
  // Here the whole `conn` argument repeats. Only `plain` may be stored; a saved `shadowed` would
  // make the count six instead of five.
  EXPECT_TRUE(ok("save_connection", R"({"conn":)" + record_json("shadowed") + R"(,"conn":)" + plain + "}").is_null());
  loaded = ok("load_saved_connections");
  ASSERT_EQ(loaded.size(), cases.size() + 1) << loaded;
  // Saved records keep the order of saving, and `plain` came last this time, so the index needs no
  // offset.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(loaded[i].at(Json::json_pointer(cases[i].pointer)), cases[i].last) << loaded[i];
  }
  EXPECT_EQ(loaded[cases.size()]["id"], "plain");  // the second `conn` argument
  EXPECT_TRUE(ok("save_folder", R"({"folder":{"id":"f","name":"old","name":"new"}})").is_null());
  // The stored folder gains an `order` of 0 that the argument did not carry.
  EXPECT_EQ(ok("load_folders"), Json::parse(R"([{"id":"f","name":"new","order":0}])"));

  // Connect parameters: a port given twice tests with the last one (SQLite: the file counts).
  auto ctx = std::make_shared<app::Context>();
  ctx->state.manage(db::ConnectionManager::create(nullptr));
  const std::string db_file = (root_ / "t.db").string();
  std::ofstream(db_file).flush();  // an empty file is an empty database
  // The first port, "x", has the wrong type and the last is 0, so the test succeeds only if the
  // earlier one is ignored.
  const app::Answer tested = app::invoke(
      ctx, "test_connection",
      R"({"params":{"name":"n","host":"","port":"x","database":"","user":"","password":"","driver":"sqlite",)"
      R"("filePath":")" + db_file + R"(","port":0,"driver":"sqlite"}})");
  EXPECT_TRUE(tested.ok) << tested.json;

  // The JSON-RPC request reader still meets both occurrences and refuses the second `method`.
  auto rpc = mcp::protocol::read_request(R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/list"})");
  ASSERT_FALSE(rpc);
  EXPECT_TRUE(rpc.error().starts_with("duplicate field `method`")) << rpc.error();
}

TEST_F(StoreCommands, StateFilesAcceptOnlyStoreKeys) {
  // An accepted key with nothing saved under it answers null, not an error.
  EXPECT_TRUE(ok("load_json", R"({"key":"settings"})").is_null());
  EXPECT_TRUE(ok("save_json", R"({"key":"keybindings","value":{"a":[1]}})").is_null());
  EXPECT_EQ(ok("load_json", R"({"key":"keybindings"})"), Json::parse(R"({"a":[1]})"));
  // Keys match exactly: connections and folders are not reachable through these commands, a
  // capital letter is enough for a refusal, and a path is no key.
  for (const char* key : {"connections", "folders", "Settings", "../settings"}) {
    EXPECT_EQ(err("load_json", std::string(R"({"key":")") + key + R"("})"), invalid(std::string("Unknown store key: ") + key));
    EXPECT_EQ(err("save_json", std::string(R"({"key":")") + key + R"(","value":1})"),
              invalid(std::string("Unknown store key: ") + key));
  }
  // The refused saves must not have created any file.
  EXPECT_EQ(other_entries({"keybindings.json"}), std::vector<std::string>{});
}

TEST_F(StoreCommands, ConfigFilesAreDeletedAndOpenedByExactName) {
  const std::string opener_log = (root_ / "opened.txt").string();
  const std::string bin = std::string(VD_TEST_SOURCE_DIR) + "/bin";
  // The test's bin directory goes first in PATH, so an opener found there is run before one of the
  // system; the log variable tells it where to write.
  const std::string path = bin + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("VD_TEST_OPENER_LOG", opener_log.c_str(), 1);

  // Even keybindings.json, a file the store itself writes, is not among the names these two
  // commands accept.
  for (const char* name : {"../settings.json", "/tmp/settings.json", "keybindings.json"}) {
    EXPECT_EQ(err("delete_config_file", std::string(R"({"filename":")") + name + R"("})"),
              invalid(std::string("Unknown config file: ") + name));
    EXPECT_EQ(err("open_config_file", std::string(R"({"filename":")") + name + R"("})"),
              invalid(std::string("Unknown config file: ") + name));
  }
  // history.json is an accepted name without a file: opening it is an error, while deleting it
  // succeeds.
  EXPECT_EQ(err("open_config_file", R"({"filename":"history.json"})"), invalid("Config file does not exist: history.json"));
  EXPECT_TRUE(ok("delete_config_file", R"({"filename":"history.json"})").is_null());

  put("settings.json", "{}");
  EXPECT_TRUE(ok("open_config_file", R"({"filename":"settings.json"})").is_null());
  EXPECT_TRUE(ok("open_config_folder").is_null());
  // The opener runs detached; give it a moment to write.
  std::string opened;
  // Waits up to 100 times 50 ms, about five seconds, and stops once two lines are there, one for
  // each open.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(opener_log);
    std::stringstream s;
    s << in.rdbuf();
    opened = s.str();
    if (count_of(opened, "\n") >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The order of the two lines is not assumed. The newline matters in the folder check: the
  // folder's path also begins the path of settings.json, so without it the file's line alone would
  // satisfy both checks.
  EXPECT_NE(opened.find((data() / "settings.json").string() + "\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find(data().string() + "\n"), std::string::npos) << opened;

  EXPECT_TRUE(ok("delete_config_file", R"({"filename":"settings.json"})").is_null());
  EXPECT_FALSE(get("settings.json"));
}

}  // namespace
}  // namespace vellumdock::testing
