/*
 * Works out the per-user data directory from the environment or the password database and creates
 * it on request, owner-only. prepare_data_dir takes the path from data_dir, has
 * create_private_dirs build what is missing, then reads the permission bits back.
 */
#include "paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/codec.hpp"
#include "text/utf8.hpp"

namespace vellumdock::paths {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

fs::path data_dir() {
  if (const char* v = std::getenv("VELLUMDOCK_DATA_DIR"); v && text::valid_utf8(v)) return fs::path(v);
  return home_dir().value_or(fs::path(".")) / ".vellumdock";
}

bool create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  const fs::path parent = dir.parent_path();
  // Parents come first, since mkdir makes one level only; `parent != dir` ends the recursion at
  // "/", which is its own parent.
  if (!parent.empty() && parent != dir && !create_private_dirs(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process may have created it in between, which counts as success if a directory stands
  // there.
  return errno == EEXIST && fs::is_directory(dir, ec);
}

std::optional<mode_t> prepare_data_dir() {
  const fs::path dir = data_dir();
  if (!create_private_dirs(dir)) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & 077) == 0 && st.st_uid == ::geteuid()) return std::nullopt;
  return st.st_mode & 07777;
}

}  // namespace vellumdock::paths
