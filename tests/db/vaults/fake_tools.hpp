#pragma once
// The fake vault tools of bin/ first on PATH, their argv log and fixtures in a scratch folder,
// a runner context that finds only them, and logging at trace level into a private data
// directory whose files must never hold a test secret.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/temp_dir.hpp"
#include "db/tool_paths/tool_fixture.hpp"
#include "db/vaults/cli.hpp"
#include "logging.hpp"

namespace vellumdock::testing {

using Argvs = std::vector<std::vector<std::string>>;

// Every test secret holds this, so one search finds any leak.
inline constexpr std::string_view secret_mark = "s3cr3t";

class TraceLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("VELLUMDOCK_DATA_DIR", dir_->path().c_str(), 1);
    ::setenv("VELLUMDOCK_LOG", "trace", 1);
    auto handles = logging::init_logging();
    ASSERT_TRUE(handles) << handles.error();
  }
  void TearDown() override {
    logging::flush();
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_->path() / "logs", ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text.find(secret_mark), std::string::npos) << entry.path() << " holds a test secret";
    }
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
};

inline ::testing::Environment* const trace_log_environment =
    ::testing::AddGlobalTestEnvironment(new TraceLogEnvironment);

class FakeToolTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    std::filesystem::create_directories(fake_dir());
    std::filesystem::create_directories(no_dirs());
    setenv("PATH", std::string(VD_FAKE_BIN) + ":/usr/bin:/bin", 1);
    setenv("VD_FAKE_DIR", fake_dir().string(), 1);
    setenv("VD_FAKE_LOG", log_path().string(), 1);
  }

  std::filesystem::path fake_dir() const { return root() / "fake"; }
  std::filesystem::path log_path() const { return root() / "argv.log"; }
  std::filesystem::path no_dirs() const { return root() / "empty"; }

  // Finds the tools on PATH only: no fixed directories of this machine, no login shell.
  db::vaults::CliContext ctx() const {
    db::vaults::CliContext c;
    c.use_login_shell = false;
    c.fixed_dirs = std::vector<std::filesystem::path>{no_dirs()};
    return c;
  }
  void fixture(const std::string& name, const std::string& text) const { write_file(fake_dir() / name, text); }

  // The argument lists the fake tools were started with, in order.
  Argvs argvs() const { return records(log_path()); }
  // The BW_* and VAULT_* variables ("NAME=VALUE") each run got, in order.
  Argvs envs() const { return records(std::filesystem::path(log_path().string() + ".env")); }

 private:
  // A log of records of one line each, every record ended by "--".
  static Argvs records(const std::filesystem::path& path) {
    Argvs out(1);
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }
};

}  // namespace vellumdock::testing
