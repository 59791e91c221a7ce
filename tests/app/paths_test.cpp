// The data directory: where it is, that the program creates it private, and that it never
// changes what it did not create.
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
  // Reads the old value before changing anything, so the destructor can put it back. Only the
  // pointer to the name is kept, so the name must outlive the object; string literals do.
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
  // Empty means the variable was not set at all, which differs from being set to an empty string:
  // the destructor removes it in the first case and restores "" in the second.
  std::optional<std::string> old_;
};

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask 07777 keeps
// the sticky bit, which the 01777 check needs.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A variable that is set is taken as it stands, even when relative or empty. Only a missing value
// or one that is not valid text falls back to .vellumdock under HOME, which is fixed here to make
// the result predictable.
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

TEST(DataDir, StartUpCreatesWhatIsMissingPrivateAndChangesNothingThatExists) {
  testing::TempDir root;
  // Under mask 022 an ordinary mkdir gives 0755, so the 0700 results below must come from the code
  // itself. The old mask is put back near the end.
  const mode_t mask_before = ::umask(022);
  {
    ScopedEnv v("VELLUMDOCK_DATA_DIR", (root.path() / "fresh" / "nested").string());
    EXPECT_EQ(prepare_data_dir(), std::nullopt);
    EXPECT_EQ(mode_of(root.path() / "fresh" / "nested"), 0700u);
    EXPECT_EQ(mode_of(root.path() / "fresh"), 0700u);
  }

  // A project folder used as the data directory: everything in it is the user's, not ours.
  const fs::path dir = root.path() / "project";
  fs::create_directories(dir / "sub");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "sub").c_str(), 0777);
  std::ofstream(dir / "index.html") << "<p>";
  ::chmod((dir / "index.html").c_str(), 0644);
  std::ofstream(dir / "run.sh") << "#!/bin/sh";
  ::chmod((dir / "run.sh").c_str(), 0755);
  std::ofstream(root.path() / "outside.txt") << "x";
  ::chmod((root.path() / "outside.txt").c_str(), 0644);
  // chmod follows links, so tightening the folder's entries one by one would change outside.txt
  // through this link.
  fs::create_symlink(root.path() / "outside.txt", dir / "link.txt");

  ScopedEnv v("VELLUMDOCK_DATA_DIR", dir.string());
  // An existing directory that others can enter is reported by returning its mode, and the checks
  // below show that nothing was changed.
  EXPECT_EQ(prepare_data_dir(), std::optional<mode_t>(0755));
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(dir / "sub"), 0777u);
  EXPECT_EQ(mode_of(dir / "index.html"), 0644u);
  EXPECT_EQ(mode_of(dir / "run.sh"), 0755u);
  EXPECT_EQ(mode_of(root.path() / "outside.txt"), 0644u);
  // The process's file-creation mask is the caller's: programs it starts inherit it.
  EXPECT_EQ(::umask(mask_before), 022u);

  ::chmod(dir.c_str(), 0700);
  // The same directory at 0700 gives nothing to report.
  EXPECT_EQ(prepare_data_dir(), std::nullopt);
}

TEST(DataDir, SharedStickyDirectoryIsReportedAndLeftAlone) {
  testing::TempDir root;
  const fs::path shared = root.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  std::ofstream(shared / "someone-elses.txt") << "x";
  ::chmod((shared / "someone-elses.txt").c_str(), 0644);
  ScopedEnv v("VELLUMDOCK_DATA_DIR", shared.string());
  // The returned mode includes the sticky bit: 01777, not just 0777.
  EXPECT_EQ(prepare_data_dir(), std::optional<mode_t>(01777));
  EXPECT_EQ(mode_of(shared), 01777u);
  EXPECT_EQ(mode_of(shared / "someone-elses.txt"), 0644u);
}

}  // namespace
}  // namespace vellumdock::paths
