#pragma once
// The process's logging pipeline, installed once for a test binary, writing into a temporary data
// directory that is also the binary's VELLUMDOCK_DATA_DIR; its JSON-line records read back.
//
//   const auto* env = ::testing::AddGlobalTestEnvironment(new testing::LogFile("vd-neon", "debug"));
//   auto records = testing::LogFile::records("vellumdock_lib::neon::worker");  // oldest first
//   EXPECT_EQ(records.back()["fields"]["message"], "neon sync poll failed");
//
// The pipeline is process-wide: one LogFile per binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace vellumdock::testing {

class LogFile : public ::testing::Environment {
 public:
  using Json = nlohmann::ordered_json;

  LogFile(std::string tag, std::string filter) : tag_(std::move(tag)), filter_(std::move(filter)) {}

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / fmt::format("{}-{}", tag_, ::getpid());
    std::filesystem::create_directories(dir);
    ::setenv("VELLUMDOCK_DATA_DIR", dir.c_str(), 1);
    ::setenv("VELLUMDOCK_LOG", filter_.c_str(), 1);
    auto installed = logging::init_logging();
    ASSERT_TRUE(installed) << installed.error();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Everything written so far.
  static std::string text() {
    logging::flush();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) {
      std::ifstream in(entry.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // The records of `target` (every record when empty), oldest first.
  static std::vector<Json> records(std::string_view target = {}) {
    std::vector<Json> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (target.empty() || j["target"] == target) out.push_back(std::move(j));
    }
    return out;
  }
  // The records of `target` with this message.
  static std::vector<Json> records(std::string_view target, std::string_view message) {
    std::vector<Json> out;
    for (auto& r : records(target)) {
      if (r["fields"]["message"] == message) out.push_back(std::move(r));
    }
    return out;
  }

  static inline std::filesystem::path dir;

 private:
  std::string tag_;
  std::string filter_;
};

}  // namespace vellumdock::testing
