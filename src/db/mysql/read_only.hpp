#pragma once
// The read-only checks for MariaDB / MySQL statements, made on the text as the server lexes it
// (db/read_only_check.hpp tells every refusal), under the default sql_mode and under
// NO_BACKSLASH_ESCAPES and ANSI_QUOTES alike. The inside of "/*! */" and "/*M! */" is code.
//
//   mysql::validate_read_only_sql("/*!DROP TABLE t, */ selectx");   // Only SELECT, WITH, ...
//   mysql::validate_in_read_only_tx("TRUNCATE TABLE t");              // TRUNCATE statements ...
#include <string_view>

#include "db/types/error.hpp"

namespace vellumdock::db::mysql {

struct MysqlConnection;

// The check of the read paths: a NUL (InvalidParameter), the first word SELECT, WITH, EXPLAIN or
// SHOW, no forbidden word or INTO after SELECT, WITH or EXPLAIN, none of the statements,
// functions and file words of validate_in_read_only_tx, one statement. Refusals are
// QueryNotAllowed.
types::Result<void> validate_read_only_sql(std::string_view sql);

// What the server's read-only transaction does not stop: a NUL; statements that commit
// implicitly or act outside the transaction (DDL, LOCK and UNLOCK, GRANT and REVOKE, SET, CALL,
// FLUSH, ...), "{WORD} statements are not allowed"; GET_LOCK and the other user-lock functions;
// INTO OUTFILE and INTO DUMPFILE.
types::Result<void> validate_in_read_only_tx(std::string_view sql);

inline types::Result<void> check_read_path(const MysqlConnection&, std::string_view sql) {
  return validate_read_only_sql(sql);
}
inline types::Result<void> check_read_only_tx(const MysqlConnection&, std::string_view sql) {
  return validate_in_read_only_tx(sql);
}

}  // namespace vellumdock::db::mysql
