#pragma once
// A private data directory per test, file helpers and record builders for the store tests.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/storage.hpp"
#include "db/types/connection.hpp"

namespace vellumdock::testing {

namespace fs = std::filesystem;
using db::types::SavedConnection;

inline std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vd-store-" + random_suffix());
    fs::create_directories(root_);
    ::setenv("VELLUMDOCK_DATA_DIR", data().c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    ::unsetenv("VELLUMDOCK_DATA_DIR");
  }

  // Not created by the fixture: the store creates it.
  fs::path data() const { return root_ / "data"; }
  fs::path file(const std::string& name) const { return data() / name; }

  void put(const std::string& name, const std::string& text) const {
    fs::create_directories(data());
    std::ofstream(file(name), std::ios::binary) << text;
  }
  std::optional<std::string> get(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Changes with every rewrite (the store renames a new file over the old one).
  ino_t inode(const std::string& name) const {
    struct stat st {};
    return ::stat(file(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  unsigned mode(const fs::path& p) const {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // Everything in the data directory apart from the named files (temporary leftovers).
  // Entries of the data directory beyond `expected` and the store's lock files (".<name>.lock",
  // kept between runs); a leftover temporary copy shows here.
  std::vector<std::string> other_entries(const std::vector<std::string>& expected) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data())) {
      const auto name = e.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".json.lock")) continue;
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
  }

  fs::path root_;
};

inline SavedConnection conn(const std::string& id, std::optional<std::string> parent = std::nullopt) {
  SavedConnection c;
  c.id = id;
  c.name = "name " + id;
  c.host = "db.example";
  c.port = 5432;
  c.database = "app";
  c.user = "app";
  c.parentConnectionId = std::move(parent);
  return c;
}

inline std::vector<std::string> ids_of(const std::vector<SavedConnection>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// One connection record of the current layout, as JSON text.
inline std::string record_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"n","host":"h","port":5432,"database":"d","user":"u","sslMode":null)" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Makes writes of regular files beyond `bytes` fail (EFBIG) while alive; works as root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

}  // namespace vellumdock::testing

#include "logging.hpp"

namespace vellumdock::testing {

// The file-only tests run without a keychain: no session bus, so keychain calls fail at once
// (and are ignored where the store ignores them).
class FileStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
};

// Runs `fn` and answers what the log wrote to standard error meanwhile.
template <class F>
std::string captured_log(F&& fn) {
  static const bool installed = logging::init_stderr_logging().has_value();
  (void)installed;
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace vellumdock::testing
