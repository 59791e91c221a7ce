/*
 * Feeds SQL texts to the read-path checks for PostgreSQL, MariaDB and SQLite and compares the
 * display text of each refusal with an exact string, where an empty string means the text passed.
 * Tables of rows drive most of the tests: small builders put together the expected text, outcome()
 * flattens a result to a string, and a loop compares the two. Two sets of checks are covered: the
 * one for a read path, which accepts a short list of opening keywords, and the one for text run
 * inside a read-only transaction, which lets data changes through to the database. The rows are
 * independent of each other, and the only shared state touched is ICU's default locale, which one
 * test changes and puts back.
 */
#include "db/postgres/read_only.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <unicode/locid.h>

#include "db/mysql/dialect.hpp"
#include "db/mysql/read_only.hpp"
#include "db/postgres/dialect.hpp"
#include "db/sqlite/dialect.hpp"
#include "db/sqlite/read_only.hpp"

namespace vellumdock::db {
namespace {

using types::AppError;

constexpr std::string_view only_queries = "Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed";
constexpr std::string_view pragma_assignment =
    "PRAGMA assignments are not permitted in read-only context";

// Empty when the check passes, else the refusal's display text.
std::string outcome(const types::Result<void>& r) { return r ? std::string() : r.error().display(); }

std::string not_allowed(std::string_view reason) {
  return "Query not allowed: " + std::string(reason);
}
// The keyword is given in upper case even where the SQL has it in lower case: "select 1;truncate
// t" is expected to yield words("TRUNCATE"), which reads "Query not allowed: TRUNCATE statements
// are not allowed".
std::string words(std::string_view word) {
  return not_allowed(std::string(word) + " statements are not allowed");
}
const std::string into = not_allowed("SELECT INTO statements are not allowed");
const std::string one = not_allowed("only one statement can be run per call");
const std::string nul = "Invalid parameter: statement text must not contain a NUL character";
// The name must be spelt as the check reports it, which differs by engine. For
// pg_catalog.PG_TRY_ADVISORY_LOCK(1) PostgreSQL reports the bare name folded to lower case, while
// MariaDB reports the qualified name as written. MariaDB also keeps the quotes of a quoted name,
// yet reports some names, get_lock among them, in lower case however they were typed.
std::string function(std::string_view name) { return not_allowed(std::string(name) + "() is not allowed on a read path"); }

// One text for one check. The view does not own its characters, which is fine for the string
// literals used here. A text with a NUL inside needs the constructor that takes a length, since
// the plain one would stop at the NUL and the row would test a shorter, harmless text.
struct Case {
  std::string_view sql;
  std::string expected;  // display text of the refusal; empty to pass
};

TEST(ReadOnly, StripLeadingComments) {
  struct Strip {
    std::string_view sql, rest;
  };
  const Strip cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"  \t\r\n select 1 ", "select 1 "},
      {"-- note\n/* block */ SELECT 1", "SELECT 1"},
      {"-- a\r\n-- b\r\n  SELECT 1", "SELECT 1"},
      {"/* a /* b */ c */ SELECT 1", "c */ SELECT 1"},
      {"/**/SELECT", "SELECT"},
      {"/*/ SELECT 1", ""},
      {"-- only a comment", ""},
      {"/* never closed SELECT 1", ""},
      {"# note\nSELECT 1", "# note\nSELECT 1"},
      {"SELECT 1 -- later", "SELECT 1 -- later"},
      {"\u00A0\u2003\u3000SELECT", "SELECT"},  // no-break, em and ideographic spaces
      {"\u200BSELECT", "\u200BSELECT"},         // zero-width space is not white space
      {"-", "-"},
      {"/", "/"},
      {"", ""},
      {"   ", ""},
      {"\xC2", "\xC2"},  // a cut-off sequence is not space
  };
  for (const auto& c : cases) {
    const auto rest = postgres::strip_leading_comments(c.sql);
    EXPECT_EQ(rest, c.rest) << c.sql;
    if (!rest.empty()) {
      // Equal end pointers show that the result is a tail of the caller's buffer, not a copy, so
      // it lives only as long as the input does. An empty result is left out because nothing is
      // promised about where an empty view points.
      EXPECT_EQ(rest.data() + rest.size(), c.sql.data() + c.sql.size()) << "a view into the input";
    }
  }
}

// The rows pin down which reason wins when several apply. A wrong opening keyword comes first:
// "TRUNCATE t" gets the general text, not the one for TRUNCATE. A forbidden word comes before the
// limit of one statement, and the word named is not simply the first in the text: "SELECT 1; DROP
// TABLE a; INSERT INTO b VALUES (1)" names INSERT. INSERT also wins over the INTO beside it. SHOW
// is exempt from the word scan, so "SHOW CREATE TABLE t" and "SHOW INTO" pass.
TEST(ReadOnly, ValidateReadOnlySql) {
  const Case cases[] = {
      {"select a from t", ""},
      {"-- note\n/* block */ SELECT 1", ""},
      {"-- only a comment", not_allowed(only_queries)},
      {"/* never closed SELECT 1", not_allowed(only_queries)},
      {"/* a /* b */ c */ SELECT 1", ""},  // nested: one comment
      {"# note\nSELECT 1", not_allowed(only_queries)},
      {"", not_allowed(only_queries)},
      {"SELEC", not_allowed(only_queries)},
      {"SELECT created_at, updated_by, dropped, _delete FROM t", ""},
      // words inside literals, quoted names and comments are no keywords
      {"SELECT a FROM t WHERE note = 'drop me'", ""},
      {"SELECT 1 -- delete later", ""},
      {"SELECT 1; DROP TABLE a; INSERT INTO b VALUES (1)", words("INSERT")},
      {"EXPLAIN ANALYZE UPDATE t SET x = 1", words("UPDATE")},
      {"SELECT * FROM t FOR UPDATE", words("UPDATE")},
      {"SELECT \"GRANT\" FROM t", ""},
      {"SELECT 1; revoke all on t from u", words("REVOKE")},
      {"select 1;truncate t", words("TRUNCATE")},
      {"SELECT 1 /* alter */", ""},
      {"SELECT(CREATE)", words("CREATE")},
      {"SELECT éDROP", ""},  // one name to the server
      {"SELECT é DROP", words("DROP")},
      {"SELECT DROP1, DROP_", ""},
      {"WITH x AS (SELECT 1) SELECT a FROM x", ""},
      {"SHOW CREATE TABLE t", ""},
      {"show tables", ""},
      // the first keyword is a whole word
      {"SELECTX", not_allowed(only_queries)},
      {"SHOWCASE", not_allowed(only_queries)},
      {"WITHOUT", not_allowed(only_queries)},
      {"EXPLAIN SELECT 1", ""},
      {"TRUNCATE t", not_allowed(only_queries)},
      {"INSERT INTO t VALUES (1)", not_allowed(only_queries)},
      {"CALL p()", not_allowed(only_queries)},
      {"PRAGMA table_info(t)", not_allowed(only_queries)},
      {"(SELECT 1)", not_allowed(only_queries)},
      // data-changing statements inside WITH get the same scan as SELECT
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", words("DELETE")},
      {"with u as (update t set x = 1 returning *) select * from u", words("UPDATE")},
      {"WITH i AS (INSERT INTO t VALUES (1) RETURNING id) SELECT id FROM i", words("INSERT")},
      // SELECT ... INTO makes a table or writes a file
      {"SELECT * INTO new_table FROM t", not_allowed("SELECT INTO statements are not allowed")},
      {"SELECT a FROM t INTO OUTFILE '/tmp/x'", not_allowed("SELECT INTO statements are not allowed")},
      {"select a into dumpfile '/tmp/x' from t", not_allowed("SELECT INTO statements are not allowed")},
      {"WITH x AS (SELECT 1) SELECT * INTO t2 FROM x", not_allowed("SELECT INTO statements are not allowed")},
      {"EXPLAIN ANALYZE SELECT 1 INTO t2", not_allowed("SELECT INTO statements are not allowed")},
      {"SELECT into_date, intonation FROM t", ""},
      {"SHOW INTO", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(postgres::validate_read_only_sql(c.sql)), c.expected) << c.sql;
  }
}

// Takes one text for each of three ways to be refused, a wrong opening keyword, a forbidden word
// and SELECT INTO, and checks that callers can tell them by kind and not only by message. The
// assertion comes first because error() is read right after it and has a meaning only on a failed
// result.
TEST(ReadOnly, RefusalsAreQueryNotAllowed) {
  for (std::string_view sql : {"DELETE FROM t", "SELECT 1; DROP TABLE t", "SELECT 1 INTO t"}) {
    const auto r = postgres::validate_read_only_sql(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind(), AppError::Kind::QueryNotAllowed) << sql;
    EXPECT_EQ(r.error().kind_name(), "QueryNotAllowed");
  }
}

TEST(ReadOnly, KeywordsAreAsciiLettersOnly) {
  // The servers match keywords on ASCII letters: "\u017Felect" (long s) is a name to them, never
  // SELECT, so the check may not read it as one either.
  const Case cases[] = {
      {"\u017Felect 1", not_allowed(only_queries)},
      {"\u017Fhow tables", not_allowed(only_queries)},
      {"w\u0131th x as (select 1) select * from x", not_allowed(only_queries)},
      {"SELECT 1; \u0131nsert into t values (1)", not_allowed("SELECT INTO statements are not allowed")},
      {"SELECT * \u0131nto t2 FROM t", ""},
      {"SELECT \u00DFDROP", ""},
      {"SELECT \u00DF DROP", words("DROP")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(postgres::validate_read_only_sql(c.sql)), c.expected) << c.sql;
  }
}

// Both directions are tried: "insert" must still be recognised to be refused, and "with" must
// still be recognised to pass. A check that upper-cased by the default locale would miss the
// letter i in both.
TEST(ReadOnly, UpperCasingIgnoresTheProcessLocale) {
  // In a Turkish locale "i" upper-cases to a dotted capital I, which would hide "insert".
  const icu::Locale saved = icu::Locale::getDefault();
  // ICU functions do nothing when they are handed a status that already holds a failure, so it has
  // to start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto refused = outcome(postgres::validate_read_only_sql("select 1; insert into t values (1)"));
  const auto passed = outcome(postgres::validate_read_only_sql("with x as (select 1) select 1"));
  // The default locale belongs to the whole process, so it is put back before the results are
  // compared, and the tests that run later do not see the Turkish one. The earlier assertion may
  // return without this step, because a failed setDefault has changed nothing.
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(refused, words("INSERT"));
  EXPECT_EQ(passed, "");
}

// Bad bytes must neither raise an error nor hide a keyword. They act like letters of a name: stuck
// to SELECT, before or after it, they make it another word and the text is refused, while a space
// after them ends the name, so the DROP in the first row is still found.
TEST(ReadOnly, IllFormedUtf8NeverFails) {
  const Case cases[] = {
      {"SELECT \xFF\xFE DROP", words("DROP")},
      {"SELECT \xC0\xAF", ""},
      {"\xED\xA0\x80SELECT", not_allowed(only_queries)},
      {"SELECT 1 \xF4\x90\x80\x80", ""},
      {"SELECT\xE2\x82", not_allowed(only_queries)},  // the cut-off bytes continue the word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(postgres::validate_read_only_sql(c.sql)), c.expected) << c.sql;
  }
}

// No time limit is asserted. A check whose cost grew with the square of the length would show up
// as a test that takes far too long at this size.
TEST(ReadOnly, LinearOnAMebibyte) {
  // Near-misses of every forbidden word, repeated to 1 MiB, in one statement.
  std::string sql = "SELECT ";
  // The trailing X makes each entry a longer word, so the scan matches a forbidden word in full
  // before it has to reject it. The chunk ends in a space, which lets the DROP appended later
  // stand as a word of its own.
  const std::string_view chunk = "INSERTX UPDATEX DELETEX DROPX ALTERX CREATEX TRUNCATEX GRANTX REVOKEX INTOX ";
  while (sql.size() < (std::size_t{1} << 20)) sql += chunk;
  EXPECT_EQ(outcome(postgres::validate_read_only_sql(sql)), "");
  // The one real keyword sits at the very end, so finding it proves that the scan reads the whole
  // text and does not give up after some length.
  sql += "DROP";
  EXPECT_EQ(outcome(postgres::validate_read_only_sql(sql)), words("DROP"));
  // Long runs of comments and spaces before the keyword.
  std::string comments;
  while (comments.size() < (std::size_t{1} << 20)) comments += "/* c */ -- d\r \t";
  EXPECT_EQ(outcome(postgres::validate_read_only_sql(comments + "SELECT 1")), "");
  std::string pragma = "PRAGMA ";
  while (pragma.size() < (std::size_t{1} << 20)) pragma += "/* c */ -- d\n ";
  EXPECT_EQ(outcome(sqlite::validate_sqlite_read_only(pragma + "table_info  (t)")), "");
}

TEST(ReadOnly, Sqlite) {
  const std::string assignment = "Invalid parameter: " + std::string(pragma_assignment);
  const Case cases[] = {
      {"PRAGMA table_info('t')", ""},
      {"pragma index_list(t)", ""},
      {"  PRAGMA main.table_xinfo (\"t\")", ""},
      {"PRAGMA INDEX_INFO(i)", ""},
      {"PRAGMA index_xinfo(i)", ""},
      {"PRAGMA foreign_key_list(t)", ""},
      {"PRAGMA foreign_keys", ""},
      {"PRAGMA user_version;", ""},
      {"PRAGMATIC", not_allowed(only_queries)},
      {"PRAGMA foreign_keys = OFF", assignment},
      {"PRAGMA table_info('a=b')", ""},  // the "=" is inside a literal
      // the function form is an assignment too
      {"PRAGMA foreign_keys(0)", assignment},
      {"PRAGMA writable_schema(1)", assignment},
      {"PRAGMA main.journal_mode (DELETE)", assignment},
      {"PRAGMA \"foreign_keys\"(0)", assignment},
      {"PRAGMA table_info(t); PRAGMA foreign_keys(0)", assignment},
      {"PRAGMA table_info(x(1))", assignment},
      {"PRAGMA (1)", assignment},
      {"-- c\nPRAGMA table_info(t)", ""},  // SQLite skips the comment
      {"ATTACH 'x.db' AS x", not_allowed(only_queries)},
      {"SELECT * FROM t", ""},
      {"select 1; delete from t", words("DELETE")},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", words("DELETE")},
      {"PRAGM\xC3\xA1 x", not_allowed(only_queries)},
      {"PRAGM", not_allowed(only_queries)},
      {"", not_allowed(only_queries)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(sqlite::validate_sqlite_read_only(c.sql)), c.expected) << c.sql;
  }
  const auto r = sqlite::validate_sqlite_read_only("PRAGMA foreign_keys(0)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidParameter);
}

// The same text as each engine reads it, through each engine's read-path check.
struct ThreeWay {
  std::string_view sql;
  std::string pg, mysql, sqlite;
};

// The trace puts the SQL text on every failure in the loop, and the label after each comparison
// tells which engine disagreed. Failures do not stop the loop, so one run reports all rows that
// differ.
void expect_three_ways(std::span<const ThreeWay> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    EXPECT_EQ(outcome(postgres::validate_read_only_sql(c.sql)), c.pg) << "PostgreSQL";
    EXPECT_EQ(outcome(mysql::validate_read_only_sql(c.sql)), c.mysql) << "MariaDB";
    EXPECT_EQ(outcome(sqlite::validate_sqlite_read_only(c.sql)), c.sqlite) << "SQLite";
  }
}

TEST(ReadOnly, CommentsAsEachEngineReadsThem) {
  const std::string q = not_allowed(only_queries);
  const std::string executable = not_allowed("executable comments are not allowed on a read path");
  const ThreeWay cases[] = {
      // PostgreSQL ends "--" at CR; MariaDB and SQLite only at LF (and then "SELECT 1)" fails)
      {"-- x\rDELETE FROM t WHERE id IN (\nSELECT 1)", q, "", ""},
      {"SELECT 1 -- x\rDELETE FROM t", words("DELETE"), "", ""},
      // MariaDB: "--" is a comment only before a blank or a control byte
      {"SELECT 1 --delete", "", words("DELETE"), ""},
      {"SELECT 1 --\tdelete", "", "", ""},
      {"SELECT 1--", "", "", ""},
      // "#" is a comment on MariaDB only
      {"SELECT 1 # delete", words("DELETE"), "", words("DELETE")},
      {"# note\nSELECT 1", q, "", q},
      // MariaDB runs the inside of /*! */ and /*M! */ (without a version, or one it has), and
      // refuses every executable comment on a read path; "/*m!" is a plain comment
      {"/*!DROP TABLE IF EXISTS t, */ selectx", q, q, q},
      {"/*!INSERT INTO t (id) */ SELECT 99", "", q, ""},
      {"SELECT /*M!100000 DELETE */ 1", "", words("DELETE"), ""},
      {"SELECT /*m!delete*/ 1", "", "", ""},
      {"SELECT 1 /*!50000 INTO OUTFILE '/tmp/x' */", "", into, ""},
      {"SELECT 1 /*! ; SELECT 2 */", "", one, ""},
      {"SELECT 1 /*!, 2 */ FROM t", "", executable, ""},
      {"/*!99999 SHOW */ DROP TABLE t", q, q, q},
      {"SELECT 1 /* ! delete */", "", "", ""},
      {"SELECT 1 /*+ delete */", "", "", ""},
      // only PostgreSQL nests block comments
      {"/* a /* b */ DELETE FROM t */ SELECT 1", "", q, q},
      {"SELECT 1 /* a /* b */ ; DELETE FROM t */", "", words("DELETE"), words("DELETE")},
      // a comment never closed
      {"SELECT 1 /* delete", "", "", ""},
      {"SELECT 1 /*! delete", "", words("DELETE"), ""},
  };
  expect_three_ways(cases);
}

// In 'a\' , 1; DELETE FROM t -- ' the literal ends at the second quote if a backslash is an
// ordinary character, which leaves DELETE as code. If backslashes escape, everything up to the
// last quote is one literal. MariaDB can be set either way, so a text has to pass under both
// readings. Semicolons with nothing but blanks or comments after them do not start a second
// statement, so "SELECT 1;;" passes.
TEST(ReadOnly, LiteralsAndQuotedNamesAsEachEngineReadsThem) {
  const ThreeWay cases[] = {
      // the plain reads of the program's own statements over awkward names
      {"SELECT \"update\" FROM \"grant\" WHERE note = 'drop it'", "", "", ""},
      {"SELECT `update`, `delete` FROM `grant`", words("UPDATE"), "", ""},
      {"SELECT [delete] FROM t", words("DELETE"), words("DELETE"), ""},
      {"SELECT 'it''s', \"a\"\"drop\" FROM t", "", "", ""},
      // a backslash before the quote: one literal only where backslashes escape (MariaDB's
      // default), and MariaDB is checked under NO_BACKSLASH_ESCAPES too
      {"SELECT 'a\\' , 1; DELETE FROM t -- '", words("DELETE"), words("DELETE"), words("DELETE")},
      {"SELECT \"a\\\" , 1; DELETE FROM t -- \"", words("DELETE"), words("DELETE"), words("DELETE")},
      // E-strings take backslashes on PostgreSQL; elsewhere E is a name before a literal
      {"SELECT E'\\'; DELETE FROM t; --'", "", words("DELETE"), words("DELETE")},
      {"SELECT e'\\' || 'x'", "", "", ""},
      {"SELECT me'\\'; DELETE FROM t; --'", words("DELETE"), words("DELETE"), words("DELETE")},
      // dollar quotes
      {"SELECT $$; DELETE FROM t; $$", "", words("DELETE"), words("DELETE")},
      {"SELECT $a$ $b$ ; DROP TABLE t; $a$", "", words("DROP"), words("DROP")},
      {"SELECT $a$ x $A$; DROP TABLE t", "", words("DROP"), words("DROP")},  // tags match by case
      {"SELECT $a$ x $A$ y $a$; DROP TABLE t", words("DROP"), words("DROP"), words("DROP")},
      {"SELECT $1, a$b$ FROM t; DROP TABLE t --$b$", words("DROP"), words("DROP"), words("DROP")},
      {"SELECT $$ never closed; DROP", "", words("DROP"), words("DROP")},
      // words as the engines read them
      {"SELECT x$drop, drop$ FROM t", "", "", ""},
      {"SELECT 1drop", words("DROP"), words("DROP"), words("DROP")},
      {"SELECT 1; SELECT 2", one, one, one},
      {"SELECT 1;  -- done", "", "", ""},
      {"SELECT 1;;", "", "", ""},
  };
  expect_three_ways(cases);
}

// The exact counts the program builds over a table's name pass on every engine, whatever the
// name spells: the checks read a quoted name as a name, not as code.
TEST(ReadOnly, CountsOverNamesThatSpellForbiddenWords) {
  const postgres::PostgresDialect pg;
  const mysql::MysqlDialect my;
  const sqlite::SqliteDialect lite;
  const std::string_view names[] = {"update", "delete", "DROP", "grant", "insert", "truncate", "into",
                                    "select 1; delete from t", "a\"b'; drop table t --", "a`b; drop",
                                    "x */ delete /*", "-- delete"};
  // The names hold quote marks, comment marks and semicolons as well as keywords. If a dialect
  // failed to escape its own quote mark, a name such as a"b'; drop table t -- would end early and
  // its "drop" would be read as code, so these rows test the quoting and the checks together.
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    // The table arrives already quoted by the caller, so the same lambda serves plain and
    // qualified names, and the dialect passed in supplies only the count expression.
    const auto count = [&](const schema::QueryDialect& d, std::string_view table) {
      return "SELECT " + std::string(d.count_bigint()) + " AS cnt FROM " + std::string(table);
    };
    EXPECT_EQ(outcome(postgres::validate_read_only_sql(count(pg, pg.quote_ident(name)))), "");
    EXPECT_EQ(outcome(postgres::validate_read_only_sql(count(pg, pg.qualify_table("delete", name)))), "");
    EXPECT_EQ(outcome(mysql::validate_read_only_sql(count(my, my.quote_ident(name)))), "");
    EXPECT_EQ(outcome(mysql::validate_read_only_sql(count(my, my.qualify_table("delete", name)))), "");
    EXPECT_EQ(outcome(sqlite::validate_sqlite_read_only(count(lite, lite.quote_ident(name)))), "");
  }
}

// Each engine has its own list of words on top of the common ones. LOCK and SET are named only by
// MariaDB and VACUUM only by SQLite; elsewhere the same texts fail as a second statement. In the
// UESCAPE row "!005f" and "!005F" both decode to an underscore, so PostgreSQL sees a call to
// pg_stat_reset, while to the other two engines the quoted name is not followed by "(" and the
// text passes.
TEST(ReadOnly, WhatEveryEngineRefuses) {
  const std::string q = not_allowed(only_queries);
  const ThreeWay cases[] = {
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", words("DELETE"), words("DELETE"), words("DELETE")},
      {"SELECT * INTO new_table FROM t", into, into, into},
      {"SELECT a FROM t INTO OUTFILE '/tmp/x'", into, into, into},
      {"EXPLAIN ANALYZE UPDATE t SET x = 1", words("UPDATE"), words("UPDATE"), words("UPDATE")},
      {"SELECT 1; TRUNCATE t", words("TRUNCATE"), words("TRUNCATE"), words("TRUNCATE")},
      {"SELECT 1; LOCK TABLES t WRITE", one, words("LOCK"), one},
      {"SELECT 1; SET GLOBAL max_connections = 1", one, words("SET"), one},
      {"SELECT 1; VACUUM", one, one, words("VACUUM")},
      {"select pg_advisory_lock(1)", function("pg_advisory_lock"), function("pg_advisory_lock"), ""},
      {"SELECT pg_catalog.PG_TRY_ADVISORY_LOCK(1)", function("pg_try_advisory_lock"), function("pg_catalog.PG_TRY_ADVISORY_LOCK"), ""},
      {"SELECT \"pg_advisory_lock\"(1)", function("pg_advisory_lock"), function("\"pg_advisory_lock\""), ""},
      {"SELECT \"PG_ADVISORY_LOCK\"(1)", "", function("\"PG_ADVISORY_LOCK\""), ""},  // another name to PostgreSQL
      {"SELECT lo_export(1, '/tmp/x')", function("lo_export"), function("lo_export"), ""},
      {"SELECT GET_LOCK('k', 0)", "", function("get_lock"), ""},
      {"SELECT load_extension('x')", "", function("load_extension"), function("load_extension")},
      // a watched name is a call only before "(", comments and blanks between included
      {"SELECT \"lo_import\" /* x */ ('/etc/passwd')", function("lo_import"), function("\"lo_import\""), ""},
      {"SELECT GET_LOCK -- x\n ('k', 0)", "", function("get_lock"), ""},
      {"SELECT /*!GET_LOCK*/('k', 0)", "", function("get_lock"), ""},
      {"SELECT pg_catalog.\"lo_import\"('/x')", function("lo_import"), function("pg_catalog.\"lo_import\""), ""},
      // U& names are read as the server reads them, with or without UESCAPE
      {"SELECT U&\"pg_advisory_lock\"(1)", function("pg_advisory_lock"), function("\"pg_advisory_lock\""), ""},
      {"SELECT U&\"\\0070g_terminate_backend\"(1)", function("pg_terminate_backend"),
       function("\"\\0070g_terminate_backend\""), ""},
      {"SELECT u&\"lo_\\+000065xport\"(1, '/tmp/x')", function("lo_export"), function("\"lo_\\+000065xport\""), ""},
      {"SELECT U&\"pg!005fstat!005Freset\" UESCAPE '!' ()", function("pg_stat_reset"), "", ""},
      {"SELECT U&\"pg_stat_reset\" /* c */ UESCAPE '#' ()", function("pg_stat_reset"), "", ""},
      {"SELECT \"lo_import\", dblink, \"load_extension\" FROM \"get_lock\" ORDER BY \"lo_import\" ASC", "", "", ""},
      {"SELECT length((\"dblink\")::text) AS \"pg_sleep\" FROM t", "", "", ""},
      {"TABLE t", q, q, q},
      {"VALUES (1)", q, q, q},
      {"SHOW CREATE TABLE t", "", "", ""},
      {"SELECT nextval('s')", "", function("nextval"), ""},  // PostgreSQL's read-only transaction refuses it
      {std::string_view("SELECT * FROM big\0 LIMIT 1", 26), nul, nul, nul},
      {std::string_view("\0", 1), nul, nul, nul},
  };
  expect_three_ways(cases);
}

// These checks have no list of opening keywords, and for PostgreSQL and SQLite no limit of one
// statement: "SELECT 1; DROP TABLE t" passes there and is stopped only on MariaDB, for DROP. INTO
// is also judged more finely than on the read path: MariaDB refuses INTO OUTFILE but accepts INTO
// @x, which writes no file.
TEST(ReadOnly, InsideTheReadOnlyTransaction) {
  // What the database's own read-only mode cannot hold back; data changes are left to it.
  const ThreeWay cases[] = {
      {"DELETE FROM t", "", "", ""},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "", "", ""},
      {"ALTER TABLE t ADD c int", "", words("ALTER"), ""},
      {"TRUNCATE TABLE t", "", words("TRUNCATE"), ""},
      {"RENAME TABLE t TO u", "", words("RENAME"), ""},
      {"drop table t", "", words("DROP"), ""},
      {"/*!TRUNCATE t */", "", words("TRUNCATE"), ""},
      {"SELECT 1; DROP TABLE t", "", words("DROP"), ""},
      {"LOCK TABLES t WRITE", "", words("LOCK"), ""},
      {"GRANT SELECT ON t TO x", "", words("GRANT"), ""},
      {"SET GLOBAL max_connections = 1", "", words("SET"), ""},
      {"SELECT 1 INTO OUTFILE '/tmp/x'", "", into, ""},
      {"SELECT 'a' INTO @x", "", "", ""},
      {"SELECT GET_LOCK('k', 0)", "", function("get_lock"), ""},
      {"SELECT pg_advisory_lock(1)", function("pg_advisory_lock"), function("pg_advisory_lock"), ""},
      {"SELECT pg_advisory_xact_lock(1)", "", function("pg_advisory_xact_lock"), ""},  // PostgreSQL lets go at the rollback
      {"COPY t TO '/tmp/x'", words("COPY"), "", ""},
      {"DO $$ BEGIN PERFORM 1; END $$", words("DO"), words("DO"), ""},
      {"CALL p()", words("CALL"), words("CALL"), ""},
      {"VACUUM INTO '/tmp/x'", "", "", words("VACUUM")},
      {"PRAGMA incremental_vacuum", "", "", "Invalid parameter: PRAGMA incremental_vacuum is not permitted in read-only context"},
      {"SELECT 'drop' AS \"truncate\"", "", "", ""},
      {std::string_view("SELECT 1\0", 9), nul, nul, nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    EXPECT_EQ(outcome(postgres::validate_in_read_only_tx(c.sql)), c.pg) << "PostgreSQL";
    EXPECT_EQ(outcome(mysql::validate_in_read_only_tx(c.sql)), c.mysql) << "MariaDB";
    EXPECT_EQ(outcome(sqlite::validate_in_read_only_tx(c.sql)), c.sqlite) << "SQLite";
  }
}

// MariaDB's read-only transaction lets through what commits implicitly: its text is read as the
// server reads it, and strictly.
TEST(ReadOnly, MariadbReadsStrictly) {
  const std::string q = not_allowed(only_queries);
  const std::string executable = not_allowed("executable comments are not allowed on a read path");
  const std::string assignment = not_allowed("assignments (:=) are not allowed on a read path");
  const auto blank = [](std::string_view name) {
    return not_allowed(std::string(name) + " (...) is not allowed on a read path: no blank or comment may stand "
                                           "between a function's name and its \"(\"");
  };
  // The plain reads at the end guard against refusing too much. A name before "(" is not always a
  // call: "n (k) AS" and "y (b) AS" list the columns of a WITH query, and IN, EXISTS and NOT may
  // have a blank before the bracket. Place matters too: JSON_TABLE passes after FROM with its
  // COLUMNS clause but is refused as a function in the select list.
  const Case cases[] = {
      // the comment the server skips hides nothing from the check: what follows is the statement
      {"/*!99999 SHOW */ DROP TABLE t", q},
      {"/*!50700 SHOW */ TRUNCATE TABLE t", q},
      {"/*!999999 SHOW */ RENAME TABLE t TO u", q},
      {"/*M!999999 SHOW */ KILL 7", q},
      {"/*m! SHOW */ SET GLOBAL max_connections = 7", q},
      {"/*m!50000 SHOW */ CREATE USER x", q},
      {"/*!99999 /* nested */ SHOW */ INSTALL SONAME 'ha_blackhole'", q},
      {"/*!50700 /* x */ SHOW */ SET PASSWORD = PASSWORD('x')", q},
      // and none is let through, skipped or run
      {"SHOW /*!99999 x */ TABLES", executable},
      {"SELECT 1 /*!50699 , 2 */", executable},
      {"SELECT 1 /*M!100000 , 2 */", executable},
      {"SELECT 1 /*!*/", executable},
      {"SELECT 1 /*m! , 2 */", ""},
      {"SELECT '/*!99999 x */' AS `/*!`", ""},
      // stored functions, however spelt
      {"SELECT take_lock()", function("take_lock")},
      {"SELECT 1 FROM t WHERE take_lock() = 1", function("take_lock")},
      {"SELECT `take_lock`()", function("`take_lock`")},
      {"SELECT `now`()", function("`now`")},
      {"SELECT vd.take_lock()", not_allowed("vd.take_lock() is not allowed on a read path")},
      {"SELECT `vd`.`now`()", not_allowed("`vd`.`now`() is not allowed on a read path")},
      {"SELECT 1take()", not_allowed("1take() is not allowed on a read path")},
      {"SELECT a$b()", function("a$b")},
      {"SELECT {fn take_lock()}", function("take_lock")},
      {"SHOW TABLES WHERE take_lock() = 1", function("take_lock")},
      {"SELECT json_table(1)", function("json_table")},
      {"SELECT columns()", function("columns")},
      // built-ins of the keyword grammar reach a stored function of their name after a blank
      {"SELECT now ()", blank("now")},
      {"SELECT count/**/(*) FROM t", blank("count")},
      {"SELECT {fn now ()}", blank("now")},
      {"SELECT MAX\n(id) FROM t", blank("MAX")},
      // built-ins with effects beyond the statement
      {"SELECT SLEEP(1)", function("SLEEP")},
      {"SELECT BENCHMARK(1000, MD5('x'))", function("BENCHMARK")},
      {"SELECT LOAD_FILE('/etc/passwd')", function("LOAD_FILE")},
      {"SELECT RELEASE_ALL_LOCKS()", function("release_all_locks")},
      {"SELECT MASTER_POS_WAIT('f', 4, 1)", function("MASTER_POS_WAIT")},
      {"SELECT LAST_INSERT_ID(7)", function("LAST_INSERT_ID")},
      {"SELECT NEXTVAL(s)", function("NEXTVAL")},
      {"SELECT SETVAL(s, 1)", function("SETVAL")},
      {"SELECT LASTVAL(s)", function("LASTVAL")},
      {"SELECT NEXT VALUE FOR s", not_allowed("NEXT VALUE FOR is not allowed on a read path")},
      {"SELECT next value for s", not_allowed("NEXT VALUE FOR is not allowed on a read path")},
      {"SELECT s.nextval", not_allowed("NEXTVAL is not allowed on a read path")},
      {"SELECT * FROM t PROCEDURE ANALYSE()", function("ANALYSE")},
      {"SELECT @x := 1", assignment},
      {"SELECT id FROM t WHERE (@n:=@n+1) > 0", assignment},
      {"SELECT 1 INTO @x", into},
      // plain reads
      {"SELECT PREVIOUS VALUE FOR s", ""},
      {"SELECT IS_FREE_LOCK('k'), IS_USED_LOCK('k')", ""},
      {"SELECT a.id, COUNT(*), GROUP_CONCAT(b.note ORDER BY b.id SEPARATOR ',') FROM t a JOIN t b ON b.id = a.id "
       "GROUP BY a.id HAVING COUNT(*) > (0)",
       ""},
      {"WITH RECURSIVE n (k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 5) SELECT k FROM n", ""},
      {"WITH x AS (SELECT 1 AS a), y (b) AS (SELECT a FROM x) SELECT * FROM y", ""},
      {"SELECT id, ROW_NUMBER() OVER (ORDER BY id), SUM(id) OVER w FROM t WINDOW w AS (ORDER BY id)", ""},
      {"SELECT CAST(id AS CHAR(10)), CAST('1.5' AS DECIMAL(10, 2)), CONVERT(note USING utf8mb4) FROM t", ""},
      {"SELECT NOW(), CURDATE(), DATE_ADD(NOW(), INTERVAL 1 DAY), CURRENT_TIMESTAMP, {fn NOW()} FROM t", ""},
      {"SELECT JSON_EXTRACT('{\"a\": 1}', '$.a'), JSON_OBJECT('k', id), JSON_VALUE(note, '$.x') FROM t", ""},
      {"SELECT * FROM JSON_TABLE('[{\"a\": 1}]', '$[*]' COLUMNS (a INT PATH '$.a', b VARCHAR(10) PATH '$.b', "
       "NESTED PATH '$.c' COLUMNS (c DECIMAL(5, 2) PATH '$'))) j",
       ""},
      {"SELECT IF(id > 1, 'big', 'small'), LEFT(note, 2), CHAR(65), COALESCE(NULL, 1) FROM t WHERE id IN (1, 2) "
       "AND EXISTS (SELECT 1) AND NOT (id = 3)",
       ""},
      {"SELECT * FROM t WHERE MATCH (note) AGAINST ('one' IN BOOLEAN MODE)", ""},
      {"SELECT id AS `limit`, note AS `update` FROM t", ""},
      {"SELECT 1 /*m! DROP TABLE t */", ""},
      {"SELECT @@SESSION.sql_mode, @x", ""},
      {"EXPLAIN SELECT * FROM t WHERE id = 1", ""},
      {"SHOW CREATE TABLE t", ""},
      {"SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    EXPECT_EQ(outcome(mysql::validate_read_only_sql(c.sql)), c.expected) << "read path";
    // Inside the read-only transaction the same strict reading holds.
    if (c.expected.empty() || c.expected == q || c.expected == into) continue;
    // Only refusals that must be the same in both checks get here. Rows that pass are skipped, and
    // so are those refused for their opening keyword or for INTO, because the transaction check
    // may judge them differently: "SELECT 1 INTO @x" is refused on the read path and allowed in
    // the transaction.
    EXPECT_EQ(outcome(mysql::validate_in_read_only_tx(c.sql)), c.expected) << "read-only transaction";
  }
}

TEST(ReadOnly, SqlitePragmasThatOnlyRead) {
  const std::string assignment = "Invalid parameter: " + std::string(pragma_assignment);
  // The name is reported without its schema, so main.incremental_vacuum and incremental_vacuum
  // expect the same text.
  const auto unlisted = [](std::string_view name) {
    return "Invalid parameter: PRAGMA " + std::string(name) + " is not permitted in read-only context";
  };
  const Case cases[] = {
      {"PRAGMA user_version", ""},
      {"PRAGMA main.page_count", ""},
      {"PRAGMA \"foreign_keys\"", ""},
      {"PRAGMA [journal_mode]", ""},
      {"PRAGMA integrity_check(10)", ""},
      {"PRAGMA incremental_vacuum", unlisted("incremental_vacuum")},
      {"PRAGMA main.incremental_vacuum", unlisted("incremental_vacuum")},
      {"PRAGMA optimize", unlisted("optimize")},
      {"PRAGMA wal_checkpoint", unlisted("wal_checkpoint")},
      {"PRAGMA shrink_memory", unlisted("shrink_memory")},
      {"/* c */ PRAGMA optimize", unlisted("optimize")},
      {"PRAGMA wal_checkpoint(TRUNCATE)", assignment},
      {"PRAGMA journal_mode(WAL)", assignment},
      {"pragma user_version=1", assignment},
      {"PRAGMA user_version\n=\n1", assignment},
      {"PRAGMA user_version; DELETE FROM t", one},
      {"PRAGMA user_version -- = 1", ""},
      {"PRAGMA", assignment},
      {std::string_view("PRAGMA user_version\0= 1", 24), nul},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(sqlite::validate_sqlite_read_only(c.sql)), c.expected) << c.sql;
  }
  // No PRAGMA passes the general check (the MCP path's).
  EXPECT_EQ(outcome(sqlite::validate_read_only_sql("PRAGMA user_version")), not_allowed(only_queries));
}

}  // namespace
}  // namespace vellumdock::db
