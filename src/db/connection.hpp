#pragma once
// The engine-neutral handle on one open connection: its pool, and what reporting a statement
// needs (connection id, table list, log category, query hooks). Clones are cheap and share the
// pool, the schema cache and the hooks.
//
//   auto conn = DatabaseConnection(std::move(*driver), id, hooks);      // system_query, no tables
//   auto user = conn.with_category(SqlLogCategory::UserQuery).with_tables({"public.users"});
//   // a statement operation:
//   const auto started = StatementClock::now();
//   Result<T> result = ...run on the engine's pool...;
//   user.notify(sql, elapsed_ms(started), rows, result ? nullptr : &result.error());
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/hooks.hpp"
#include "db/mysql/connect.hpp"
#include "db/pool.hpp"
#include "db/postgres/connect.hpp"
#include "db/schema/traits.hpp"
#include "db/sqlite/connect.hpp"
#include "db/types/error.hpp"
#include "db/types/log.hpp"

namespace vellumdock::db::schema {
class SchemaCache;
}

namespace vellumdock::db {

using postgres::PostgresConnection;
using mysql::MysqlConnection;
using sqlite::SqliteConnection;

// One variant per engine, in the order of DatabaseEngine.
using DriverConnection = std::variant<PostgresConnection, MysqlConnection, SqliteConnection>;

schema::DatabaseEngine engine_of(const DriverConnection& driver) noexcept;

// The statement clock: monotonic, started before anything else of an operation.
using StatementClock = std::chrono::steady_clock;
// Whole milliseconds, rounded down (1999.9 ms is 1999).
std::uint64_t duration_ms(StatementClock::duration elapsed) noexcept;
// Whole milliseconds since `started`, rounded down.
std::uint64_t elapsed_ms(StatementClock::time_point started) noexcept;

class DatabaseConnection {
 public:
  // A new handle: no tables, category system_query.
  DatabaseConnection(DriverConnection driver, std::string connection_id, QueryHooks hooks);

  DatabaseConnection clone() const { return *this; }
  DatabaseConnection with_tables(std::vector<std::string> tables) const;
  DatabaseConnection with_category(types::SqlLogCategory category) const;

  const DriverConnection& driver() const noexcept { return driver_; }
  schema::DatabaseEngine engine() const noexcept { return engine_of(driver_); }
  const std::string& connection_id() const noexcept { return connection_id_; }
  const std::vector<std::string>& tables() const noexcept { return tables_; }
  types::SqlLogCategory category() const noexcept { return category_; }
  const QueryHooks& hooks() const noexcept { return hooks_; }

  const schema::QueryDialect& dialect() const noexcept;
  // The dialect's qualified table name: the table's key in the schema cache.
  std::string cache_key(std::string_view schema, std::string_view table) const;
  const std::shared_ptr<schema::SchemaCache>& schema_cache() const noexcept;
  // The database a MySQL handle was opened with; empty for the other engines.
  std::string_view database_name() const noexcept;
  // The pool's connections (idle and lent out) and idle ones, read without waiting.
  pool::PoolStatus pool_status() const;

  // Reports one finished statement to every hook, in order. Does nothing without hooks (the
  // error is formatted only when there is one to tell).
  void notify(std::string_view sql, std::uint64_t duration_ms, std::optional<std::int64_t> row_count,
              const AppError* error) const;

  // "SELECT 1" on the pool (bounded only by its acquire time-out); never reported to the hooks.
  boost::asio::awaitable<Result<void>> ping() const;
  // Closes the pool shared by every clone: refuses new requests, cancels running statements,
  // waits for lent-out connections. Never fails; never reported.
  boost::asio::awaitable<void> close() const;

 private:
  DriverConnection driver_;
  std::string connection_id_;
  std::vector<std::string> tables_;
  QueryHooks hooks_;
  types::SqlLogCategory category_ = types::SqlLogCategory::SystemQuery;
};

}  // namespace vellumdock::db
