/*
 * Turns a file path or `sqlite:` URL into a checked target and opens a connection pool over it.
 * `sqlite_target` does the checking without opening anything; `open_target` then builds a
 * connector, whose `connect` runs `open_database` on the blocking pool for each new connection. An
 * in-memory target is first swapped for a uniquely named shared database with one extra handle
 * held open. `reset_session` brings a used connection back to the settings that `open_database`
 * gave it, so the two must be changed together.
 */
#include "db/sqlite/connect.hpp"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "db/sqlite/memory.hpp"
#include "db/types/connection.hpp"
#include "runtime/task.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::sqlite {

namespace asio = boost::asio;
using types::DbError;
using types::DbFailure;

namespace {

// How long SQLite retries on a locked database before it reports busy: 5 seconds. Set at opening
// and again at every reset, since a statement can change it.
constexpr int kBusyTimeoutMs = 5000;

AppError invalid(std::string message) { return AppError::InvalidParameter{std::move(message)}; }

// An empty HOME counts as unset, and the user database is asked instead. `pw_dir` points into the
// local buffer, so it has to become a string before the function returns.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::nullopt;
}

// Only `~` and `~/...` are expanded: with home `/home/u`, `~/a.db` becomes `/home/u/a.db`, while
// `~bob/a.db` stays as written. Without a known home the path is also left alone, and the
// existence check then looks for a literal `~`.
std::string expand_home(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = home_directory();
  if (!home) return std::string(path);
  return *home + std::string(path.substr(1));
}

// ":memory:" as a path: trailing separators do not count.
bool is_memory_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path == ":memory:";
}

// Decodes `%XX` in either letter case; a `+` stays a plus. One malformed escape fails the whole
// text, so no half-decoded path is returned.
std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must be present: `%4` has size 2, so at i = 0 the test 2 >= 2 refuses it, while
    // `%41` has size 3 and goes on to give 4 * 16 + 1 = 65, `A`.
    if (i + 2 >= text.size()) return std::unexpected("invalid percent-encoding");
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected("invalid percent-encoding");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Call it right after the failing call and before closing the handle: SQLite keeps the message and
// extended code of the latest call only. A null `db`, possible when opening ran out of memory,
// falls back to the fixed text for `code`.
DbError error_of(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  return DbError::server(message, std::nullopt, extended);
}

// A private in-memory database name of its own for each pool.
std::string memory_database_name() {
  // The leading slash in the name matters: SQLite's memdb VFS shares such a database between the
  // connections of one process, whereas a name without it would give each connection a separate,
  // empty one. The counter keeps two pools of this process apart.
  static std::atomic<std::uint64_t> next{0};
  return "file:/vellumdock-memory-" + std::to_string(getpid()) + "-" + std::to_string(++next) + "?vfs=memdb";
}

using Db = std::shared_ptr<sqlite3>;

// What no statement on any connection may reach: a tokenizer at an address of the caller's
// choosing (fts3_tokenizer's two-argument form), extensions, writes to the schema and shadow
// tables (DEFENSIVE). The schema stays trusted: SQLite 3.40 counts its JSON functions as unsafe
// there, so a file with an index on json_extract() would not open at all; the read authorizer
// sees every function a view or trigger calls, and fts3_tokenizer and load_extension never run
// from the schema.
std::expected<void, DbError> harden(sqlite3* db) {
  constexpr std::pair<int, int> settings[] = {{SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
                                              {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
                                              {SQLITE_DBCONFIG_DEFENSIVE, 1},
                                              // An unknown double-quoted name is an error ("no such
                                              // column"), never the name's text as a value.
                                              {SQLITE_DBCONFIG_DQS_DML, 0},
                                              {SQLITE_DBCONFIG_DQS_DDL, 0}};
  for (const auto& [option, value] : settings) {
    // SQLite writes the resulting setting into `now`. Starting at -1, which matches neither 0 nor
    // 1, means an option that was accepted but not applied also counts as refused.
    int now = -1;
    if (sqlite3_db_config(db, option, value, &now) != SQLITE_OK || now != value) {
      return std::unexpected(DbError::server("SQLite refused a connection setting (" + std::to_string(option) + ")",
                                             std::nullopt, SQLITE_ERROR));
    }
  }
  return {};
}

// Returns a raw handle that the caller owns and must close; every failing path closes it here.
// Hardening comes before the first statement, so no SQL runs on a connection with the default
// settings.
std::expected<sqlite3*, DbError> open_database(const SqliteTarget& target) {
  use_page_slabs();
  sqlite3* db = nullptr;
  // No per-connection mutex: a pooled connection serves one task at a time, and the cancel path's
  // sqlite3_interrupt is safe from another thread without it.
  int flags = target.flags | SQLITE_OPEN_NOMUTEX | (target.uri ? SQLITE_OPEN_URI : 0);
  // The null VFS name selects the default one; for an in-memory target the `vfs=memdb` in its URI
  // overrides that, which needs the SQLITE_OPEN_URI flag.
  const int rc = sqlite3_open_v2(target.filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto error = error_of(db, rc);
    // A failed open usually still yields a handle that has to be released; closing null does
    // nothing.
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto hardened = harden(db); !hardened) {
    sqlite3_close_v2(db);
    return std::unexpected(std::move(hardened.error()));
  }
  // Reading the schema version makes a file that is no database fail here, not at first use.
  const int setup = sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA schema_version;", nullptr, nullptr, nullptr);
  if (setup != SQLITE_OK) {
    auto error = error_of(db, setup);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  return db;
}

class SqliteConnector final : public pool::Connector {
 public:
  SqliteConnector(SqliteTarget target, Db keeper)
      : target_(std::make_shared<const SqliteTarget>(std::move(target))), keeper_(std::move(keeper)) {}

  asio::awaitable<pool::PoolResult<std::shared_ptr<pool::PooledConnection>>> connect() override {
    // The lambda shares ownership of the target instead of capturing `this`, so it does not depend
    // on the connector while it runs on another thread.
    auto open = [target = target_]() -> pool::PoolResult<std::shared_ptr<pool::PooledConnection>> {
      auto db = open_database(*target);
      if (!db) return std::unexpected(pool::connect_error(std::move(db.error()), false));
      // From here the `SqliteConn` owns the handle and closes it in its destructor.
      return std::make_shared<SqliteConn>(*db);
    };
    auto opening = runtime::run_blocking(lane(), std::move(open));
    co_return co_await std::move(opening);
  }

 private:
  std::shared_ptr<const SqliteTarget> target_;
  Db keeper_;  // keeps a pool's in-memory database alive while the pool lives
};

}  // namespace

std::expected<SqliteTarget, std::string> parse_sqlite_url(std::string_view url) {
  if (!url.starts_with("sqlite:")) return std::unexpected("the URL must begin with `sqlite:`");
  auto rest = url.substr(7);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  const auto question = rest.find('?');
  // Decoding follows the split at `?`, so `%3F` can stand for a question mark inside a file name.
  // The query part is compared undecoded.
  auto path = percent_decode(rest.substr(0, question));
  if (!path) return std::unexpected(path.error() + " in the database path");
  if (path->empty()) return std::unexpected("the URL names no database file");
  SqliteTarget target{*path, SQLITE_OPEN_READWRITE, false, is_memory_path(*path)};
  if (question == std::string_view::npos) return target;
  auto query = rest.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = pair.substr(0, eq);
    // A key without `=` gets an empty value, so a bare `mode` is refused like any unknown value.
    const auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    const auto bad_value = [&] {
      return std::unexpected("unknown value `" + std::string(value) + "` for `" + std::string(key) + "`");
    };
    if (key == "mode") {
      if (value == "ro") {
        target.flags = SQLITE_OPEN_READONLY;
      } else if (value == "rw") {
        target.flags = SQLITE_OPEN_READWRITE;
      } else if (value == "rwc") {
        target.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      } else if (value == "memory") {
        target.memory = true;
      } else {
        return bad_value();
      }
    } else if (key == "cache") {
      if (value == "shared") {
        target.flags |= SQLITE_OPEN_SHAREDCACHE;
      } else if (value == "private") {
        target.flags |= SQLITE_OPEN_PRIVATECACHE;
      } else {
        return bad_value();
      }
    } else {
      // Unknown keys are errors rather than ignored: a mistyped `mod=ro` would otherwise open the
      // file writable.
      return std::unexpected("unknown query parameter `" + std::string(key) + "`");
    }
  }
  return target;
}

Result<SqliteTarget> sqlite_target(const std::optional<std::string>& file_path) {
  static constexpr const char* kRequired = "SQLite connection requires a file path (`file_path`)";
  if (!file_path) return std::unexpected(invalid(kRequired));
  const auto trimmed = text::trim_space(*file_path);
  if (trimmed.empty()) return std::unexpected(invalid(kRequired));
  // A URL skips the existence check below, because `mode=rwc` may create the file. In the other
  // modes a missing file is reported when the pool opens it.
  if (trimmed.starts_with("sqlite:")) {
    auto target = parse_sqlite_url(trimmed);
    if (!target) return std::unexpected(invalid("invalid sqlite URI: " + target.error()));
    return std::move(*target);
  }
  std::string path = expand_home(trimmed);
  if (is_memory_path(path)) return SqliteTarget{std::move(path), SQLITE_OPEN_READWRITE, false, true};
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Covers a failing status query, such as an unreadable parent directory, as well as a missing
  // file. Only existence is tested; a file that is no database is refused later, in
  // `open_database`.
  if (ec || !std::filesystem::exists(status)) return std::unexpected(invalid("SQLite database file not found: " + path));
  return SqliteTarget{std::move(path), SQLITE_OPEN_READWRITE, false, false};
}

// ---- the pooled connection

SqliteConn::SqliteConn(sqlite3* db) : db_(db) {}

// Unlike `sqlite3_close`, the v2 form accepts unfinalized statements and frees the connection once
// the last of them is gone.
SqliteConn::~SqliteConn() { sqlite3_close_v2(db_); }

std::expected<void, DbError> SqliteConn::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

DbError SqliteConn::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// In-process: there is no link to lose.
std::optional<bool> SqliteConn::check_locally(pool::Duration) const { return true; }
asio::awaitable<bool> SqliteConn::is_alive() { co_return true; }

asio::awaitable<bool> SqliteConn::reset() {
  // Nonzero means no transaction is open. With one open, the rollback may touch the file and so
  // must run on the blocking pool.
  if (sqlite3_get_autocommit(db_) != 0) {
    // Only connection flags change: no file access, so no trip to the blocking pool.
    co_return reset_session(*this).has_value();
  }
  // `self` keeps the connection alive until the blocking call is done with it.
  auto resetting = [self = std::static_pointer_cast<SqliteConn>(shared_from_this())] { return reset_session(*self).has_value(); };
  auto op = runtime::run_blocking(lane(), std::move(resetting));
  co_return co_await std::move(op);
}

// Stops at the first failing step and returns its error, so a success means that every setting was
// restored. It blocks when a transaction is open.
Result<void> reset_session(SqliteConn& conn) {
  const auto step = [&](const char* sql) -> Result<void> {
    if (auto done = conn.exec(sql); !done) return std::unexpected(AppError(std::move(done.error())));
    return {};
  };
  conn.set_read_run(false);
  sqlite3_set_authorizer(conn.raw(), nullptr, nullptr);
  // Outside a transaction ROLLBACK is itself an error and would make the reset of an idle
  // connection fail.
  if (sqlite3_get_autocommit(conn.raw()) == 0) {
    if (auto rolled = step("ROLLBACK"); !rolled) return rolled;
  }
  // foreign_keys is a no-op inside a transaction: it comes after the rollback.
  if (auto flags = step("PRAGMA query_only = OFF; PRAGMA foreign_keys = ON"); !flags) return flags;
  if (sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(AppError(conn.last_error()));
  return {};
}

// The running statement ends with SQLITE_INTERRUPT at its next check; with none running this has
// no effect. The answer is true in both cases, so it does not prove that anything was stopped.
asio::awaitable<bool> SqliteConn::cancel() {
  sqlite3_interrupt(db_);
  co_return true;
}

// Only interrupts: the handle stays open until the destructor runs.
void SqliteConn::sever() { sqlite3_interrupt(db_); }

// ---- opening

namespace {
// Opens the pool for a target already checked; an in-memory target gets its database here.
asio::awaitable<Result<pool::Pool<SqliteConn>>> open_target(SqliteTarget target, const pool::PoolOptions& options) {
  Db keeper;
  if (target.memory) {
    // Replaces the whole target, so the path, `mode` and `cache` the user gave no longer count.
    // SQLITE_OPEN_CREATE is needed since the new name refers to nothing yet.
    target = {memory_database_name(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, true, true};
    auto db = open_database(target);
    if (!db) co_return std::unexpected(AppError(std::move(db.error())));
    // SQLite drops a memdb database when its last connection closes. Without this handle the data
    // would vanish whenever no pooled connection was open.
    keeper = Db(*db, [](sqlite3* d) { sqlite3_close_v2(d); });
  }
  auto connector = std::make_shared<SqliteConnector>(std::move(target), std::move(keeper));
  auto opening = pool::open_engine_pool<SqliteConn>(std::move(connector), options);
  co_return co_await std::move(opening);
}
}  // namespace

asio::awaitable<Result<pool::Pool<SqliteConn>>> SqliteConnection::open_pool(const types::ConnectParams& params,
                                                                          const pool::PoolOptions& options) {
  auto target = sqlite_target(params.filePath);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto opening = open_target(std::move(*target), options);
  co_return co_await std::move(opening);
}

asio::awaitable<Result<SqliteConnection>> SqliteConnection::connect_with_cache(
    const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache) {
  // Path and time-out are both checked before anything is opened; if both are bad, the path error
  // is the one returned.
  auto target = sqlite_target(params.filePath);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto options = pool::connection_pool_options(params.connectionTimeoutSeconds);
  if (!options) co_return std::unexpected(std::move(options.error()));
  auto opening = open_target(std::move(*target), *options);
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  co_return SqliteConnection{std::move(*pool), std::move(schema_cache)};
}

asio::awaitable<Result<void>> SqliteConnection::ping() const {
  auto select = [](SqliteConn& conn) -> std::expected<void, DbError> {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.raw(), "SELECT 1", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    // Finalized before the result is judged, so no branch leaks the statement; after a failed
    // prepare `stmt` is null, which finalize accepts.
    sqlite3_finalize(stmt);
    if (rc == SQLITE_ROW) return {};
    if (rc == SQLITE_DONE) return std::unexpected(pool::no_rows_error());
    return std::unexpected(conn.last_error());
  };
  return pool::run_on_pool(pool, std::move(select));
}

}  // namespace vellumdock::db::sqlite
