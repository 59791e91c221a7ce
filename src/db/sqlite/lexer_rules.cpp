/*
 * Sets SQLite's lexer flags on top of the default rules at compile time; callers share the one
 * constant by reference.
 */
#include "db/sqlite/lexer_rules.hpp"

namespace vellumdock::db::sqlite {

namespace {

constexpr sql::LexerRules make() {
  sql::LexerRules r;
  r.backtick_names = true;
  r.bracket_names = true;
  r.dollar_in_words = true;
  r.dollar_starts_words = true;
  r.trigger_bodies = true;
  return r;
}

constexpr sql::LexerRules rules = make();

}  // namespace

const sql::LexerRules& lexer_rules() noexcept { return rules; }

}  // namespace vellumdock::db::sqlite
