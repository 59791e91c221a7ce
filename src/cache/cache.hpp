#pragma once
// The on-disk result cache: its root under the data directory, the ids that become file names,
// per-path asynchronous locks and whole-file atomic writes. The tab cache (queries.hpp) and the
// clearing and sweep operations (sweep.cpp) are members of the same handle.
//
//   auto cache = cache::Cache::init();                    // once at start-up; Result<Cache>
//   auto dir = cache->tab_dir("c1", "t1");                 // root/queries/c1/t1, ids checked
//   co_await cache->put_tab_entry("c1", "t1", "k", entry); // Result<void>
//   auto hit = co_await cache->load_tab_entry("c1", "t1", "k");  // Result<optional<entry>>
//   co_await cache->clear_connection("c1");
//
//   // A writer of another cache file (the schema snapshots):
//   auto path = cache->schema_snapshot_path(conn);        // Result<path>
//   auto lock = co_await cache->lock_for(*path);
//   auto guard = co_await lock->lock();
//   co_await cache::write_atomic_bytes(*path, bytes);     // "<name>.tmp-XXXXXX", then rename
//
// Ids are mapped to file names by `storage_name` (ids holding ":" such as Neon branch ids
// "proj:branch:br" get an escaped form; every other id is its own name) and then checked with
// `validate_id`. Directories are created 0700 and files 0600.
//
// Puts, loads and clearing of a tab hold its locks in this process and across processes (two
// programs on one data directory, such as the desktop and `--mcp`), so a load never sees an index
// of one process and an entry file of another; a lock that cannot be taken fails with Io. Under
// those locks no writer of the tab runs, in any process: the temporary copies that a writer
// killed mid-put left in the tab directory are removed then (by the start, a put, a load and the
// sweep).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/types/error.hpp"
#include "file_lock.hpp"
#include "runtime/sync.hpp"

namespace vellumdock::cache {

namespace queries {
struct TabCacheEntry;
}

struct Inner;

class Cache {
 public:
  // Creates root/"queries" and root/"schemas" under paths::data_dir() (root = "cache"), deletes
  // an old "result_cache.json" of the data directory and the temporary copies killed puts left in
  // the tab directories (each under that tab's file locks, waiting for a put running elsewhere).
  // Synchronous; idempotent.
  static Result<Cache> init();
  static Result<Cache> init_at(const std::filesystem::path& data_dir);

  // Non-empty and only ASCII letters, digits, "-" and "_"; else InvalidParameter
  // `invalid cache id: "<id>"`.
  static Result<void> validate_id(std::string_view id);
  // The file name of an id: the id itself, unless it holds ":" or starts with "_-"; those become
  // "_-" followed by the id with "_" written "__" and ":" written "_c". One-to-one.
  static std::string storage_name(std::string_view id);

  const std::filesystem::path& root() const;
  Result<std::filesystem::path> conn_queries_dir(std::string_view connection_id) const;
  Result<std::filesystem::path> tab_dir(std::string_view connection_id,
                                        std::string_view tab_id) const;
  Result<std::filesystem::path> schema_snapshot_path(std::string_view connection_id) const;

  // The lock of one path: the same mutex for equal paths until the entry is forgotten. Lock it
  // for the whole read-modify-write it protects.
  boost::asio::awaitable<std::shared_ptr<runtime::Mutex>> lock_for(std::filesystem::path path) const;
  // Forget the entry of a path, or of the prefix and every path below it (by whole
  // components). An entry that a task still holds or waits for is kept.
  boost::asio::awaitable<void> drop_lock(std::filesystem::path path) const;
  boost::asio::awaitable<void> drop_locks_with_prefix(std::filesystem::path prefix) const;

  // ── Tab result cache (queries.cpp) ──
  boost::asio::awaitable<Result<void>> put_tab_entry(std::string connection_id, std::string tab_id,
                                                     std::string key,
                                                     queries::TabCacheEntry entry) const;
  boost::asio::awaitable<Result<std::optional<queries::TabCacheEntry>>> load_tab_entry(
      std::string connection_id, std::string tab_id, std::string key) const;

  // ── Clearing and sweep (sweep.cpp) ──
  boost::asio::awaitable<Result<void>> clear_tab(std::string connection_id,
                                                 std::string tab_id) const;
  boost::asio::awaitable<Result<void>> clear_connection(std::string connection_id) const;
  // Deletes connection directories, tab directories and snapshot files of ids not given, and the
  // temporary copies left in the kept tab directories. Never fails.
  boost::asio::awaitable<void> sweep_orphans(
      std::set<std::string> known_connections,
      std::map<std::string, std::set<std::string>> known_tabs) const;

  // The number of lock entries (path locks and connection scope locks), for tests.
  boost::asio::awaitable<std::size_t> lock_entry_count() const;

 private:
  // Held by whoever reads, writes or removes inside a tab directory: the connection's scope lock
  // (shared) and the tab directory's lock, in this process and then across processes (flock on
  // root/"locks"/"<conn>.lock", shared, and "<conn>.<tab>.lock"; ids hold no ".", so the names
  // cannot collide). Members go in reverse order: the file locks first.
  struct TabHold {
    std::shared_ptr<runtime::RwLock> scope;
    runtime::ReadGuard scope_guard;
    std::shared_ptr<runtime::Mutex> lock;
    runtime::MutexGuard guard;
    file_lock::FileLock scope_file;
    file_lock::FileLock tab_file;
  };
  // Held while a whole connection directory goes: no tab writer of it, in any process, runs
  // meanwhile.
  struct ConnectionHold {
    std::shared_ptr<runtime::RwLock> scope;
    runtime::WriteGuard guard;
    file_lock::FileLock scope_file;
  };
  // Io when a lock file cannot be opened or locked.
  boost::asio::awaitable<Result<TabHold>> hold_tab(std::filesystem::path tab_dir) const;
  boost::asio::awaitable<Result<ConnectionHold>> hold_connection(std::filesystem::path conn_dir) const;

  explicit Cache(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Writes `bytes` to a new "<path>.tmp-XXXXXX" (0600, a unique name, so two processes writing one
// target never share it) and renames it over `path`, on the blocking pool; the parent must
// exist. A failure removes the temporary file. Io on failure ("background task failed" when the
// pool could not run the step).
boost::asio::awaitable<Result<void>> write_atomic_bytes(std::filesystem::path path,
                                                        std::string bytes);

// ── Synchronous file helpers, for code already running on the blocking pool ──
namespace file {
// The file a temporary name of write_atomic stands for ("c1.json.tmp-Ab12Cd" → "c1.json"), or
// none for any other name.
std::optional<std::string> temporary_target(std::string_view name);
// Removes the temporary files of write_atomic (regular files only) directly inside `dir`, left
// there by a writer that was killed; for a caller that keeps every writer of `dir` out (a tab's
// hold). `dry_run` only counts them. Answers how many there were.
std::size_t remove_temporaries(const std::filesystem::path& dir, bool dry_run = false);
Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_all(const std::filesystem::path& path);
// Creates a directory with all missing parents, each new level 0700.
Result<void> create_dirs(const std::filesystem::path& dir);
// Removes a directory tree; a symbolic link is removed itself. Fails on anything else that is not
// a directory (ENOTDIR). A path that does not exist succeeds.
std::error_code remove_tree(const std::filesystem::path& path);
}  // namespace file

}  // namespace vellumdock::cache
