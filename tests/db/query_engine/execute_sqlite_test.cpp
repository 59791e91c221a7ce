// Ad-hoc SQL on a SQLite file through the query engine: read-only runs (row cap, refusals,
// writes stopped by query-only mode, the pool writable again after each), the write path, and
// scripts on one held connection.
#include <gtest/gtest.h>

#include "db/introspector/sqlite_support.hpp"
#include "db/query_engine/execute_support.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/sql_lexer.hpp"

namespace vellumdock::db::test {
namespace {

using query_engine::QueryEngine;
using types::SqlLogCategory;

class SqliteExecute : public ExecuteTest<SqliteFile> {
 protected:
  void SetUp() override {
    create({"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')",
            "CREATE TABLE big (id INTEGER PRIMARY KEY, credit_limit INTEGER)",
            "INSERT INTO big WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 12000) "
            "SELECT n, n FROM g",
            "CREATE TABLE log (n INTEGER)",
            "CREATE TRIGGER on_read AFTER UPDATE ON t BEGIN INSERT INTO log VALUES (1); END"});
    open_mcp();
  }

  // the engine has no schemas to pick: what is passed is ignored
  Result<types::QueryResult> readonly(std::string_view sql, std::optional<std::int64_t> limit = std::nullopt) {
    return ExecuteTest::readonly(sql, limit, "ignored-schema");
  }
};

TEST_F(SqliteExecute, ReadonlyCapsRowsAndLeavesThePoolWritable) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::string_view sql;
    std::size_t rows;
  };
  const Case cases[] = {
      {std::nullopt, "SELECT * FROM big", 1000},
      {25, "SELECT * FROM big", 25},
      {50000, "SELECT * FROM big", 10000},
      {0, "SELECT * FROM big", 0},
      {std::nullopt, "select * from big limit 5;", 5},
      {std::nullopt, "SELECT * FROM big -- all", 1000},
      {std::nullopt, "SELECT credit_limit FROM big", 1000},
      {std::nullopt, "SELECT * FROM (SELECT * FROM big LIMIT 5000)", 1000},
      {std::nullopt, "SELECT * FROM big /* never closed", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    auto r = readonly(c.sql, c.limit);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->rows.size(), c.rows);
    // every pooled connection writes again right after
    for (int i = 0; i < 6; ++i) {
      auto w = run(QueryEngine::execute_any(*conn, "INSERT INTO log VALUES (0)", std::nullopt));
      ASSERT_TRUE(w) << w.error().display();
    }
  }
  auto negative = readonly("SELECT * FROM big", -5);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind(), AppError::Kind::InvalidParameter);
}

TEST_F(SqliteExecute, ReadonlyRefusesOrFailsEveryWrite) {
  constexpr std::string_view refused[] = {
      "DELETE FROM t",
      "SELECT 1; DELETE FROM t",
      "PRAGMA user_version",
      "PRAGMA query_only = OFF",
      "SELECT load_extension('x')",
      "ATTACH DATABASE ':memory:' AS other",
      "WITH x AS (SELECT 1) UPDATE t SET v = 'w'",
  };
  for (const auto sql : refused) {
    SCOPED_TRACE(std::string(sql));
    statements();
    auto r = readonly(sql);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().kind(), AppError::Kind::Database) << r.error().display();
  }
  EXPECT_EQ(count("t"), 3);
}

TEST_F(SqliteExecute, ScriptsOnOneHeldConnection) {
  auto rolled = script("BEGIN; UPDATE t SET v = 'gone' WHERE id = 1; ROLLBACK; VACUUM");
  ASSERT_EQ(rolled.size(), 4u);
  for (const auto& r : rolled) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  auto left_open = script("BEGIN; DELETE FROM t");
  for (const auto& r : left_open) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  EXPECT_EQ(count("t"), 3);
  // a trigger body keeps its semicolons
  auto trigger = script("CREATE TRIGGER gone AFTER DELETE ON t BEGIN INSERT INTO log VALUES (2); INSERT INTO log VALUES (3); END; "
                        "SELECT count(*) AS n FROM log");
  ASSERT_EQ(trigger.size(), 2u);
  for (const auto& r : trigger) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
}

// Without a connection from the pool every statement fails on its own, each told to the hooks.
TEST_F(SqliteExecute, ScriptWithoutAConnectionFailsEveryStatement) {
  auto closed = open();
  run(closed.close());
  statements();
  auto session = run(ScriptSession::open(closed.with_category(SqlLogCategory::UserQuery), std::nullopt));
  for (const std::string_view sql : {"SELECT 1", "SELECT 2"}) {
    auto r = run(QueryEngine::execute_in_session(session, sql));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Database);
    EXPECT_TRUE(r.error().is_connection_failure()) << r.error().display();
  }
  run(session.close());
  const auto seen = statements();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].error.has_value());
}

// Rows written as text while they are read give the bytes their cells give, for every storage
// class, on the three paths.
TEST_F(SqliteExecute, WrittenRowsWriteTheirCells) {
  const std::string_view texts[] = {
      "SELECT * FROM big ORDER BY id",
      "SELECT id AS a, v AS a, NULL AS n FROM t ORDER BY id",
      "SELECT * FROM t WHERE 0",
      "SELECT 1.5 AS f, 1e300 AS big, 'q\"b\\s' || char(10) || 'l\u00e9' AS s, X'DEADBEEF' AS bin, NULL AS n, "
      "9223372036854775807 AS i, -0.0 AS z, json_object('b', json_array(1, 2.5, NULL)) AS j",
      "SELECT id, v, id * 1.5 AS f FROM t ORDER BY id",
  };
  expect_written_rows_write_their_cells(texts);
}

}  // namespace
}  // namespace vellumdock::db::test
