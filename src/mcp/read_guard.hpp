#pragma once
// The read path of execute_query on a connection with read access: the query checks, then a
// guard against what a read-only transaction does not stop (effects on files, programs, other
// sessions, locks, sequences and session settings that outlive it), then the engine's
// read-only run (always rolled back; on PostgreSQL with the server's own check of every function
// the statement reaches; the answer leaves once the session is clean again). These text checks
// are a first filter only.
//
//   auto rows = co_await read_guard::run_read_query(conn, "SELECT * FROM t", std::nullopt, std::nullopt);
//   read_guard::check(DatabaseEngine::Mysql, "SELECT 1 /*!, GET_LOCK('vd', 0) */");
//       // QueryNotAllowed "GET_LOCK is not allowed on a read-only connection"
//
// Refusals, in this order, under every reading the engine may apply (MariaDB's sql_mode,
// PostgreSQL's standard_conforming_strings), all QueryNotAllowed:
//   "Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed"   the first code word
//   "{WORD} statements are not allowed"   INSERT, UPDATE, DELETE, DROP, ALTER, CREATE, TRUNCATE,
//                                         GRANT, REVOKE as a code word (not after SHOW)
//   "{name} is not allowed on a read-only connection"   a watched function name, COPY, INTO
//                  OUTFILE / DUMPFILE, NEXT VALUE FOR, COMMIT, ROLLBACK, BEGIN, START / SET
//                  TRANSACTION (first in the list that occurs)
//   "Multiple statements are not allowed"
// Names match as whole code words in any letter case, quoted or not, qualified or not; words in
// string literals and comments do not count, the inside of MariaDB's "/*! */" does. A refused
// text is neither sent nor reported to the connection's hooks. Pure checks; the run takes a
// pooled connection for its one transaction and holds no lock of its own.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/error.hpp"
#include "db/types/query.hpp"

namespace vellumdock::mcp::read_guard {

// The checks above on the text as it would run.
db::types::Result<void> check(db::schema::DatabaseEngine engine, std::string_view sql);

// The row cap (a negative limit refused), the final text with its LIMIT, check(), then
// QueryEngine::execute_readonly (rows written for `as_text` when given).
boost::asio::awaitable<db::types::Result<db::types::QueryResult>> run_read_query(
    const db::DatabaseConnection& conn, std::string_view sql, std::optional<std::int64_t> limit,
    std::optional<std::string_view> schema, std::optional<db::types::RowsLayout> as_text = std::nullopt);

}  // namespace vellumdock::mcp::read_guard
