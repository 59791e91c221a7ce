#include "mcp/saved_snapshot.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "db/storage.hpp"
#include "db/storage/files.hpp"
#include "paths.hpp"

namespace vellumdock::mcp::saved_snapshot {

namespace fs = std::filesystem;
using db::storage::detail::FileStamp;

namespace {

struct Seen {
  fs::path dir;
  std::optional<FileStamp> connections;
  std::optional<FileStamp> settings;
  bool operator==(const Seen&) const = default;
};

Seen look() {
  Seen seen{paths::data_dir(), std::nullopt, std::nullopt};
  seen.connections = db::storage::detail::stamp_of(seen.dir / "connections.json");
  seen.settings = db::storage::detail::stamp_of(seen.dir / db::storage::store_key_file(db::storage::StoreKey::Settings));
  return seen;
}

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether a file's times can tell a later rewrite from the one seen at `seen_at`: its last change
// lies further back than a timestamp tick. The kernel stamps files from a clock that advances in
// ticks of a few milliseconds; filesystems that keep whole seconds (their times end in zero
// nanoseconds) may need two.
bool settled(const std::optional<FileStamp>& stamp, std::int64_t seen_at) {
  if (!stamp) return true;
  const std::int64_t changed = std::max(stamp->mtime_ns, stamp->ctime_ns);
  const std::int64_t tick = changed % 1'000'000'000 == 0 ? 2'000'000'000 : 100'000'000;
  return seen_at - changed >= tick;
}

struct Kept {
  Seen seen;
  std::shared_ptr<const Snapshot> snapshot;
};

std::mutex kept_mutex;
std::optional<Kept> kept;  // guarded by kept_mutex

}  // namespace

std::shared_ptr<const Snapshot> unchanged() {
  {
    std::lock_guard lock(kept_mutex);
    if (!kept) return nullptr;
  }
  const Seen now = look();
  std::lock_guard lock(kept_mutex);
  if (!kept || kept->seen != now) return nullptr;
  return kept->snapshot;
}

std::expected<std::shared_ptr<const Snapshot>, std::string> load() {
  const std::int64_t seen_at = now_ns();
  const Seen before = look();
  auto all = db::storage::load_saved_connections();
  if (!all) return std::unexpected(all.error().display());
  auto snapshot = std::make_shared<const Snapshot>(Snapshot{std::move(*all), db::connection_settings::load_app_connection_defaults()});
  const Seen after = look();
  std::lock_guard lock(kept_mutex);
  if (before == after && settled(before.connections, seen_at) && settled(before.settings, seen_at)) {
    kept = Kept{after, snapshot};
  } else {
    kept.reset();
  }
  return snapshot;
}

}  // namespace vellumdock::mcp::saved_snapshot
