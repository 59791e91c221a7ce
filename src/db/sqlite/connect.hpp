#pragma once
// SQLite pools: the file path or "sqlite:" URL, opening, the pooled connection, ping. Every
// connection opens with the FTS3 tokenizer registration and extension loading off and DEFENSIVE
// on (a setting refused fails the open).
//
//   auto lite = co_await SqliteConnection::connect_with_cache(params, cache);
//   auto lease = co_await lite->pool.acquire();          // PoolResult<Lease<SqliteConn>>
//   auto op = lease->run([](SqliteConn& c) { return c.exec("PRAGMA query_only = ON"); });
//   co_await std::move(op);
// Every connection comes back through the release hook (reset_session). Each connection reads
// double quotes as names only (DQS off): an unknown quoted name fails with "no such column".
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/types/error.hpp"

struct sqlite3;

namespace vellumdock::db::schema {
class SchemaCache;
}
namespace vellumdock::db::types {
struct ConnectParams;
}

namespace vellumdock::db::sqlite {

// Where and how the pool's connections open the database.
struct SqliteTarget {
  std::string filename;  // a path, or a "file:" URI when `uri` is set
  int flags = 0;         // SQLITE_OPEN_* flags
  bool uri = false;
  bool memory = false;   // one in-memory database for the whole pool
};

// The target of a `filePath`: white space trimmed; a "sqlite:" URL read by `parse_sqlite_url`;
// otherwise a path with a leading "~" expanded that must exist (":memory:" excepted), opened
// read-write without creating anything. InvalidParameter on failure.
Result<SqliteTarget> sqlite_target(const std::optional<std::string>& file_path);

// "sqlite:" [ "//" ] path [ "?" key=value ("&" key=value)* ]; path ":memory:" is in memory;
// keys: mode (ro, rw, rwc, memory), cache (shared, private), immutable (true, false). The error
// text describes what was wrong.
std::expected<SqliteTarget, std::string> parse_sqlite_url(std::string_view url);

// One SQLite connection, used by one borrower at a time. Statements on a file block: run them
// through Lease::run (the blocking pool).
class SqliteConn final : public pool::PooledConnection {
 public:
  explicit SqliteConn(sqlite3* db);  // takes ownership
  ~SqliteConn() override;

  sqlite3* raw() const noexcept { return db_; }
  // Whether a read-only transaction of the read path is open (its statement runs under the read
  // authorizer, db/sqlite/read_only.hpp).
  bool read_run() const noexcept { return read_run_; }
  void set_read_run(bool on) noexcept { read_run_ = on; }

  // Runs `sql` (one or more statements, no parameters, rows discarded).
  std::expected<void, types::DbError> exec(const char* sql);
  // The error of the last failed call (the engine's message and result code).
  types::DbError last_error() const;

  std::optional<bool> check_locally(pool::Duration idle_for) const override;
  boost::asio::awaitable<bool> is_alive() override;
  // The release hook: reset_session (on the blocking pool when a transaction is open).
  boost::asio::awaitable<bool> reset() override;
  boost::asio::awaitable<bool> cancel() override;  // sqlite3_interrupt: always taken
  void sever() override;

 private:
  sqlite3* db_;
  bool read_run_ = false;
};

// The pool's release step for one connection (what SqliteConn::reset runs; also usable after a
// cancel): rolls back what is open, turns query_only off, drops any authorizer and applies again
// what opening set: foreign_keys on and the busy time-out. Blocks while a transaction is rolled back. Fails
// (Database) when a step fails; the pool then closes the connection.
Result<void> reset_session(SqliteConn& conn);

struct SqliteConnection {
  pool::Pool<SqliteConn> pool;
  std::shared_ptr<schema::SchemaCache> schema_cache;

  static boost::asio::awaitable<Result<SqliteConnection>> connect_with_cache(
      const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache);

  // The pool alone, with settings of the caller's choosing (tests, benchmarks).
  static boost::asio::awaitable<Result<pool::Pool<SqliteConn>>> open_pool(const types::ConnectParams& params,
                                                                     const pool::PoolOptions& options);

  // "SELECT 1" on a pooled connection, exactly one row expected.
  boost::asio::awaitable<Result<void>> ping() const;
};

}  // namespace vellumdock::db::sqlite
