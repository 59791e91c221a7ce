#pragma once
// How MariaDB reads statement text, as rules for the SQL lexer (db/sql_lexer.hpp): "#" comments,
// "--" a comment only before a blank or control byte, "/*!" and "/*M!" comments hold code when
// their version asks for no newer server, backslash escapes and "..." strings under the default
// sql_mode, `name`.
#include <cstdint>
#include <span>

#include "db/sql_lexer.hpp"

namespace vellumdock::db::mysql {

// The server version the readings below compare executable comments with (10.11.0): the read
// checks refuse every executable comment, whatever its version.
inline constexpr std::uint32_t assumed_server_version = 101100;

// The default sql_mode's reading.
const sql::LexerRules& lexer_rules() noexcept;
// Every reading a server may apply, the default first: also NO_BACKSLASH_ESCAPES and
// ANSI_QUOTES (where "..." is a name and takes no backslash), and both.
std::span<const sql::LexerRules> lexer_readings() noexcept;
// The reading of a session whose sql_mode holds these two or not.
const sql::LexerRules& lexer_rules_for(bool no_backslash_escapes, bool ansi_quotes) noexcept;
// The same for a server of this version (mysql_get_server_version's number).
sql::LexerRules lexer_rules_for(bool no_backslash_escapes, bool ansi_quotes, std::uint32_t server_version) noexcept;

}  // namespace vellumdock::db::mysql
