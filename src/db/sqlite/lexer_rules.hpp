#pragma once
// How SQLite reads statement text, as rules for the SQL lexer (db/sql_lexer.hpp): "--" to LF,
// block comments that do not nest (an open one runs to the end), "...", `...` and [...] names,
// no backslash escapes, trigger bodies with their own semicolons.
#include "db/sql_lexer.hpp"

namespace vellumdock::db::sqlite {

const sql::LexerRules& lexer_rules() noexcept;

}  // namespace vellumdock::db::sqlite
