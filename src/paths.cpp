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

// Clears group/other bits of one entry we own; never follows a symbolic link.
void tighten_entry(const fs::path& p, const struct stat& st) {
  if (S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return;
  const mode_t perms = st.st_mode & 07777;
  if ((perms & 077) == 0) return;
  ::chmod(p.c_str(), perms & ~mode_t{077});
}

}  // namespace

fs::path data_dir() {
  if (const char* v = std::getenv("VELLUMDOCK_DATA_DIR"); v && text::valid_utf8(v)) return fs::path(v);
  return home_dir().value_or(fs::path(".")) / ".vellumdock";
}

void tighten_tree(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX)) return;
  tighten_entry(root, st);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) continue;
    // Entries of other users (and their contents) are not ours to change.
    if (entry.st_uid != geteuid() && S_ISDIR(entry.st_mode)) it.disable_recursion_pending();
    tighten_entry(it->path(), entry);
  }
}

bool create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !create_private_dirs(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST && fs::is_directory(dir, ec);
}

void secure_data_dir() {
  ::umask(077);
  const fs::path dir = data_dir();
  if (!create_private_dirs(dir)) return;
  tighten_tree(dir);
}

}  // namespace vellumdock::paths
