#pragma once
// PostgreSQL pools over libpq: opening, the pooled connection, ping.
//
//   auto pg = co_await PostgresConnection::connect_with_cache(params, cache);
//   auto lease = co_await pg->pool.acquire();            // PoolResult<Lease<PgConn>>
//   auto op = lease->run([](PgConn& c) { return c.exec("SELECT 1"); });
//   auto result = co_await std::move(op);                // std::expected<PgResult, DbError>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "db/pool.hpp"
#include "db/types/error.hpp"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace vellumdock::db::schema {
class SchemaCache;
}
namespace vellumdock::db::types {
struct ConnectParams;
}

namespace vellumdock::db::postgres {

struct PgResultFree {
  void operator()(pg_result* result) const noexcept;
};
using PgResult = std::unique_ptr<pg_result, PgResultFree>;

// One libpq connection, used by one borrower at a time. Its blocking calls run through Lease::run
// (the blocking pool); its non-blocking ones (exec_async, wait_ready) on the reactor.
class PgConn final : public pool::PooledConnection {
 public:
  explicit PgConn(pg_conn* conn);  // takes ownership of an established connection
  ~PgConn() override;

  // Statements sent through raw() count as changing the session inside Lease::run, which clears
  // the clean mark; code that sends one on a held lease elsewhere clears it itself.
  // Anything sent through it may change a reported setting: session_as_reset() then reads them all.
  pg_conn* raw() const noexcept {
    quiet_ = false;
    return conn_;
  }

  // Runs `sql` (no parameters) and gives its result when the server accepted it.
  std::expected<PgResult, types::DbError> exec(const char* sql);

  // The same without blocking a thread: the query is sent and its answer awaited on the runtime's
  // reactor. If the caller is abandoned meanwhile, the connection is dropped when it comes back.
  // A statement of our own that changes nothing ("SELECT 1", the empty one) that leaves no
  // transaction open and no reported setting changed keeps the session clean for the pool
  // (PooledConnection::mark_session_clean); any other text leaves the release to the reset.
  boost::asio::awaitable<std::expected<PgResult, types::DbError>> exec_async(const char* sql);

  // No transaction open, and every setting the server reports (ParameterStatus: role, DateStyle,
  // TimeZone, standard_conforming_strings, ...) as the connect or the last reset left it.
  bool session_as_reset() const;
  // Engine code whose call has just put the session back as it found it says so here: the mark
  // is given only when session_as_reset() agrees.
  void mark_clean_if_reset();

  // The error of a failed call on this connection: the server's (with SQLSTATE) when `result`
  // carries one, else libpq's own message (a lost connection is Io).
  types::DbError error_of(const pg_result* result) const;

  bool needs_reset() const override;
  std::optional<bool> check_locally(pool::Duration idle_for) const override;
  boost::asio::awaitable<bool> is_alive() override;
  // reset_session's steps on the reactor: the rollback (when a transaction is open) and the
  // reset in one round trip.
  boost::asio::awaitable<bool> reset() override;
  boost::asio::awaitable<bool> cancel() override;
  void sever() override;

  // Whether this session holds the read check's temporary function (read_check.hpp); the
  // session reset, which drops it, forgets it.
  bool has_read_check() const noexcept { return read_check_ready_; }
  void set_read_check(bool ready) noexcept { read_check_ready_ = ready; }

  // The reported settings as they are now become the ones session_as_reset() compares with.
  void note_reset_settings();

  // Waits on the runtime's reactor until the socket can be read (or written): for engine code
  // that drives libpq's non-blocking calls itself. Throws operation_aborted when the caller is
  // cancelled.
  boost::asio::awaitable<void> wait_ready(bool for_reading) { return wait_socket(for_reading); }

 private:
  boost::asio::awaitable<void> wait_socket(bool for_reading);
  boost::asio::awaitable<std::expected<PgResult, types::DbError>> send_and_wait(const char* sql);

  pg_conn* conn_;
  pg_cancel* cancel_;
  bool read_check_ready_ = false;
  // Since the settings were noted, only texts that change nothing ("SELECT 1", the empty one) were
  // sent: no reported setting can have moved, so session_as_reset() need not read them.
  mutable bool quiet_ = false;
  std::vector<std::string> reset_settings_;  // values of the reported settings after the last reset
  int fd_;  // the socket, read once: sever() runs beside calls on other threads
  std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;  // for exec_async
};

// The pool's release step for one connection (what PgConn::reset runs, on the blocking pool;
// also usable after a cancel): rolls back what is open, then clears the session for the next
// user — role and settings (RESET ALL), cursors, LISTEN, session advisory locks, temporary
// tables, sequence caches, prepared statements, a backup it started — and pins again what the decoders rely on
// (DateStyle ISO, extra_float_digits 3) and default_transaction_read_only off; the rollback and
// the reset are one round trip. Blocks. Fails (Database) when the connection is broken, busy or
// a statement fails; the pool then closes it.
Result<void> reset_session(PgConn& conn);

class PgTypeCache;

struct PostgresConnection {
  pool::Pool<PgConn> pool;
  std::shared_ptr<schema::SchemaCache> schema_cache;
  std::shared_ptr<PgTypeCache> types;  // catalogue names of the pool's non-built-in types

  // Opens the pool eagerly (one connection, idle, on success). Every connection it opens has
  // default_transaction_read_only off from its start-up options.
  static boost::asio::awaitable<Result<PostgresConnection>> connect_with_cache(
      const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache);

  // The pool alone, with settings of the caller's choosing (tests, benchmarks).
  static boost::asio::awaitable<Result<pool::Pool<PgConn>>> open_pool(const types::ConnectParams& params,
                                                                     const pool::PoolOptions& options);

  // "SELECT 1" on a pooled connection, exactly one row expected.
  boost::asio::awaitable<Result<void>> ping() const;
};

}  // namespace vellumdock::db::postgres
