// Tool paths: the version probe, the search in its order (with the login shell's answer taken
// only as an absolute last line), detection, and "tool-paths.json" read and written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "db/tool_paths.hpp"
#include "tool_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace tp = db::tool_paths;
using Json = nlohmann::ordered_json;
using db::types::tools::Tool;

// Tests how command-line tools are found, probed and overridden, with small shell scripts in place
// of the real programs. The search asks `which`, through a login shell when told to, then looks in
// the fixed directories, then at the extra paths; the probe runs a program and picks a version
// from its output; detection joins both with the user's overrides. A ToolPaths object holds the
// overrides and the login-shell switch and writes each change to "tool-paths.json". Results depend
// on PATH, HOME and the data directory, which tests set and the base fixture restores.
class ToolPathsTest : public ToolTest {
 protected:
  // PATH with `which` and the basic tools, but none of the five.
  void basic_path(const fs::path& first) { ::setenv("PATH", (first.string() + ":/usr/bin:/bin").c_str(), 1); }
  // Passed in place of the default directories, so a tool installed on the machine under one of
  // those cannot answer for the test.
  std::vector<fs::path> no_dirs;
};

TEST(VersionProbe, ThePieceWithADigitAndADotElseTheFirstLine) {
  // "tool-cli/2.15.0 Runtime/3.11" is cut at spaces and at "/", and the first fitting piece,
  // "2.15.0", wins over "3.11". A leading "v" is dropped, a trailing comma stays. In "tool 7" no
  // piece holds a dot, so the whole first line is the answer; "build 7\nrelease 1.x" shows that
  // later lines are searched before that fallback applies.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.30.0", "2.30.0"},
      {"Tool v1.2.3 (abc)", "1.2.3"},
      {"tool-cli/2.15.0 Runtime/3.11", "2.15.0"},
      {"Tool version 1.2.3, build 7", "1.2.3,"},
      {"tool 7", "tool 7"},
      {"  \n", ""},
      {"", ""},
      {"first line\r\nsecond", "first line"},
      {"build 7\nrelease 1.x", "1.x"},  // any piece that starts with a digit and holds a dot
      {"name\n  9.8.7  \n", "9.8.7"},
      {"Vault v1.17.2 ('abc'), built 2024", "1.17.2"},
  };
  for (const auto& [output, version] : cases) EXPECT_EQ(tp::version_from_output(output), version) << output;
}

TEST_F(ToolPathsTest, VersionProbeRunsTheToolAndReadsOnlyItsStandardOutput) {
  struct Case {
    std::string body;
    // An empty string and none differ: a tool that exits with 0 but prints nothing on standard
    // output gives "", while a failing exit code or output that is not UTF-8 gives none, even if a
    // version was printed.
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"echo 2.30.0", "2.30.0"},
      {"echo 'Tool v1.2.3 (abc)'", "1.2.3"},
      {"echo 'tool-cli/2.15.0 Runtime/3.11'", "2.15.0"},
      {"echo 'Tool version 1.2.3, build 7'", "1.2.3,"},
      {"echo 'tool 7'", "tool 7"},
      {"true", ""},
      {"echo 1.2.3 >&2", ""},
      {"echo 1.2.3; exit 1", std::nullopt},
      {"printf '1.2.\\377\\n'", std::nullopt},  // not UTF-8
      {"[ \"$1\" = --version ] && echo 4.5.6", "4.5.6"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto tool = write_script(bin() / ("tool" + std::to_string(n++)), c.body);
    EXPECT_EQ(tp::check_cli_version(tool.string()), c.version) << c.body;
  }
  // A program that cannot be started counts as one without a version, not as an error.
  EXPECT_EQ(tp::check_cli_version((bin() / "missing").string()), std::nullopt);
}

TEST_F(ToolPathsTest, TheSearchTakesWhichThenTheFixedDirectoriesThenTheExtraPaths) {
  const fs::path on_path = root() / "on-path";
  const fs::path first = root() / "first";
  const fs::path second = root() / "second";
  const std::vector<fs::path> dirs{first, second};
  write_script(on_path / "op", "echo 1.0.0");
  // Keeps /usr/bin and /bin behind the scratch directory, because `which` itself has to be found
  // through PATH.
  basic_path(on_path);
  EXPECT_EQ(tp::resolve_binary("op", {}, false, dirs), (on_path / "op").string()) << "which, trimmed";

  // Without which on PATH: the fixed directories in order, any kind of entry, links followed.
  ::setenv("PATH", (root() / "empty").c_str(), 1);
  write_file(second / "bw", "not even executable");
  // `first` does not exist yet and is passed over without ending the search.
  EXPECT_EQ(tp::resolve_binary("bw", {}, false, dirs), (second / "bw").string());
  fs::create_directories(first);
  fs::create_symlink(root() / "nowhere", first / "bw");  // broken: the file system cannot report on it
  EXPECT_EQ(tp::resolve_binary("bw", {}, false, dirs), (second / "bw").string());
  fs::remove(first / "bw");
  fs::create_symlink(second / "bw", first / "bw");
  // Both directories now have an entry and the earlier one wins. The answer is the link's own
  // path, not the file it points to.
  EXPECT_EQ(tp::resolve_binary("bw", {}, false, dirs), (first / "bw").string());

  // Then the extra paths, full paths of the executable, the first that exists.
  const std::vector<fs::path> extras{root() / "x1" / "docker", root() / "x2" / "docker", root() / "x3" / "docker"};
  // extras[0] is never created, so the search has to go on to extras[1] and stop there, before
  // extras[2]. An empty file is enough.
  write_file(extras[1], "");
  write_file(extras[2], "");
  EXPECT_EQ(tp::resolve_binary("docker", extras, false, dirs), extras[1].string());
  // The same name without the extra paths finds nothing, so the answer above came from them and
  // not from the directories.
  EXPECT_EQ(tp::resolve_binary("docker", {}, false, dirs), std::nullopt);
  // The defaults are the two fixed directories.
  const auto defaults = tp::default_fixed_dirs();
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0], "/usr/local/bin");
  EXPECT_EQ(defaults[1], "/opt/homebrew/bin");
}

TEST_F(ToolPathsTest, TheLoginShellAnswersOnlyWhenOnAndOnlyWithAnAbsoluteLastLine) {
  // $HOME/.profile greets and adds a directory to PATH that only a login shell sees.
  ::setenv("HOME", home().c_str(), 1);
  // This directory is not on the test's own PATH; only the start-up file written next adds it.
  write_script(home() / "login-bin" / "vault", "echo 'Vault v1.17.2'");
  write_file(home() / ".profile", "echo Welcome\necho\nPATH=\"$HOME/login-bin:$PATH\"\nexport PATH\n");
  basic_path(root() / "empty");
  // The shell prints "Welcome", an empty line and then the path, so the answer is right only if
  // the last line alone is taken.
  EXPECT_EQ(tp::resolve_binary("vault", {}, true, no_dirs), (home() / "login-bin" / "vault").string());
  // With the login shell off nothing is found, although the start-up file is still in place.
  EXPECT_EQ(tp::resolve_binary("vault", {}, false, no_dirs), std::nullopt);

  // A start-up file whose `which` answers something that is not an absolute path.
  write_file(home() / ".profile", "echo Welcome\nwhich() { echo \"relative/$1\"; }\n");
  // The function hides the real `which` and the last line becomes "relative/vault", which does not
  // start with "/".
  EXPECT_EQ(tp::resolve_binary("vault", {}, true, no_dirs), std::nullopt);
  // A greeting after the answer is the last line: not a path, so no answer.
  write_file(home() / ".profile", "PATH=\"$HOME/login-bin:$PATH\"\nwhich() { command which \"$@\"; echo Bye; }\n");
  // The last line is "Bye". The valid path one line earlier is not searched for.
  EXPECT_EQ(tp::resolve_binary("vault", {}, true, no_dirs), std::nullopt);
  // A failing `which` is no answer even when the start-up file printed a path.
  write_file(home() / ".profile", "echo /usr/bin/vault\n");
  // The start-up file no longer adds login-bin, so `which` fails. The last line printed is an
  // absolute path, which is why the exit status has to be checked as well.
  EXPECT_EQ(tp::resolve_binary("vault", {}, true, no_dirs), std::nullopt);
}

TEST_F(ToolPathsTest, NamesThatCouldBeShellTextOrOptionsFindNothing) {
  ::setenv("HOME", home().c_str(), 1);
  basic_path(root() / "empty");
  const fs::path marker = root() / "pwned";
  const std::vector<fs::path> dirs{bin()};
  // A file with this name really exists in the searched directory, so finding nothing means the
  // name was refused and not merely absent.
  write_file(bin() / "-a", "");
  // The first two would create the marker if pasted into a shell command. "op bw" would split into
  // two arguments, and an empty name joined to a directory gives the directory itself, which
  // exists.
  for (const std::string& name : {std::string("op;touch ") + marker.string(), std::string("$(touch ") + marker.string() + ")",
                                 std::string("-a"), std::string("../bin/op"), std::string(""), std::string("op bw"),
                                 std::string(".profile")}) {
    // The login shell is on, so the names are tried against the shell as well as the directories.
    EXPECT_EQ(tp::resolve_binary(name, {}, true, dirs), std::nullopt) << name;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ToolPathsTest, DetectionListsTheFiveInOrderWithOverridesProbedButNotChecked) {
  ::unsetenv("HOME");
  ::setenv("PATH", (root() / "empty").c_str(), 1);
  const fs::path dir = root() / "fixed";
  write_script(dir / "aws", "echo 'aws-cli/2.15.0 Python/3.11.6'");
  const auto docker = write_script(root() / "mine" / "docker", "echo 'Docker version 27.1.1, build 6312585'");
  // Three kinds of override: vault points at nothing, docker at a working script, and kubectl is
  // not among the five listed tools and so gets no entry in the result.
  const std::map<std::string, std::string> overrides{{"vault", (root() / "gone").string()},
                                                    {"docker", docker.string()},
                                                    {"kubectl", "/usr/bin/kubectl"}};
  const auto info = tp::detect_all_tools(false, overrides, std::vector<fs::path>{dir}, std::nullopt);
  // Compared as text, so the order of tools and members counts too. vault is available with a null
  // version because an override is taken without checking that it exists; docker's "27.1.1," keeps
  // the comma from the script's output; aws comes from the fixed directory and so has no override.
  EXPECT_EQ(codec::to_json(info),
            R"({"tools":[)"
            R"({"tool":"docker","available":true,"version":"27.1.1,","path_override":")" + docker.string() + R"("},)"
            R"({"tool":"op","available":false,"version":null,"path_override":null},)"
            R"({"tool":"bw","available":false,"version":null,"path_override":null},)"
            R"({"tool":"vault","available":true,"version":null,"path_override":")" + (root() / "gone").string() + R"("},)"
            R"({"tool":"aws","available":true,"version":"2.15.0","path_override":null}],)"
            R"("use_login_shell":false})");
}

TEST(ToolPathsFile, ReadsEitherMemberAbsentAndRefusesAnythingElseAsAWhole) {
  struct Case {
    std::string text;
    std::optional<std::string> read;  // written back, or none: the defaults apply
  };
  // An absent member takes its default, no overrides and the login shell on, but null is not the
  // same as absent and is refused. One member of the wrong type rejects the whole text: with
  // "use_login_shell":"yes" the valid docker override is lost too. What is read keeps the spaces
  // in " /d " and the unlisted kubectl, comes back with sorted names, and drops "extra".
  const std::vector<Case> cases = {
      {R"({})", R"({"overrides":{},"use_login_shell":true})"},
      {R"({"overrides":{}})", R"({"overrides":{},"use_login_shell":true})"},
      {R"({"use_login_shell":false})", R"({"overrides":{},"use_login_shell":false})"},
      {R"({"use_login_shell":false,"overrides":{"kubectl":"/k","docker":" /d "},"extra":1})",
       R"({"overrides":{"docker":" /d ","kubectl":"/k"},"use_login_shell":false})"},
      {R"({"use_login_shell":"yes","overrides":{"docker":"/d"}})", std::nullopt},
      {R"({"overrides":{"docker":1}})", std::nullopt},
      {R"({"overrides":[]})", std::nullopt},
      {R"({"overrides":null})", std::nullopt},
      {R"({"use_login_shell":null})", std::nullopt},
      {R"([{}, true])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = tp::tool_paths_from_json(Json::parse(c.text));
    if (!c.read) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text;
    // Checks the read through the writer: the value is turned back into JSON and compared as text.
    EXPECT_EQ(tp::tool_paths_to_json(*read).dump(), *c.read) << c.text;
  }
}

TEST_F(ToolPathsTest, LoadGivesTheDefaultsForAMissingOrDamagedFile) {
  // In order: no file, text that does not parse, valid JSON of the wrong shape, and an object with
  // one bad member.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>{}, std::optional<std::string>("{"), std::optional<std::string>("[1,2]"),
        std::optional<std::string>(R"({"overrides":{"docker":"/d"},"use_login_shell":"yes"})")}) {
    // Starts each round without the directory, so no round can read the file of the one before.
    fs::remove_all(data());
    if (text) write_file(data() / "tool-paths.json", *text);
    const auto paths = tp::ToolPaths::load();
    const auto data = paths.snapshot();
    EXPECT_TRUE(data.use_login_shell) << text.value_or("(no file)");
    // In the last case the file does hold a docker override; it must not get through beside the
    // default switch.
    EXPECT_TRUE(data.overrides.empty()) << text.value_or("(no file)");
    // Called without directories, load takes the two default ones.
    EXPECT_EQ(paths.fixed_dirs().size(), 2u);
  }
}

TEST_F(ToolPathsTest, ChangesAreWrittenWholeAndUnknownKeysSurvive) {
  // kubectl is not one of the tools that detection lists, yet each later write has to carry it
  // along.
  write_file(data() / "tool-paths.json", R"({"overrides":{"kubectl":"/opt/k"},"use_login_shell":true})");
  auto paths = tp::ToolPaths::load(no_dirs);
  ASSERT_TRUE(paths.set_override(Tool::Docker, "  /opt/tools/docker  "));
  EXPECT_EQ(paths.get_override(Tool::Docker), "  /opt/tools/docker  ") << "stored as given";
  ASSERT_TRUE(paths.set_use_login_shell(false));
  const Json file = Json::parse(read_file(data() / "tool-paths.json"));
  // The second change touched only the switch, but the file still holds the docker override: a
  // write puts out the whole state, not just the changed member.
  EXPECT_EQ(file.dump(), R"({"overrides":{"docker":"  /opt/tools/docker  ","kubectl":"/opt/k"},"use_login_shell":false})");
  EXPECT_NE(read_file(data() / "tool-paths.json").find("\n  \"overrides\""), std::string::npos) << "pretty-printed";
  ASSERT_TRUE(paths.set_override(Tool::Docker, std::nullopt));
  EXPECT_EQ(paths.get_override(Tool::Docker), std::nullopt);
  // Loads afresh from disk, so the removal is checked in the file and not only in the object's
  // memory.
  const auto reread = tp::ToolPaths::load(no_dirs).snapshot();
  EXPECT_EQ(reread.overrides, (std::map<std::string, std::string>{{"kubectl", "/opt/k"}}));
  EXPECT_FALSE(reread.use_login_shell);
  // The override is used unchanged, even where nothing exists.
  ASSERT_TRUE(paths.set_override(Tool::Aws, "relative/aws"));
  EXPECT_EQ(paths.resolve_tool(Tool::Aws), "relative/aws");
}

TEST_F(ToolPathsTest, AFailedWriteIsReportedAndTheChangeHoldsForTheRun) {
  // The directory must exist before its mode can be changed.
  fs::create_directories(data());
  ::chmod(data().c_str(), 0500);
  fs::path dir = data();
  if (::access(data().c_str(), W_OK) == 0) dir = "/proc/self";  // root writes anyway: a directory nobody can
  ::setenv("VELLUMDOCK_DATA_DIR", dir.c_str(), 1);
  // There is no "tool-paths.json" to read, so the switch starts at its default, on. The false
  // expected below can then come only from the setter whose write failed.
  auto paths = tp::ToolPaths::load(no_dirs);
  auto wrote = paths.set_use_login_shell(false);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind_name(), "Io") << wrote.error().display();
  EXPECT_FALSE(paths.use_login_shell());
  auto set = paths.set_override(Tool::Op, "/opt/op");
  EXPECT_FALSE(set);
  // The second failed change holds in memory beside the first, so callers see the new override
  // although nothing reached the disk.
  EXPECT_EQ(paths.get_override(Tool::Op), "/opt/op");
  ::chmod(data().c_str(), 0700);
}

}  // namespace
}  // namespace vellumdock::testing
