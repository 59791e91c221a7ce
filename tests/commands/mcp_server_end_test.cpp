// A serve loop that ends by itself, in process (a fault of the accept loop makes it end): the
// server reads as stopped at once and the next start binds again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "app/setup.hpp"
#include "app/temp_dir.hpp"
#include "mcp/http_client.hpp"
#include "mcp/http_server.hpp"
#include "logging.hpp"

namespace vellumdock::commands {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Runs the application's commands in this process and makes the MCP server's accept loop fail
// through an injected fault. call() sends a command by name and returns its answer as text; the
// server's reports come back through RecordingApp, which the fixture puts into the shared context
// as the application. Those reports can arrive from the server's tasks while the test reads them,
// so a mutex guards the list. The environment variable, the fault and port 27420 outlive a single
// test, which is why SetUp and TearDown have to reset them.
class RecordingApp final : public app::AppHandle {
 public:
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    auto event = Json::parse(payload);
    // Other events are parsed and dropped; just the method of an MCP entry is kept, in order of
    // arrival.
    if (name == "log_event" && event["kind"] == "mcp") methods_.push_back(event["method"]);
    return {};
  }
  // Returns a copy made under the lock, so a test can walk it while reports still come in.
  std::vector<std::string> methods() const {
    std::lock_guard lock(mutex_);
    return methods_;
  }

 private:
  // mutable because emit() is const in the interface and yet has to lock and append.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> methods_;
};

// The log files of this process: the pipeline is installed once, in a folder of its own.
std::string log_text() {
  // Declared before installed, whose initialiser needs the path, and static so that the folder
  // outlasts the folder of a single test.
  static vellumdock::testing::TempDir logs;
  static const bool installed = [] {
    ::setenv("VELLUMDOCK_DATA_DIR", logs.path().c_str(), 1);
    return logging::init_logging().has_value();
  }();
  EXPECT_TRUE(installed);
  logging::flush();
  std::string all;
  std::error_code ec;
  // With the error code, a missing folder gives an empty loop in place of an exception.
  for (const auto& e : std::filesystem::directory_iterator(logs.path() / "logs", ec)) {
    std::ifstream in(e.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

const std::string stopped = R"({"running":false,"port":null})";
const std::string running = R"({"running":true,"port":27420})";

class ServerEnd : public ::testing::Test {
 protected:
  vellumdock::testing::TempDir dir;
  std::shared_ptr<app::Context> ctx = std::make_shared<app::Context>();
  std::shared_ptr<RecordingApp> events = std::make_shared<RecordingApp>();

  void SetUp() override {
    // Comes first, so that logging is set up on its own folder before the variable is pointed at
    // this test's folder.
    log_text();
    ::setenv("VELLUMDOCK_DATA_DIR", dir.path().c_str(), 1);
    ctx->app = events;
    logging::LoggingHandles handles{std::make_shared<app::AppHandleCell>(), std::make_shared<logging::InterfaceLogLevel>()};
    ASSERT_TRUE(app::manage_shared_state(ctx->state, handles));
  }
  void TearDown() override {
    // The fault is taken away before the stop, and the stop frees the fixed port for the next
    // test.
    mcp::http_server::set_accept_fault({});
    app::invoke(ctx, "stop_mcp_server", "");
  }
  std::string call(const char* name) {
    auto answer = app::invoke(ctx, name, "");
    return answer.json;
  }
  bool wait_for_status(const std::string& want) {
    // Polls up to 300 times with 10 ms between, about three seconds, because the loop ends in its
    // own time and not within a command.
    for (int i = 0; i < 300; ++i) {
      if (call("get_mcp_server_status") == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(ServerEnd, ALoopThatFailsLaterClearsItsStateKeepsTheFileAndReportsTheStop) {
  // Atomic, as the test sets it while the server's loop reads it.
  std::atomic<bool> fail{false};
  mcp::http_server::set_accept_fault([&fail]() -> std::error_code {
    if (fail) return std::make_error_code(std::errc::bad_file_descriptor);
    return {};
  });
  ASSERT_EQ(call("start_mcp_server"), running);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(vellumdock::testing::post(27420, ping).status, 200);
  fail = true;
  // The next connection is accepted (and served); the accept after it fails.
  EXPECT_EQ(vellumdock::testing::post(27420, ping).status, 200);
  ASSERT_TRUE(wait_for_status(stopped));
  // The second ping's report and the stop's come from two tasks, in either order.
  auto methods = events->methods();
  // One start, two pings and one stop.
  ASSERT_EQ(methods.size(), 4u);
  EXPECT_EQ(methods[0], "server/started");
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ping"), 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "server/stopped"), 1);
  const std::string log = log_text();
  const std::string error = "MCP HTTP server error: " + std::make_error_code(std::errc::bad_file_descriptor).message();
  EXPECT_NE(log.find(error), std::string::npos) << log;
  EXPECT_NE(log.find(R"("level":"ERROR")"), std::string::npos) << log;
  std::ifstream file(dir.path() / "mcp-port");
  // The file still holds the port: the loop's own end does not remove it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "27420");

  // Nothing listens, and a start binds again.
  EXPECT_EQ(vellumdock::testing::post(27420, ping).status, 0);
  // Cleared before the start, or the new loop would end in the same way.
  fail = false;
  EXPECT_EQ(call("start_mcp_server"), running);
  EXPECT_EQ(vellumdock::testing::post(27420, ping).status, 200);
  EXPECT_EQ(call("stop_mcp_server"), stopped);
  EXPECT_EQ(events->methods().back(), "server/stopped");
}

TEST_F(ServerEnd, ALoopThatEndsBeforeItsStartIsRecordedStillReadsAsStopped) {
  mcp::http_server::set_accept_fault([] { return std::make_error_code(std::errc::bad_file_descriptor); });
  // The loop may end before or after the start is recorded; twenty rounds give both orders a
  // chance to occur.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string answer = call("start_mcp_server");
    ASSERT_EQ(answer, running);
    // The next start has to wait for this, as each round is expected to add a start and a stop of
    // its own.
    ASSERT_TRUE(wait_for_status(stopped));
  }
  const auto methods = events->methods();
  ASSERT_EQ(methods.size(), 40u);
  // Even places hold starts and odd ones stops, so no stop is reported ahead of its start.
  for (std::size_t i = 0; i < methods.size(); ++i) EXPECT_EQ(methods[i], i % 2 ? "server/stopped" : "server/started");
  // A stop after the loop's own end does nothing more.
  EXPECT_EQ(call("stop_mcp_server"), stopped);
  EXPECT_EQ(events->methods().size(), 40u);
}

}  // namespace
}  // namespace vellumdock::commands
