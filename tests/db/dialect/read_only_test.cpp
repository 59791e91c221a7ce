#include "db/postgres/read_only.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <unicode/locid.h>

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
std::string words(std::string_view word) {
  return not_allowed(std::string(word) + " statements are not allowed");
}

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
      EXPECT_EQ(rest.data() + rest.size(), c.sql.data() + c.sql.size()) << "a view into the input";
    }
  }
}

TEST(ReadOnly, ValidateReadOnlySql) {
  const Case cases[] = {
      {"select a from t", ""},
      {"-- note\n/* block */ SELECT 1", ""},
      {"-- only a comment", not_allowed(only_queries)},
      {"/* never closed SELECT 1", not_allowed(only_queries)},
      {"/* a /* b */ c */ SELECT 1", not_allowed(only_queries)},
      {"# note\nSELECT 1", not_allowed(only_queries)},
      {"", not_allowed(only_queries)},
      {"SELEC", not_allowed(only_queries)},
      {"SELECT created_at, updated_by, dropped, _delete FROM t", ""},
      {"SELECT a FROM t WHERE note = 'drop me'", words("DROP")},
      {"SELECT 1 -- delete later", words("DELETE")},
      {"SELECT 1; DROP TABLE a; INSERT INTO b VALUES (1)", words("INSERT")},
      {"EXPLAIN ANALYZE UPDATE t SET x = 1", words("UPDATE")},
      {"SELECT * FROM t FOR UPDATE", words("UPDATE")},
      {"SELECT \"GRANT\" FROM t", words("GRANT")},
      {"SELECT 1; revoke all on t from u", words("REVOKE")},
      {"select 1;truncate t", words("TRUNCATE")},
      {"SELECT 1 /* alter */", words("ALTER")},
      {"SELECT(CREATE)", words("CREATE")},
      {"SELECT éDROP", words("DROP")},
      {"SELECT DROP1, DROP_", ""},
      {"WITH x AS (SELECT 1) SELECT a FROM x", ""},
      {"SHOW CREATE TABLE t", ""},
      {"show tables", ""},
      {"SELECTX", ""},
      {"SHOWCASE", ""},
      {"WITHOUT", ""},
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

TEST(ReadOnly, RefusalsAreQueryNotAllowed) {
  for (std::string_view sql : {"DELETE FROM t", "SELECT 1; DROP TABLE t", "SELECT 1 INTO t"}) {
    const auto r = postgres::validate_read_only_sql(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind(), AppError::Kind::QueryNotAllowed) << sql;
    EXPECT_EQ(r.error().kind_name(), "QueryNotAllowed");
  }
}

TEST(ReadOnly, FullUnicodeCaseMapping) {
  const Case cases[] = {
      // the long s upper-cases to S, the dotless i to I: both reach the ASCII keywords
      {"\u017Felect 1", ""},
      {"\u017Fhow tables", ""},
      {"w\u0131th x as (select 1) select * from x", ""},
      {"SELECT 1; \u0131nsert into t values (1)", words("INSERT")},
      {"SELECT * \u0131nto t2 FROM t", not_allowed("SELECT INTO statements are not allowed")},
      // sharp s upper-cases to SS: a word character, so no boundary before DROP
      {"SELECT \u00DFDROP", ""},
      {"SELECT \u00DF DROP", words("DROP")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(postgres::validate_read_only_sql(c.sql)), c.expected) << c.sql;
  }
}

TEST(ReadOnly, UpperCasingIgnoresTheProcessLocale) {
  // In a Turkish locale "i" upper-cases to a dotted capital I, which would hide "insert".
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto refused = outcome(postgres::validate_read_only_sql("select 1; insert into t values (1)"));
  const auto passed = outcome(postgres::validate_read_only_sql("with x as (select 1) select 1"));
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(refused, words("INSERT"));
  EXPECT_EQ(passed, "");
}

TEST(ReadOnly, IllFormedUtf8NeverFails) {
  const Case cases[] = {
      {"SELECT \xFF\xFE DROP", words("DROP")},
      {"SELECT \xC0\xAF", ""},
      {"\xED\xA0\x80SELECT", not_allowed(only_queries)},
      {"SELECT 1 \xF4\x90\x80\x80", ""},
      {"SELECT\xE2\x82", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(postgres::validate_read_only_sql(c.sql)), c.expected) << c.sql;
  }
}

TEST(ReadOnly, LinearOnAMebibyte) {
  // Near-misses of every forbidden word, repeated to 1 MiB, in one statement.
  std::string sql = "SELECT ";
  const std::string_view chunk = "INSERTX UPDATEX DELETEX DROPX ALTERX CREATEX TRUNCATEX GRANTX REVOKEX INTOX ";
  while (sql.size() < (std::size_t{1} << 20)) sql += chunk;
  EXPECT_EQ(outcome(postgres::validate_read_only_sql(sql)), "");
  sql += "DROP";
  EXPECT_EQ(outcome(postgres::validate_read_only_sql(sql)), words("DROP"));
  // Long runs of comments and spaces before the keyword.
  std::string comments;
  while (comments.size() < (std::size_t{1} << 20)) comments += "/* c */ -- d\n \u00A0";
  EXPECT_EQ(outcome(postgres::validate_read_only_sql(comments + "SELECT 1")), "");
  std::string pragma = "PRAGMA ";
  while (pragma.size() < (std::size_t{1} << 20)) pragma += "table_info  (t) ";
  EXPECT_EQ(outcome(sqlite::validate_sqlite_read_only(pragma)), "");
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
      {"PRAGMATIC", ""},
      {"PRAGMA foreign_keys = OFF", assignment},
      {"PRAGMA table_info('a=b')", assignment},
      // the function form is an assignment too
      {"PRAGMA foreign_keys(0)", assignment},
      {"PRAGMA writable_schema(1)", assignment},
      {"PRAGMA main.journal_mode (DELETE)", assignment},
      {"PRAGMA \"foreign_keys\"(0)", assignment},
      {"PRAGMA table_info(t); PRAGMA foreign_keys(0)", assignment},
      {"PRAGMA table_info(x(1))", assignment},
      {"PRAGMA (1)", assignment},
      {"-- c\nPRAGMA table_info(t)", not_allowed(only_queries)},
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

}  // namespace
}  // namespace vellumdock::db
