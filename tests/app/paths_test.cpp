// The data directory: where it is, and that it is kept private.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "paths.hpp"
#include "temp_dir.hpp"

namespace vellumdock::paths {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataDir, FollowsTheVariableElseTheHomeDirectory) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv v("VELLUMDOCK_DATA_DIR", "/srv/vd");
    EXPECT_EQ(data_dir(), fs::path("/srv/vd"));
  }
  {
    ScopedEnv v("VELLUMDOCK_DATA_DIR", "relative/dir");
    EXPECT_EQ(data_dir(), fs::path("relative/dir"));
  }
  {
    ScopedEnv v("VELLUMDOCK_DATA_DIR", "");
    EXPECT_EQ(data_dir(), fs::path(""));
  }
  {
    ScopedEnv v("VELLUMDOCK_DATA_DIR", "bad\xff" "name");  // not valid text
    EXPECT_EQ(data_dir(), fs::path("/home/someone/.vellumdock"));
  }
  ScopedEnv v("VELLUMDOCK_DATA_DIR", std::nullopt);
  EXPECT_EQ(data_dir(), fs::path("/home/someone/.vellumdock"));
}

TEST(DataDir, StartUpCreatesItPrivateAndTightensAnExistingTree) {
  testing::TempDir root;
  const fs::path dir = root.path() / "data";
  {
    ScopedEnv v("VELLUMDOCK_DATA_DIR", (root.path() / "fresh" / "nested").string());
    secure_data_dir();
    EXPECT_EQ(mode_of(root.path() / "fresh" / "nested"), 0700u);
    EXPECT_EQ(mode_of(root.path() / "fresh"), 0700u);
  }
  const mode_t old_mask = ::umask(0);
  fs::create_directories(dir / "cache" / "queries");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "cache").c_str(), 0777);
  std::ofstream(dir / "connections.json") << "{}";
  ::chmod((dir / "connections.json").c_str(), 0644);
  std::ofstream(dir / "cache" / "queries" / "tab.msgpack") << "x";
  ::chmod((dir / "cache" / "queries" / "tab.msgpack").c_str(), 0666);
  std::ofstream(dir / "plugins.sh") << "#!/bin/sh";
  ::chmod((dir / "plugins.sh").c_str(), 0755);
  // A link out of the directory: neither the link's target nor what lies behind it changes.
  std::ofstream(root.path() / "outside.txt") << "x";
  ::chmod((root.path() / "outside.txt").c_str(), 0644);
  fs::create_symlink(root.path() / "outside.txt", dir / "link.txt");
  ::umask(old_mask);

  ScopedEnv v("VELLUMDOCK_DATA_DIR", dir.string());
  secure_data_dir();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "cache"), 0700u);
  EXPECT_EQ(mode_of(dir / "cache" / "queries"), 0700u);
  EXPECT_EQ(mode_of(dir / "connections.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "cache" / "queries" / "tab.msgpack"), 0600u);
  EXPECT_EQ(mode_of(dir / "plugins.sh"), 0700u);
  EXPECT_EQ(mode_of(root.path() / "outside.txt"), 0644u);

  // Files made afterwards by the process are owner-only too.
  std::ofstream(dir / "settings.json") << "{}";
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
}

TEST(DataDir, SharedStickyDirectoryIsLeftAlone) {
  testing::TempDir root;
  const fs::path shared = root.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  std::ofstream(shared / "someone-elses.txt") << "x";
  ::chmod((shared / "someone-elses.txt").c_str(), 0644);
  tighten_tree(shared);
  EXPECT_EQ(mode_of(shared), 01777u);
  EXPECT_EQ(mode_of(shared / "someone-elses.txt"), 0644u);
}

}  // namespace
}  // namespace vellumdock::paths
