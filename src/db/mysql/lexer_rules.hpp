#pragma once
// How MariaDB reads statement text, as rules for the SQL lexer (db/sql_lexer.hpp): "#" comments,
// "--" a comment only before a blank or control byte, "/*!" and "/*M!" comments hold code,
// backslash escapes and "..." strings under the default sql_mode, `name`.
#include <span>

#include "db/sql_lexer.hpp"

namespace vellumdock::db::mysql {

// The default sql_mode's reading.
const sql::LexerRules& lexer_rules() noexcept;
// Every reading a server may apply, the default first: also NO_BACKSLASH_ESCAPES and
// ANSI_QUOTES (where "..." is a name and takes no backslash), and both.
std::span<const sql::LexerRules> lexer_readings() noexcept;
// The reading of a session whose sql_mode holds these two or not.
const sql::LexerRules& lexer_rules_for(bool no_backslash_escapes, bool ansi_quotes) noexcept;

}  // namespace vellumdock::db::mysql
