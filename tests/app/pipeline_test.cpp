// The installed desktop pipeline: file lines, forwarding to the interface, the two commands.
// The pipeline is process-wide and installs once, so this group runs in a binary of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "logging.hpp"
#include "logging/file.hpp"
#include "temp_dir.hpp"

namespace vellumdock::logging {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the installed logging pipeline from end to end. The fixture installs it once against a
// temporary data directory; records then enter through log, log_message or spdlog, and the tests
// read them back from the log files and from the events that RecordingApp collects. The
// environment filter decides first for both outputs, while the interface level limits only the
// events. Nothing is forwarded until a handle is stored, and that works once per process, so the
// tests share one static handle and must clear or restore what they leave in it.
class RecordingApp final : public app::AppHandle {
 public:
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(name, "log_event");
    events_.push_back(Json::parse(payload));
    return {};
  }
  // Hands over the collected events and leaves the list empty, so a call returns only what arrived
  // since the previous one.
  std::vector<Json> take() const {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Json> events_;
};

class Pipeline : public ::testing::Test {
 protected:
  // Runs once, before the first test. The data directory must be set before init_logging so that
  // the logs land in the temporary directory, and VELLUMDOCK_LOG is removed so that the default
  // "info" filter applies.
  static void SetUpTestSuite() {
    dir = new testing::TempDir;
    ::setenv("VELLUMDOCK_DATA_DIR", dir->path().c_str(), 1);
    ::unsetenv("VELLUMDOCK_LOG");
    auto installed = init_logging();
    ASSERT_TRUE(installed) << installed.error();
    handles = *installed;
  }

  static std::vector<Json> file_lines() {
    // Waits for queued lines to reach the file; without it a record just logged could be missing.
    flush();
    std::vector<Json> out;
    // Reads every file because a run that crosses midnight UTC leaves two. Directory order is
    // unspecified, so callers should not rely on the order of lines between files.
    for (const auto& entry : fs::directory_iterator(dir->path() / "logs")) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    }
    return out;
  }

  static bool file_has(std::string_view message) {
    for (const auto& l : file_lines()) {
      if (l["fields"]["message"] == message) return true;
    }
    return false;
  }

  static inline testing::TempDir* dir = nullptr;
  static inline LoggingHandles handles;
  static inline auto app = std::make_shared<RecordingApp>();
};

// One test: the one-shot cell is filled partway through, and what came before must stay unsent.
TEST_F(Pipeline, ForwardsOnlyAfterTheHandleIsStoredAndAtTheInterfaceLevel) {
  log(Level::Info, "vellumdock_lib::test", "before the handle", {{"n", 1}});
  ASSERT_TRUE(handles.app->set(app));
  // The second store is refused and the first handle stays in use: later events still arrive in
  // app.
  EXPECT_FALSE(handles.app->set(std::make_shared<RecordingApp>()));  // one-shot

  EXPECT_TRUE(file_has("before the handle"));
  EXPECT_TRUE(app->take().empty());  // never forwarded, not even later

  // Level 2: info and above; the environment filter ("info") decides first.
  log(Level::Info, "vellumdock_lib::test", "info record", {{"b", 1}, {"a", "x"}});
  log(Level::Debug, "vellumdock_lib::test", "debug record");
  // A direct spdlog call names no target, so its event gets "vellumdock_lib" and null fields.
  spdlog::warn("plain {} call", "spdlog");
  auto events = app->take();
  // Two of the three records arrive. The debug one is stopped by the environment filter, so it is
  // missing from the file as well.
  ASSERT_EQ(events.size(), 2u);
  const Json& e = events[0];
  EXPECT_EQ(e["kind"], "app");
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(e["id"].get<std::string>().size(), 36u);
  EXPECT_GT(e["timestamp_ms"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(e["level"], "info");
  EXPECT_EQ(e["target"], "vellumdock_lib::test");
  EXPECT_EQ(e["message"], "info record");
  EXPECT_EQ(e["fields"], R"({"a":"x","b":"1"})");
  std::vector<std::string> members;
  for (const auto& [k, v] : e.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"kind", "id", "timestamp_ms", "level", "target", "message", "fields"}));
  EXPECT_EQ(events[1]["target"], "vellumdock_lib");
  EXPECT_EQ(events[1]["message"], "plain spdlog call");
  EXPECT_TRUE(events[1]["fields"].is_null());
  EXPECT_NE(events[0]["id"], events[1]["id"]);
  EXPECT_FALSE(file_has("debug record"));

  // Level 4 forwards every level the environment filter lets through: still not debug.
  set_frontend_log_level(handles.level, "trace");
  log(Level::Debug, "vellumdock_lib::test", "debug at level 4");
  EXPECT_TRUE(app->take().empty());

  // Level 0 still forwards errors.
  set_frontend_log_level(handles.level, "error");
  log(Level::Warn, "vellumdock_lib::test", "a warning");
  log(Level::Error, "vellumdock_lib::test", "an error");
  events = app->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "an error");
  EXPECT_TRUE(file_has("a warning"));  // the file does not depend on the interface level
  // The level outlives this test, and the next one expects an info record to be forwarded.
  set_frontend_log_level(handles.level, "info");
}

TEST_F(Pipeline, LogMessageWritesUnderFrontendAndForwardsTheInterfacesTarget) {
  // The result is ignored on purpose: the handle may already be stored by an earlier test, but
  // must be stored here when this test runs alone.
  handles.app->set(app);
  // Throws away events left by earlier tests, so the count below covers only the calls that
  // follow.
  app->take();
  log_message("Warn", "", "capitalised level");  // not an exact word: info
  log_message("error", "ui::grid", "grid failed");
  log_message("debug", "ui", "filtered out");
  auto events = app->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["level"], "info");
  // The event carries the interface's own target even when it is empty, and target_module does not
  // show up among its fields.
  EXPECT_EQ(events[0]["target"], "");
  EXPECT_TRUE(events[0]["fields"].is_null());
  EXPECT_EQ(events[1]["level"], "error");
  EXPECT_EQ(events[1]["target"], "ui::grid");

  bool found = false;
  for (const auto& l : file_lines()) {
    // The files also hold lines from other tests, so only the matching message is examined.
    if (l["fields"]["message"] != "grid failed") continue;
    found = true;
    EXPECT_EQ(l["level"], "ERROR");
    // In the file the target is always "frontend" for these messages, and the interface's target
    // is kept as the field target_module.
    EXPECT_EQ(l["target"], "frontend");
    EXPECT_EQ(l["fields"], (Json{{"message", "grid failed"}, {"target_module", "ui::grid"}}));
    std::vector<std::string> members;
    for (const auto& [k, v] : l.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  }
  EXPECT_TRUE(found);
}

TEST_F(Pipeline, LogDirectoryAndFilesAreOwnerOnlyAndASecondInstallFails) {
  // Logging and flushing a record first makes sure that there is a file for the loop below to
  // check.
  log(Level::Info, "vellumdock_lib::test", "mode check");
  flush();
  struct stat st {};
  ASSERT_EQ(::stat((dir->path() / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(dir->path() / "logs")) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    EXPECT_TRUE(entry.path().filename().string().starts_with("vellumdock.log."));
  }
  // The fixture has already installed the pipeline, so both ways of installing must fail,
  // including the one for stderr.
  EXPECT_FALSE(init_logging());
  EXPECT_FALSE(init_stderr_logging());
}

}  // namespace
}  // namespace vellumdock::logging
