// Plug-in discovery over one fixture tree: what is listed, what is skipped silently, what is
// skipped with a warning, and the plugins directory created on request.
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "invoke_fixture.hpp"

namespace vellumdock::testing {
namespace {

// Lays out plug-in directories on disk, runs the plug-in commands on them and compares the answers
// and the log. SetUp points VELLUMDOCK_DATA_DIR at a directory that is not there yet; plugins()
// lies below it, and so do the log files that logs() joins and warnings() filters. A tree has to
// be complete before the command is sent, and the log is read after the answer is in.
class PluginsTest : public InvokeTest {
 protected:
  void SetUp() override {
    InvokeTest::SetUp();
    data_dir = root() / "deep" / "data";  // its parents do not exist either
    env["VELLUMDOCK_DATA_DIR"] = data_dir.string();
  }
  fs::path plugins() const { return data_dir / "plugins"; }
  // An empty main_name leaves the main file out, so a manifest can name a file that is absent or
  // that the test puts there itself. Nothing compares main_name with the manifest's "main"; the
  // caller keeps them equal. write_file has to create missing parents, as for "lib/main.js".
  void plugin(const std::string& dir, const Json& manifest, const std::string& main_name, const std::string& main) {
    write_file(plugins() / dir / "manifest.json", manifest.dump(2));
    if (!main_name.empty()) write_file(plugins() / dir / main_name, main);
  }
  std::string logs() const {
    std::string all;
    std::error_code ec;
    // With the error_code overload a missing logs directory gives an empty string instead of an
    // exception. The iteration order of the files is unspecified, so callers must not rely on the
    // order of records across files.
    for (const auto& e : fs::directory_iterator(data_dir / "logs", ec)) all += read_file(e.path());
    return all;
  }
  // The messages of the log's warnings that begin with `prefix`.
  std::vector<std::string> warnings(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(logs());
    for (std::string line; std::getline(in, line);) {
      // The false turns exceptions off: a line that is not JSON comes back as a discarded value,
      // which is_object() rejects on the next line.
      const Json record = Json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("level", "") != "WARN") continue;
      const std::string message = record["fields"].value("message", "");
      if (message.starts_with(prefix)) out.push_back(message);
    }
    return out;
  }
  // Dumping the path as a JSON string adds the quotes and escapes with which the expected warnings
  // print it.
  static std::string quoted(const fs::path& p) { return Json(p.string()).dump(); }
  fs::path data_dir;
};

TEST_F(PluginsTest, TheDirectoryIsCreatedOnlyOnRequestWithItsParents) {
  const auto answers = invoke({{{"cmd", "discover_plugins_cmd"}},
                               {{"cmd", "ensure_plugins_dir_cmd"}},
                               {{"cmd", "ensure_plugins_dir_cmd"}},
                               {{"cmd", "discover_plugins_cmd"}}})
                           .answers;
  ASSERT_EQ(answers.size(), 4u);
  // A plugins directory that does not exist is an empty list, not an error.
  EXPECT_EQ(answers[0], ok(Json::array()));
  EXPECT_EQ(answers[1], ok(plugins().string()));
  // The second request finds the directory in place and must give the same answer as the first.
  EXPECT_EQ(answers[2], ok(plugins().string()));
  EXPECT_EQ(answers[3], ok(Json::array()));
  EXPECT_TRUE(fs::is_directory(plugins()));
}

TEST_F(PluginsTest, AFileNamedPluginsFailsTheCreationAndListsNothing) {
  write_file(plugins(), "not a directory");
  const auto answers = invoke({{{"cmd", "ensure_plugins_dir_cmd"}}, {{"cmd", "discover_plugins_cmd"}}}).answers;
  ASSERT_EQ(answers.size(), 2u);
  // The type is asserted first because get<std::string>() below would throw on anything but a
  // string.
  ASSERT_TRUE(answers[0].contains("err") && answers[0]["err"].is_string()) << answers[0];
  EXPECT_TRUE(answers[0]["err"].get<std::string>().starts_with("Failed to create plugins dir: ")) << answers[0];
  EXPECT_EQ(answers[1], ok(Json::array()));
}

// The tree has 13 entries and one call handles them all: 4 are listed, 3 are skipped silently, and
// 2 each are warned about for an invalid manifest, an unreadable main file and an unreadable
// manifest. A new entry must be added to the matching group of checks below.
TEST_F(PluginsTest, OneTreeListsTheGoodSkipsTheRestAndWarnsForTheBroken) {
  // "extra" and "author" are absent from the answer expected below, so unknown manifest keys are
  // accepted and dropped.
  const Json full = {{"id", "alpha"},       {"name", "Alpha"},        {"version", "1.0.0"},
                     {"description", "A"},  {"main", "index.js"},     {"permissions", {"read", "net"}},
                     {"extra", {{"x", 1}}}, {"author", "someone"}};
  plugin("alpha", full, "index.js", "export default 1;\n");
  plugin("bare", {{"id", "bare"}, {"name", "Bare"}, {"version", "0.1"}, {"main", "lib/main.js"}}, "lib/main.js", "// bare");
  plugin("twin", {{"id", "alpha"}, {"name", "Twin"}, {"version", "2"}, {"main", "m.js"}, {"description", nullptr}}, "m.js", "t");
  fs::create_directories(plugins() / "no-manifest");
  write_file(plugins() / "no-manifest" / "index.js", "x");
  write_file(plugins() / "loose.js", "a plain file");
  plugin("no-main", {{"id", "nm"}, {"name", "NM"}, {"version", "1"}}, "", "");
  plugin("main-missing", {{"id", "mm"}, {"name", "MM"}, {"version", "1"}, {"main", "gone.js"}}, "", "");
  plugin("bad-permissions", {{"id", "bp"}, {"name", "BP"}, {"version", "1"}, {"main", "m.js"}, {"permissions", {1}}}, "m.js", "x");
  // The byte 0xff cannot occur in UTF-8. The text is written directly because plugin() would call
  // dump(), which throws on such a string.
  write_file(plugins() / "not-utf8" / "manifest.json", "{\"id\":\"\xff\"}");
  // main names a FIFO: skipped with the read warning, never opened for a blocking read.
  plugin("fifo-main", {{"id", "ff"}, {"name", "FF"}, {"version", "1"}, {"main", "pipe.js"}}, "", "");
  // Opening a FIFO for reading blocks until a writer appears, and there is none here, so a plain
  // open would hang the command. plugin() has already created the directory.
  ASSERT_EQ(::mkfifo((plugins() / "fifo-main" / "pipe.js").c_str(), 0600), 0);
  fs::create_directories(plugins() / "fifo-manifest");
  ASSERT_EQ(::mkfifo((plugins() / "fifo-manifest" / "manifest.json").c_str(), 0600), 0);
  // A linked plug-in is listed under the link's name; a broken link is skipped.
  write_file(root() / "elsewhere" / "manifest.json", Json{{"id", "linked"}, {"name", "L"}, {"version", "3"}, {"main", "l.js"}}.dump());
  write_file(root() / "elsewhere" / "l.js", "linked();");
  fs::create_symlink(root() / "elsewhere", plugins() / "linked");
  fs::create_symlink(root() / "nowhere", plugins() / "broken");

  const Json a = call("discover_plugins_cmd");
  ASSERT_TRUE(a.contains("ok")) << a;
  std::map<std::string, Json> by_path;
  // Keyed by path, since ids repeat ("alpha" twice) and the test assumes no listing order.
  for (const auto& p : a["ok"]) by_path[p["path"].get<std::string>()] = p;
  ASSERT_EQ(by_path.size(), 4u) << a.dump(2);
  EXPECT_EQ(by_path[(plugins() / "alpha").string()],
            Json::parse(R"({"manifest":{"id":"alpha","name":"Alpha","version":"1.0.0","description":"A","main":"index.js","permissions":["read","net"]},)"
                        R"("path":")" + (plugins() / "alpha").string() + R"(","main_content":"export default 1;\n"})"));
  // The manifest leaves out description and permissions; the answer still carries both, as null.
  EXPECT_EQ(by_path[(plugins() / "bare").string()]["manifest"],
            Json::parse(R"({"id":"bare","name":"Bare","version":"0.1","description":null,"main":"lib/main.js","permissions":null})"));
  EXPECT_EQ(by_path[(plugins() / "twin").string()]["manifest"]["id"], "alpha") << "equal ids are both listed";
  EXPECT_EQ(by_path[(plugins() / "linked").string()]["main_content"], "linked();");
  // Member order of the answer.
  EXPECT_EQ(a["ok"][0].begin().key(), "manifest");

  const auto invalid = warnings("Invalid plugin manifest at ");
  ASSERT_EQ(invalid.size(), 2u) << logs();
  const std::string no_main = "Invalid plugin manifest at " + quoted(plugins() / "no-main" / "manifest.json") + ": missing field `main`";
  // Ends at the colon: the wording of the type error is left open, while a missing field is
  // matched by its full reason.
  const std::string bad_permissions = "Invalid plugin manifest at " + quoted(plugins() / "bad-permissions" / "manifest.json") + ": ";
  for (const auto& w : invalid) {
    EXPECT_TRUE(w.starts_with(no_main) || w.starts_with(bad_permissions)) << w;
    EXPECT_NE(w.find(" line "), std::string::npos) << w;
    EXPECT_NE(w.find(" column "), std::string::npos) << w;
  }
  const auto unread_main = warnings("Failed to read plugin main file ");
  // Compared as sets because the directories may be visited in any order.
  EXPECT_EQ(std::set<std::string>(unread_main.begin(), unread_main.end()),
            (std::set<std::string>{"Failed to read plugin main file " + quoted(plugins() / "main-missing" / "gone.js") +
                                       ": No such file or directory",
                                   "Failed to read plugin main file " + quoted(plugins() / "fifo-main" / "pipe.js") +
                                       ": not a regular file"}));
  const auto unread_manifest = warnings("Failed to read plugin manifest at ");
  EXPECT_EQ(std::set<std::string>(unread_manifest.begin(), unread_manifest.end()),
            (std::set<std::string>{"Failed to read plugin manifest at " + quoted(plugins() / "not-utf8" / "manifest.json") +
                                       ": stream did not contain valid UTF-8",
                                   "Failed to read plugin manifest at " + quoted(plugins() / "fifo-manifest" / "manifest.json") +
                                       ": not a regular file"}));
  // Searches the whole log and not just its warnings, so a mention of these paths at any level
  // fails the test.
  for (const char* silent : {"no-manifest", "loose.js", "broken"}) {
    EXPECT_EQ(logs().find(std::string("/plugins/") + silent), std::string::npos) << silent;
  }
}

}  // namespace
}  // namespace vellumdock::testing
