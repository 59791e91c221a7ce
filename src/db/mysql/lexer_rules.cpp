#include "db/mysql/lexer_rules.hpp"

#include <array>

namespace vellumdock::db::mysql {

namespace {

constexpr sql::LexerRules default_mode() {
  sql::LexerRules r;
  r.dash_comment_needs_blank = true;
  r.hash_comments = true;
  r.executable_comments = true;
  r.backslash_in_single_quotes = true;
  r.backslash_in_double_quotes = true;
  r.double_quotes_are_strings = true;
  r.backtick_names = true;
  r.dollar_in_words = true;
  r.dollar_starts_words = true;
  return r;
}

constexpr sql::LexerRules no_backslash_escapes() {
  sql::LexerRules r = default_mode();
  r.backslash_in_single_quotes = false;
  r.backslash_in_double_quotes = false;
  return r;
}

constexpr sql::LexerRules ansi_quotes() {
  sql::LexerRules r = default_mode();
  r.double_quotes_are_strings = false;
  r.backslash_in_double_quotes = false;
  return r;
}

constexpr std::array<sql::LexerRules, 3> readings{default_mode(), no_backslash_escapes(), ansi_quotes()};

}  // namespace

const sql::LexerRules& lexer_rules() noexcept { return readings[0]; }
std::span<const sql::LexerRules> lexer_readings() noexcept { return readings; }

}  // namespace vellumdock::db::mysql
