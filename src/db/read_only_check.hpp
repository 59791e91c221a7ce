#pragma once
// The engine-neutral core of the read-only checks: what a read path refuses, looked for in the
// code of the text only (outside literals, quoted names and comments, as the engine's lexer
// reads them). The engines' checks (postgres::validate_read_only_sql, mysql::..., sqlite::...)
// give it their rules; the text is checked under every reading a server may apply (MariaDB's
// sql_mode, PostgreSQL's standard_conforming_strings), and the first refusal is the answer.
//
//   constexpr std::string_view words[] = {"COPY", "DO"}, functions[] = {"pg_advisory_lock"};
//   const read_only::CheckRules rules{postgres::lexer_readings(), words, functions, {}};
//   read_only::check_query(rules, "SELECT \"update\" FROM t");      // passes
//   read_only::check_query(rules, "SELECT 1 -- x\rDELETE FROM t");  // refused: DELETE
//   read_only::check_in_read_only_tx(rules, "LOCK TABLES t WRITE"); // what a read-only
//                                                                   // transaction cannot stop
//
// Refusals, all AppError::QueryNotAllowed unless told otherwise:
//   "statement text must not contain a NUL character"        (InvalidParameter, both checks)
//   "Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed"   first code word (whole word)
//   "{WORD} statements are not allowed"    a forbidden word anywhere in the code (INSERT, UPDATE,
//                                          DELETE, DROP, ALTER, CREATE, TRUNCATE, GRANT, REVOKE,
//                                          tried in that order; not after SHOW), or a statement
//                                          word opening any statement
//   "SELECT INTO statements are not allowed"   INTO in the code (not after SHOW), or a file word
//   "{name}() is not allowed on a read path"  a function whose effect outlives the transaction
//   "only one statement can be run per call"  a second statement
// Pure functions, linear in the text; nothing allocated but the refusal.
#include <span>
#include <string_view>

#include "db/sql_lexer.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::read_only {

struct CheckRules {
  // Every way the engine may lex the text; the first is its default.
  std::span<const sql::LexerRules> readings;
  // Upper-case first words refused at the start of any statement (MariaDB's implicit commits).
  std::span<const std::string_view> statement_words;
  // Lower-case function names refused anywhere they are called: a word or a quoted name that "("
  // follows (blanks and comments between); a name alone is a column or a table.
  std::span<const std::string_view> functions;
  // Upper-case words refused anywhere with the SELECT INTO text (MariaDB's OUTFILE, DUMPFILE).
  std::span<const std::string_view> file_words;
};

inline constexpr std::string_view nul_message = "statement text must not contain a NUL character";
inline constexpr std::string_view only_queries_message = "Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed";

// InvalidParameter "statement text must not contain a NUL character" when `sql` holds a NUL.
types::Result<void> refuse_nul(std::string_view sql);

// The check of the read paths (see above, every refusal).
types::Result<void> check_query(const CheckRules& rules, std::string_view sql);

// What a statement inside the database's read-only transaction is still refused: a NUL, a
// statement word, a function, a file word. Data-changing statements and a second statement
// are left to the database, which refuses them.
types::Result<void> check_in_read_only_tx(const CheckRules& rules, std::string_view sql);

}  // namespace vellumdock::db::read_only
