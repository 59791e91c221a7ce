// The statement operations of DatabaseConnection on MariaDB, against the test server.
#include <gtest/gtest.h>

#include "db/statements/statements_support.hpp"

namespace vellumdock::db::test {
namespace {

using schema::DatabaseEngine;

class MysqlStatements : public StatementsTest {
 protected:
  // Markers carry no number here: values are matched to them by position.
  std::string marker(int) const override { return "?"; }
  void SetUp() override {
    VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
    auto driver = open_driver(rt, params);
    ASSERT_TRUE(driver.has_value()) << driver.error().display();
    // InnoDB is named because the rollback checks need a transactional table.
    start(std::move(*driver), "CREATE TABLE t (id INT PRIMARY KEY, n INT) ENGINE=InnoDB");
  }
};

TEST_F(MysqlStatements, SecondStatementIsRefusedAndNeverRuns) {
  second_statement_never_runs(*this, *conn, "You have an error in your SQL syntax");
}

TEST_F(MysqlStatements, ReadOnlyTransactionIsEnforced) {
  read_only_transaction_is_enforced(*this, *conn);
  auto refused = run(conn->execute_in_readonly_tx("DELETE FROM t", std::nullopt));
  ASSERT_FALSE(refused.has_value());
  // The number comes from the server, so the DELETE was sent and the read-only transaction refused
  // it.
  EXPECT_EQ(refused.error().get_if<AppError::Database>()->error.vendor_code, 1792)
      << "ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION: " << refused.error().display();
}

TEST_F(MysqlStatements, RefusedTextNeverRunsButIsReported) { refused_text_is_reported(*this, *conn); }

TEST_F(MysqlStatements, SingleRowReadsAndNamedRows) { single_row_reads(*this, *conn); }

// Includes the CLIENT_FOUND_ROWS decision: an UPDATE that sets a value to itself reports 1.
TEST_F(MysqlStatements, BatchesAndRowCounts) { batches_and_counts(*this, *conn); }

// The schema argument is no valid identifier, so both calls could only succeed if it goes unused.
TEST_F(MysqlStatements, SchemaIsIgnoredAndCommitIsVisible) {
  auto any = run(conn->execute_any("INSERT INTO t VALUES (4, 40)", "not an identifier!"));
  ASSERT_TRUE(any.has_value()) << any.error().display();
  EXPECT_EQ(reports().at(0).row_count, 0) << "execute_any reports rows read, not rows affected";
  auto ro = run(conn->execute_in_readonly_tx("SELECT 1", "not an identifier!"));
  ASSERT_TRUE(ro.has_value()) << ro.error().display();
  // Three rows at the start plus the one from execute_any, which must be committed for another
  // statement to count it.
  EXPECT_EQ(count_rows(), 4);
}

// Too few values or too many: refused, and the statement never runs with what was sent.
TEST_F(MysqlStatements, MarkerCountMustMatchTheValues) {
  // The whole table as one string of `id=n;` pieces. COALESCE is needed because CONCAT with a NULL
  // gives NULL, and that cell would hold no text to read.
  const auto table = [&] {
    auto rows = run(conn->fetch_all_with_params("SELECT CONCAT(id, '=', COALESCE(n, 'NULL')) FROM t ORDER BY id", {}));
    std::string out;
    for (const auto& row : rows.value().rows) out += row[0].get_if<DbValue::Text>()->value + ";";
    return out;
  };
  const auto before = table();
  struct Case {
    const char* sql;
    std::vector<std::int64_t> values;
  };
  // In order: one value for two markers, two values for one marker, no value for one marker.
  for (const auto& c : {Case{"UPDATE t SET n = ? WHERE id = ?", {1}}, Case{"UPDATE t SET n = ? WHERE id = 1", {5, 6}},
                        Case{"UPDATE t SET n = 9 WHERE id = ?", {}}}) {
    SCOPED_TRACE(c.sql);
    std::vector<DbValue> values;
    for (const auto v : c.values) values.push_back(DbValue::Int{v});
    auto r = run(conn->execute_dml(c.sql, values));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidParameter) << r.error().display();
    // The contents are compared rather than the row count, which an UPDATE that did run would
    // leave unchanged.
    EXPECT_EQ(table(), before);
  }
}

TEST_F(MysqlStatements, TextListBindsOneMarkerPerText) {
  const std::vector<std::string> texts = {"10", "30"};
  // The caller writes as many markers as there are texts, here two for two. The texts are compared
  // with an INT column, so the server converts them.
  auto rows = run(conn->fetch_all_with_text_array_bind("SELECT id FROM t WHERE n IN (?, ?) ORDER BY id", texts));
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->rows.size(), 2u);
}

// Each statement carries the same secret in a different form, and the helper is told which text
// must be absent from the report.
TEST_F(MysqlStatements, PasswordLiteralIsMaskedInTheReportOnly) {
  // Refused (no such user, or no privilege): the report still carries no password.
  reported_password_is_masked(*this, *conn, "SET PASSWORD FOR 'vd_nobody'@'%' = PASSWORD('hunter2-secret')",
                              "hunter2-secret");
  // This form has no PASSWORD keyword before the literal, so the mask has to know IDENTIFIED BY as
  // well.
  reported_password_is_masked(*this, *conn, "ALTER USER 'vd_nobody'@'%' IDENTIFIED BY 'hunter2-secret'",
                              "hunter2-secret");
  // A syntax error echoes the text after the error; the secret is taken out of it too.
  reported_password_is_masked(*this, *conn, "CREATE USER 'vd_nobody'@'%' IDENTIFIED BY 'hunter2-secret' oops",
                              "hunter2-secret");
}

}  // namespace
}  // namespace vellumdock::db::test
