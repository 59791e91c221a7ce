// The MCP server commands through the headless driver, on the fixed port, with curl and a
// foreign listener as the other programs on the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "commands/live_driver.hpp"
#include "mcp/http_client.hpp"
#include "support/json_member.hpp"

using vellumdock::testing::member;

namespace vellumdock::commands {
namespace {

using Json = nlohmann::ordered_json;
using testing::LiveDriver;

// Starts and stops the MCP server through a live driver and compares several views of it: the
// command's answer, the port file, the activity events and what an HTTP request to the port gets.
// The fixture keeps the data folder and the events file side by side in one temporary folder, so
// deleting the data does not touch the events. Commands go one at a time through LiveDriver::call,
// and their effects are then read from disk or from mcp_events(). Port 27420 is fixed, so these
// tests cannot overlap with another listener on it.
const Json stopped = Json::parse(R"({"ok":{"running":false,"port":null}})");
const Json running = Json::parse(R"({"ok":{"running":true,"port":27420}})");
const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// A file that cannot be opened gives an empty text, so comparing with the expected port also
// catches a missing file.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Json> with_method(const std::vector<Json>& events, const std::string& method) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (member(e, "method") == method) out.push_back(e);
  }
  return out;
}

class McpServerCommands : public ::testing::Test {
 protected:
  vellumdock::testing::TempDir dir;
  // Just a path: the fixture does not create the folder itself.
  std::filesystem::path data() const { return dir.path() / "data"; }
  std::filesystem::path port_file() const { return data() / "mcp-port"; }
  std::filesystem::path events() const { return dir.path() / "events.jsonl"; }

  std::string log_text() const {
    std::string all;
    std::error_code ec;
    // The error code turns a missing logs folder into an empty text.
    for (const auto& e : std::filesystem::directory_iterator(data() / "logs", ec)) all += file_text(e.path());
    return all;
  }
};

// Takes one driver through start, start, stop, stop, start and stop, so the repeated commands meet
// a server that is already in the wanted state.
TEST_F(McpServerCommands, StartStopAndStatusKeepTheServerTheFileAndTheActivityInStep) {
  LiveDriver driver(data(), events());
  EXPECT_EQ(driver.call("get_mcp_server_status"), stopped);
  EXPECT_EQ(driver.call("start_mcp_server"), running);
  EXPECT_EQ(driver.call("get_mcp_server_status"), running);
  EXPECT_EQ(file_text(port_file()), "27420");
  EXPECT_EQ(vellumdock::testing::post(27420, ping).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  auto started = with_method(driver.mcp_events(), "server/started");
  ASSERT_EQ(started.size(), 1u);
  // The start's event carries the port as text in its tool field; the stop's event leaves that
  // field null.
  EXPECT_EQ(started[0]["tool"], "27420");
  EXPECT_EQ(started[0]["duration_ms"], 0);
  EXPECT_EQ(started[0]["is_write"], false);
  EXPECT_TRUE(started[0]["connection_id"].is_null());

  // A second start changes nothing.
  EXPECT_EQ(driver.call("start_mcp_server"), running);
  EXPECT_EQ(with_method(driver.mcp_events(), "server/started").size(), 1u);

  EXPECT_EQ(driver.call("stop_mcp_server"), stopped);
  EXPECT_EQ(driver.call("get_mcp_server_status"), stopped);
  // The stop that ends a running server removes the file, unlike the second stop below.
  EXPECT_FALSE(std::filesystem::exists(port_file()));
  auto stopped_events = with_method(driver.mcp_events(), "server/stopped");
  ASSERT_EQ(stopped_events.size(), 1u);
  EXPECT_TRUE(stopped_events[0]["tool"].is_null());
  EXPECT_EQ(vellumdock::testing::post(27420, ping).status, 0);  // nothing listens

  // A second stop emits nothing and leaves a file alone, whoever wrote it.
  std::ofstream(port_file()) << "other";
  // Counts events of all methods, so that anything the stop emits would show.
  const auto before = driver.mcp_events().size();
  EXPECT_EQ(driver.call("stop_mcp_server"), stopped);
  EXPECT_EQ(driver.mcp_events().size(), before);
  EXPECT_EQ(file_text(port_file()), "other");

  // Start, stop, start: it binds again.
  EXPECT_EQ(driver.call("start_mcp_server"), running);
  // The start writes over the text "other" left from the step above.
  EXPECT_EQ(file_text(port_file()), "27420");
  EXPECT_EQ(with_method(driver.mcp_events(), "server/started").size(), 2u);
  EXPECT_EQ(vellumdock::testing::post(27420, ping).status, 200);
  EXPECT_EQ(driver.call("stop_mcp_server"), stopped);
  EXPECT_EQ(driver.finish(), 0);

  const std::string log = log_text();
  EXPECT_NE(log.find("MCP HTTP server listening"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("port":27420)"), std::string::npos) << log;
}

// Ends the driver without a stop command: the file goes away with the command, not with the end of
// the application.
TEST_F(McpServerCommands, TheApplicationsEndLeavesThePortFile) {
  {
    LiveDriver driver(data(), events());
    EXPECT_EQ(driver.call("start_mcp_server"), running);
    EXPECT_EQ(driver.finish(), 0);
  }
  EXPECT_EQ(file_text(port_file()), "27420");
}

TEST_F(McpServerCommands, WithoutTheDataDirectoryTheServerStartsAndWritesNoFile) {
  LiveDriver driver(data(), events());
  EXPECT_EQ(driver.call("get_mcp_server_status"), stopped);
  // Removed after a first answer, so the driver is already up when its folder disappears.
  std::filesystem::remove_all(data());
  EXPECT_EQ(driver.call("start_mcp_server"), running);
  // The start neither fails nor makes the folder again.
  EXPECT_FALSE(std::filesystem::exists(data()));
  EXPECT_EQ(vellumdock::testing::post(27420, ping).status, 200);
  EXPECT_EQ(driver.call("stop_mcp_server"), stopped);
  EXPECT_FALSE(std::filesystem::exists(data()));
}

TEST_F(McpServerCommands, APortHeldByAnotherProgramRefusesTheStartAndChangesNothing) {
  int ready[2];
  // The pipe tells the test when the port is taken; without it the driver could bind first.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(ready[1], 1);
    ::execl("/usr/bin/python3", "python3", "-c",
            "import socket,time\n"
            "s=socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"  // past earlier tests' TIME_WAIT
            "s.bind(('127.0.0.1',27420))\n"
            "s.listen()\n"
            "print('ready',flush=True)\n"
            "time.sleep(120)\n",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char got[6] = {};
  // Blocks until the child prints "ready", which it does after listen(). If python3 cannot be run,
  // the child exits, and as the parent has closed its own write end the read returns 0 and the
  // test stops instead of hanging.
  ASSERT_EQ(::read(ready[0], got, 5), 5);
  ::close(ready[0]);

  LiveDriver driver(data(), events());
  // The refusal is a plain text under err, not an object with kind and message.
  EXPECT_EQ(driver.call("start_mcp_server"),
            Json::parse(R"({"err":"Failed to bind MCP server on port 27420: Address already in use"})"));
  EXPECT_EQ(driver.call("get_mcp_server_status"), stopped);
  EXPECT_FALSE(std::filesystem::exists(port_file()));
  EXPECT_TRUE(driver.mcp_events().empty());
  EXPECT_EQ(log_text().find("MCP HTTP server listening"), std::string::npos);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The same driver can start once the holder is killed and waited for, so the refused start left
  // nothing behind that blocks a later one.
  EXPECT_EQ(driver.call("start_mcp_server"), running);
  EXPECT_EQ(driver.call("stop_mcp_server"), stopped);
}

}  // namespace
}  // namespace vellumdock::commands
