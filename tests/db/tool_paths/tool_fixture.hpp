#pragma once
// A scratch folder for fake tools: executable scripts, a home directory, a data directory; and
// the process environment (PATH, HOME, the data directory) set for one test and restored after.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "app/temp_dir.hpp"

namespace vellumdock::testing {

namespace fs = std::filesystem;

// Writes an executable /bin/sh script (the shebang is added) and answers its path.
inline fs::path write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "HOME", "VELLUMDOCK_DATA_DIR"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    fs::create_directories(bin());
    fs::create_directories(home());
    setenv("VELLUMDOCK_DATA_DIR", data().c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static void setenv(const char* name, const std::string& value, int) { ::setenv(name, value.c_str(), 1); }

  fs::path root() const { return dir_.path(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path home() const { return root() / "home"; }
  fs::path data() const { return root() / "data"; }

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vellumdock::testing
