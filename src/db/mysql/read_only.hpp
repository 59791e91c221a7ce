#pragma once
// The read-only checks for MariaDB / MySQL statements, made on the text as the server lexes it
// (db/read_only_check.hpp tells the refusals they share), under the default sql_mode and under
// NO_BACKSLASH_ESCAPES and ANSI_QUOTES alike. MariaDB's read-only transaction does not stop what
// commits implicitly, so both checks read strictly: no read needs an executable comment, a
// stored function, a function with effects beyond the statement, or an assignment.
//
//   mysql::validate_read_only_sql("SELECT 1 /*!99999 , 2 */");      // executable comments ...
//   mysql::validate_read_only_sql("SELECT take_lock()");           // take_lock() is not ...
//   mysql::validate_read_only_sql("SELECT concat(a, now()) FROM t");  // ok: built-ins
//   mysql::validate_in_read_only_tx("TRUNCATE TABLE t");           // TRUNCATE statements ...
//
// Refusals beyond the shared ones, all QueryNotAllowed:
//   "executable comments are not allowed on a read path"   any "/*!" or "/*M!", whatever its
//                                                           version ("/*m!" is a plain comment)
//   "{name}() is not allowed on a read path"     a call of anything but a listed built-in
//                                                (harmless_builtins): a stored or loadable
//                                                function, GET_LOCK, SLEEP, BENCHMARK, LOAD_FILE,
//                                                NEXTVAL, SETVAL, LASTVAL, LAST_INSERT_ID, ...;
//                                                also a quoted name, "db." before the name, or
//                                                digits glued before it
//   "{NAME} (...) is not allowed on a read path: no blank or comment may stand between a
//    function's name and its \"(\""             (without IGNORE_SPACE such a call may reach a
//                                                stored function of that name)
//   "assignments (:=) are not allowed on a read path"
//   "NEXT VALUE FOR is not allowed on a read path", "NEXTVAL is not allowed on a read path"
// Pure functions of the text.
#include <span>
#include <string_view>

#include "db/types/error.hpp"

namespace vellumdock::db::mysql {

struct MysqlConnection;

// The check of the read paths: a NUL (InvalidParameter), the first word SELECT, WITH, EXPLAIN or
// SHOW, no forbidden word or INTO after SELECT, WITH or EXPLAIN, none of the statements,
// functions and file words of validate_in_read_only_tx, one statement, and the strict reading
// above.
types::Result<void> validate_read_only_sql(std::string_view sql);

// What the server's read-only transaction does not stop: a NUL; statements that commit
// implicitly or act outside the transaction (DDL, LOCK and UNLOCK, GRANT and REVOKE, SET, CALL,
// FLUSH, KILL, ...), "{WORD} statements are not allowed"; INTO OUTFILE and INTO DUMPFILE; and the
// strict reading above.
types::Result<void> validate_in_read_only_tx(std::string_view sql);

// The built-in functions a read may call (upper case): called as `name(`, each is the server's
// own whatever the database holds.
std::span<const std::string_view> harmless_builtins() noexcept;
// The reserved words "(" may follow (upper case): none of them calls a stored function.
std::span<const std::string_view> words_before_paren() noexcept;

inline types::Result<void> check_read_path(const MysqlConnection&, std::string_view sql) {
  return validate_read_only_sql(sql);
}
inline types::Result<void> check_read_only_tx(const MysqlConnection&, std::string_view sql) {
  return validate_in_read_only_tx(sql);
}

}  // namespace vellumdock::db::mysql
