// Clearing one tab or one connection, and the sweep of what the interface no longer knows.
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cache/cache.hpp"
#include "cache/pool.hpp"
#include "codec/codec.hpp"
#include "text/utf8.hpp"

namespace vellumdock::cache {

namespace fs = std::filesystem;
using db::types::IoError;

namespace {

// Removes a directory tree that exists (links followed to see whether it does).
Result<void> remove_tree_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  if (auto failed = file::remove_tree(path)) return std::unexpected(AppError(IoError::from_code(failed)));
  return {};
}

// Removes one file (never a directory) that exists.
Result<void> remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  if (::unlink(path.c_str()) != 0) return std::unexpected(AppError(IoError::from_errno(errno)));
  return {};
}

struct Listed {
  std::string name;
  fs::path path;
  bool directory = false;  // its own type: a symbolic link is not a directory
};

// The entries whose names are valid UTF-8, in listing order; the listing stops at the first
// entry that cannot be read.
std::vector<Listed> list_dir(const fs::path& dir) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!text::valid_utf8(name)) continue;
    std::error_code type_ec;
    const bool directory = it->symlink_status(type_ec).type() == fs::file_type::directory;
    out.push_back({std::move(name), it->path(), !type_ec && directory});
  }
  return out;
}

// The tab lock files of a connection ("<conn>.<tab>.lock"). Only while the connection's scope
// lock file is held exclusively: nobody holds or waits on a tab lock of it then.
void remove_tab_lock_files(const fs::path& root, const std::string& conn) {
  std::error_code ec;
  const std::string head = conn + ".";
  for (fs::directory_iterator it(root / "locks", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(head) && name.ends_with(".lock")) ::unlink(it->path().c_str());
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> Cache::clear_tab(std::string connection_id,
                                                      std::string tab_id) const {
  auto dir = tab_dir(connection_id, tab_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  {
    auto hold = co_await hold_tab(*dir);
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    auto op = detail::on_pool([d = *dir] { return remove_tree_if_present(d); });
    auto removed = co_await std::move(op);
    if (!removed) co_return removed;
    hold->tab_file.remove();
  }
  co_await drop_locks_with_prefix(*dir);
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Cache::clear_connection(std::string connection_id) const {
  auto dir = conn_queries_dir(connection_id);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto snapshot = schema_snapshot_path(connection_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  {
    auto hold = co_await hold_connection(*dir);
    if (!hold) co_return std::unexpected(std::move(hold.error()));
    auto op = detail::on_pool([d = *dir] { return remove_tree_if_present(d); });
    auto removed = co_await std::move(op);
    if (!removed) co_return removed;
    auto unlock = detail::on_pool([r = root(), c = dir->filename().native()] {
      remove_tab_lock_files(r, c);
      return true;
    });
    co_await std::move(unlock);
    hold->scope_file.remove();
  }
  co_await drop_locks_with_prefix(*dir);
  {
    auto lock = co_await lock_for(*snapshot);
    auto guard = co_await lock->lock();
    auto op = detail::on_pool([p = *snapshot] { return remove_file_if_present(p); });
    auto removed = co_await std::move(op);
    if (!removed) co_return removed;
  }
  co_await drop_lock(*snapshot);
  co_return Result<void>{};
}

boost::asio::awaitable<void> Cache::sweep_orphans(
    std::set<std::string> known_connections,
    std::map<std::string, std::set<std::string>> known_tabs) const {
  // Directory names are storage names: compare the known ids in that form.
  std::set<std::string> connections;
  for (const auto& id : known_connections) connections.insert(storage_name(id));
  std::map<std::string, std::set<std::string>> tabs;
  for (const auto& [conn, ids] : known_tabs) {
    auto& names = tabs[storage_name(conn)];
    for (const auto& id : ids) names.insert(storage_name(id));
  }

  const fs::path queries = root() / "queries";
  auto listing = detail::on_pool([queries] { return list_dir(queries); });
  const auto conns = co_await std::move(listing);
  for (const Listed& conn : conns) {
    if (!connections.contains(conn.name)) {
      {
        auto hold = co_await hold_connection(conn.path);
        if (hold) {
          auto op = detail::on_pool([p = conn.path] { return file::remove_tree(p); });
          co_await std::move(op);
          auto unlock = detail::on_pool([r = root(), c = conn.name] {
      remove_tab_lock_files(r, c);
      return true;
    });
          co_await std::move(unlock);
          hold->scope_file.remove();
        }
      }
      co_await drop_locks_with_prefix(conn.path);
      continue;
    }
    const auto known = tabs.find(conn.name);
    auto tab_listing = detail::on_pool([p = conn.path] { return list_dir(p); });
    const auto entries = co_await std::move(tab_listing);
    for (const Listed& tab : entries) {
      if (!tab.directory) {
        auto op = detail::on_pool([p = tab.path] { return ::unlink(p.c_str()); });
        co_await std::move(op);
        continue;
      }
      if (known != tabs.end() && known->second.contains(tab.name)) {
        // A kept tab loses only what a killed put left behind, under the tab's hold (looked for
        // first without it, so that a clean tab gets no lock).
        auto looking = detail::on_pool([p = tab.path] { return file::remove_temporaries(p, true); });
        if (co_await std::move(looking) == 0) continue;
        auto hold = co_await hold_tab(tab.path);
        if (hold) {
          auto op = detail::on_pool([p = tab.path] { return file::remove_temporaries(p); });
          co_await std::move(op);
        }
        continue;
      }
      {
        auto hold = co_await hold_tab(tab.path);
        if (hold) {
          auto op = detail::on_pool([p = tab.path] { return file::remove_tree(p); });
          co_await std::move(op);
          hold->tab_file.remove();
        }
      }
      co_await drop_locks_with_prefix(tab.path);
    }
  }

  const fs::path schemas = root() / "schemas";
  auto snapshot_listing = detail::on_pool([schemas] { return list_dir(schemas); });
  const auto snapshots = co_await std::move(snapshot_listing);
  for (const Listed& snap : snapshots) {
    if (connections.contains(fs::path(snap.name).stem().native())) continue;
    // A leftover "<id>.json.tmp-XXXXXX" belongs to the writer of "<id>.json": wait for that one.
    const auto written = file::temporary_target(snap.name);
    const fs::path target = written ? snap.path.parent_path() / *written : snap.path;
    {
      auto lock = co_await lock_for(target);
      auto guard = co_await lock->lock();
      auto op = detail::on_pool([p = snap.path] { return ::unlink(p.c_str()); });
      co_await std::move(op);
    }
    co_await drop_lock(target);
  }
}

}  // namespace vellumdock::cache
