// The SQL editor's engine-neutral statement splitter: its edge cases and a fuzz loop.
#include "commands/sql_editor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/unicode.hpp"

namespace vellumdock::commands::query {
namespace {

using Parts = std::vector<std::string_view>;

struct Case {
  std::string_view script;
  Parts parts;
};

TEST(SplitSqlStatements, CutsOutsideQuotesCommentsAndDollarQuotes) {
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {" ; ;;  ;", {}},
      {"SELECT 1", {"SELECT 1"}},
      {"SELECT 1;", {"SELECT 1"}},
      {"SELECT 1 ;  \n;; SELECT 2 ;\n ", {"SELECT 1", "SELECT 2"}},
      {"SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
      // a doubled quote stays inside, in strings and names alike
      {"SELECT 'it''s; fine'; SELECT 2", {"SELECT 'it''s; fine'", "SELECT 2"}},
      {"SELECT \"a;\"\"b\" FROM t; SELECT 2", {"SELECT \"a;\"\"b\" FROM t", "SELECT 2"}},
      {"SELECT 1 -- a;b\n; SELECT 2", {"SELECT 1 -- a;b", "SELECT 2"}},
      {"SELECT 1; -- done;", {"SELECT 1", "-- done;"}},
      {"SELECT /* ; */ 1; SELECT 2", {"SELECT /* ; */ 1", "SELECT 2"}},
      // comments do not nest
      {"/* a /* b */ ; c */", {"/* a /* b */", "c */"}},
      // an unclosed comment takes the rest, but a last ";" still separates
      {"SELECT 1; /* x; y", {"SELECT 1", "/* x; y"}},
      {"SELECT 1; /* x;", {"SELECT 1", "/* x"}},
      {"/*;", {"/*"}},
      {"/*", {"/*"}},
      {"SELECT 1 /* x*", {"SELECT 1 /* x*"}},
      // dollar quotes: empty, named, non-ASCII and digit tags; other tags inside do not close
      {"CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; SELECT 2; $$ LANGUAGE sql; SELECT 3",
       {"CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; SELECT 2; $$ LANGUAGE sql", "SELECT 3"}},
      {"DO $body$ BEGIN PERFORM 1; END $body$; SELECT 3", {"DO $body$ BEGIN PERFORM 1; END $body$", "SELECT 3"}},
      {"SELECT $a$ x; $b$ y; $b$ z; $a$; SELECT 2", {"SELECT $a$ x; $b$ y; $b$ z; $a$", "SELECT 2"}},
      {"SELECT $é日$ ; $é日$; SELECT 2", {"SELECT $é日$ ; $é日$", "SELECT 2"}},
      {"SELECT $1$ ; $1$; SELECT 2", {"SELECT $1$ ; $1$", "SELECT 2"}},
      {"SELECT $1; SELECT $2, $3;", {"SELECT $1", "SELECT $2, $3"}},
      {"SELECT a$b$c; SELECT 2", {"SELECT a$b$c; SELECT 2"}},
      {"SELECT $$ never closed; SELECT 2", {"SELECT $$ never closed; SELECT 2"}},
      {"SELECT 1 $", {"SELECT 1 $"}},
      {"SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
      {"SELECT 'abc;", {"SELECT 'abc;"}},
      // what the neutral rules do not know
      {"SELECT `a;b`", {"SELECT `a", "b`"}},
      {"# note; SELECT 1", {"# note", "SELECT 1"}},
      {"SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},
      {"SELECT 'é;ü'; SELECT '日本'", {"SELECT 'é;ü'", "SELECT '日本'"}},
      // Unicode white space at the ends goes, inside it stays
      {"\u00a0\u3000SELECT\u00a01\u00a0;\u2003SELECT 2\u00a0", {"SELECT\u00a01", "SELECT 2"}},
      // CRLF: a line comment keeps its CR, the pair is trimmed at the end
      {"SELECT 1 -- x;\r\n;\r\nSELECT 2\r\n", {"SELECT 1 -- x;", "SELECT 2"}},
      {"SELECT 1 -- x\r; y\nFROM t; SELECT 2", {"SELECT 1 -- x\r; y\nFROM t", "SELECT 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.script));
    EXPECT_EQ(split_sql_statements(c.script), c.parts);
  }
}

// Every output non-empty, trimmed, and found in the input in order.
TEST(SplitSqlStatements, FuzzedScriptsKeepTheirStatementsInOrder) {
  constexpr std::string_view pieces[] = {
      ";", ";", " ", "\n", "\r\n", "\t", "'", "\"", "''", "$", "$$", "$a$", "$1", "--", "/*", "*/", "-", "/", "*",
      "SELECT", "x", "1", "é", "日", "\u00a0", "\u3000", "`", "#", "\\", "E'", "a$b", "$é$", "\xff", "\xc3"};
  std::mt19937_64 rng(0x5eed32);
  for (int round = 0; round < 20000; ++round) {
    std::string script;
    const auto length = rng() % 24;
    for (std::size_t i = 0; i < length; ++i) script += pieces[rng() % std::size(pieces)];
    const auto parts = split_sql_statements(script);
    std::size_t from = 0;
    for (const auto part : parts) {
      ASSERT_FALSE(part.empty()) << script;
      ASSERT_EQ(text::trim_space(part), part) << script;
      const auto at = std::string_view(script).find(part, from);
      ASSERT_NE(at, std::string_view::npos) << script;
      from = at + part.size();
    }
  }
}

}  // namespace
}  // namespace vellumdock::commands::query
