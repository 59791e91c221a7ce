/*
 * Runs a script's statements on one leased connection. open() takes a lease from the pool of
 * whichever driver the connection holds, reads that session's lexer rules where they can vary, and
 * stores the lease in held_ or the error in failure_. execute() sends each statement through the
 * lease and reports the outcome to the connection's hooks; close() empties held_ and waits for the
 * release.
 */
#include "db/script_session.hpp"

#include <utility>

#include "db/mysql/lexer_rules.hpp"
#include "db/mysql/statements.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/postgres/statements.hpp"
#include "db/read_only_check.hpp"
#include "db/sqlite/lexer_rules.hpp"
#include "db/sqlite/statements.hpp"

namespace vellumdock::db {

namespace asio = boost::asio;

namespace {

const sql::LexerRules& default_rules(schema::DatabaseEngine engine) {
  switch (engine) {
    case schema::DatabaseEngine::Postgres: return postgres::lexer_rules();
    case schema::DatabaseEngine::Mysql: return mysql::lexer_rules();
    case schema::DatabaseEngine::Sqlite: break;
  }
  // SQLite shares this return with any value outside the enum, so a reference always comes back.
  return sqlite::lexer_rules();
}

// What setting up the held connection gives: how it reads text, and a failure to keep.
struct Setup {
  sql::LexerRules rules;
  Result<void> done;
};

}  // namespace

// The engine is read from conn_, not from the moved-from parameter; this relies on conn_ being
// declared before rules_ in the class.
ScriptSession::ScriptSession(DatabaseConnection conn) : conn_(std::move(conn)), rules_(default_rules(conn_.engine())) {}

asio::awaitable<ScriptSession> ScriptSession::open(DatabaseConnection conn, std::optional<std::string> schema) {
  ScriptSession session(std::move(conn));
  const auto& driver = session.conn_.driver();
  if (const auto* pg = std::get_if<PostgresConnection>(&driver)) {
    if (schema) {
      if (auto valid = types::validate_identifier(*schema); !valid) {
        session.failure_ = std::move(valid.error());
        co_return session;
      }
    }
    auto lease = co_await pg->pool.acquire();
    if (!lease) {
      // held_ stays empty and rules_ keeps the engine's default on this path.
      session.failure_ = AppError(pool::to_db_error(lease.error()));
      co_return session;
    }
    auto setup = [schema](postgres::PgConn& c) -> Setup {
      Setup out{postgres::session_lexer_rules(c), {}};
      // The rules were read just before, so they reach the session even when setting the path
      // fails.
      if (schema) out.done = postgres::set_session_search_path(c, *schema);
      return out;
    };
    auto op = lease->run(std::move(setup));
    auto set = co_await std::move(op);
    session.rules_ = set.rules;
    if (!set.done) session.failure_ = std::move(set.done.error());
    // The lease is kept even if the search path was refused; execute() then answers with failure_
    // and the connection stays held until close() or destruction.
    session.held_ = std::move(*lease);
  } else if (const auto* my = std::get_if<MysqlConnection>(&driver)) {
    auto lease = co_await my->pool.acquire();
    if (!lease) {
      session.failure_ = AppError(pool::to_db_error(lease.error()));
      co_return session;
    }
    auto read_mode = [](mysql::MyConn& c) { return mysql::session_lexer_rules(c); };
    auto op = lease->run(std::move(read_mode));
    session.rules_ = co_await std::move(op);
    session.held_ = std::move(*lease);
  } else if (const auto* lite = std::get_if<SqliteConnection>(&driver)) {
    auto lease = co_await lite->pool.acquire();
    if (!lease) {
      session.failure_ = AppError(pool::to_db_error(lease.error()));
      co_return session;
    }
    // rules_ keeps the constructor's value, and `schema` is not looked at.
    session.held_ = std::move(*lease);
  }
  co_return session;
}

asio::awaitable<Result<DecodedRows>> ScriptSession::execute(std::string_view sql,
                                                           std::optional<types::RowsLayout> as_text) {
  // The clock starts before the checks, so a refused statement is reported with a duration too.
  // `sql` is a view read again after the awaits, so the caller's text must live until this
  // coroutine ends.
  const auto started = StatementClock::now();
  Result<DecodedRows> result;
  if (failure_) {
    // Copied rather than moved, because the next statement needs the same error.
    result = std::unexpected(*failure_);
  } else if (auto text = read_only::refuse_nul(sql); !text) {
    result = std::unexpected(std::move(text.error()));
  } else if (auto* pg = std::get_if<pool::Lease<postgres::PgConn>>(&held_)) {
    // The job owns copies of the text and of the `types` handle, so it does not depend on the
    // caller's view while it runs.
    auto run = [text = std::string(sql), as_text, types = std::get<PostgresConnection>(conn_.driver()).types](
                   postgres::PgConn& c) { return postgres::run_script_statement(c, text, types.get(), as_text); };
    auto op = pg->run(std::move(run));
    result = co_await std::move(op);
  } else if (auto* my = std::get_if<pool::Lease<mysql::MyConn>>(&held_)) {
    auto run = [text = std::string(sql), as_text](mysql::MyConn& c) {
      return mysql::run_script_statement(c, text, as_text);
    };
    auto op = my->run(std::move(run));
    result = co_await std::move(op);
  } else if (auto* lite = std::get_if<pool::Lease<sqlite::SqliteConn>>(&held_)) {
    auto run = [text = std::string(sql), as_text](sqlite::SqliteConn& c) {
      return sqlite::run_script_statement(c, text, as_text);
    };
    auto op = lite->run(std::move(run));
    result = co_await std::move(op);
  } else {
    result = std::unexpected(AppError(types::DbError::of(types::DbFailure::PoolClosed, "the script's connection was given back")));
  }
  if (result) {
    // Rows written as text are counted by the writer; otherwise the decoded rows are counted.
    const std::size_t count = result->written ? result->written->count : result->rows.size();
    conn_.notify(sql, elapsed_ms(started), static_cast<std::int64_t>(count), nullptr);
  } else {
    conn_.notify(sql, elapsed_ms(started), std::nullopt, &result.error());
  }
  co_return result;
}

asio::awaitable<void> ScriptSession::close() {
  // held_ is emptied before the first wait, so a later execute() gets PoolClosed and a second
  // close() finds nothing to release.
  Held held = std::exchange(held_, std::monostate{});
  if (auto* pg = std::get_if<pool::Lease<postgres::PgConn>>(&held)) co_await pg->release();
  if (auto* my = std::get_if<pool::Lease<mysql::MyConn>>(&held)) co_await my->release();
  if (auto* lite = std::get_if<pool::Lease<sqlite::SqliteConn>>(&held)) co_await lite->release();
}

}  // namespace vellumdock::db
