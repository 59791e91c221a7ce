#pragma once
// How PostgreSQL reads statement text, as rules for the SQL lexer (db/sql_lexer.hpp):
// "--" comments end at LF or CR, block comments nest, "..." and U&"..." are names, E'...', U&'...'
// and dollar quotes.
#include <span>

#include "db/sql_lexer.hpp"

namespace vellumdock::db::postgres {

// The server's default reading (standard_conforming_strings on).
const sql::LexerRules& lexer_rules() noexcept;
// Every reading a server may apply, the default first: also standard_conforming_strings off,
// where a backslash escapes the quote of a plain '...' literal.
std::span<const sql::LexerRules> lexer_readings() noexcept;
// The reading of a session with standard_conforming_strings on or off.
const sql::LexerRules& lexer_rules_for(bool standard_conforming_strings) noexcept;

}  // namespace vellumdock::db::postgres
