// The texts the ad-hoc SQL paths send: the row cap of a read-only run and where its LIMIT goes.
#include <gtest/gtest.h>

#include <string>

#include "db/query_engine/query_engine.hpp"

namespace vellumdock::db::query_engine {
namespace {

using schema::DatabaseEngine;

TEST(ReadonlyText, RowCap) {
  EXPECT_EQ(readonly_row_cap(std::nullopt), 1000);
  EXPECT_EQ(readonly_row_cap(0), 0);
  EXPECT_EQ(readonly_row_cap(25), 25);
  EXPECT_EQ(readonly_row_cap(10000), 10000);
  EXPECT_EQ(readonly_row_cap(50000), 10000);
  const auto negative = readonly_row_cap(-5);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "Invalid parameter: limit must not be negative, got -5");
}

struct Case {
  DatabaseEngine engine;
  std::string_view sql;
  std::string_view sent;  // with a cap of 1000
};

TEST(ReadonlyText, AppendsTheCapUnlessTheStatementHasItsOwnLimit) {
  constexpr auto pg = DatabaseEngine::Postgres;
  constexpr auto my = DatabaseEngine::Mysql;
  constexpr auto lite = DatabaseEngine::Sqlite;
  const Case cases[] = {
      {pg, "select * from t", "select * from t\nLIMIT 1000"},
      {pg, "SELECT 1;", "SELECT 1\nLIMIT 1000"},
      {pg, "SELECT 1; ;\n \u00a0", "SELECT 1\nLIMIT 1000"},
      {pg, "select * from t limit 5;", "select * from t limit 5"},
      {pg, "SELECT * FROM t LIMIT 5 OFFSET 2", "SELECT * FROM t LIMIT 5 OFFSET 2"},
      // LIMIT counts only as a word of the statement's own level
      {pg, "SELECT credit_limit FROM t", "SELECT credit_limit FROM t\nLIMIT 1000"},
      {pg, "SELECT 'limit' AS \"limit\" FROM t", "SELECT 'limit' AS \"limit\" FROM t\nLIMIT 1000"},
      {pg, "SELECT * FROM (SELECT * FROM t LIMIT 5) s, t", "SELECT * FROM (SELECT * FROM t LIMIT 5) s, t\nLIMIT 1000"},
      {pg, "WITH x AS (SELECT 1 LIMIT 1) SELECT * FROM t", "WITH x AS (SELECT 1 LIMIT 1) SELECT * FROM t\nLIMIT 1000"},
      // the word limit as a name is no limit: an alias, a qualified column, a word that ends the text
      {pg, "SELECT g AS limit FROM generate_series(1, 50000) g",
       "SELECT g AS limit FROM generate_series(1, 50000) g\nLIMIT 1000"},
      {pg, "SELECT t.limit FROM t", "SELECT t.limit FROM t\nLIMIT 1000"},
      {pg, "SELECT g AS LIMIT, 2 FROM t", "SELECT g AS LIMIT, 2 FROM t\nLIMIT 1000"},
      {pg, "SELECT * FROM t ORDER BY t.limit", "SELECT * FROM t ORDER BY t.limit\nLIMIT 1000"},
      {pg, "SELECT * FROM t LIMIT ALL", "SELECT * FROM t LIMIT ALL"},
      {pg, "SELECT * FROM t LIMIT (2 + 3)", "SELECT * FROM t LIMIT (2 + 3)"},
      {pg, "SELECT * FROM t LIMIT $1", "SELECT * FROM t LIMIT $1"},
      // FETCH FIRST is a limit of the outermost query, OFFSET alone is none
      {pg, "SELECT * FROM t FETCH FIRST 5 ROWS ONLY", "SELECT * FROM t FETCH FIRST 5 ROWS ONLY"},
      {pg, "SELECT * FROM t OFFSET 2 FETCH NEXT ROW WITH TIES", "SELECT * FROM t OFFSET 2 FETCH NEXT ROW WITH TIES"},
      {pg, "SELECT * FROM t OFFSET 5", "SELECT * FROM t OFFSET 5\nLIMIT 1000"},
      {pg, "SELECT fetch, first FROM t", "SELECT fetch, first FROM t\nLIMIT 1000"},
      {pg, "SELECT * FROM (SELECT * FROM t FETCH FIRST 1 ROW ONLY) s",
       "SELECT * FROM (SELECT * FROM t FETCH FIRST 1 ROW ONLY) s\nLIMIT 1000"},
      {my, "SELECT * FROM t LIMIT ?", "SELECT * FROM t LIMIT ?"},
      {pg, "-- LIMIT 10\nSELECT * FROM t", "-- LIMIT 10\nSELECT * FROM t\nLIMIT 1000"},
      {pg, "SELECT * FROM t /* LIMIT 1 */", "SELECT * FROM t /* LIMIT 1 */\nLIMIT 1000"},
      // a line comment at the end no longer swallows the clause
      {pg, "SELECT * FROM t -- all", "SELECT * FROM t -- all\nLIMIT 1000"},
      {pg, "SELECT * FROM t -- x\rLIMIT 5", "SELECT * FROM t -- x\rLIMIT 5"},
      // a LIMIT that only one reading of the literals shows is not trusted
      {pg, "SELECT * FROM t WHERE a = 'x\\' LIMIT 1 --'", "SELECT * FROM t WHERE a = 'x\\' LIMIT 1 --'\nLIMIT 1000"},
      {pg, "SHOW search_path", "SHOW search_path"},
      {pg, "show all;", "show all"},
      {my, "SELECT * FROM t # LIMIT 5", "SELECT * FROM t # LIMIT 5\nLIMIT 1000"},
      {my, "SELECT * FROM t WHERE a = 'x\\' LIMIT 1 -- '", "SELECT * FROM t WHERE a = 'x\\' LIMIT 1 -- '\nLIMIT 1000"},
      {my, "SELECT * FROM t /*!99999 LIMIT 5 */", "SELECT * FROM t /*!99999 LIMIT 5 */\nLIMIT 1000"},
      {my, "SELECT * FROM t LIMIT 2, 3", "SELECT * FROM t LIMIT 2, 3"},
      {my, "SHOW TABLES", "SHOW TABLES"},
      {lite, "SELECT * FROM t -- all", "SELECT * FROM t -- all\nLIMIT 1000"},
      {lite, "SELECT [limit] FROM t", "SELECT [limit] FROM t\nLIMIT 1000"},
      {lite, "SELECT * FROM t LIMIT 3", "SELECT * FROM t LIMIT 3"},
      // an open comment would take the clause in
      {lite, "SELECT * FROM t /* open", "SELECT * FROM t /* open*/\nLIMIT 1000"},
      {my, "SELECT * FROM t /* open", "SELECT * FROM t /* open*/\nLIMIT 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    EXPECT_EQ(readonly_final_text(c.engine, c.sql, 1000), c.sent);
  }
  EXPECT_EQ(readonly_final_text(pg, "SELECT 1", 0), "SELECT 1\nLIMIT 0");
}

TEST(ReadonlyText, FinalTextOfAStatement) {
  EXPECT_EQ(statement_final_text("SELECT 1;;"), "SELECT 1");
  EXPECT_EQ(statement_final_text("SELECT 'abc;"), "SELECT 'abc");
  EXPECT_EQ(statement_final_text("SELECT 1; "), "SELECT 1; ");
  EXPECT_EQ(statement_final_text(";;"), "");
}

}  // namespace
}  // namespace vellumdock::db::query_engine
