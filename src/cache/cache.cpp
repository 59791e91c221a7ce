/*
 * Maps connection and tab ids to paths under the cache root, guards those paths with locks and
 * does the blocking file work. Copies of the handle share one Inner, so they share the root and
 * both lock tables. A tab operation takes the connection's scope lock shared and then the tab's
 * mutex, first among the tasks of this process and then as lock files; removal of a whole
 * connection takes the scope exclusively. Waiting in the process suspends a task, while the lock
 * files are taken on the blocking pool. The helpers in the file namespace take no locks and rely
 * on the caller's.
 */
#include "cache/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "cache/pool.hpp"
#include "codec/codec.hpp"
#include "paths.hpp"

namespace vellumdock::cache {

namespace fs = std::filesystem;
using db::types::IoError;

namespace {

void remove_killed_writes(const fs::path& root);  // below, beside the file locks

// Both the prefix itself and every path below it, by whole components ("a/c1" does not cover
// "a/c10"); a trailing separator of the prefix is ignored.
bool is_at_or_under(const fs::path& path, const fs::path& prefix) {
  // Walks both paths component by component; the prefix covers the path once its components run
  // out first.
  auto p = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it) {
    // "a/c1/" iterates as "a", "c1", "", and that last empty component has no counterpart in
    // "a/c1/t1".
    if (it->empty() && std::next(it) == prefix.end()) break;
    if (p == path.end() || *p != *it) return false;
    ++p;
  }
  return true;
}

struct PathHash {
  std::size_t operator()(const fs::path& p) const noexcept { return fs::hash_value(p); }
};

// Path → lock. An entry is forgotten only while the table holds the sole handle on it: every
// holder and waiter got its handle from `get`, under the same mutex, so nobody can be using it.
template <class L>
class LockTable {
 public:
  // The returned copy raises the use count above one, which is what keeps the entry in the table
  // while a caller holds or waits for the lock.
  std::shared_ptr<L> get(const fs::path& path) {
    std::lock_guard guard(mutex_);
    auto& slot = map_[path];
    if (!slot) slot = std::make_shared<L>();
    return slot;
  }

  void forget(const fs::path& path) {
    std::lock_guard guard(mutex_);
    // Erasing an entry still in use would let the next get make a second lock for the same path,
    // and two tasks could then both believe they own it. The count cannot rise from one here,
    // because new handles come from get under this mutex.
    if (auto it = map_.find(path); it != map_.end() && it->second.use_count() == 1) map_.erase(it);
  }

  void forget_under(const fs::path& prefix) {
    std::lock_guard guard(mutex_);
    std::erase_if(map_, [&](const auto& entry) {
      return entry.second.use_count() == 1 && is_at_or_under(entry.first, prefix);
    });
  }

  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<fs::path, std::shared_ptr<L>, PathHash> map_;
};

constexpr std::string_view escaped_prefix = "_-";

// Neither "." nor "/" is accepted, so a checked name stays a single path component and cannot be
// "..". Bytes outside ASCII fail too.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The checked file name of an id; a refused id is reported as given.
Result<std::string> checked_name(std::string_view id) {
  // Escaping rewrites only "_" and ":", so a character that spoils the stored name is also in the
  // id, and the second check is sure to yield an error. For "a:b/c" the message quotes that id,
  // not "_-a_cb/c".
  std::string name = Cache::storage_name(id);
  if (!Cache::validate_id(name)) {
    auto refused = Cache::validate_id(id);
    return std::unexpected(std::move(refused.error()));
  }
  return name;
}

// Call it directly after the failed system call, before another call can overwrite errno.
IoError last_os_error() { return IoError::from_errno(errno); }

}  // namespace

struct Inner {
  fs::path root;
  LockTable<runtime::Mutex> locks;    // one per cache path asked for
  LockTable<runtime::RwLock> scopes;  // one per connection directory: tab writers share it
};

// ── Ids and paths ──

Result<void> Cache::validate_id(std::string_view id) {
  // all_of is true for an empty range, so emptiness needs its own test.
  if (!id.empty() && std::all_of(id.begin(), id.end(), id_char)) return {};
  std::string message = "invalid cache id: ";
  codec::append_json_string(message, id);
  return std::unexpected(AppError::InvalidParameter{std::move(message)});
}

std::string Cache::storage_name(std::string_view id) {
  // An id that already starts with "_-" is escaped as well; otherwise the plain id "_-a_cb" would
  // share a file with "a:b", which is stored under exactly that name.
  if (id.find(':') == std::string_view::npos && !id.starts_with(escaped_prefix)) {
    return std::string(id);
  }
  std::string out(escaped_prefix);
  for (char c : id) {
    // Doubling "_" keeps "_c" free for ":". Without it "a:b:" and "a_cb:" would both become
    // "_-a_cb_c".
    if (c == '_') {
      out += "__";
    } else if (c == ':') {
      out += "_c";
    } else {
      out += c;
    }
  }
  return out;
}

const fs::path& Cache::root() const { return inner_->root; }

// Only computes the path; the directory may not exist yet.
Result<fs::path> Cache::conn_queries_dir(std::string_view connection_id) const {
  auto conn = checked_name(connection_id);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return inner_->root / "queries" / *conn;
}

Result<fs::path> Cache::tab_dir(std::string_view connection_id, std::string_view tab_id) const {
  auto dir = conn_queries_dir(connection_id);
  if (!dir) return dir;
  auto tab = checked_name(tab_id);
  if (!tab) return std::unexpected(std::move(tab.error()));
  return *dir / *tab;
}

Result<fs::path> Cache::schema_snapshot_path(std::string_view connection_id) const {
  auto conn = checked_name(connection_id);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return inner_->root / "schemas" / (*conn + ".json");
}

// ── Start-up ──

Result<Cache> Cache::init() { return init_at(paths::data_dir()); }

Result<Cache> Cache::init_at(const fs::path& data_dir) {
  auto inner = std::make_shared<Inner>();
  inner->root = data_dir / "cache";
  // An existing directory counts as made, so a repeated start passes here. This loop is the only
  // source of an error from the start-up; the clean-up steps after it ignore theirs.
  for (const char* sub : {"queries", "schemas"}) {
    if (auto made = file::create_dirs(inner->root / sub); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  // A file of an older layout; a failed deletion does not matter.
  std::error_code ec;
  if (const fs::path old = data_dir / "result_cache.json"; fs::exists(old, ec)) fs::remove(old, ec);
  remove_killed_writes(inner->root);
  return Cache(std::move(inner));
}

// ── Locks ──

boost::asio::awaitable<std::shared_ptr<runtime::Mutex>> Cache::lock_for(fs::path path) const {
  // Hands out the mutex unlocked. The caller must keep the pointer as long as its guard, both for
  // the mutex to stay alive and for the entry to stay in the table.
  co_return inner_->locks.get(path);
}

// Tab directories and other files are keyed in one table, connection directories in the other, so
// both are asked; an absent path is ignored.
boost::asio::awaitable<void> Cache::drop_lock(fs::path path) const {
  inner_->locks.forget(path);
  inner_->scopes.forget(path);
  co_return;
}

boost::asio::awaitable<void> Cache::drop_locks_with_prefix(fs::path prefix) const {
  inner_->locks.forget_under(prefix);
  inner_->scopes.forget_under(prefix);
  co_return;
}

boost::asio::awaitable<std::size_t> Cache::lock_entry_count() const {
  // The two sizes are read under separate mutexes, so the sum is not one snapshot while other
  // tasks add entries.
  co_return inner_->locks.size() + inner_->scopes.size();
}

namespace {

// The tab member stays default-constructed when a whole connection is locked. Destruction runs in
// reverse, so the tab's lock goes before the scope's.
struct FileLocks {
  file_lock::FileLock scope;
  file_lock::FileLock tab;
};

// The scope lock file of a connection directory (exclusive or shared), then, for a tab, the
// tab's (exclusive); run on the blocking pool.
Result<FileLocks> take_file_locks(const fs::path& root, const fs::path& conn_dir, const fs::path* tab_dir) {
  // The lock files live outside the tab directories, so removing a tab's tree does not remove the
  // file that other processes lock on. Connection "c1" with tab "t1" uses "c1.lock" and
  // "c1.t1.lock".
  const fs::path dir = root / "locks";
  if (auto made = file::create_dirs(dir); !made) return std::unexpected(std::move(made.error()));
  const std::string conn = conn_dir.filename().native();
  FileLocks out;
  // The scope comes before the tab for each taker, so two processes cannot wait for each other in
  // a circle.
  auto scope = file_lock::FileLock::acquire(dir / (conn + ".lock"),
                                            tab_dir ? file_lock::Mode::Shared : file_lock::Mode::Exclusive);
  if (!scope) return std::unexpected(std::move(scope.error()));
  out.scope = std::move(*scope);
  if (tab_dir) {
    auto tab = file_lock::FileLock::acquire(dir / (conn + "." + tab_dir->filename().native() + ".lock"));
    if (!tab) return std::unexpected(std::move(tab.error()));
    out.tab = std::move(*tab);
  }
  return out;
}

// The temporary files that writers killed mid-put left in the tab directories, each removed
// under that tab's file locks, so that a put of another process running now keeps its own.
void remove_killed_writes(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator conn(root / "queries", ec), end; !ec && conn != end; conn.increment(ec)) {
    std::error_code tab_ec;
    for (fs::directory_iterator tab(conn->path(), tab_ec); !tab_ec && tab != end; tab.increment(tab_ec)) {
      std::error_code type_ec;
      // symlink_status does not follow links, so a link placed among the tabs is skipped rather
      // than entered.
      if (tab->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      // A count without locks comes first, so tabs with nothing left over cost no lock file and no
      // waiting at start-up.
      if (file::remove_temporaries(tab->path(), true) == 0) continue;
      const fs::path tab_dir = tab->path();
      // The directory is scanned again under the locks: a temporary file counted above may have
      // belonged to a running put, which has renamed it by now. If the locks cannot be taken, the
      // files stay for a later clean-up.
      if (auto held = take_file_locks(root, conn->path(), &tab_dir)) file::remove_temporaries(tab_dir);
    }
  }
}

}  // namespace

boost::asio::awaitable<Result<Cache::TabHold>> Cache::hold_tab(fs::path tab_dir) const {
  // The locks of this process come first, so tasks competing for one tab suspend here instead of
  // each occupying a pool thread while waiting for the lock file. On failure the guards taken so
  // far are released as the coroutine ends.
  auto scope = inner_->scopes.get(tab_dir.parent_path());
  auto scope_guard = co_await scope->read();
  auto lock = inner_->locks.get(tab_dir);
  auto guard = co_await lock->lock();
  auto op = detail::on_pool([root = root(), tab_dir] { return take_file_locks(root, tab_dir.parent_path(), &tab_dir); });
  auto files = co_await std::move(op);
  if (!files) co_return std::unexpected(std::move(files.error()));
  // Each lock pointer sits before its guard, so the guard is destroyed while its lock still
  // exists.
  co_return TabHold{std::move(scope),        std::move(scope_guard),  std::move(lock),
                    std::move(guard),        std::move(files->scope), std::move(files->tab)};
}

boost::asio::awaitable<Result<Cache::ConnectionHold>> Cache::hold_connection(fs::path conn_dir) const {
  auto scope = inner_->scopes.get(conn_dir);
  // Tab locks are not needed here: each tab hold keeps the scope shared, so the exclusive scope
  // waits for those holds to end and keeps new ones out.
  auto guard = co_await scope->write();
  auto op = detail::on_pool([root = root(), conn_dir] { return take_file_locks(root, conn_dir, nullptr); });
  auto files = co_await std::move(op);
  if (!files) co_return std::unexpected(std::move(files.error()));
  co_return ConnectionHold{std::move(scope), std::move(guard), std::move(files->scope)};
}

// ── Files ──

boost::asio::awaitable<Result<void>> write_atomic_bytes(fs::path path, std::string bytes) {
  // Takes no lock. Path and bytes move into the closure because the work runs on another thread.
  auto op = detail::on_pool(
      [path = std::move(path), bytes = std::move(bytes)] { return file::write_atomic(path, bytes); });
  co_return co_await std::move(op);
}

namespace file {

std::optional<std::string> temporary_target(std::string_view name) {
  const auto at = name.rfind(".tmp-");
  // The suffix is 11 characters: ".tmp-" plus the six that mkostemp fills in. "c1.json.tmp-Ab12Cd"
  // has 18 characters with the match at 7, and 18 - 7 = 11. A match at 0 leaves no target name and
  // is refused.
  if (at == std::string_view::npos || at == 0 || name.size() - at != 11) return std::nullopt;
  return std::string(name.substr(0, at));
}

std::size_t remove_temporaries(const fs::path& dir, bool dry_run) {
  std::size_t found = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!temporary_target(it->path().filename().native())) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link or directory with a matching name is left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // In a real run a file that could not be unlinked is not counted.
    if (dry_run || ::unlink(it->path().c_str()) == 0) ++found;
  }
  return found;
}

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
  // The temporary file sits beside its target, hence on the same file system, which rename needs
  // to replace the target in one step.
  std::string tmp = path.native() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return std::unexpected(AppError(last_os_error()));
  auto fail = [&](bool close_it) {
    // The error is saved first, since close and unlink may change errno.
    const IoError error = last_os_error();
    if (close_it) ::close(fd);
    ::unlink(tmp.c_str());  // the target is untouched; leave no partial file either
    return std::unexpected(AppError(error));
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(true);
    // A write may accept fewer bytes than asked: if 4 of 10 are taken, the next round writes the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can still report a write error, so it is checked before the target is replaced. The
  // descriptor is not closed again after a failure, as its number may already belong to another
  // thread's file.
  if (::close(fd) != 0) return fail(false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(false);
  return {};
}

std::optional<std::string> read_all(const fs::path& path) {
  auto opened = file_lock::open_regular_file(path, O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = *opened;
  struct stat st {};
  std::string out;
  // The size only saves reallocations; the loop reads to the end of the file even if it has grown.
  // An empty file gives an empty string, not nothing.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  // Missing parents are made from the top down. The root directory is its own parent, and the
  // comparison stops the recursion there.
  if (!parent.empty() && parent != dir) {
    if (auto made = create_dirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  // Another process may have created the directory since the check above; that is success, but a
  // plain file of that name is not.
  if (err == EEXIST && fs::is_directory(dir, ec)) return {};
  return std::unexpected(AppError(IoError::from_errno(err)));
}

std::error_code remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // errno is read here before any other call, and an absent path is success, so removing twice
    // works.
    return errno == ENOENT ? std::error_code{} : std::error_code(errno, std::system_category());
  }
  // Only the link goes; the tree it points to keeps its contents.
  if (S_ISLNK(st.st_mode)) {
    return ::unlink(path.c_str()) == 0 ? std::error_code{}
                                       : std::error_code(errno, std::system_category());
  }
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

}  // namespace file

}  // namespace vellumdock::cache
