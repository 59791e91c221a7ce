#include "mcp/saved_snapshot.hpp"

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
  bool operator==(const Seen&) const = default;
};

std::optional<std::string> contents(const fs::path& path) {
  auto text = db::storage::detail::read_if_present(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

fs::path settings_path(const fs::path& dir) {
  return dir / db::storage::store_key_file(db::storage::StoreKey::Settings);
}

Seen look() {
  Seen seen{paths::data_dir(), std::nullopt, std::nullopt};
  seen.connections = contents(seen.dir / "connections.json");
  seen.settings = contents(settings_path(seen.dir));
  return seen;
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
  std::lock_guard lock(kept_mutex);
  if (keep) {
    kept = Kept{std::move(seen), snapshot};
  } else {
    kept.reset();
  }
  return snapshot;
}

}  // namespace vellumdock::mcp::saved_snapshot
