#include "mcp/saved_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/storage.hpp"
#include "db/storage/files.hpp"
#include "paths.hpp"

namespace vellumdock::mcp::saved_snapshot {

namespace fs = std::filesystem;

namespace {

// What both files held, byte for byte (none: missing or unreadable).
struct Seen {
  fs::path dir;
  std::optional<std::string> connections;
  std::optional<std::string> settings;
};

// A file's bytes when it is a regular file that can be read; compared, never parsed, so it
// takes the fewest calls: no look before the open, one read for a file that did not grow.
std::optional<std::string> contents(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A regular file that did not grow since its size was read ends here.
    if (got == static_cast<std::size_t>(st.st_size)) break;
  }
  bytes.resize(got);
  return bytes;
}

fs::path settings_path(const fs::path& dir) {
  return dir / db::storage::store_key_file(db::storage::StoreKey::Settings);
}

// Whether the file at `path` holds `expected` byte for byte (none: missing or unreadable), as
// contents() would read it; read into `scratch`, so a check of an unchanged file allocates
// nothing. False whenever in doubt.
bool holds(const std::string& path, const std::optional<std::string>& expected, std::string& scratch) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return !expected;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return !expected;
  if (!expected || static_cast<std::size_t>(st.st_size) != expected->size()) return false;
  scratch.resize(expected->size());
  std::size_t got = 0;
  while (got < scratch.size()) {
    const ssize_t n = ::read(fd, scratch.data() + got, scratch.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return scratch == *expected;
}

struct Kept {
  Seen seen;
  std::string connections_path;  // of seen.dir
  std::string settings_path;
  std::shared_ptr<const Snapshot> snapshot;
};

std::mutex kept_mutex;
std::shared_ptr<const Kept> kept;  // guarded by kept_mutex

}  // namespace

std::shared_ptr<const Snapshot> unchanged() {
  std::shared_ptr<const Kept> held;
  {
    std::lock_guard lock(kept_mutex);
    held = kept;
  }
  if (!held || paths::data_dir().native() != held->seen.dir.native()) return nullptr;
  thread_local std::string scratch;
  if (!holds(held->connections_path, held->seen.connections, scratch) ||
      !holds(held->settings_path, held->seen.settings, scratch)) {
    return nullptr;
  }
  return held->snapshot;
}

std::expected<std::shared_ptr<const Snapshot>, std::string> load() {
  Seen seen{paths::data_dir(), std::nullopt, std::nullopt};
  seen.settings = contents(settings_path(seen.dir));
  std::vector<db::types::SavedConnection> all;
  bool keep = true;
  {
    // Under the store's lock no writer changes the file: the records are those of the bytes
    // read around them, unless the read itself rewrote the file.
    auto guard = db::storage::detail::lock_connections();
    if (!guard) return std::unexpected(guard.error().display());
    seen.connections = contents(seen.dir / "connections.json");
    auto lists = db::storage::load_connections_file();
    if (!lists) return std::unexpected(lists.error().display());
    all = std::move(lists->connections);
    keep = contents(seen.dir / "connections.json") == seen.connections;
  }
  auto snapshot = std::make_shared<const Snapshot>(
      Snapshot{std::move(all), db::connection_settings::load_app_connection_defaults()});
  keep = keep && contents(settings_path(seen.dir)) == seen.settings;
  std::shared_ptr<const Kept> next;
  if (keep) {
    std::string connections_path = seen.dir / "connections.json";
    std::string settings = settings_path(seen.dir);
    next = std::make_shared<const Kept>(Kept{std::move(seen), std::move(connections_path), std::move(settings), snapshot});
  }
  std::lock_guard lock(kept_mutex);
  kept = std::move(next);
  return snapshot;
}

}  // namespace vellumdock::mcp::saved_snapshot
