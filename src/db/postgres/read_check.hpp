#pragma once
// What a read may call, as the server resolves it: the statement is parsed by the server into a
// temporary view (parse analysis only: nothing runs, nothing is planned), and the view's stored
// tree names every function, operator, relation and type the statement reaches by oid, whatever
// its spelling (U& names, quoting, schema qualification, search_path, overloads, casts). From
// there the check follows what the server would also run: user views' bodies, row-level security
// policies, domain constraints, operators' functions, aggregates' parts, user functions' SQL
// bodies and argument defaults, inheritance children.
//
//   auto steps = postgres::read_check_steps(final_text);   // none: the text calls nothing
//   if (!steps) ...steps.error()...                        // no query: refused, nothing sent
//   // once per session (again after a session reset): read_check_function(), outside a transaction
//   // in one pipeline: BEGIN, [search path], steps->view, steps->check, steps->drop,
//   // SET TRANSACTION READ ONLY, the statement, ROLLBACK, ...
//   if (failed at steps->check) error = postgres::read_check_refusal(server_error);
//
// Refused (QueryNotAllowed "{name}() is not allowed on a read path"): a built-in function that
// runs SQL given as text (query_to_xml, ts_stat, table_to_xml, ...), reads or lists server files,
// starts or stops a backup, or is volatile and not one of a few harmless ones (random(),
// clock_timestamp(), gen_random_uuid(), the monitoring reads of pg_locks and the size
// functions); a function that is not the server's own unless its body is SQL the check can see
// (a BEGIN ATOMIC or RETURN body), an aggregate whose parts pass, or an immutable C function of
// an extension; a foreign table ("the foreign table {name} is not allowed on a read path"). The
// server's own views and catalogue reads are trusted, but for the three that read its
// configuration files ("the view pg_hba_file_rules is not allowed on a read path"). A read-only server (a standby) cannot hold
// the temporary view or function: "the read check cannot run on a read-only server". Pure text building; the
// steps run in the caller's transaction.
#include <optional>
#include <string>
#include <string_view>

#include "db/types/error.hpp"

namespace vellumdock::db::postgres {

struct ReadCheckSteps {
  std::string view;  // CREATE TEMP VIEW over the statement's query
  std::string check;  // calls the check function: fails with the refusal when the statement reaches something refused
  std::string drop;   // the view dropped again before the statement runs
};

// The steps for `sql` (the text that will run), or none when it can call nothing: a SHOW, or a
// SELECT of constants only (numbers, literals, aliases after AS, a LIMIT). A text whose query
// (after EXPLAIN and its options) is no query, which the server would plan before its read-only
// transaction refuses it, is refused here: QueryNotAllowed "Only SELECT, WITH, EXPLAIN, and SHOW
// statements are allowed"; so is a second statement ("only one statement can be run per call").
types::Result<std::optional<ReadCheckSteps>> read_check_steps(std::string_view sql);

// The session's temporary check function, created or replaced (its plan is kept for the
// session; DISCARD TEMP drops it). Without it the check step fails and nothing runs.
const std::string& read_check_function();

// The answer for a failure of the check step (the refusal the check raised) or of the view step
// on a read-only server; none for any other error (a syntax error, a second statement), which
// stands as the server gave it.
std::optional<types::AppError> read_check_refusal(const types::DbError& error);

}  // namespace vellumdock::db::postgres
