#pragma once
// The read-only check for SQLite statements, which also lets catalogue PRAGMA reads through.
#include <string_view>

#include "db/types/error.hpp"

namespace vellumdock::db::sqlite {

// A text beginning (after white space, not comments) with "PRAGMA" in any letter case passes
// unless it is an assignment: it holds an "=" anywhere, or a "(" that does not follow one of
// the catalogue pragmas taking a name (table_info, table_xinfo, index_list, index_info,
// index_xinfo, foreign_key_list), as in "PRAGMA foreign_keys(0)". Assignments are
// AppError::InvalidParameter. Every other text goes to postgres::validate_read_only_sql.
types::Result<void> validate_sqlite_read_only(std::string_view sql);

}  // namespace vellumdock::db::sqlite
