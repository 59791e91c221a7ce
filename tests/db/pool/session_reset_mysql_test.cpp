// The pool's release step on MariaDB: the next lease of the same connection finds the session as
// connecting left it.
#include <mysql.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "engine_support.hpp"

namespace vellumdock::db {
namespace {

using mysql::MyConn;
using schema::DatabaseEngine;
using types::DbValue;

// Turns each outcome into text, so that one string comparison covers values, errors and statements
// without rows. The returned string is a copy, since the row's memory belongs to the result, which
// is freed on return.
std::string value_of(MyConn& conn, const std::string& sql) {
  auto result = conn.query(sql);
  if (!result) return "error: " + result.error().text;
  // The query succeeded but produced no result set, as SET, USE or CREATE do.
  if (!*result) return "(no result)";
  MYSQL_ROW row = mysql_fetch_row(result->get());
  if (row == nullptr) return "(no rows)";
  // A null column pointer is SQL NULL, which differs from an empty string.
  return row[0] ? row[0] : "NULL";
}

class MysqlSessionReset : public ::testing::Test {
 protected:
  // Sets up two views of one server: my_pool and conn share a single pooled connection, while the
  // observer has a session of its own, from which it can see locks and kill the other.
  void SetUp() override {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
    pool::PoolOptions options;
    options.max_connections = 1;  // every lease is the same connection while it lives
    auto opened = runtime::block_on(rt, mysql::MysqlConnection::open_pool(p, options));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // The pool handle is copied here and into conn below, and both copies lend from the same pool.
    // With the limit of one, what in_lease leaves behind would show up in the next query on conn.
    my_pool.emplace(*opened);
    conn.emplace(mysql::MysqlConnection{*opened, nullptr, p.database}, "one", nullptr);
    auto driver = test::open_driver(rt, p);
    ASSERT_TRUE(driver.has_value());
    observer.emplace(std::move(*driver), "observer", nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, so either connection may be missing.
    if (conn) runtime::block_on(rt, conn->close());
    if (observer) runtime::block_on(rt, observer->close());
  }
  // Every call takes its own lease.
  std::string in_lease(const std::string& sql) {
    auto lease = runtime::block_on(rt, my_pool->acquire());
    EXPECT_TRUE(lease.has_value());
    return runtime::block_on(rt, lease->run([sql](MyConn& c) { return value_of(c, sql); }));
  }
  // Brings the decoded value to the same text form as value_of, so the two can be compared: an
  // integer 1 becomes "1". Types not handled here give "?".
  std::string text_of(const DatabaseConnection& on, const std::string& sql) {
    auto rows = runtime::block_on(rt, on.read_only_query(sql));
    if (!rows) return "error: " + rows.error().display();
    if (rows->rows.empty()) return "(no rows)";
    const auto& v = rows->rows[0][0];
    if (const auto* t = v.get_if<DbValue::Text>()) return t->value;
    if (const auto* i = v.get_if<DbValue::Int>()) return std::to_string(i->value);
    if (v.get_if<DbValue::Null>() != nullptr) return "NULL";
    return "?";
  }

  // Declared first and so destroyed last, after the pool and the connections that run on it.
  runtime::Runtime rt;
  std::optional<pool::Pool<MyConn>> my_pool;
  std::optional<DatabaseConnection> conn, observer;
};

TEST_F(MysqlSessionReset, VariablesLocksAndTemporaryTablesEndWithTheLease) {
  // The state before any change, taken as the reference for the checks at the end.
  const auto id = in_lease("SELECT CONNECTION_ID()");
  const auto charset = in_lease("SELECT @@character_set_client");
  const auto database = in_lease("SELECT DATABASE()");
  const auto mode = in_lease("SELECT @@SESSION.sql_mode");
  EXPECT_EQ(in_lease("SET @x = 1"), "(no result)");
  EXPECT_EQ(in_lease("SELECT GET_LOCK('vd-reset-k', 0)"), "1");
  EXPECT_EQ(in_lease("CREATE TEMPORARY TABLE vd_reset_tmp (a INT)"), "(no result)");
  EXPECT_EQ(in_lease("SET NAMES latin1"), "(no result)");
  EXPECT_EQ(in_lease("SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES'"), "(no result)");
  EXPECT_EQ(in_lease("USE mysql"), "(no result)");
  EXPECT_EQ(in_lease("START TRANSACTION"), "(no result)");

  EXPECT_EQ(text_of(*conn, "SELECT CONNECTION_ID()"), id) << "the same connection";
  EXPECT_EQ(text_of(*conn, "SELECT @x"), "NULL");
  // Asked from the other session: 1 means that nobody holds the lock, including the pooled
  // connection that took it.
  EXPECT_EQ(text_of(*observer, "SELECT IS_FREE_LOCK('vd-reset-k')"), "1");
  // The query has to fail. A table that survived would give the count "0" instead of an error
  // text.
  EXPECT_NE(text_of(*conn, "SELECT COUNT(*) FROM vd_reset_tmp").find("doesn't exist"), std::string::npos);
  EXPECT_EQ(text_of(*conn, "SELECT @@character_set_client"), charset);
  // Pins the reference itself, which would otherwise match even if each lease started with the
  // same wrong character set.
  EXPECT_EQ(charset, "utf8mb4");
  EXPECT_EQ(text_of(*conn, "SELECT @@SESSION.sql_mode"), mode);
  EXPECT_EQ(text_of(*conn, "SELECT DATABASE()"), database);
  EXPECT_EQ(in_lease("SELECT @@in_transaction"), "0");
}

// The statements reset the session in their own call: what a read reached through a view (a
// stored function's user variable and user lock), a prepared USE or a ping leaves is gone before
// the next lease.
TEST_F(MysqlSessionReset, WhatEachStatementKindLeavesEndsWithIt) {
  const auto database = in_lease("SELECT DATABASE()");
  // Selecting from the view runs the function, so what looks like a plain read sets a user
  // variable and takes a session lock.
  ASSERT_EQ(in_lease("CREATE OR REPLACE FUNCTION vd_reset_taint() RETURNS INT NOT DETERMINISTIC BEGIN "
                     "SET @vd_taint = 1; SET @vd_lock = GET_LOCK('vd-reset-read', 0); RETURN 1; END"),
            "(no result)");
  ASSERT_EQ(in_lease("CREATE OR REPLACE VIEW vd_reset_taint_view AS SELECT vd_reset_taint() AS t"), "(no result)");
  const std::string tainted = "SELECT t FROM vd_reset_taint_view";
  struct Case {
    const char* kind;
    std::function<bool()> run;
  };
  // The first three reach the function through the view. The prepared USE leaves a different
  // database instead, and the ping changes nothing itself, so it shows that the session stays as
  // it was.
  const std::vector<Case> cases = {
      {"a checked read", [&] { return text_of(*conn, tainted) == "1"; }},
      {"a read-only transaction",
       [&] { return runtime::block_on(rt, conn->execute_in_readonly_tx(tainted, std::nullopt)).has_value(); }},
      {"a statement", [&] { return runtime::block_on(rt, conn->fetch_all_with_params(tainted, {})).has_value(); }},
      {"a prepared USE", [&] { return runtime::block_on(rt, conn->execute_raw("USE mysql")).has_value(); }},
      {"a ping", [&] { return runtime::block_on(rt, conn->ping()).has_value(); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.run()) << c.kind;
    EXPECT_EQ(text_of(*conn, "SELECT @vd_taint"), "NULL") << c.kind;
    EXPECT_EQ(text_of(*observer, "SELECT IS_FREE_LOCK('vd-reset-read')"), "1") << c.kind;
    EXPECT_EQ(text_of(*conn, "SELECT DATABASE()"), database) << c.kind;
    EXPECT_EQ(in_lease("SELECT @@in_transaction"), "0") << c.kind;
  }
  // The view and the function live in the server's database and not in the session, so no reset
  // removes them.
  EXPECT_EQ(in_lease("DROP VIEW vd_reset_taint_view"), "(no result)");
  EXPECT_EQ(in_lease("DROP FUNCTION vd_reset_taint"), "(no result)");
}

TEST_F(MysqlSessionReset, AFailedResetClosesTheConnection) {
  const auto id = in_lease("SELECT CONNECTION_ID()");
  {
    // The lease ends with this block, and the pool's own reset then meets the dead connection.
    auto lease = runtime::block_on(rt, my_pool->acquire());
    ASSERT_TRUE(lease.has_value());
    // Killed from elsewhere while lent out: the reset cannot run on it.
    auto killed = runtime::block_on(rt, observer->execute_raw("KILL " + id));
    ASSERT_TRUE(killed.has_value()) << killed.error().display();
    // Called directly first, to show that the reset reports the loss as an error; the pool's
    // decision to close depends on that.
    auto direct = runtime::block_on(rt, lease->run([](MyConn& c) { return mysql::reset_session(c); }));
    EXPECT_FALSE(direct.has_value());
  }
  // The lease was dropped without an awaited release, so the closing happens in the background and
  // is polled for.
  ASSERT_TRUE(test::eventually([&] { return my_pool->status().size == 0; })) << "closed, not lent again";
  EXPECT_NE(in_lease("SELECT CONNECTION_ID()"), id) << "a new connection serves the next lease";
}

// Opened without a database, a connection that a USE moved into one is not lent again with it.
TEST_F(MysqlSessionReset, AUseOnAConnectionWithoutADatabaseEndsWithTheLease) {
  auto without = *test::service_params("VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  // Without a default database the session starts at NULL, a state that no USE statement can bring
  // back.
  without.database.clear();
  pool::PoolOptions options;
  options.max_connections = 1;
  auto opened = runtime::block_on(rt, mysql::MysqlConnection::open_pool(without, options));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  // Does the same as in_lease, but on the pool of this test, which also lends a single connection.
  auto lease_value = [&](const std::string& sql) {
    auto lease = runtime::block_on(rt, opened->acquire());
    EXPECT_TRUE(lease.has_value());
    return runtime::block_on(rt, lease->run([sql](MyConn& c) { return value_of(c, sql); }));
  };
  EXPECT_EQ(lease_value("SELECT DATABASE()"), "NULL");
  EXPECT_EQ(lease_value("USE mysql"), "(no result)");
  EXPECT_EQ(lease_value("SELECT DATABASE()"), "NULL");
  // TearDown knows nothing of this pool, so it is closed here.
  runtime::block_on(rt, opened->close());
}

}  // namespace
}  // namespace vellumdock::db
