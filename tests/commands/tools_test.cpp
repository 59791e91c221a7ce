// The external tool commands through the command table: detection, the path override and the
// login-shell switch, as the interface sends them.
#include "invoke_fixture.hpp"

namespace vellumdock::testing {
namespace {

// Sends the tool commands as JSON requests and checks the answers together with tool-paths.json,
// the file in the data directory that holds the path overrides and the login-shell switch. Tests
// seed that file or the environment before the first request, then look at the answers and, after
// a write, at the file. Single requests go through call(), while invoke() takes a list whose
// answers come back by the same index. The fixed tool order ties the tests together, since they
// also pick tools out of the answer by position.
class ToolCommandsTest : public InvokeTest {
 protected:
  // Takes the value under "ok", not the whole reply.
  static std::vector<std::string> order(const Json& info) {
    std::vector<std::string> names;
    for (const auto& t : info["tools"]) names.push_back(t["tool"].get<std::string>());
    return names;
  }
  // Tests index the tools array by this order: 0 is docker, 1 op, 2 bw, 3 vault and 4 aws.
  const std::vector<std::string> five{"docker", "op", "bw", "vault", "aws"};
};

TEST_F(ToolCommandsTest, WithoutAFileTheLoginShellIsOnAndNothingIsOverridden) {
  const Json a = call("detect_tools");
  ASSERT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(a["ok"]["use_login_shell"], true);
  EXPECT_EQ(order(a["ok"]), five);
  for (const auto& t : a["ok"]["tools"]) {
    EXPECT_TRUE(t["path_override"].is_null()) << t;
    // The four keys are tool, available, version and path_override; a null value is still sent,
    // not left out.
    EXPECT_EQ(t.size(), 4u) << t;
  }
  EXPECT_FALSE(fs::exists(data() / "tool-paths.json")) << "detection writes nothing";
}

TEST_F(ToolCommandsTest, TheFilesOrderAndUnknownKeysDoNotChangeTheAnswer) {
  write_file(data() / "tool-paths.json",
             R"({"use_login_shell":false,"overrides":{"aws":"/nowhere/aws","kubectl":"/k","op":"/nowhere/op"}})");
  const Json a = call("detect_tools");
  EXPECT_EQ(order(a["ok"]), five);
  EXPECT_EQ(a["ok"]["use_login_shell"], false);
  // An override counts as available without a version being known: the path here leads nowhere,
  // and the tool is still reported with available true.
  EXPECT_EQ(a["ok"]["tools"][1], Json::parse(R"({"tool":"op","available":true,"version":null,"path_override":"/nowhere/op"})"));
  EXPECT_EQ(a["ok"]["tools"][4]["path_override"], "/nowhere/aws");
  // docker has no override, so it has to be found, and with the login shell off it is not.
  EXPECT_EQ(a["ok"]["tools"][0], Json::parse(R"({"tool":"docker","available":false,"version":null,"path_override":null})"));
  // A later write keeps the key that names no tool.
  EXPECT_EQ(call("set_use_login_shell", {{"value", true}}), ok(nullptr));
  const Json file = Json::parse(read_file(data() / "tool-paths.json"));
  EXPECT_EQ(file["overrides"]["kubectl"], "/k");
  EXPECT_EQ(file["use_login_shell"], true);
}

TEST_F(ToolCommandsTest, SetToolPathTrimsAndClearsAndRefusesUnknownTools) {
  // One list of requests, so that each acts on the state left by those before it. Every path that
  // is set gets cleared again later: docker by a blank text, bw by a missing key and op by null.
  const auto answers = invoke({
                                  {{"cmd", "set_tool_path"}, {"args", {{"tool", "docker"}, {"path", "  /opt/tools/docker  "}}}},
                                  {{"cmd", "detect_tools"}},
                                  {{"cmd", "set_tool_path"}, {"args", {{"tool", "docker"}, {"path", "   "}}}},
                                  {{"cmd", "set_tool_path"}, {"args", {{"tool", "bw"}, {"path", "/opt/bw"}}}},
                                  {{"cmd", "set_tool_path"}, {"args", {{"tool", "bw"}}}},
                                  {{"cmd", "set_tool_path"}, {"args", {{"tool", "op"}, {"path", "/opt/op"}}}},
                                  {{"cmd", "set_tool_path"}, {"args", {{"tool", "op"}, {"path", nullptr}}}},
                                  {{"cmd", "set_tool_path"}, {"args", {{"tool", "Docker"}, {"path", "/x"}}}},
                                  {{"cmd", "set_tool_path"}, {"args", {{"path", "/x"}}}},
                                  {{"cmd", "set_use_login_shell"}, {"args", {{"value", "yes"}}}},
                              })
                           .answers;
  ASSERT_EQ(answers.size(), 10u);
  EXPECT_EQ(answers[0], ok(nullptr));
  // The spaces around the path are gone, so trimming happens before the value is kept.
  EXPECT_EQ(answers[1]["ok"]["tools"][0],
            Json::parse(R"({"tool":"docker","available":true,"version":null,"path_override":"/opt/tools/docker"})"));
  for (int i : {2, 3, 4, 5, 6}) EXPECT_EQ(answers[i], ok(nullptr)) << i;
  const std::string bad_tool = answers[7]["err"].get<std::string>();
  // Tool names are matched with their case, so "Docker" is refused while "docker" was accepted.
  EXPECT_TRUE(bad_tool.starts_with("invalid args `tool` for command `set_tool_path`: ")) << bad_tool;
  EXPECT_EQ(answers[8], err("invalid args `tool` for command `set_tool_path`: command set_tool_path missing required key tool"));
  EXPECT_TRUE(answers[9]["err"].get<std::string>().starts_with("invalid args `value` for command `set_use_login_shell`: "));
  // The three overrides were cleared and the three refused requests left no trace: the map is
  // empty and the switch still holds true.
  EXPECT_EQ(Json::parse(read_file(data() / "tool-paths.json")), Json::parse(R"({"overrides":{},"use_login_shell":true})"));
}

TEST_F(ToolCommandsTest, WithTheLoginShellOffAToolOnlyItFindsIsUnavailable) {
  env["HOME"] = home().string();
  // Neither login-bin nor bin() is on this PATH, so bw can be reached only through the login
  // shell.
  env["PATH"] = (root() / "empty").string() + ":/usr/bin:/bin";
  write_script(home() / "login-bin" / "bw", "echo 2024.6.0");
  // The profile prints a line before it changes PATH, so detection has to cope with extra output
  // from the login shell.
  write_file(home() / ".profile", "echo Welcome\nPATH=\"$HOME/login-bin:$PATH\"\nexport PATH\n");
  write_script(bin() / "vault", "echo 'Vault v1.17.2 (abc)'");
  args = {"--tool-dirs", bin().string()};
  const auto answers = invoke({{{"cmd", "detect_tools"}},
                               {{"cmd", "set_use_login_shell"}, {"args", {{"value", false}}}},
                               {{"cmd", "detect_tools"}}})
                           .answers;
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["ok"]["tools"][2], Json::parse(R"({"tool":"bw","available":true,"version":"2024.6.0","path_override":null})"));
  EXPECT_EQ(answers[1], ok(nullptr));
  EXPECT_EQ(answers[2]["ok"]["use_login_shell"], false);
  // The switch works on the very next detection: bw, found two requests earlier, is gone.
  EXPECT_EQ(answers[2]["ok"]["tools"][2]["available"], false);
  // The version is cut out of the tool's output: "Vault v1.17.2 (abc)" gives 1.17.2.
  EXPECT_EQ(answers[2]["ok"]["tools"][3], Json::parse(R"({"tool":"vault","available":true,"version":"1.17.2","path_override":null})"))
      << "a fixed directory still counts";
}

}  // namespace
}  // namespace vellumdock::testing
