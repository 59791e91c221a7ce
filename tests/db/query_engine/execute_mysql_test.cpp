// Ad-hoc SQL on MariaDB through the query engine: read-only runs against texts that hide writes
// in MariaDB's own reading (backslashes, "#" and executable comments, INTO OUTFILE), the write
// path, and scripts on one held connection (transaction control, DELIMITER, statements the
// prepared protocol does not take).
#include <gtest/gtest.h>

#include <filesystem>

#include "db/introspector/mysql_support.hpp"
#include "db/query_engine/execute_support.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/sql_lexer.hpp"

namespace vellumdock::db::test {
namespace {

using query_engine::QueryEngine;
using types::SqlLogCategory;

class MysqlExecute : public ExecuteTest<MysqlScratch> {
 protected:
  void SetUp() override {
    const std::string db = "vd_execute_" + std::to_string(::getpid());
    create({db}, {"CREATE TABLE t (id INT PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')",
                  "CREATE TABLE big (id INT PRIMARY KEY, credit_limit INT)",
                  "INSERT INTO big SELECT seq, seq FROM seq_1_to_12000"});
    open_mcp();
  }

  // the engine has no schemas to pick: what is passed is ignored
  Result<types::QueryResult> readonly(std::string_view sql, std::optional<std::int64_t> limit = std::nullopt) {
    return ExecuteTest::readonly(sql, limit, "ignored-schema");
  }
};

TEST_F(MysqlExecute, ReadonlyCapsRowsUnlessTheStatementLimitsItself) {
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
      {std::nullopt, "SELECT * FROM big # all", 1000},
      {std::nullopt, "SELECT * FROM big -- all", 1000},
      {std::nullopt, "SELECT credit_limit FROM big", 1000},
      {std::nullopt, "SELECT * FROM (SELECT * FROM big LIMIT 5000) s", 1000},
      {std::nullopt, "SELECT * FROM big /*M!999999 LIMIT 5000 */", 1000},
      {std::nullopt, "SELECT 'x\\'; DELETE FROM t; SELECT \\''", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    auto r = readonly(c.sql, c.limit);
    if (c.sql.find("DELETE") != std::string_view::npos || c.sql.find("/*M!") != std::string_view::npos) {
      // refused under NO_BACKSLASH_ESCAPES, which the server may apply; an executable comment
      // is refused whatever it holds
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AppError::Kind::QueryNotAllowed);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->rows.size(), c.rows);
  }
  // SHOW takes no LIMIT: nothing is appended
  auto show = readonly("SHOW TABLES");
  ASSERT_TRUE(show) << show.error().display();
  EXPECT_EQ(show->sql, "SHOW TABLES");
  EXPECT_EQ(show->rows.size(), 2u);
}

TEST_F(MysqlExecute, ReadonlyRefusesOrFailsEveryWrite) {
  const auto outfile = std::filesystem::temp_directory_path() / ("vd_outfile_" + std::to_string(::getpid()));
  std::filesystem::remove(outfile);
  // The user may write files: the write path does.
  const auto control = outfile.string() + "_control";
  std::filesystem::remove(control);
  auto written = run(QueryEngine::execute_any(*conn, "SELECT 1 INTO OUTFILE '" + control + "'", std::nullopt));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(std::filesystem::exists(control));
  std::filesystem::remove(control);
  const auto script_result = script(
      "DELIMITER //\nCREATE FUNCTION writes() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (99, 'w'); "
      "RETURN 1; END//\nDELIMITER ;");
  ASSERT_EQ(script_result.size(), 1u);
  ASSERT_TRUE(script_result[0]) << script_result[0].error().display();
  const std::string texts[] = {
      "DELETE FROM t",
      "SELECT 1; DELETE FROM t",
      "SELECT * FROM t INTO OUTFILE '" + outfile.string() + "'",
      "SELECT * FROM t INTO DUMPFILE '" + outfile.string() + "'",
      "SELECT 1 INTO @x",
      "SELECT 1 /*! ; DELETE FROM t */",
      "SELECT 1 /*!DELETE FROM t */",
      "SELECT 1 # x\nUNION SELECT 1; DELETE FROM t",
      "SELECT GET_LOCK('vd', 0)",
      "WITH d AS (SELECT 1) DELETE FROM t",
      "SELECT writes()",
  };
  for (const auto& sql : texts) {
    SCOPED_TRACE(sql);
    auto r = readonly(sql);
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_EQ(count("t"), 3);
  EXPECT_FALSE(std::filesystem::exists(outfile));
  // a stored function is refused before anything is sent
  auto w = readonly("SELECT writes()");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "Query not allowed: writes() is not allowed on a read path");
}

TEST_F(MysqlExecute, ScriptsOnOneHeldConnection) {
  auto rolled = script("START TRANSACTION; UPDATE t SET v = 'gone' WHERE id = 1; ROLLBACK");
  ASSERT_EQ(rolled.size(), 3u);
  for (const auto& r : rolled) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  auto left_open = script("BEGIN; DELETE FROM t");
  for (const auto& r : left_open) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  }
  EXPECT_EQ(count("t"), 3);

  // DELIMITER and a procedure whose body holds semicolons; CALL; a variable for the session only
  auto procedure = script(
      "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1 AS one; SELECT 2 AS two; END$$\nDELIMITER ;\n"
      "CALL p(); SET @kept = 7; SELECT @kept AS kept");
  ASSERT_EQ(procedure.size(), 4u);
  for (const auto& r : procedure) ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(procedure[3]->rows.row(0)["kept"], 7);
  auto fresh = script("SELECT @kept AS kept");
  ASSERT_TRUE(fresh[0]);
  EXPECT_TRUE(fresh[0]->rows.row(0)["kept"].is_null());

  // backslashes as the session reads them: the string holds the semicolons
  auto quoted = script("SELECT 'x\\'; DELETE FROM t; SELECT \\'' AS s; # note; DELETE FROM t");
  ASSERT_EQ(quoted.size(), 2u);
  EXPECT_TRUE(quoted[0]);
  EXPECT_EQ(count("t"), 3);
}

// Rows written as text while they are read give the bytes their cells give, for every kind the
// decoder reads, on the three paths.
TEST_F(MysqlExecute, WrittenRowsWriteTheirCells) {
  const std::string_view texts[] = {
      "SELECT * FROM big ORDER BY id",
      "SELECT id AS a, v AS a, NULL AS n FROM t ORDER BY id",
      "SELECT * FROM t WHERE 1 = 0",
      "SELECT CAST(1.50 AS DECIMAL(10,2)) AS d, 'q\"b\\\\s\\nl\u00e9' AS s, "
      "CAST('2024-02-29 12:30:05.120000' AS DATETIME(6)) AS ts, DATE '2024-02-29' AS day, "
      "TIME '12:00:01' AS tm, JSON_OBJECT('b', JSON_ARRAY(1, 2.5, NULL), 'a', '\u00e9') AS j, "
      "1e300 AS f, CAST(2.5 AS FLOAT) AS r, TRUE AS b, X'DEADBEEF' AS bin, 18446744073709551615 AS u8, "
      "-9223372036854775807 AS i8, YEAR(DATE '2024-01-01') AS y, NULL AS n",
      "SELECT REPEAT('\u00e9', 5000) AS `long`, seq AS n FROM seq_1_to_40",
      // longer than the buffer a row read from the server one at a time starts with
      "SELECT seq AS n, REPEAT(CHAR(65 + seq), 70000 + seq) AS huge, seq * 2 AS m FROM seq_1_to_3",
  };
  expect_written_rows_write_their_cells(texts);
}

}  // namespace
}  // namespace vellumdock::db::test
