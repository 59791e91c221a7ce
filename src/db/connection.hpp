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
//
// Statement operations (each reports once to the hooks, then returns; the handle, the text and
// the parameters are borrowed until the call ends):
//   auto rows = co_await user.read_only_query_with_params("SELECT * FROM t WHERE id = $1", params);
//   if (!rows) ...rows.error()...                  // QueryNotAllowed, InvalidParameter, Database
//   rows->columns[0].name; rows->rows[0][0];       // DecodedRows
//   auto n = co_await user.execute_dml("UPDATE t SET a = ? WHERE id = ?", params);   // rows affected
//   auto counts = co_await user.execute_dml_batch_tx(std::vector<DmlStatement>{{sql, params}, ...});
//   auto named = co_await conn.fetch_named_one("SELECT count(*) AS cnt FROM t");
//   RowExt::get_i64(*named, "cnt");
// Every text is one statement: a second one is refused on every engine and never runs. A text
// holding a NUL is refused by every operation with InvalidParameter "statement text must not
// contain a NUL character" before anything is sent (reported like any refusal).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection_ops/statement.hpp"
#include "db/decoded_rows.hpp"
#include "db/hooks.hpp"
#include "db/mysql/connect.hpp"
#include "db/pool.hpp"
#include "db/postgres/connect.hpp"
#include "db/schema/traits.hpp"
#include "db/sqlite/connect.hpp"
#include "db/types/error.hpp"
#include "db/types/log.hpp"
#include "db/types/value.hpp"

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

// A statement's text that its engine's strict read check passed (validate_read_only_sql: a query,
// nothing that writes, one statement, and everything execute_in_readonly_tx refuses). Made only by
// `check`; execute_in_readonly_tx does not check it again on a connection of that engine.
class StrictReadText {
 public:
  static Result<StrictReadText> check(schema::DatabaseEngine engine, std::string text);
  const std::string& text() const noexcept { return text_; }
  schema::DatabaseEngine engine() const noexcept { return engine_; }

 private:
  StrictReadText(schema::DatabaseEngine engine, std::string text) : engine_(engine), text_(std::move(text)) {}
  schema::DatabaseEngine engine_;
  std::string text_;
};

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
  // The engine's own schema when a request names none: "public", "main", or the database a MySQL
  // handle was opened with.
  std::string default_schema() const;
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

  // ---- typed-row reads

  // Refused unless the engine's text check passes (postgres:: / mysql::validate_read_only_sql,
  // sqlite::validate_sqlite_read_only); a refused text is reported but never sent. Then run in
  // the database's read-only mode, always ended by ROLLBACK: BEGIN READ ONLY (PostgreSQL, which
  // also lets go of session advisory locks and prepared statements before answering), START TRANSACTION READ ONLY
  // (MariaDB), query_only on and a transaction (SQLite). With `as_text` the rows come back
  // written for that layout (DecodedRows::written), each through the layout's hook when it has
  // one; DecodedRows::columns still lists every column of the statement.
  boost::asio::awaitable<Result<DecodedRows>> read_only_query(std::string_view sql) const;
  boost::asio::awaitable<Result<DecodedRows>> read_only_query_with_params(
      std::string_view sql, std::span<const types::DbValue> params,
      std::optional<types::RowsLayout> as_text = std::nullopt) const;
  // Any statement, all rows, no check.
  boost::asio::awaitable<Result<DecodedRows>> fetch_all_with_params(std::string_view sql,
                                                                    std::span<const types::DbValue> params) const;
  // The first row only (decoded alone; the rest discarded); none without a row. Reports 0 or 1.
  boost::asio::awaitable<Result<std::optional<DecodedRows>>> fetch_optional_with_params(
      std::string_view sql, std::span<const types::DbValue> params) const;
  // PostgreSQL: the texts as one text[] parameter ($1); MySQL and SQLite: one "?" per text.
  boost::asio::awaitable<Result<DecodedRows>> fetch_all_with_text_array_bind(std::string_view sql,
                                                                             std::span<const std::string> texts) const;
  // In a read-only transaction enforced by the database, always rolled back (the caller checks
  // the text first). What that transaction cannot stop is refused here all the same
  // (validate_in_read_only_tx: MariaDB's implicit commits, session locks, writing pragmas, a
  // NUL). PostgreSQL checks, in the same round trip, every function the statement reaches as the
  // server resolves it (db/postgres/read_check.hpp; QueryNotAllowed, nothing of the statement
  // run), and puts `schema` first on the search path for that transaction ("Invalid identifier:
  // ..." when it is not one); MySQL and SQLite ignore it.
  // With `as_text` the rows come back written for that layout (DecodedRows::written), each
  // written as it is read.
  boost::asio::awaitable<Result<DecodedRows>> execute_in_readonly_tx(
      std::string_view sql, std::optional<std::string_view> schema,
      std::optional<types::RowsLayout> as_text = std::nullopt) const;
  boost::asio::awaitable<Result<DecodedRows>> execute_in_readonly_tx(
      const StrictReadText& sql, std::optional<std::string_view> schema,
      std::optional<types::RowsLayout> as_text = std::nullopt) const;
  // In a transaction of its own, committed after every row is read; the schema and text as above.
  boost::asio::awaitable<Result<DecodedRows>> execute_any(std::string_view sql, std::optional<std::string_view> schema,
                                                          std::optional<types::RowsLayout> as_text = std::nullopt) const;

  // ---- named-row reads (catalogue queries): cells by column name
  //
  // For the system's own fixed catalogue texts with bound names only. Checked as
  // read_only_query is; SQLite then reads as it does, PostgreSQL and MySQL run the statement
  // alone, outside a transaction, and skip the pool's session reset (such a text changes
  // nothing of the session).

  boost::asio::awaitable<Result<std::vector<types::NamedRow>>> fetch_named(std::string_view sql) const;
  boost::asio::awaitable<Result<std::vector<types::NamedRow>>> fetch_named_with(
      std::string_view sql, std::span<const types::DbValue> params) const;
  // The first row; InvalidParameter "Expected at least one row" when there is none.
  boost::asio::awaitable<Result<types::NamedRow>> fetch_named_one(std::string_view sql) const;
  boost::asio::awaitable<Result<types::NamedRow>> fetch_named_one_with(std::string_view sql,
                                                                       std::span<const types::DbValue> params) const;
  // Through fetch_optional_with_params: no text check, none when there is no row.
  boost::asio::awaitable<Result<std::optional<types::NamedRow>>> fetch_named_optional(
      std::string_view sql, std::span<const types::DbValue> params) const;
  // One map per row; of columns sharing a name the right-most wins.
  static std::vector<types::NamedRow> to_named_rows(std::vector<types::ColumnMeta> columns,
                                                    std::vector<std::vector<types::DbValue>> rows);

  // ---- data-changing statements (no text check)

  // The rows affected; the statement commits on its own.
  boost::asio::awaitable<Result<std::uint64_t>> execute_dml(std::string_view sql,
                                                            std::span<const types::DbValue> params) const;
  // Prepared with no parameters; reported without a row count.
  boost::asio::awaitable<Result<void>> execute_raw(std::string_view sql) const;
  // One transaction for all, committed after the last, rolled back at the first failure; one
  // report naming the first statement ("BATCH" when empty) with the sum of the rows affected.
  boost::asio::awaitable<Result<std::vector<std::uint64_t>>> execute_dml_batch_tx(
      std::span<const DmlStatement> batch) const;
  // The rows of a statement with a RETURNING clause: PostgreSQL its one row (none is an error),
  // SQLite (and MariaDB) every row, none giving an empty result.
  boost::asio::awaitable<Result<DecodedRows>> execute_dml_returning(std::string_view sql,
                                                                    std::span<const types::DbValue> params) const;

 private:
  DriverConnection driver_;
  std::string connection_id_;
  std::vector<std::string> tables_;
  QueryHooks hooks_;
  types::SqlLogCategory category_ = types::SqlLogCategory::SystemQuery;
};

}  // namespace vellumdock::db
