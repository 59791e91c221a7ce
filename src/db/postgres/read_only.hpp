#pragma once
// The read-only checks for PostgreSQL statements, made on the text as the server lexes it
// (db/read_only_check.hpp tells every refusal). Words inside literals, quoted names and
// comments do not count; a keyword that only a misread quote or comment would hide does.
//
//   postgres::validate_read_only_sql("SELECT \"update\" FROM t WHERE note = 'drop it'");  // ok
//   postgres::validate_read_only_sql("-- x\rDELETE FROM t");    // Only SELECT, WITH, ...
//   postgres::validate_in_read_only_tx("SELECT pg_advisory_lock(1)");  // refused
#include <string_view>

#include "db/types/error.hpp"

namespace vellumdock::db::postgres {

struct PostgresConnection;

// For the query log's operation word only, never a guard (the checks read the text with the
// engine's lexer, sql::strip_leading_comments): a view into `sql` after the leading white space
// (Unicode), "--" line comments (to LF) and "/* */" block comments (not nested). Empty when
// nothing else is left or a comment is never closed.
std::string_view strip_leading_comments(std::string_view sql) noexcept;

// The check of the read paths: a NUL (InvalidParameter), the first word SELECT, WITH, EXPLAIN or
// SHOW, no forbidden word or INTO after SELECT, WITH or EXPLAIN, none of the statements and
// functions of validate_in_read_only_tx, one statement. Refusals are QueryNotAllowed.
types::Result<void> validate_read_only_sql(std::string_view sql);

// What the server's read-only transaction does not stop: a NUL, statements opening with CALL,
// CHECKPOINT, COPY, DO or LOAD, and functions whose effect outlives the transaction (session
// advisory locks, large-object writers, dblink, signalling backends, replication slots, ...).
types::Result<void> validate_in_read_only_tx(std::string_view sql);

// The same two, as DatabaseConnection picks them by engine.
inline types::Result<void> check_read_path(const PostgresConnection&, std::string_view sql) {
  return validate_read_only_sql(sql);
}
inline types::Result<void> check_read_only_tx(const PostgresConnection&, std::string_view sql) {
  return validate_in_read_only_tx(sql);
}

}  // namespace vellumdock::db::postgres
