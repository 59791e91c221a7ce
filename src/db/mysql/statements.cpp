#include "db/mysql/statements.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <string>
#include <utility>

#include "db/connection_ops/engine_run.hpp"
#include "db/mysql/bind.hpp"
#include "db/mysql/decode.hpp"
#include "db/mysql/lexer_rules.hpp"

namespace vellumdock::db::mysql {

namespace asio = boost::asio;
using connection_ops::TxMode;
using types::DbError;
using types::DbFailure;
using types::DbValue;

namespace {

unsigned server_status(MYSQL* mysql) {
  unsigned status = 0;
  mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return status;
}

DbError stmt_error(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  std::string message = mysql_stmt_error(stmt);
  if (code < CR_MIN_ERROR || (code >= 3000 && code < 5000)) {
    return DbError::server(std::move(message), std::string(mysql_stmt_sqlstate(stmt)), static_cast<std::int64_t>(code));
  }
  if (code == CR_COMMANDS_OUT_OF_SYNC || code == CR_MALFORMED_PACKET) return DbError::of(DbFailure::Protocol, std::move(message));
  return DbError::of(DbFailure::Io, std::move(message));
}

struct StmtClose {
  void operator()(MYSQL_STMT* stmt) const noexcept { mysql_stmt_close(stmt); }
};
using Stmt = std::unique_ptr<MYSQL_STMT, StmtClose>;

// The statement's marker count against the values given, as the caller is told it.
AppError marker_mismatch(MYSQL_STMT* stmt, std::size_t given) {
  return AppError(AppError::InvalidParameter{"the statement has " + std::to_string(mysql_stmt_param_count(stmt)) +
                                             " parameter markers but " + std::to_string(given) + " values were given"});
}

// Prepares and executes one statement with its arguments (which must outlive the call). On
// MariaDB a statement without values has its prepare and execute sent together (one round trip):
// the server refuses that execute when the statement has markers after all. With values the
// marker count is checked between the two: an execute carrying more values than the statement
// has markers would run on misread values.
std::expected<Stmt, AppError> execute(MyConn& conn, const std::string& sql, MysqlArgs& args) {
  conn.clear_database_kept();  // a prepared USE changes the default database
  Stmt stmt(mysql_stmt_init(conn.raw()));
  if (!stmt) return std::unexpected(AppError(conn.last_error()));
  if (args.size() == 0 && mariadb_connection(conn.raw())) {
    unsigned int none = 0;
    if (mysql_stmt_attr_set(stmt.get(), STMT_ATTR_PREBIND_PARAMS, &none) != 0) {
      return std::unexpected(AppError(stmt_error(stmt.get())));
    }
    if (mariadb_stmt_execute_direct(stmt.get(), sql.data(), sql.size()) == 0) return stmt;
    constexpr unsigned no_values = 1835;  // ER_MALFORMED_PACKET: markers but no values
    if (mysql_stmt_errno(stmt.get()) != no_values) return std::unexpected(AppError(stmt_error(stmt.get())));
    // Prepared alone, the statement tells how many markers it has.
    Stmt counted(mysql_stmt_init(conn.raw()));
    if (counted && mysql_stmt_prepare(counted.get(), sql.data(), sql.size()) == 0 &&
        mysql_stmt_param_count(counted.get()) != 0) {
      return std::unexpected(marker_mismatch(counted.get(), 0));
    }
    return std::unexpected(AppError(stmt_error(stmt.get())));
  }
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return std::unexpected(AppError(stmt_error(stmt.get())));
  if (mysql_stmt_param_count(stmt.get()) != args.size()) return std::unexpected(marker_mismatch(stmt.get(), args.size()));
  auto binds = args.binds();
  if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data()) != 0) {
    return std::unexpected(AppError(stmt_error(stmt.get())));
  }
  if (mysql_stmt_execute(stmt.get()) != 0) return std::unexpected(AppError(stmt_error(stmt.get())));
  return stmt;
}

// Reads and drops the further result sets a CALL leaves, so the connection is ready again.
Result<void> drain(MYSQL_STMT* stmt) {
  while (mysql_stmt_more_results(stmt)) {
    const int next = mysql_stmt_next_result(stmt);
    if (next > 0) return std::unexpected(AppError(stmt_error(stmt)));
    if (next < 0) break;
    if (mysql_stmt_field_count(stmt) > 0) {
      if (auto rows = fetch_rows(stmt); !rows) return std::unexpected(std::move(rows.error()));
    }
  }
  return {};
}

Result<DecodedRows> fetch(MyConn& conn, const std::string& sql, MysqlArgs& args, bool first_only,
                          std::optional<types::RowsLayout> as_text = std::nullopt) {
  auto stmt = execute(conn, sql, args);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = fetch_rows(stmt->get(), first_only ? std::optional<std::size_t>(1) : std::nullopt, as_text);
  if (!rows) return rows;
  if (auto drained = drain(stmt->get()); !drained) return std::unexpected(std::move(drained.error()));
  return rows;
}

Result<std::uint64_t> affect(MyConn& conn, const std::string& sql, MysqlArgs& args) {
  auto stmt = execute(conn, sql, args);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::uint64_t affected = 0;
  if (mysql_stmt_field_count(stmt->get()) > 0) {
    if (auto rows = fetch_rows(stmt->get()); !rows) return std::unexpected(std::move(rows.error()));
  } else {
    const auto n = mysql_stmt_affected_rows(stmt->get());
    if (n != static_cast<my_ulonglong>(-1)) affected = n;
  }
  if (auto drained = drain(stmt->get()); !drained) return std::unexpected(std::move(drained.error()));
  return affected;
}

Result<void> exec_fixed(MyConn& conn, std::string_view sql) {
  if (auto done = conn.query(sql); !done) return std::unexpected(AppError(std::move(done.error())));
  return {};
}

struct Steps {
  static Result<void> begin(MyConn& conn) { return exec_fixed(conn, "START TRANSACTION"); }
  static Result<void> commit(MyConn& conn) { return exec_fixed(conn, "COMMIT"); }
  static void rollback(MyConn& conn) { (void)conn.query("ROLLBACK"); }
  static Result<std::uint64_t> affect(MyConn& conn, const std::string& sql, MysqlArgs& args) {
    return mysql::affect(conn, sql, args);
  }
  // The read-only transaction itself runs through read_only() below (one statement fewer).
  static Result<void> set_read_only(MyConn& conn) { return exec_fixed(conn, "SET TRANSACTION READ ONLY"); }
  static Result<DecodedRows> fetch(MyConn& conn, const std::string& sql, std::optional<types::RowsLayout> as_text) {
    MysqlArgs none;
    return mysql::fetch(conn, sql, none, false, as_text);
  }
  static Result<void> end_read_only(MyConn& conn) { return exec_fixed(conn, "ROLLBACK"); }
};

// The session reset at the end of the statement's own call, so that the pool takes the
// connection back at once (no further hand-off to reset it); when the reset fails the pool's own
// release step runs it again or closes the connection.
template <class R>
R reset_after(MyConn& conn, R result) {
  if (reset_session(conn)) conn.mark_session_clean();
  return result;
}

// A checked read: START TRANSACTION READ ONLY, the statement, then the reset, which rolls the
// transaction back with the rest of the session. The read's text was checked to be one read
// (no USE), so the reset need not select the database again.
Result<DecodedRows> read_only(MyConn& conn, const std::string& sql, MysqlArgs& args,
                              std::optional<types::RowsLayout> as_text) {
  if (auto begun = exec_fixed(conn, "START TRANSACTION READ ONLY"); !begun) {
    return reset_after(conn, Result<DecodedRows>(std::unexpected(std::move(begun.error()))));
  }
  auto rows = fetch(conn, sql, args, false, as_text);
  conn.mark_database_kept();
  return reset_after(conn, std::move(rows));
}

}  // namespace

asio::awaitable<Result<DecodedRows>> run_fetch(const MysqlConnection& my, std::string_view sql,
                                               std::span<const DbValue> params, bool first_only) {
  return connection_ops::run_bound_on<DecodedRows>(
      my.pool, sql, build_args(params), [first_only](MyConn& conn, const std::string& text, MysqlArgs& args) {
        return reset_after(conn, fetch(conn, text, args, first_only));
      });
}

asio::awaitable<Result<DecodedRows>> run_read(const MysqlConnection& my, std::string_view sql,
                                              std::span<const DbValue> params, std::optional<types::RowsLayout> as_text) {
  return connection_ops::run_bound_on<DecodedRows>(
      my.pool, sql, build_args(params),
      [as_text](MyConn& conn, const std::string& text, MysqlArgs& args) { return read_only(conn, text, args, as_text); });
}

asio::awaitable<Result<DecodedRows>> run_catalog_read(const MysqlConnection& my, std::string_view sql,
                                                      std::span<const DbValue> params) {
  return connection_ops::run_bound_on<DecodedRows>(
      my.pool, sql, build_args(params), [](MyConn& conn, const std::string& text, MysqlArgs& args) {
        auto rows = fetch(conn, text, args, false);
        if (rows && (server_status(conn.raw()) & SERVER_STATUS_IN_TRANS) == 0) conn.mark_session_clean();
        return rows;
      });
}

asio::awaitable<Result<DecodedRows>> run_transaction(const MysqlConnection& my, std::string_view sql, TxMode mode,
                                                     std::optional<types::RowsLayout> as_text) {
  connection_ops::AbandonFlag abandon;
  auto work = [text = std::string(sql), mode, as_text, abandoned = abandon.watcher()](MyConn& conn) {
    if (mode == TxMode::ReadOnly) {
      MysqlArgs none;
      return read_only(conn, text, none, as_text);
    }
    return reset_after(conn, connection_ops::run_tx_body<Steps>(conn, text, mode, *abandoned, as_text));
  };
  auto op = connection_ops::on_pool<DecodedRows>(my.pool, std::move(work));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::uint64_t>> run_execute(const MysqlConnection& my, std::string_view sql,
                                                   std::span<const DbValue> params) {
  return connection_ops::run_bound_on<std::uint64_t>(
      my.pool, sql, build_args(params),
      [](MyConn& conn, const std::string& text, MysqlArgs& args) { return reset_after(conn, affect(conn, text, args)); });
}

asio::awaitable<Result<std::vector<std::uint64_t>>> run_batch(const MysqlConnection& my,
                                                              std::span<const DmlStatement> batch) {
  return connection_ops::run_batch_on<Steps, MysqlArgs>(my.pool, batch,
                                                        [](const auto& params) { return build_args(params); });
}

sql::LexerRules session_lexer_rules(MyConn& conn) {
  auto mode = conn.query("SELECT @@SESSION.sql_mode");
  if (!mode || !*mode) return lexer_rules();
  MYSQL_ROW row = mysql_fetch_row(mode->get());
  const unsigned long* lengths = row ? mysql_fetch_lengths(mode->get()) : nullptr;
  if (row == nullptr || row[0] == nullptr || lengths == nullptr) return lexer_rules();
  const std::string_view text(row[0], lengths[0]);
  const auto has = [&](std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      const bool starts = at == 0 || text[at - 1] == ',';
      const bool ends = at + word.size() == text.size() || text[at + word.size()] == ',';
      if (starts && ends) return true;
    }
    return false;
  };
  return lexer_rules_for(has("NO_BACKSLASH_ESCAPES"), has("ANSI_QUOTES") || has("ANSI"),
                         static_cast<std::uint32_t>(mysql_get_server_version(conn.raw())));
}

Result<DecodedRows> run_script_statement(MyConn& conn, const std::string& sql, std::optional<types::RowsLayout> as_text) {
  MysqlArgs none;
  auto rows = fetch(conn, sql, none, false, as_text);
  constexpr unsigned unsupported_in_prepared = 1295;  // ER_UNSUPPORTED_PS
  if (rows) return rows;
  const auto* db = rows.error().get_if<AppError::Database>();
  if (db == nullptr || db->error.vendor_code != static_cast<std::int64_t>(unsupported_in_prepared)) return rows;
  if (auto done = conn.query(sql); !done) return std::unexpected(AppError(std::move(done.error())));
  return DecodedRows{};
}

}  // namespace vellumdock::db::mysql
