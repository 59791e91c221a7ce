// The SQL lexer and the statement splitter, per engine.
#include "db/sql_lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/mysql/lexer_rules.hpp"
#include "db/postgres/lexer_rules.hpp"
#include "db/sqlite/lexer_rules.hpp"

namespace vellumdock::db::sql {
namespace {

using Parts = std::vector<std::string_view>;

struct Split {
  std::string_view sql;
  Parts parts;
};

// Checks the list, the count and where the pieces lie. Equal content alone would also pass for a
// piece that points into a temporary copy, so the address checks hold each one inside the given
// text.
void expect_splits(const LexerRules& rules, std::span<const Split> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    const auto parts = split_statements(rules, c.sql);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(count_statements(rules, c.sql), c.parts.size());
    for (const auto part : parts) {  // views into the text
      EXPECT_GE(part.data(), c.sql.data());
      EXPECT_LE(part.data() + part.size(), c.sql.data() + c.sql.size());
    }
  }
}

TEST(SqlLexer, SplitsPostgres) {
  // Unlike in split_script, comments before and after a statement are left out, and text made of
  // comments and semicolons gives nothing. In the BEGIN ATOMIC body the first END closes CASE and
  // the second closes the body, so the cut comes at the semicolon after that one. BEGIN alone
  // opens no body: BEGIN; SELECT 1; END; gives three statements. An unclosed literal takes the
  // rest of the text.
  const Split cases[] = {
      {"", {}},
      {" ;; -- only\n /* comments */ ;", {}},
      {"SELECT 1", {"SELECT 1"}},
      {"SELECT 1; SELECT 2;", {"SELECT 1", "SELECT 2"}},
      {"SELECT ';' AS \"a;b\"; SELECT 2", {"SELECT ';' AS \"a;b\"", "SELECT 2"}},
      {"SELECT 1 -- ; not here\r; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 1 /* ; /* ; */ ; */; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT E'\\'; x'; SELECT 2", {"SELECT E'\\'; x'", "SELECT 2"}},
      {"SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},
      {"SELECT $$;$$, $q$ ; $$ ; $q$; SELECT 2", {"SELECT $$;$$, $q$ ; $$ ; $q$", "SELECT 2"}},
      {"SELECT a$b; SELECT $1;", {"SELECT a$b", "SELECT $1"}},
      {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN true THEN 2 END; END; "
       "SELECT 3",
       {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT CASE WHEN true THEN 2 END; END",
        "SELECT 3"}},
      {"create or replace procedure p() begin atomic insert into t values (1); end; select 1",
       {"create or replace procedure p() begin atomic insert into t values (1); end", "select 1"}},
      {"BEGIN; SELECT 1; END;", {"BEGIN", "SELECT 1", "END"}},
      {"CREATE TABLE begin (x int); SELECT 1", {"CREATE TABLE begin (x int)", "SELECT 1"}},
      {"SELECT 'never closed; SELECT 2", {"SELECT 'never closed; SELECT 2"}},
  };
  expect_splits(postgres::lexer_rules(), cases);
}

TEST(SqlLexer, SplitsMariadb) {
  const Split cases[] = {
      {"SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 'a\\'; b'; SELECT \"c\\\";\"", {"SELECT 'a\\'; b'", "SELECT \"c\\\";\""}},
      {"SELECT 1 # ;\n; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 1 -- ;\n; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT 1 --1; SELECT 2", {"SELECT 1 --1", "SELECT 2"}},
      {"SELECT 1 -- x\r; SELECT 2", {"SELECT 1"}},  // the comment runs to LF only
      {"SELECT 1 /*! ; SELECT 2 */", {"SELECT 1", "SELECT 2"}},  // code inside /*! */
      {"SELECT 1 /* ; */ ; SELECT `;`", {"SELECT 1", "SELECT `;`"}},
      {"SELECT 1 /* a /* b */ ; c */", {"SELECT 1", "c */"}},
  };
  expect_splits(mysql::lexer_rules(), cases);
  // Under NO_BACKSLASH_ESCAPES the backslash ends nothing.
  const Split plain[] = {{"SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}}};
  // This rests on the order of lexer_readings(): its second element has to be the reading in which
  // 'a\' is a closed literal.
  expect_splits(mysql::lexer_readings()[1], plain);
}

TEST(SqlLexer, SplitsSqlite) {
  // An unclosed comment swallows the rest, semicolon included, and is dropped. The END of a CASE
  // does not end the trigger body, and trigger_log is one word, so it opens no body.
  const Split cases[] = {
      {"SELECT [a;b], `c;d`, \"e;f\"; SELECT 2", {"SELECT [a;b], `c;d`, \"e;f\"", "SELECT 2"}},
      {"SELECT 'a\\'; SELECT 2", {"SELECT 'a\\'", "SELECT 2"}},
      {"SELECT 1 /* never closed ; SELECT 2", {"SELECT 1"}},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET n = CASE WHEN 1 THEN 2 END; DELETE FROM u; END; SELECT 1",
       {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET n = CASE WHEN 1 THEN 2 END; DELETE FROM u; END",
        "SELECT 1"}},
      {"create temp trigger tr before delete on t begin select 1; end ; select 2",
       {"create temp trigger tr before delete on t begin select 1; end", "select 2"}},
      {"CREATE TABLE trigger_log (x); SELECT 1", {"CREATE TABLE trigger_log (x)", "SELECT 1"}},
  };
  expect_splits(sqlite::lexer_rules(), cases);
}

TEST(SqlLexer, TokensCoverTheTextAndTellUnclosedOnes) {
  struct Lexed {
    std::string_view sql;
    std::vector<TokenKind> kinds;
    bool last_closed;
  };
  using K = TokenKind;
  // A number ends where a word begins, so 1.5e+3x is two tokens, and $1 is a single Punct token
  // while $$ opens a literal. The comment and the '#' after UESCAPE belong to the literal token;
  // with no quoted character behind it, uescape is a plain word.
  const Lexed cases[] = {
      {"SELECT 'a'", {K::Word, K::Space, K::String}, true},
      {"x 'a", {K::Word, K::Space, K::String}, false},
      {"\"n", {K::QuotedName}, false},
      {"/* a /* b */", {K::Comment}, false},
      {"$tag$ x", {K::String}, false},
      {"1.5e+3x;", {K::Number, K::Word, K::Semicolon}, true},
      {"-- c\r\nx", {K::Comment, K::Space, K::Word}, true},
      {"$1+$$", {K::Punct, K::Punct, K::String}, false},
      // U& names and literals take their UESCAPE along
      {"U&\"a\\0061\" UESCAPE '!'(1)", {K::QuotedName, K::Punct, K::Number, K::Punct}, true},
      {"u&'x\\' UESCAPE /* c */ '#'", {K::String}, true},
      {"U&\"n\" uescape", {K::QuotedName, K::Space, K::Word}, true},
      {"U&\"n", {K::QuotedName}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    Lexer lex(postgres::lexer_rules(), c.sql);
    std::vector<TokenKind> kinds;
    std::size_t covered = 0;
    bool closed = true;
    while (auto token = lex.next()) {
      // Each token has to begin where the last one ended, and the sum has to reach the length of
      // the text, so a gap, an overlap or a lost tail fails.
      EXPECT_EQ(token->text.data(), c.sql.data() + covered);
      covered += token->text.size();
      kinds.push_back(token->kind);
      closed = token->closed;
    }
    EXPECT_EQ(covered, c.sql.size());
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(closed, c.last_closed);
  }
}

// The name a token stands for, as the server reads it: what the name checks compare.
TEST(SqlLexer, NameValuesAsTheServerReadsThem) {
  // Letter case is kept as written. \0070 is p, \+00005F is an underscore, and the pair \D83D\DE00
  // joins into U+1F600, while half a pair is refused. With UESCAPE '!' the mark itself is written
  // !!, just as the backslash is doubled without it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"pg_Advisory_Lock", "pg_Advisory_Lock"},
      {"\"pg_advisory_lock\"", "pg_advisory_lock"},
      {"\"a\"\"b\"", "a\"b"},
      {"U&\"\\0070g_advisory_lock\"", "pg_advisory_lock"},
      {"u&\"pg\\+00005Fadvisory_lock\"", "pg_advisory_lock"},
      {"U&\"!0070g_advisory!!lock\" UESCAPE '!'", "pg_advisory!lock"},
      {"U&\"pg\\\\x\"", "pg\\x"},
      {"U&\"\\00e9\\D83D\\DE00\"", "\u00e9\U0001F600"},
      {"U&\"d\"\"q\"", "d\"q"},
      // an escape the server refuses leaves the token as written: no name of the lists
      {"U&\"\\00zz\"", "U&\"\\00zz\""},
      {"U&\"\\D83D\"", "U&\"\\D83D\""},
  };
  for (const auto& [sql, name] : cases) {
    SCOPED_TRACE(std::string(sql));
    Lexer lex(postgres::lexer_rules(), sql);
    auto token = lex.next();
    ASSERT_TRUE(token);
    // The whole input has to be one token, UESCAPE clause included, because name_value gets
    // nothing but the token to tell which escape character applies.
    EXPECT_EQ(token->text, sql);
    EXPECT_EQ(name_value(*token), name);
  }
  // without the PostgreSQL rules U& is a word and a name of its own
  Lexer lex(sqlite::lexer_rules(), "U&\"x\"");
  EXPECT_EQ(lex.next()->text, "U");
}

TEST(SqlLexer, FirstWordAndLeadingComments) {
  EXPECT_EQ(first_word(postgres::lexer_rules(), "/* a /* b */ */ -- c\rselect 1"), "select");
  EXPECT_EQ(first_word(mysql::lexer_rules(), "/*!40101 SET x = 1 */"), "SET");
  // The parenthesis is the first code in the text, so there is no first word; the SELECT behind it
  // is not looked for.
  EXPECT_EQ(first_word(mysql::lexer_rules(), "# c\n(SELECT 1)"), "");
  EXPECT_EQ(strip_leading_comments(sqlite::lexer_rules(), " -- a\n/* b */ SELECT 1"), "SELECT 1");
  EXPECT_EQ(strip_leading_comments(sqlite::lexer_rules(), "/* open"), "");
}

}  // namespace
}  // namespace vellumdock::db::sql
