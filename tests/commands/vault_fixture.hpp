#pragma once
// The vault commands through one running `vellumdock-invoke` (so vault sessions last across
// requests), with the fake tools of tests/db/vaults/bin first on PATH, their fixtures changed
// between requests, their argv and BW_*/VAULT_* environment read back, and logging at trace
// level. After every test no test secret may be in the data directory (logs included), the
// "log_event"s or any fake's argv.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "codec/codec.hpp"
#include "db/types/connection.hpp"
#include "invoke_fixture.hpp"

namespace vellumdock::testing {

// Every test secret holds this, so one search finds any leak.
inline constexpr std::string_view secret_mark = "s3cr3t";

// One tool run as the fake logged it.
struct ToolRun {
  std::string tool_args;                     // the argv joined by spaces
  std::map<std::string, std::string> env;    // its BW_* and VAULT_* variables
};

class VaultTest : public InvokeTest {
 protected:
  void SetUp() override {
    InvokeTest::SetUp();
    fs::create_directories(fake_dir());
    env["PATH"] = std::string(VD_FAKE_BIN) + ":/usr/bin:/bin";
    env["HOME"] = home().string();
    env["VD_FAKE_DIR"] = fake_dir().string();
    env["VD_FAKE_LOG"] = log_path().string();
    env["VELLUMDOCK_LOG"] = "trace";
    args = {"--tool-dirs", "", "--events", events_path().string()};
    // The login shell stays out: a missing tool is missing at once.
    write_file(data() / "tool-paths.json", R"({"overrides":{},"use_login_shell":false})");
  }

  void TearDown() override {
    driver_.reset();
    std::vector<fs::path> files{events_path(), log_path()};
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data(), ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    for (const auto& f : files) {
      EXPECT_EQ(read_file(f).find(secret_mark), std::string::npos) << f << " holds a test secret";
    }
    if (fs::exists(data())) {
      EXPECT_NE(log_text().find("vellumdock-invoke starting"), std::string::npos) << "the trace log was written";
    }
    InvokeTest::TearDown();
  }

  fs::path fake_dir() const { return root() / "fake"; }
  fs::path log_path() const { return root() / "argv.log"; }
  fs::path events_path() const { return root() / "events.jsonl"; }

  // The driver of this test, started on first use.
  Driver& driver() {
    if (!driver_) {
      driver_ = std::make_unique<Driver>(env, args, root() / "driver.err");
      // Every log record also goes out as a "log_event".
      EXPECT_EQ(driver_->ask("set_frontend_log_level", {{"level", "trace"}}), ok(nullptr));
    }
    return *driver_;
  }
  Json ask(const std::string& cmd, Json cmd_args = Json::object()) { return driver().ask(cmd, std::move(cmd_args)); }

  void fixture(const std::string& name, const std::string& text) const { write_file(fake_dir() / name, text); }
  void drop(const std::string& name) const {
    std::error_code ec;
    fs::remove(fake_dir() / name, ec);
  }

  // Every tool run so far, in order; `since` skips the first ones.
  std::vector<ToolRun> runs(std::size_t since = 0) const {
    std::vector<ToolRun> out;
    std::istringstream argv_log(read_file(log_path()));
    std::string joined;
    for (std::string line; std::getline(argv_log, line);) {
      if (line == "--") {
        out.push_back({joined, {}});
        joined.clear();
      } else {
        joined += (joined.empty() ? "" : " ") + line;
      }
    }
    std::istringstream env_log(read_file(fs::path(log_path().string() + ".env")));
    std::size_t i = 0;
    for (std::string line; std::getline(env_log, line);) {
      if (line == "--") {
        ++i;
      } else if (i < out.size()) {
        const auto eq = line.find('=');
        out[i].env[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(since, out.size())));
    return out;
  }
  std::size_t run_count() const { return runs().size(); }
  static std::vector<std::string> commands_of(const std::vector<ToolRun>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.tool_args);
    return out;
  }

  // "connections.json" holding exactly these records.
  void save_connections(const std::vector<db::types::SavedConnection>& list) const {
    write_file(data() / "connections.json", R"({"version":3,"connections":)" + codec::to_json(list) +
                                                R"(,"neonCredentials":[],"neonProjects":[]})");
  }

 private:
  std::unique_ptr<Driver> driver_;
};

inline Json status(const std::string& provider, const std::string& state, Json detail) {
  return ok(Json{{"provider", provider}, {"state", state}, {"detail", std::move(detail)}});
}
inline Json invalid(const std::string& text) {
  return err(Json{{"kind", "InvalidParameter"}, {"message", "Invalid parameter: " + text}});
}

}  // namespace vellumdock::testing
