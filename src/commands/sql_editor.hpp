#pragma once
// The SQL editor's commands: running a script statement by statement (execute_query) and
// formatting its text (format_sql), and the engine-neutral statement splitter they start from.
//
//   auto parts = query::split_sql_statements("SELECT 'a;b'; SELECT 2");   // two views into the text
//   auto results = co_await query::execute_query(id, script, schema, system, manager);
//   query::format_sql("select a from t where b = 1");   // "SELECT\n  a\nFROM\n  t\nWHERE\n  b = 1"
//
// execute_query holds one pooled connection for the whole script (db/script_session.hpp): each
// statement runs on it in autocommit unless the script opened a transaction itself; what the
// script leaves open is rolled back and the session reset before the connection goes back. Only
// the look-up of the connection fails the call; a failed statement is a result with `error`.
// No lock of its own; format_sql is pure and never fails.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/manager.hpp"
#include "db/types/error.hpp"
#include "db/types/query.hpp"

namespace vellumdock::commands::query {

// The statements of `script`, cut at each ";" outside quoted parts ('...' and "..." with their
// quote doubled inside), comments (-- to LF, /* */ not nested) and dollar quotes ($tag$ ... $tag$,
// the tag letters, digits or "_" in the Unicode sense, possibly none), each trimmed of Unicode
// white space; empty ones are dropped. An unclosed part runs to the end of the script, except
// that an unclosed block comment leaves the script's last character to be read as usual. Knows
// no engine and never fails. Views into `script`.
std::vector<std::string_view> split_sql_statements(std::string_view script);

// Runs `sql` on the open connection `connection_id`: split as above (an empty script answers []
// without a look-up), then again as the connection's server reads the text (MariaDB's backslash
// escapes, backquoted names, "#" comments and DELIMITER lines, PostgreSQL's E'...' strings,
// nested comments and CR-ended "--" comments), and each statement, its trailing ";"s removed,
// run in order. One result per statement; a failure is logged ("query error", with
// connection_id and error), handed to funnel_connection_error and answered with `error` (the
// user message), empty columns and rows, and the statement as split in `sql`. `system` files the
// statements under system_query, else user_query. PostgreSQL: `schema` is searched first, then
// public (a name that is no identifier fails every statement, none sent). Fails only with the
// look-up's ConnectionNotFound or ConnectionNotConnected.
boost::asio::awaitable<Result<std::vector<db::types::QueryResult>>> execute_query(
    std::string connection_id, std::string sql, std::optional<std::string> schema, std::optional<bool> system,
    std::shared_ptr<db::ConnectionManager> manager);

// `sql` formatted with two spaces per level, reserved words upper-cased, one line break after
// each ";" (platform/sql_format.hpp).
std::string format_sql(std::string sql);

}  // namespace vellumdock::commands::query
