#include "db/sqlite/statements.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "db/connection_ops/engine_run.hpp"
#include "db/sqlite/bind.hpp"
#include "db/sqlite/decode.hpp"
#include "db/sqlite/read_only.hpp"

namespace vellumdock::db::sqlite {

namespace asio = boost::asio;
using connection_ops::TxMode;
using types::DbError;
using types::DbFailure;
using types::DbValue;

namespace {

struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Whether `rest` holds nothing but blanks, semicolons and comments (it prepares to no statement).
bool only_blanks(sqlite3* db, const char* rest, const char* end) {
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &raw, &tail);
    Stmt stmt(raw);
    if (rc != SQLITE_OK || stmt) return false;
    if (tail == nullptr || tail <= rest) return false;
    rest = tail;
  }
  return true;
}

// Prepares the one statement of `sql`; a second statement is refused before anything runs. An
// empty text prepares to no statement (nothing to step).
Result<Stmt> prepare_one(SqliteConn& conn, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const char* end = sql.data() + sql.size();
  if (sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK) {
    return std::unexpected(AppError(conn.last_error()));
  }
  Stmt stmt(raw);
  if (tail != nullptr && !only_blanks(conn.raw(), tail, end)) {
    return std::unexpected(AppError(AppError::InvalidParameter{std::string(connection_ops::one_statement_only)}));
  }
  return stmt;
}

Result<Stmt> prepare_bound(SqliteConn& conn, const std::string& sql, const SqliteArgs& args) {
  auto stmt = prepare_one(conn, sql);
  if (!stmt || !*stmt) return stmt;
  if (auto bound = bind_args(stmt->get(), args); !bound) return std::unexpected(std::move(bound.error()));
  return stmt;
}

Result<DecodedRows> fetch(SqliteConn& conn, const std::string& sql, const SqliteArgs& args, bool first_only,
                          std::optional<types::RowsLayout> as_text = std::nullopt) {
  auto stmt = prepare_bound(conn, sql, args);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (!*stmt) return DecodedRows{};
  return step_rows(stmt->get(), first_only ? std::optional<std::size_t>(1) : std::nullopt, as_text);
}

Result<std::uint64_t> affect(SqliteConn& conn, const std::string& sql, const SqliteArgs& args) {
  auto stmt = prepare_bound(conn, sql, args);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (!*stmt) return 0;
  const auto total_before = sqlite3_total_changes64(conn.raw());
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE) return std::unexpected(AppError(conn.last_error()));
  // changes() keeps the count of the last INSERT, UPDATE or DELETE; a statement that changed
  // nothing (DDL, a SELECT) must not report that one.
  if (sqlite3_total_changes64(conn.raw()) == total_before) return 0;
  return static_cast<std::uint64_t>(sqlite3_changes64(conn.raw()));
}

// The rows of a read, prepared and stepped under the engine's read authorizer (only; the
// connection's other statements run without it).
Result<DecodedRows> authorized_fetch(SqliteConn& conn, const std::string& sql, const SqliteArgs& args,
                                     std::optional<types::RowsLayout> as_text) {
  ReadAuthorizer guard(conn.raw());
  auto rows = fetch(conn, sql, args, false, as_text);
  // a failed prepare tells what was denied; a second statement keeps its own refusal
  if (!rows && rows.error().get_if<AppError::Database>() != nullptr) {
    return std::unexpected(guard.refused_or(std::move(rows.error())));
  }
  return rows;
}

Result<void> exec_fixed(SqliteConn& conn, const char* sql) {
  if (auto done = conn.exec(sql); !done) return std::unexpected(AppError(std::move(done.error())));
  return {};
}

struct Steps {
  static Result<void> begin(SqliteConn& conn) { return exec_fixed(conn, "BEGIN"); }
  static Result<void> commit(SqliteConn& conn) { return exec_fixed(conn, "COMMIT"); }
  static void rollback(SqliteConn& conn) {
    if (sqlite3_get_autocommit(conn.raw()) == 0) (void)conn.exec("ROLLBACK");
  }
  static Result<std::uint64_t> affect(SqliteConn& conn, const std::string& sql, SqliteArgs& args) {
    return sqlite::affect(conn, sql, args);
  }
  // Stays on until the read switches it off, or else the pool's release hook. The statement of
  // the transaction it opens is then prepared and stepped under the read authorizer.
  static Result<void> set_read_only(SqliteConn& conn) {
    auto set = exec_fixed(conn, "PRAGMA query_only = ON");
    if (set) conn.set_read_run(true);  // the pool's release step clears it whatever follows
    return set;
  }
  static Result<DecodedRows> fetch(SqliteConn& conn, const std::string& sql, std::optional<types::RowsLayout> as_text) {
    if (!conn.read_run()) return sqlite::fetch(conn, sql, SqliteArgs{}, false, as_text);
    SqliteArgs none;
    return authorized_fetch(conn, sql, none, as_text);
  }
  // A failed rollback is ignored: the release hook rolls back what is left.
  static Result<void> end_read_only(SqliteConn& conn) {
    conn.set_read_run(false);
    rollback(conn);
    return {};
  }
};

// The read path's frame: query_only on, a transaction, the rows, rolled back. Rolled back and
// query_only off again, the pool's reset has nothing left to do (a read can set no other pragma,
// and foreign_keys does not change inside a transaction): it is skipped, which saves a trip
// through the blocking pool per statement.
Result<DecodedRows> read_bound(SqliteConn& conn, const std::string& text, SqliteArgs& args,
                               std::optional<types::RowsLayout> as_text = std::nullopt) {
  conn.clear_session_clean();  // an earlier read on this lease may have marked it
  if (auto set = Steps::set_read_only(conn); !set) return std::unexpected(std::move(set.error()));
  if (auto begun = Steps::begin(conn); !begun) return std::unexpected(std::move(begun.error()));
  auto rows = authorized_fetch(conn, text, args, as_text);
  (void)Steps::end_read_only(conn);
  if (rows && sqlite3_get_autocommit(conn.raw()) != 0 && exec_fixed(conn, "PRAGMA query_only = OFF")) {
    conn.mark_session_clean();
  }
  return rows;
}

}  // namespace

asio::awaitable<Result<DecodedRows>> run_fetch(const SqliteConnection& lite, std::string_view sql,
                                               std::span<const DbValue> params, bool first_only) {
  return connection_ops::run_bound_on<DecodedRows>(
      lite.pool, sql, build_args(params),
      [first_only](SqliteConn& conn, const std::string& text, SqliteArgs& args) { return fetch(conn, text, args, first_only); });
}

asio::awaitable<Result<DecodedRows>> run_read(const SqliteConnection& lite, std::string_view sql,
                                              std::span<const DbValue> params, std::optional<types::RowsLayout> as_text) {
  return connection_ops::run_bound_on<DecodedRows>(
      lite.pool, sql, build_args(params),
      [as_text](SqliteConn& conn, const std::string& text, SqliteArgs& args) { return read_bound(conn, text, args, as_text); });
}

Result<DecodedRows> fetch_on(SqliteConn& conn, std::string_view sql, std::span<const DbValue> params, bool first_only) {
  auto args = build_args(params);
  if (!args) return std::unexpected(std::move(args.error()));
  return fetch(conn, std::string(sql), *args, first_only);
}

Result<DecodedRows> read_on(SqliteConn& conn, std::string_view sql, std::span<const DbValue> params) {
  auto args = build_args(params);
  if (!args) return std::unexpected(std::move(args.error()));
  return read_bound(conn, std::string(sql), *args);
}

Result<std::size_t> each_row_on(SqliteConn& conn, std::string_view sql, std::span<const std::string> texts,
                                const RowVisitor& row) {
  auto stmt = prepare_one(conn, std::string(sql));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (!*stmt) return 0;
  if (auto bound = bind_texts(stmt->get(), texts); !bound) return std::unexpected(std::move(bound.error()));
  return step_each(stmt->get(), row);
}

asio::awaitable<Result<DecodedRows>> run_transaction(const SqliteConnection& lite, std::string_view sql, TxMode mode,
                                                     std::optional<types::RowsLayout> as_text) {
  return connection_ops::run_tx_on<Steps>(lite.pool, sql, mode, as_text);
}

asio::awaitable<Result<std::uint64_t>> run_execute(const SqliteConnection& lite, std::string_view sql,
                                                   std::span<const DbValue> params) {
  return connection_ops::run_bound_on<std::uint64_t>(
      lite.pool, sql, build_args(params),
      [](SqliteConn& conn, const std::string& text, SqliteArgs& args) { return affect(conn, text, args); });
}

asio::awaitable<Result<std::vector<std::uint64_t>>> run_batch(const SqliteConnection& lite,
                                                              std::span<const DmlStatement> batch) {
  return connection_ops::run_batch_on<Steps, SqliteArgs>(lite.pool, batch,
                                                         [](const auto& params) { return build_args(params); });
}

Result<DecodedRows> run_script_statement(SqliteConn& conn, const std::string& sql, std::optional<types::RowsLayout> as_text) {
  return fetch(conn, sql, SqliteArgs{}, false, as_text);
}

}  // namespace vellumdock::db::sqlite
