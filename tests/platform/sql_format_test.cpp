// The SQL formatter: golden layouts, texts it must give back untouched, idempotence, and a fuzz
// loop that checks nothing but white space and keyword case ever changes.
#include "platform/sql_format.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace vellumdock::platform {
namespace {

// Both views point at string literals, which live as long as the program. `out` serves twice: as
// the expected layout of `in`, and as an input that must come back unchanged.
struct Golden {
  std::string_view in;
  std::string_view out;
};

// The first entry shows when AND breaks a line: it does between the conditions of WHERE, but not
// within parentheses nor as part of BETWEEN 1 AND 5. In the GRANT entry SELECT is a privilege and
// starts no block.
const Golden goldens[] = {
    {"select a, b.c, count(*) as n from t join u on t.id = u.t_id left outer join v on v.id = u.v_id "
     "where t.x = 1 and (t.y > 2 or t.z is null) and t.w between 1 and 5 group by a, b.c having count(*) > 1 "
     "order by n desc limit 10 offset 5",
     "SELECT\n  a,\n  b.c,\n  count(*) AS n\nFROM\n  t\n  JOIN u ON t.id = u.t_id\n  LEFT OUTER JOIN v ON v.id = u.v_id\n"
     "WHERE\n  t.x = 1\n  AND (t.y > 2 OR t.z IS NULL)\n  AND t.w BETWEEN 1 AND 5\nGROUP BY\n  a,\n  b.c\n"
     "HAVING\n  count(*) > 1\nORDER BY\n  n DESC\nLIMIT\n  10\nOFFSET\n  5"},
    {"select * from (select id from t where id in (select t_id from u)) s where exists (select 1 from v)",
     "SELECT\n  *\nFROM\n  (\n    SELECT\n      id\n    FROM\n      t\n    WHERE\n      id IN (\n        SELECT\n          t_id\n"
     "        FROM\n          u\n      )\n  ) s\nWHERE\n  EXISTS (\n    SELECT\n      1\n    FROM\n      v\n  )"},
    {"insert into t (a, b) values (1, 'x'), ($1, ?) returning id",
     "INSERT INTO\n  t (a, b)\nVALUES\n  (1, 'x'),\n  ($1, ?)\nRETURNING\n  id"},
    {"update t set a = :name, b = b + 1, c=:other, d=@v where id = -1",
     "UPDATE\n  t\nSET\n  a = :name,\n  b = b + 1,\n  c = :other,\n  d = @v\nWHERE\n  id = -1"},
    {"create table t (id int primary key, name varchar(20) not null default 'it''s', "
     "\"Mixed Case\" numeric(10, 2), check (id > 0))",
     "CREATE TABLE t (\n  id INT PRIMARY KEY,\n  name VARCHAR(20) NOT NULL DEFAULT 'it''s',\n  \"Mixed Case\" NUMERIC(10, 2),\n"
     "  CHECK (id > 0)\n)"},
    {"select 1; select 'select' from \"from\" -- from where\n;",
     "SELECT\n  1;\nSELECT\n  'select'\nFROM\n  \"from\" -- from where\n;\n"},
    {"select a /* keep Case */ from t union all select b from u",
     "SELECT\n  a /* keep Case */\nFROM\n  t\nUNION ALL\nSELECT\n  b\nFROM\n  u"},
    {"grant select, insert on t to someone; alter table t add foreign key (a) references p (id) on delete cascade",
     "GRANT SELECT, INSERT ON t TO someone;\nALTER TABLE t ADD FOREIGN KEY (a) REFERENCES p (id) ON DELETE CASCADE"},
    {"select $$ body; select $$, x::int, arr[1:2], @v, e'\\n' from t",
     "SELECT\n  $$ body; select $$,\n  x::INT,\n  arr[1:2],\n  @v,\n  e'\\n'\nFROM\n  t"},
};

TEST(SqlFormat, GoldenLayouts) {
  for (const auto& g : goldens) {
    SCOPED_TRACE(std::string(g.in));
    EXPECT_EQ(format_sql(g.in), g.out);
  }
}

TEST(SqlFormat, GivesBackWhatItCannotReadSafely) {
  constexpr std::string_view kept[] = {
      "",
      "   ",
      "select 'never closed",
      "select \"never closed",
      "select 1 /* never closed",
      "select $$ never closed",
      // the engines read these differently: nothing is touched
      "select 'a\\' , 'b  c' from t",
      "select 1 /* a /* b */ from t */",
      "select 1 -- a\rfrom t",
  };
  for (const auto text : kept) EXPECT_EQ(format_sql(text), text) << text;
  // unbalanced parentheses are text like any other
  EXPECT_EQ(format_sql("select (1 from t"), "SELECT\n  (1 FROM t");
  // A stray closing parenthesis leaves FROM free to start its block, whereas the open one in the
  // check before holds FROM on the same line.
  EXPECT_EQ(format_sql("select 1) from t"), "SELECT\n  1)\nFROM\n  t");
}

// The text without its white space.
std::string skeleton(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Other control characters, such as a form feed, count as content and must survive. Blanks
    // inside literals and comments are dropped too, so those are left to the layouts and the
    // engine tests.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  }
  return out;
}

// Whether `formatted` is `text` with white space changed and some letters upper-cased, nothing
// else: no character lost, added, moved or lower-cased.
bool only_blanks_and_case(std::string_view text, std::string_view formatted) {
  const auto a = skeleton(text), b = skeleton(formatted);
  // Equal lengths also keep b[i] within bounds in the loop.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only a to z may change, and only upwards: 's' (115) may become 115 - 97 + 65 = 83, 'S', but
    // 'S' may not become 's'. The bytes of é must match exactly.
    if (a[i] != b[i] && !(a[i] >= 'a' && a[i] <= 'z' && b[i] == a[i] - 'a' + 'A')) return false;
  }
  return true;
}

TEST(SqlFormat, FormattingTwiceChangesNothing) {
  for (const auto& g : goldens) EXPECT_EQ(format_sql(g.out), g.out) << g.out;
}

TEST(SqlFormat, FuzzedTextsKeepEverythingButBlanksAndKeywordCase) {
  constexpr std::string_view pieces[] = {
      "select", "from", "where", "and", "or", "between", "join", "left", "on", "union", "all", "insert", "into",
      "values", "update", "set", "create", "table", "x", "t1", "(", ")", ",", ";", ".", "*", "-", "+", "=", "::",
      "'s'", "'", "\"q\"", "`b`", "[n]", "$1", "$$", "$a$ b $a$", "?", ":p", "@v", "1", ".5", "1e-3", "0x1F",
      "-- c\n", "/* c */", "/*", "#h\n", " ", "\n", "\r\n", "\t", "é", "E'\\''", "N'n'", "\\", "case", "when",
      "end", "limit", "group", "by", "order", "with", "as", "not", "null", "in", "exists"};
  // The fixed seed, with plain % instead of a library distribution, gives the same texts in every
  // run, so a failing round can be repeated.
  std::mt19937_64 rng(0xf0a7);
  for (int round = 0; round < 100000; ++round) {
    std::string text;
    // Between 0 and 29 pieces; 0 makes the empty text.
    const auto length = rng() % 30;
    for (std::size_t i = 0; i < length; ++i) {
      text += pieces[rng() % std::size(pieces)];
      // About two thirds of the pieces get no blank after them and run into the next: "select" and
      // "from" make one word, and two "-" open a comment.
      if (rng() % 3 == 0) text += ' ';
    }
    const auto once = format_sql(text);
    ASSERT_TRUE(only_blanks_and_case(text, once)) << text << "\n----\n" << once;
    // names, literals and comments keep their case
    for (const auto kept : {"t1", "@v"}) {
      // The check above accepts any raised letter, so T1 for t1 would pass it; this one catches
      // that.
      ASSERT_EQ(once.find(kept) != std::string::npos, text.find(kept) != std::string::npos) << text << "\n----\n" << once;
    }
    ASSERT_EQ(format_sql(once), once) << text << "\n----\n" << once;
  }
}

}  // namespace
}  // namespace vellumdock::platform
