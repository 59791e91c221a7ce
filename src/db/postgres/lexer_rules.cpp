/*
 * Builds the two PostgreSQL rule sets at compile time and hands out references to that one static
 * table, so a call copies nothing.
 */
#include "db/postgres/lexer_rules.hpp"

#include <array>

namespace vellumdock::db::postgres {

namespace {

constexpr sql::LexerRules standard_strings() {
  sql::LexerRules r;
  r.cr_ends_line_comment = true;
  r.nested_block_comments = true;
  r.e_strings = true;
  r.unicode_escapes = true;
  r.dollar_quotes = true;
  r.dollar_in_words = true;
  r.begin_atomic_bodies = true;
  return r;
}

constexpr sql::LexerRules escaping_strings() {
  sql::LexerRules r = standard_strings();
  r.backslash_in_single_quotes = true;
  return r;
}

// The order matters: lexer_rules() and lexer_rules_for(true) return index 0, the standard reading,
// and lexer_rules_for(false) returns index 1.
constexpr std::array<sql::LexerRules, 2> readings{standard_strings(), escaping_strings()};

}  // namespace

const sql::LexerRules& lexer_rules() noexcept { return readings[0]; }
std::span<const sql::LexerRules> lexer_readings() noexcept { return readings; }
const sql::LexerRules& lexer_rules_for(bool standard_conforming_strings) noexcept {
  return readings[standard_conforming_strings ? 0 : 1];
}

}  // namespace vellumdock::db::postgres
