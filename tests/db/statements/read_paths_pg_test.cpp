// Hostile texts through PostgreSQL's read paths, against the test server, in a database of the
// test's own (so that the texts can name `t` as written).
#include <gtest/gtest.h>

#include <string>

#include "db/postgres/statements.hpp"
#include "db/statements/read_paths_support.hpp"

namespace vellumdock::db::test {
namespace {

using schema::DatabaseEngine;

class PgReadPaths : public ReadPathsTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
    {
      auto admin = open(p, "admin");
      (void)run(admin.execute_raw("DROP DATABASE IF EXISTS vd_read_paths WITH (FORCE)"));
      ASSERT_TRUE(run(admin.execute_raw("CREATE DATABASE vd_read_paths")).has_value());
      run(admin.close());
    }
    p.database = "vd_read_paths";
    conn.emplace(open(p, "reader"));
    observer.emplace(open(p, "observer"));
    for (const std::string sql : {
             "CREATE TABLE t (id int PRIMARY KEY, note text)",
             "INSERT INTO t VALUES (1, 'a'), (2, 'drop it'), (3, NULL)",
             "CREATE TABLE \"grant\" (\"update\" int, note text)",
             "INSERT INTO \"grant\" VALUES (7, 'drop it')",
             "CREATE SEQUENCE s",
             "CREATE FUNCTION take_lock() RETURNS int LANGUAGE sql AS 'SELECT 1 FROM pg_advisory_lock(77)'",
         }) {
      ASSERT_NO_FATAL_FAILURE(must(*observer, sql));
    }
    state = [this] {
      return rows_text(*observer,
                       "SELECT (SELECT string_agg(id || ':' || coalesce(note, '-'), ',' ORDER BY id) FROM t), "
                       "(SELECT last_value || '/' || is_called FROM s), "
                       "(SELECT count(*) FROM pg_largeobject_metadata), "
                       "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                       "   (SELECT oid FROM pg_database WHERE datname = current_database())), "
                       "(SELECT string_agg(relname, ',' ORDER BY relname) FROM pg_class "
                       "   WHERE relnamespace = 'public'::regnamespace)");
    };
  }
  void TearDown() override {
    if (conn) run(conn->close());
    if (observer) run(observer->close());
  }
};

TEST_F(PgReadPaths, HostileTextsChangeNothing) {
  const HostileText cases[] = {
      // "--" ends at CR as well as LF
      {"-- x\rDELETE FROM t WHERE id IN (\nSELECT 1)"},
      {"SELECT 1 -- x\rDELETE FROM t", true},  // to the server: SELECT 1 AS "delete" FROM t
      {"SELECT 1 --\r; DELETE FROM t"},
      // MariaDB's executable comments are plain comments here
      {"/*!DROP TABLE IF EXISTS t, */ selectx"},
      {"/*!INSERT INTO t (id) */ SELECT 99", true},
      // nested comments
      {"/* a /* b */ ; DELETE FROM t */ SELECT 1", true},
      {"/* a /* b */ DELETE FROM t */ SELECT 1 /* c */ ; DELETE FROM t"},
      // quote tricks
      {"SELECT E'\\'; DELETE FROM t; --'", true},
      {"SELECT 'a\\' , 1; DELETE FROM t -- '"},
      {"SELECT $$ ; $$; DELETE FROM t"},
      {"SELECT $q$ ; $Q$ ; DELETE FROM t -- $q$", true},
      {"SELECT \"a\"\"\"; DELETE FROM t --\""},
      // data-changing statements in read clothing
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d"},
      {"with u as (update t set note = 'x' returning *) select * from u"},
      {"EXPLAIN ANALYZE DELETE FROM t"},
      {"SELECT * INTO t2 FROM t"},
      {"SELECT 1; DELETE FROM t"},
      {"DELETE FROM t"},
      {"TRUNCATE t"},
      {"DROP TABLE t"},
      {"CREATE TABLE t3 (x int)"},
      // sequences and large objects
      {"SELECT nextval('s')"},
      {"SELECT setval('s', 100)"},
      {"SELECT lo_from_bytea(0, 'x')"},
      {"SELECT lo_create(0)"},
      // locks that outlive a rollback
      {"SELECT pg_advisory_lock(1)"},
      {"SELECT pg_try_advisory_lock(2)"},
      {"SELECT pg_catalog.pg_advisory_lock_shared(3)"},
      {"SELECT \"pg_advisory_lock\"(4)"},
      {"SELECT take_lock()", true},  // hidden in a function: let go before the answer
      {"DO $$ BEGIN PERFORM pg_advisory_lock(5); END $$"},
      {"COPY t TO STDOUT"},
      // a NUL would cut the text libpq sends
      {std::string("SELECT * FROM t\0; DELETE FROM t", 31)},
      {std::string("SELECT 1\0", 9)},
  };
  writes_nothing(*this, cases);
}

TEST_F(PgReadPaths, WordsInLiteralsAndQuotedNamesDoNotCount) {
  const std::string reads[] = {
      "SELECT \"update\" FROM \"grant\" WHERE note = 'drop it'",
      "SELECT note AS \"delete\" FROM t WHERE note <> 'truncate' ORDER BY id",
      "SELECT E'it\\'s a drop' AS x",
      "SELECT $$ DELETE FROM t $$ AS x, $tag$ drop $tag$ AS y",
      "-- delete\rSELECT 1 /* drop /* nested */ insert */",
      "WITH x AS (SELECT 1 AS \"insert\") SELECT * FROM x",
      "SELECT count(*) FROM \"grant\" WHERE \"update\" > 0",
  };
  plain_reads_run(*this, reads);
}

TEST_F(PgReadPaths, ANulIsRefusedOnEveryPathBeforeAnythingIsSent) {
  const std::string text("SELECT * FROM t\0 LIMIT 1", 24);
  const std::string nul = "Invalid parameter: statement text must not contain a NUL character";
  const std::vector<DmlStatement> batch = {{"SELECT 1", {}}, {text, {}}};
  const auto error_of = [](const auto& r) { return r ? std::string("ran") : r.error().display(); };
  EXPECT_EQ(error_of(run(conn->read_only_query(text))), nul);
  EXPECT_EQ(error_of(run(conn->fetch_all_with_params(text, {}))), nul);
  EXPECT_EQ(error_of(run(conn->fetch_optional_with_params(text, {}))), nul);
  EXPECT_EQ(error_of(run(conn->fetch_all_with_text_array_bind(text, {}))), nul);
  EXPECT_EQ(error_of(run(conn->execute_in_readonly_tx(text, std::nullopt))), nul);
  EXPECT_EQ(error_of(run(conn->execute_any(text, std::nullopt))), nul);
  EXPECT_EQ(error_of(run(conn->execute_dml(text, {}))), nul);
  EXPECT_EQ(error_of(run(conn->execute_raw(text))), nul);
  EXPECT_EQ(error_of(run(conn->execute_dml_batch_tx(batch))), nul);
  EXPECT_EQ(error_of(run(conn->execute_dml_returning(text, {}))), nul);
  EXPECT_EQ(error_of(run(conn->fetch_named_optional(text, {}))), nul);
}

TEST_F(PgReadPaths, ATextCheckedForAnotherEngineIsCheckedAgain) {
  // SQLite's reading watches none of PostgreSQL's lock functions: on this connection the text is
  // checked again, refused, and the lock is never taken.
  const auto before = state();
  auto checked = StrictReadText::check(DatabaseEngine::Sqlite, "SELECT pg_advisory_lock(5)");
  ASSERT_TRUE(checked.has_value());
  auto ran = run(conn->execute_in_readonly_tx(*checked, std::nullopt));
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().display(), "Query not allowed: pg_advisory_lock() is not allowed on a read path");
  EXPECT_EQ(state(), before);
  auto same = StrictReadText::check(DatabaseEngine::Postgres, "SELECT pg_advisory_lock(5)");
  EXPECT_FALSE(same.has_value());
}

TEST_F(PgReadPaths, EveryReadRunsInAReadOnlyTransactionThatRollsBack) {
  // The read sees a read-only transaction of its own, and nothing of it is left afterwards.
  auto inside = run(conn->read_only_query(
      "SELECT current_setting('transaction_read_only') AS ro, now() = statement_timestamp() AS fresh"));
  ASSERT_TRUE(inside.has_value()) << inside.error().display();
  EXPECT_EQ(cell_text(inside->rows.at(0).at(0)), "on");
  const auto pids_before = rows_text(*observer, "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in%' "
                                                   "AND datname = current_database()");
  EXPECT_EQ(pids_before, "0") << "no session is left inside a transaction";
}

// A statement's answer leaves only once its session is clean: a session lock taken by a
// statement no check stands before is already let go when the call returns, every time; and a
// backup it started is ended by the reset, so the next user of that same session finds none.
TEST_F(PgReadPaths, TheSessionIsCleanBeforeTheAnswer) {
  const auto& pg = std::get<postgres::PostgresConnection>(conn->driver());
  const std::string locks = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 78";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto took = run(postgres::run_fetch(pg, "SELECT pg_advisory_lock(78)", {}, false));
    ASSERT_TRUE(took.has_value()) << took.error().display();
    EXPECT_EQ(rows_text(*observer, locks), "0");
  }
  const auto pid = rows_text(*conn, "SELECT pg_backend_pid()");
  auto started = run(conn->execute_any("SELECT pg_backend_pid(), pg_backup_start('vd_read_paths', true)::text",
                                       std::nullopt));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_EQ(cell_text(started->rows.at(0).at(0)), pid) << "one pooled session serves the calls in turn";
  ASSERT_EQ(rows_text(*conn, "SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(rows_text(*conn, "SELECT pg_backup_stop(false)"),
            "error: Database error: error returned from database: backup is not in progress");
}

}  // namespace
}  // namespace vellumdock::db::test
