#pragma once
// One pooled connection held for a whole script, as the SQL editor runs it: the statements go
// one after the other on that connection as they are written, each in autocommit unless the
// script opened a transaction itself (BEGIN ... ROLLBACK works, so do VACUUM, CREATE INDEX
// CONCURRENTLY and CREATE DATABASE). Nothing binds them otherwise.
//
//   auto session = co_await ScriptSession::open(conn.with_category(UserQuery), schema);
//   for (auto piece : sql::split_script(session.lexer_rules(), script)) {
//     auto rows = co_await session.execute(piece);     // reported to the hooks, whatever happens
//   }
//   co_await session.close();                          // the connection is back, reset
//
// Giving the connection back (close(), or dropping the session) runs the pool's release step
// before anyone else can have it: a transaction the script left open is rolled back and the
// session's settings (the PostgreSQL search path among them) are reset. A session dropped while
// a statement runs has the statement cancelled on the server first (pool.hpp).
//
// Opening never fails: what goes wrong (no connection from the pool, the schema refused or not
// set) is kept and becomes the error of every statement, each reported to the hooks, none sent.
// PostgreSQL only: `schema` is checked (InvalidParameter "Invalid identifier: {}", before any
// connection is taken) and put first on the search path, then public. MySQL and SQLite ignore it.
// No lock is held; one statement runs at a time (the session is not shared).
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/sql_lexer.hpp"

namespace vellumdock::db {

class ScriptSession {
 public:
  static boost::asio::awaitable<ScriptSession> open(DatabaseConnection conn, std::optional<std::string> schema);

  ScriptSession(ScriptSession&&) noexcept = default;
  ScriptSession& operator=(ScriptSession&&) noexcept = default;

  const DatabaseConnection& connection() const noexcept { return conn_; }
  // How the held connection's server reads text now (MariaDB's sql_mode, PostgreSQL's
  // standard_conforming_strings); the engine's default reading without a connection.
  const sql::LexerRules& lexer_rules() const noexcept { return rules_; }

  // Runs one statement as it is given; all its rows. Reported once to the hooks.
  // With `as_text` the rows come back written for that layout (DecodedRows::written).
  boost::asio::awaitable<Result<DecodedRows>> execute(std::string_view sql,
                                                      std::optional<types::RowsLayout> as_text = std::nullopt);

  // Gives the connection back and waits until the pool has it again (reset included).
  boost::asio::awaitable<void> close();

 private:
  using Held = std::variant<std::monostate, pool::Lease<postgres::PgConn>, pool::Lease<mysql::MyConn>,
                            pool::Lease<sqlite::SqliteConn>>;

  explicit ScriptSession(DatabaseConnection conn);

  DatabaseConnection conn_;
  Held held_;
  std::optional<AppError> failure_;  // the error of every statement
  sql::LexerRules rules_;
};

}  // namespace vellumdock::db
