// The statement operations of DatabaseConnection on SQLite (a database file of the test's own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db/statements/statements_support.hpp"

namespace vellumdock::db::test {
namespace {

namespace fs = std::filesystem;
using schema::DatabaseEngine;

// Gives each test a fresh SQLite file in its own directory and hands it to start(), which fills
// `t` and begins the report count after the setup statements. Most tests only pass the fixture and
// its handle to the engine-neutral checks; the rest cover what is particular to SQLite.
class SqliteStatements : public StatementsTest {
 protected:
  // A bare `?` takes its value by position, so the number is ignored and a shared check must write
  // its markers in the order of its values.
  std::string marker(int) const override { return "?"; }
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the same path, so each must find it removed.
    dir = fs::temp_directory_path() / ("vd-statements-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto file = dir / "app.db";
    std::ofstream{file};  // an empty file is an empty database
    types::ConnectParams p;
    p.driver = DatabaseEngine::Sqlite;
    p.filePath = file.string();
    p.connectionTimeoutSeconds = 10;
    auto driver = open_driver(rt, p);
    ASSERT_TRUE(driver.has_value()) << driver.error().display();
    // The primary key is what makes the second insert of id 1 fail in the batch check.
    start(std::move(*driver), "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)");
  }
  void TearDown() override {
    // The base drops `t` and closes the handle first, while the file still exists.
    StatementsTest::TearDown();
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(SqliteStatements, SecondStatementIsRefusedAndNeverRuns) {
  second_statement_never_runs(*this, *conn, "Invalid parameter: only one statement can be run per call");
  // Comments and semicolons after the statement are not a second one.
  auto commented = run(conn->fetch_all_with_params("SELECT 1 AS one; ; -- done\n/* end */", {}));
  ASSERT_TRUE(commented.has_value()) << commented.error().display();
  EXPECT_EQ(commented->rows.size(), 1u);
  // A comment between two statements does not hide the second one.
  EXPECT_FALSE(run(conn->execute_dml("SELECT 1; /* x */ SELECT 2", {})).has_value());
}

TEST_F(SqliteStatements, ReadOnlyTransactionIsEnforcedAndQueryOnlyIsSwitchedOff) {
  // SQLite's grammar has no DELETE inside WITH, so that text fails as an engine error, while the
  // bare DELETE takes the QueryNotAllowed branch. The three inserts that follow bring the count
  // from 3 to 6.
  read_only_transaction_is_enforced(*this, *conn);
}

TEST_F(SqliteStatements, RefusedTextNeverRunsButIsReported) { refused_text_is_reported(*this, *conn); }

TEST_F(SqliteStatements, SingleRowReadsAndNamedRows) { single_row_reads(*this, *conn); }

TEST_F(SqliteStatements, BatchesAndRowCounts) { batches_and_counts(*this, *conn); }

TEST_F(SqliteStatements, ReturningGivesEveryRowAndNoRowIsEmpty) {
  auto inserted = run(conn->execute_dml_returning("INSERT INTO t (id, n) VALUES (?, ?) RETURNING *", ints({4, 40})));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().display();
  ASSERT_EQ(inserted->rows.size(), 1u);
  EXPECT_EQ(inserted->columns.at(1).name, "n");
  EXPECT_EQ(inserted->rows[0][1].get_if<DbValue::Int>()->value, 40);
  // No row has id 99: RETURNING then yields a success with no rows, reported as 0 rather than as
  // an error.
  auto none = run(conn->execute_dml_returning("UPDATE t SET n = 0 WHERE id = ? RETURNING id", ints({99})));
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->rows.empty());
  const auto seen = reports();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].row_count, 1);
  EXPECT_EQ(seen[1].row_count, 0);
}

TEST_F(SqliteStatements, SchemaIsIgnoredAndDdlCountsNoRows) {
  // This text could not pass as a schema name, so success shows that the argument is not looked
  // at.
  auto any = run(conn->execute_any("SELECT count(*) AS c FROM t", "not an identifier!"));
  ASSERT_TRUE(any.has_value()) << any.error().display();
  auto ro = run(conn->execute_in_readonly_tx("SELECT 1", "not an identifier!"));
  ASSERT_TRUE(ro.has_value()) << ro.error().display();
  // Leaves a change count of 1 on the connection. SQLite does not reset that count for DDL, so the
  // CREATE below would return 1 if it were read directly.
  ASSERT_TRUE(run(conn->execute_dml("UPDATE t SET n = 1 WHERE id = 1", {})).has_value());
  auto ddl = run(conn->execute_dml("CREATE TABLE u (x)", {}));
  ASSERT_TRUE(ddl.has_value());
  EXPECT_EQ(*ddl, 0u) << "not the count of the UPDATE before it";
  ASSERT_TRUE(run(conn->execute_raw("DROP TABLE u")).has_value());
}

TEST_F(SqliteStatements, TextListBindsOneMarkerPerText) {
  const std::vector<std::string> texts = {"10", "30"};
  // `n` is an integer, hence the cast before comparing with texts. "10" and "30" match ids 1 and
  // 3, so the second row is 3.
  auto rows = run(conn->fetch_all_with_text_array_bind("SELECT id FROM t WHERE CAST(n AS TEXT) IN (?, ?) ORDER BY id", texts));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[1][0].get_if<DbValue::Int>()->value, 3);
  auto empty = run(conn->fetch_all_with_text_array_bind("SELECT count(*) FROM t", {}));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
}

TEST_F(SqliteStatements, PasswordLiteralIsMaskedInTheReportOnly) {
  ASSERT_TRUE(run(conn->execute_raw("CREATE TABLE users (name TEXT, password TEXT)")).has_value());
  // Discards the report of the CREATE, because the masking check expects exactly one.
  reports();
  // Two statements, so the text is refused, yet it is still reported; the literal must be masked
  // in the second statement too.
  reported_password_is_masked(*this, *conn, "INSERT INTO users (name, password) SELECT 'bob', 'x' WHERE 0; "
                                            "UPDATE users SET password = 'hunter2-secret'", "hunter2-secret");
  ASSERT_TRUE(run(conn->execute_dml("INSERT INTO users VALUES ('bob', 'old')", {})).has_value());
  reports();
  reported_password_is_masked(*this, *conn, "UPDATE users SET password = 'hunter2-secret' WHERE name = 'bob'",
                              "hunter2-secret");
  // Reading the value back shows that the mask never reached the database.
  auto stored = run(conn->fetch_named_one("SELECT password FROM users"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(types::RowExt::get_str(*stored, "password"), "hunter2-secret") << "the statement ran as written";
}

}  // namespace
}  // namespace vellumdock::db::test
