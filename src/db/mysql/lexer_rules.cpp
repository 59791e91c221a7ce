/*
 * Builds four lexer rule sets at compile time, one for each mix of NO_BACKSLASH_ESCAPES and
 * ANSI_QUOTES, and hands them out by index. The references and the span point into one constant
 * array that lives as long as the program. Only the overload taking a server version returns a
 * copy.
 */
#include "db/mysql/lexer_rules.hpp"

#include <array>

namespace vellumdock::db::mysql {

namespace {

constexpr sql::LexerRules default_mode() {
  sql::LexerRules r;
  r.dash_comment_needs_blank = true;
  r.hash_comments = true;
  r.executable_comments = true;
  r.server_version = assumed_server_version;
  r.backslash_in_single_quotes = true;
  r.backslash_in_double_quotes = true;
  r.double_quotes_are_strings = true;
  r.backtick_names = true;
  r.dollar_in_words = true;
  r.dollar_starts_words = true;
  r.delimiter_command = true;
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

constexpr sql::LexerRules ansi_quotes_no_backslash_escapes() {
  // Both backslash flags are already off here, so only the meaning of double quotes is left to
  // change.
  sql::LexerRules r = no_backslash_escapes();
  r.double_quotes_are_strings = false;
  return r;
}

// The order is the index lexer_rules_for computes: 1 for no_backslash_escapes plus 2 for
// ansi_quotes. With only ansi_quotes set the index is 2, the third entry; reordering would hand
// out the wrong rules.
constexpr std::array<sql::LexerRules, 4> readings{default_mode(), no_backslash_escapes(), ansi_quotes(),
                                                  ansi_quotes_no_backslash_escapes()};

}  // namespace

const sql::LexerRules& lexer_rules() noexcept { return readings[0]; }
std::span<const sql::LexerRules> lexer_readings() noexcept { return readings; }
const sql::LexerRules& lexer_rules_for(bool no_backslash_escapes, bool ansi_quotes) noexcept {
  return readings[(no_backslash_escapes ? 1 : 0) + (ansi_quotes ? 2 : 0)];
}
sql::LexerRules lexer_rules_for(bool no_backslash_escapes, bool ansi_quotes, std::uint32_t server_version) noexcept {
  sql::LexerRules r = lexer_rules_for(no_backslash_escapes, ansi_quotes);
  r.server_version = server_version;
  return r;
}

}  // namespace vellumdock::db::mysql
