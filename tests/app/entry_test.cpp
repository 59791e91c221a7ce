// The built programs: start modes and exit statuses of `vellumdock`, and the headless driver
// `vellumdock-invoke` end to end (logging filter, data directory, events).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/entry.hpp"
#include "temp_dir.hpp"

namespace vellumdock::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct ProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` (shell syntax, words already quoted) in `dir` with `input` on standard input.
ProcessRun run(const fs::path& dir, const std::string& env, const std::string& command, const std::string& input) {
  std::ofstream(dir / "stdin.txt") << input;
  const std::string line = "cd " + quote(dir.string()) + " && env -u VELLUMDOCK_LOG VELLUMDOCK_DATA_DIR=" +
                           quote((dir / "data").string()) + " " + env + " " + command + " < stdin.txt > stdout.txt 2> stderr.txt";
  const int raw = std::system(("bash -c " + quote(line)).c_str());
  ProcessRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(dir / "stdout.txt");
  r.err = read_file(dir / "stderr.txt");
  return r;
}

const std::string vellumdock = quote(VELLUMDOCK_BIN);
const std::string invoke_driver = quote(VELLUMDOCK_INVOKE_BIN);

TEST(StartModes, McpIsChosenByAnExactWholeArgumentAnywhere) {
  testing::TempDir dir;
  struct Case {
    std::string command;
    bool mcp;
  };
  const std::vector<Case> cases = {
      {vellumdock + " --mcp", true},
      {vellumdock + " postgres://localhost/db --mcp", true},
      {vellumdock + " open --mcp --other", true},
      {"bash -c " + quote("exec -a --mcp \"$0\"") + " " + vellumdock, true},  // as the program name
      {vellumdock + " --MCP", false},
      {vellumdock + " -mcp", false},
      {vellumdock + " --mcp=1", false},
  };
  for (const auto& c : cases) {
    const ProcessRun r = run(dir.path(), "", c.command, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_TRUE(r.out.empty()) << c.command << ": " << r.out;  // standard output carries only the protocol
    if (c.mcp) {
      EXPECT_EQ(r.status, 1) << c.command;
      EXPECT_NE(r.err.find("MCP server error: "), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 2) << c.command;
      EXPECT_TRUE(r.err.starts_with("vellumdock: ")) << r.err;
    }
  }
}

TEST(StartModes, McpLogRecordsGoToStandardErrorOnly) {
  testing::TempDir dir;
  const ProcessRun r = run(dir.path(), "VELLUMDOCK_LOG=debug", vellumdock + " --mcp", "\n");
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("DEBUG vellumdock_lib::app::entry: serving MCP over standard input and output"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "logs"));  // no log file in this mode
}

TEST(StartModes, HelpVersionAndUnparsableCommandLinesEndWithStatusTwo) {
  testing::TempDir dir;
  for (const char* args : {" --help", " --version", " connect --nope"}) {
    const ProcessRun r = run(dir.path(), "", vellumdock + args, "");
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_TRUE(r.err.starts_with("vellumdock: ")) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(StartModes, NoRequestAndOpenStartTheDesktop) {
  testing::TempDir dir;
  ::setenv("VELLUMDOCK_DATA_DIR", (dir.path() / "data").c_str(), 1);
  int started = 0;
  auto desktop = [&] {
    ++started;
    return 0;
  };
  EXPECT_EQ(run_main({"vellumdock"}, desktop), 0);
  EXPECT_EQ(run_main({"vellumdock", "open"}, desktop), 0);
  EXPECT_EQ(started, 2);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "data").c_str(), &st), 0);  // made private before the desktop starts
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("VELLUMDOCK_DATA_DIR");
}

std::vector<Json> lines_of(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::string log_text(const fs::path& data) {
  std::string all;
  for (const auto& e : fs::directory_iterator(data / "logs")) all += read_file(e.path());
  return all;
}

TEST(InvokeDriver, AnswersOneLinePerRequestInOrder) {
  testing::TempDir dir;
  const std::string input =
      "{\"cmd\":\"set_frontend_log_level\",\"args\":{\"level\":\"warn\"}}\n"
      "\n"
      "{\"cmd\":\"Connect\",\"args\":{}}\n"
      "{\"cmd\":\"connect\"}\n"
      "not json\n"
      "{\"cmd\":\"list_tables\",\"args\":{\"connectionId\":\"c\"}}\n";
  const ProcessRun r = run(dir.path(), "", invoke_driver, input);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto answers = lines_of(r.out);
  ASSERT_EQ(answers.size(), 5u) << r.out;
  EXPECT_EQ(answers[0], Json::parse(R"({"ok":null})"));
  EXPECT_EQ(answers[1], Json::parse(R"({"err":"Command Connect not found"})"));
  EXPECT_EQ(answers[2]["err"], "invalid args `id` for command `connect`: command connect missing required key id");
  EXPECT_TRUE(answers[3]["err"].is_string());
  EXPECT_EQ(answers[4]["err"]["kind"], "InvalidParameter");
}

TEST(InvokeDriver, DebugRecordsReachTheFileOnlyWithTheFilterSet) {
  const std::string input =
      "{\"cmd\":\"log_message\",\"args\":{\"level\":\"debug\",\"target\":\"ui\",\"message\":\"a debug line\"}}\n"
      "{\"cmd\":\"log_message\",\"args\":{\"level\":\"info\",\"target\":\"ui\",\"message\":\"an info line\"}}\n";
  for (const bool with_filter : {false, true}) {
    testing::TempDir dir;
    const ProcessRun r = run(dir.path(), with_filter ? "VELLUMDOCK_LOG=frontend=debug" : "", invoke_driver, input);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = log_text(dir.path() / "data");
    EXPECT_NE(log.find("an info line"), std::string::npos);
    EXPECT_EQ(log.find("a debug line") != std::string::npos, with_filter) << log;
  }
}

TEST(InvokeDriver, KeepsTheUsersModesWarnsOnceAndForwardsOnlyAfterTheHandle) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "cache");
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "cache").c_str(), 0775);
  std::ofstream(data / "settings.json") << "{}";
  ::chmod((data / "settings.json").c_str(), 0644);

  const fs::path events = dir.path() / "events.jsonl";
  const ProcessRun r = run(dir.path(), "", invoke_driver + " --events " + quote(events.string()),
                    "{\"cmd\":\"log_message\",\"args\":{\"level\":\"warn\",\"target\":\"ui\",\"message\":\"hello\"}}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  // The user's entries keep their modes; what the program made is owner-only.
  for (const auto& [p, mode] : std::vector<std::pair<fs::path, unsigned>>{{data, 0755},
                                                                          {data / "cache", 0775},
                                                                          {data / "settings.json", 0644},
                                                                          {data / "cache" / "queries", 0700},
                                                                          {data / "logs", 0700}}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, mode) << p;
  }
  for (const auto& e : fs::directory_iterator(data / "logs")) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
  const std::string log = log_text(data);
  const std::string warning = "the data directory is open to other users";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "warned twice";
  // The start-up records were made before the handle was stored: in the file, never forwarded.
  EXPECT_NE(log.find("vellumdock-invoke starting"), std::string::npos);
  const auto forwarded = lines_of(read_file(events));
  ASSERT_EQ(forwarded.size(), 1u) << read_file(events);
  EXPECT_EQ(forwarded[0]["event"], "log_event");
  EXPECT_EQ(forwarded[0]["payload"]["message"], "hello");
  EXPECT_EQ(forwarded[0]["payload"]["target"], "ui");
}

}  // namespace
}  // namespace vellumdock::app
