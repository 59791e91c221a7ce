// Scripts cut as each engine's server reads them (split_script): what the neutral splitter
// would cut differently, and MariaDB's DELIMITER lines.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql/lexer_rules.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/sql_lexer.hpp"
#include "db/sqlite/lexer_rules.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::sql {
namespace {

using Parts = std::vector<std::string_view>;

struct Case {
  std::string_view sql;
  Parts parts;
};

// Whole lists are compared by content, so a lost, extra, swapped or untrimmed piece fails, and the
// trace names the script.
void expect_script(const LexerRules& rules, std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    EXPECT_EQ(split_script(rules, c.sql), c.parts);
  }
}

TEST(SplitScript, Postgres) {
  // Comments stay in the pieces, so one after the last semicolon is a piece of its own, while bare
  // semicolons and blanks give none. A plain literal ends at 'x\' and the next semicolon cuts;
  // after E the backslash escapes that quote and the literal runs on past the semicolon. A
  // carriage return ends a -- comment, and block comments nest.
  const Case cases[] = {
      {" ;; ", {}},
      {"-- lead\nSELECT 1; -- only a comment", {"-- lead\nSELECT 1", "-- only a comment"}},
      {"SELECT E'x\\'; DELETE FROM t; --'", {"SELECT E'x\\'; DELETE FROM t; --'"}},
      {"SELECT 'x\\'; SELECT 2", {"SELECT 'x\\'", "SELECT 2"}},
      {"SELECT 1 -- c\r; SELECT 2", {"SELECT 1 -- c", "SELECT 2"}},
      {"SELECT 1 /* a /* b */ ; */; SELECT 2", {"SELECT 1 /* a /* b */ ; */", "SELECT 2"}},
      {"SELECT $$;$$; SELECT $1;", {"SELECT $$;$$", "SELECT $1"}},
      {"SELECT 1\u00a0;\u00a0SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END; SELECT 2",
       {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END", "SELECT 2"}},
  };
  expect_script(postgres::lexer_rules(), cases);
  // standard_conforming_strings off: a backslash escapes the quote of a plain literal
  const Case escaping[] = {{"SELECT 'x\\'; DELETE FROM t; SELECT \\''", {"SELECT 'x\\'; DELETE FROM t; SELECT \\''"}}};
  expect_script(postgres::lexer_rules_for(false), escaping);
}

TEST(SplitScript, Mariadb) {
  const Case cases[] = {
      {"SELECT 'x\\'; DELETE FROM t; SELECT \\''", {"SELECT 'x\\'; DELETE FROM t; SELECT \\''"}},
      {"# note; DELETE FROM t", {"# note; DELETE FROM t"}},
      {"SELECT `a;b` FROM t; SELECT 2", {"SELECT `a;b` FROM t", "SELECT 2"}},
      {"SELECT \"a\\\";\" ; SELECT 2", {"SELECT \"a\\\";\"", "SELECT 2"}},
      {"SELECT 1 --1; SELECT 2", {"SELECT 1 --1", "SELECT 2"}},
      {"SELECT 1 -- x\r; SELECT 2\n; SELECT 3", {"SELECT 1 -- x\r; SELECT 2", "SELECT 3"}},
      {"SELECT 1 /*! ; */", {"SELECT 1 /*!", "*/"}},
      {"SELECT 1 /*M!100000 ; */", {"SELECT 1 /*M!100000", "*/"}},
      {"SELECT 1 /* a /* b */ ; c */", {"SELECT 1 /* a /* b */", "c */"}},
      // DELIMITER lines, in any case, are no statements; the delimiter may stick to a word
      {"DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END//\ndelimiter ;\nCALL p(); SELECT 3",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "CALL p()", "SELECT 3"}},
      {"DELIMITER $$\nCREATE FUNCTION f() RETURNS INT BEGIN RETURN 1; END$$ SELECT '$$' $$", {"CREATE FUNCTION f() RETURNS INT BEGIN RETURN 1; END", "SELECT '$$'"}},
      {"SELECT delimiter FROM t; SELECT 2", {"SELECT delimiter FROM t", "SELECT 2"}},
  };
  expect_script(mysql::lexer_rules(), cases);
  // With the first argument true a backslash is a plain character, so 'x\' is a closed literal and
  // the semicolon after it cuts.
  const Case plain[] = {{"SELECT 'x\\'; SELECT 2", {"SELECT 'x\\'", "SELECT 2"}}};
  expect_script(mysql::lexer_rules_for(true, false), plain);
  // With the second argument true a backslash escapes nothing between double quotes, whichever
  // value the first argument has.
  const Case ansi[] = {{"SELECT \"a\\\"; SELECT 2", {"SELECT \"a\\\"", "SELECT 2"}}};
  expect_script(mysql::lexer_rules_for(false, true), ansi);
  expect_script(mysql::lexer_rules_for(true, true), ansi);
}

TEST(SplitScript, Sqlite) {
  // The semicolons between BEGIN and END belong to the trigger, and the cut comes after END.
  // DELIMITER means nothing here, so that line stays in the piece.
  const Case cases[] = {
      {"SELECT [a;b], `c;d`; SELECT 2", {"SELECT [a;b], `c;d`", "SELECT 2"}},
      {"SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = 1; DELETE FROM u; END; SELECT 2",
       {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET a = 1; DELETE FROM u; END", "SELECT 2"}},
      {"DELIMITER //\nSELECT 1", {"DELIMITER //\nSELECT 1"}},
  };
  expect_script(sqlite::lexer_rules(), cases);
}

// Whatever the text, every piece is non-empty, trimmed and found in the text in order.
TEST(SplitScript, FuzzedScriptsKeepTheirPiecesInOrder) {
  constexpr std::string_view pieces[] = {";", ";", " ", "\n", "\r", "'", "\"", "`", "\\", "--", "-- ", "#", "/*", "*/",
                                         "/*!", "/*M!1", "$$", "$a$", "$1", "DELIMITER //\n", "delimiter ;\n",
                                         "DELIMITER $$\n", "//", "END", "BEGIN", "CREATE TRIGGER x ", "CREATE FUNCTION ",
                                         "ATOMIC", "E'", "x", "\u00a0", "\xff"};
  // The fixed seed gives the same scripts on every run, so a failing text can be reproduced.
  std::mt19937_64 rng(0x5c1);
  const LexerRules* all[] = {&postgres::lexer_rules(), &postgres::lexer_rules_for(false), &mysql::lexer_rules(),
                             &mysql::lexer_rules_for(true, true), &sqlite::lexer_rules()};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const auto length = rng() % 24;
    for (std::size_t i = 0; i < length; ++i) text += pieces[rng() % std::size(pieces)];
    for (const auto* rules : all) {
      // The search starts over for each rule set and moves past each piece it finds, so pieces can
      // neither overlap nor swap places: in x;x the second x has to be found at 2, not at 0 again.
      std::size_t from = 0;
      for (const auto part : split_script(*rules, text)) {
        // An empty piece would be found at any position, so the search below could not catch it.
        ASSERT_FALSE(part.empty()) << text;
        ASSERT_EQ(text::trim_space(part), part) << text;
        const auto at = std::string_view(text).find(part, from);
        ASSERT_NE(at, std::string_view::npos) << text;
        from = at + part.size();
      }
    }
  }
}

}  // namespace
}  // namespace vellumdock::db::sql
