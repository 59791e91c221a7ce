#pragma once
// MySQL / MariaDB pools over libmariadb: opening, the pooled connection, ping.
//
//   auto my = co_await MysqlConnection::connect_with_cache(params, cache);
//   auto lease = co_await my->pool.acquire();            // PoolResult<Lease<MyConn>>
//   auto op = lease->run([](MyConn& c) { return c.query("SELECT 1"); });
//   auto rows = co_await std::move(op);                  // std::expected<MyResult, DbError>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/types/error.hpp"

struct st_mysql;
struct st_mysql_res;

namespace vellumdock::db::schema {
class SchemaCache;
}
namespace vellumdock::db::types {
struct ConnectParams;
}

namespace vellumdock::db::mysql {

// The TLS mode an sslMode text asks for. Letter case is ignored; absent and "disable" mean no
// TLS; any other word is refused (nothing falls back to plain text by a typing mistake).
enum class TlsMode : std::uint8_t { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };
Result<TlsMode> tls_mode(const std::optional<std::string>& ssl_mode);

struct MyResultFree {
  void operator()(st_mysql_res* result) const noexcept;
};
using MyResult = std::unique_ptr<st_mysql_res, MyResultFree>;

struct MySettings;

// One libmariadb connection, used by one borrower at a time. Its calls block: run them through
// Lease::run (the blocking pool).
class MyConn final : public pool::PooledConnection {
 public:
  MyConn(st_mysql* mysql, std::shared_ptr<const MySettings> settings);
  ~MyConn() override;

  st_mysql* raw() const noexcept { return mysql_; }

  // Runs `sql` (text protocol, no parameters) and stores its rows (null for a statement without a
  // result set).
  std::expected<MyResult, types::DbError> query(std::string_view sql);

  // The error of the last failed call: the server's (number and SQLSTATE) or the client's.
  types::DbError last_error() const;

  // Said after a statement that cannot have changed the default database (a checked read): the
  // next reset_session then does not select it again, unless the client saw the database change
  // all the same. Any prepared statement clears it.
  void mark_database_kept() noexcept;
  void clear_database_kept() noexcept { database_kept_ = false; }

  bool needs_reset() const override;
  std::optional<bool> check_locally(pool::Duration idle_for) const override;
  boost::asio::awaitable<bool> is_alive() override;
  // reset_session on the blocking pool.
  boost::asio::awaitable<bool> reset() override;
  // KILL QUERY from a connection of its own.
  boost::asio::awaitable<bool> cancel() override;  // KILL QUERY from a second connection
  void sever() override;

 private:
  friend Result<void> reset_session(MyConn& conn);

  st_mysql* mysql_;
  std::uint64_t thread_id_;
  int fd_;  // the socket, read once: sever() runs beside calls on other threads
  std::shared_ptr<const MySettings> settings_;
  bool database_kept_ = false;
};

// The pool's release step for one connection (what MyConn::reset runs, on the blocking pool;
// also usable after a cancel, and run by the statements at the end of their own call): one
// COM_RESET_CONNECTION, which rolls back what is open and drops the session's state (GET_LOCK
// locks, user variables, temporary tables, table locks, session variables, prepared statements,
// the character set back to the handshake's utf8mb4; the same connection id), then selects the
// connection's database again unless the lease provably kept it (mark_database_kept). Blocks.
// Fails (Database) at the first step that fails; the pool then closes the connection.
Result<void> reset_session(MyConn& conn);

struct MysqlConnection {
  pool::Pool<MyConn> pool;
  std::shared_ptr<schema::SchemaCache> schema_cache;
  std::string database;  // the database the connection was opened with

  static boost::asio::awaitable<Result<MysqlConnection>> connect_with_cache(
      const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache);

  // The pool alone, with settings of the caller's choosing (tests, benchmarks).
  static boost::asio::awaitable<Result<pool::Pool<MyConn>>> open_pool(const types::ConnectParams& params,
                                                                     const pool::PoolOptions& options);

  // "SELECT 1" on a pooled connection, exactly one row expected.
  boost::asio::awaitable<Result<void>> ping() const;
};

}  // namespace vellumdock::db::mysql
