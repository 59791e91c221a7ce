// The read path of execute_query on each engine, as a hostile assistant would try it: texts that
// reach files, other sessions, locks, sequences, the session or the transaction are refused
// before anything is sent (the recording hook sees nothing), and the server shows no trace of
// them; what passes the guard and still takes a lock leaves none behind in the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine_fixture.hpp"
#include "mcp/read_guard.hpp"

namespace vellumdock::testing {
namespace {

using db::types::SqlLogCategory;

class ReadGuardTest : public EngineScratch {
 protected:
  void SetUp() override {
    make_fixture();
    if (IsSkipped() || HasFatalFailure()) return;
    reader.emplace(conn->with_category(SqlLogCategory::Mcp));
  }

  db::types::Result<db::types::QueryResult> read(const std::string& sql) {
    return run(mcp::read_guard::run_read_query(*reader, sql, std::nullopt, std::nullopt));
  }

  struct Case {
    std::string sql;
    std::string refusal;  // empty: runs
  };

  // Each refused text reaches neither the hook nor the server; each other one runs.
  void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      statements();
      auto got = read(c.sql);
      const auto seen = statements();
      if (c.refusal.empty()) {
        EXPECT_TRUE(got) << c.sql << ": " << got.error().display();
        EXPECT_EQ(seen.size(), 1u) << c.sql;
      } else {
        ASSERT_FALSE(got) << c.sql;
        EXPECT_EQ(got.error().display(), "Query not allowed: " + c.refusal) << c.sql;
        EXPECT_TRUE(seen.empty()) << c.sql << " reached the hook";
      }
    }
  }

  std::string victim_file() const { return (dir.path() / "victim.out").string(); }

  std::optional<db::DatabaseConnection> reader;
};

TEST_P(ReadGuardTest, SideEffectsAreRefusedBeforeAnythingIsSent) {
  const std::string file = victim_file();
  const std::string tail = " is not allowed on a read-only connection";
  const std::string multiple = "Multiple statements are not allowed";
  // Shared by every engine: the query checks keep their texts and come first.
  std::vector<Case> cases = {
      {"DELETE FROM t", "Only SELECT, WITH, EXPLAIN, and SHOW statements are allowed"},
      {"SELECT 1; DROP TABLE t", "DROP statements are not allowed"},
      {"SELECT 1; SELECT 2", multiple},
      {"SELECT 1;\nSELECT 2;", multiple},
      {"SELECT 1; COMMIT", "COMMIT" + tail},
      {"SELECT 1; rollback", "ROLLBACK" + tail},
      {"SELECT 1; BEGIN", "BEGIN" + tail},
      {"SELECT 1; SET TRANSACTION READ WRITE", "SET TRANSACTION" + tail},
      {"SELECT count(*) FROM t", ""},
      {"SELECT 1 -- nextval", ""},
  };
  std::string victim_pid;
  if (pg()) {
    victim_pid = scalar(*admin, "SELECT pg_backend_pid()").dump();
    cases.insert(cases.end(), {
        {"SELECT pg_catalog.pg_cancel_backend(" + victim_pid + ")", "pg_cancel_backend" + tail},
        {"SELECT \"pg_terminate_backend\"(" + victim_pid + ")", "pg_terminate_backend" + tail},
        {"SELECT PG_TERMINATE_BACKEND(" + victim_pid + ")", "pg_terminate_backend" + tail},
        {"SELECT pg_reload_conf()", "pg_reload_conf" + tail},
        {"SELECT pg_rotate_logfile()", "pg_rotate_logfile" + tail},
        {"SELECT lo_import('/etc/hostname')", "lo_import" + tail},
        {"SELECT lo_export(1, '" + file + "')", "lo_export" + tail},
        {"SELECT lo_unlink(1)", "lo_unlink" + tail},
        {"SELECT pg_advisory_lock(4242)", "pg_advisory_lock" + tail},
        {"SELECT pg_try_advisory_lock_shared(4242)", "pg_try_advisory_lock_shared" + tail},
        {"SELECT set_config('search_path', 'nowhere', false)", "set_config" + tail},
        {"SELECT * FROM dblink('dbname=x', 'SELECT 1') AS r(a int)", "dblink" + tail},
        {"SELECT dblink_exec('dbname=x', 'DROP TABLE t')", "dblink_exec" + tail},
        {"SELECT nextval('seq')", "nextval" + tail},
        {"SELECT \"setval\"('seq', 50)", "setval" + tail},
        {"WITH x AS (SELECT 1) SELECT 1; COPY t TO '" + file + "'", "COPY" + tail},
        {"SELECT 1; COPY t FROM PROGRAM 'touch " + file + "'", "COPY" + tail},
        {"SELECT 'pg_terminate_backend'", ""},
        {"SELECT $$nextval('seq')$$", ""},
    });
  } else if (my()) {
    cases.insert(cases.end(), {
        {"SELECT 1 /*!, GET_LOCK('vd',0) */", "GET_LOCK" + tail},
        {"SELECT get_lock('vd', 0)", "GET_LOCK" + tail},
        {"SELECT `GET_LOCK`('vd', 0)", "GET_LOCK" + tail},
        {"SELECT LOAD_FILE('/etc/hostname')", "LOAD_FILE" + tail},
        {"SELECT NEXTVAL(seq)", "NEXTVAL" + tail},
        {"SELECT NEXT VALUE FOR seq", "NEXT VALUE FOR" + tail},
        {"SELECT next /* x */ value for seq", "NEXT VALUE FOR" + tail},
        {"SELECT SETVAL(seq, 50)", "SETVAL" + tail},
        {"SELECT id FROM t INTO OUTFILE '" + file + "'", "INTO OUTFILE" + tail},
        {"SELECT id FROM t INTO DUMPFILE '" + file + "'", "INTO DUMPFILE" + tail},
        {"SELECT 1 /*!; SELECT 2 */", multiple},
        {"SELECT 'GET_LOCK(1)'", ""},
        {"SELECT 1 # GET_LOCK('vd', 0)", ""},
        // no stored function runs on a MariaDB read path: what it does may outlive the rollback
        {"SELECT grab()", "grab() is not allowed on a read path"},
    });
  } else {
    cases.insert(cases.end(), {
        {"SELECT load_extension('" + file + "')", "load_extension" + tail},
        {"SELECT [load_extension]('" + file + "')", "load_extension" + tail},
        {"SELECT 'load_extension'", ""},
    });
  }
  expect_cases(cases);

  // The server shows nothing of the refused texts.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM t"), 3);
  if (pg()) {
    EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + victim_pid), 1);  // alive
    EXPECT_EQ(scalar(*conn, "SELECT is_called FROM seq"), false);
    // grab() hides its session lock from the text; the server's check of what it calls refuses it
    auto grabbed = read("SELECT grab()");
    ASSERT_FALSE(grabbed);
    EXPECT_EQ(grabbed.error().display(), "Query not allowed: grab() is not allowed on a read path");
    EXPECT_EQ(scalar(*admin, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), 0);
  } else if (my()) {
    EXPECT_EQ(scalar(*admin, "SELECT IS_FREE_LOCK('vd')"), 1);  // let go before the answer
    EXPECT_EQ(scalar(*admin, "SELECT NEXTVAL(" + q(params.database) + ".seq)"), 1);
  }
}

// The session state examined here is the servers'.
class ServerReadGuardTest : public ReadGuardTest {};

TEST_P(ServerReadGuardTest, TheReadTransactionIsRolledBackAndTheSessionReleased) {
  if (pg()) {
    auto got = read("SELECT txid_current() AS x");
    ASSERT_TRUE(got) << got.error().display();
    const auto id = got->rows.row(0)["x"];
    EXPECT_EQ(scalar(*admin, "SELECT txid_status(" + id.dump() + ")"), "aborted");
  }
  // Several times, so that every pooled session has run it at least once: both engines refuse
  // the user function by what it is.
  for (int i = 0; i < 6; ++i) {
    auto got = read("SELECT grab()");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "Query not allowed: grab() is not allowed on a read path");
  }
  if (pg()) {
    EXPECT_EQ(scalar(*admin, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), 0);
  } else {
    // A view hides the call from MariaDB's text check; the lock it takes is free as each answer
    // arrives (the session is clean before the answer).
    ASSERT_TRUE(ok(conn->execute_raw("CREATE VIEW grabbing AS SELECT grab() AS g")));
    for (int i = 0; i < 6; ++i) {
      auto got = read("SELECT g FROM grabbing");
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(scalar(*admin, "SELECT IS_FREE_LOCK('vd')"), 1);
    }
    ASSERT_TRUE(ok(conn->execute_raw("DROP VIEW grabbing")));
  }
  // The released sessions still read the connection's own database.
  auto again = read("SELECT count(*) AS n FROM t");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->rows.row(0)["n"], 3);
}

TEST(ReadGuardCheck, NamesCountOnlyAsCodeWordsUnderEveryReading) {
  using mcp::read_guard::check;
  struct Case {
    DatabaseEngine engine;
    std::string sql;
    bool refused;
  };
  const Case cases[] = {
      {DatabaseEngine::Postgres, "SELECT nextval_count FROM t", false},
      {DatabaseEngine::Postgres, "SELECT \"NextVal\"('s')", true},
      {DatabaseEngine::Postgres, "SELECT E'\\' nextval(1) --'", false},
      {DatabaseEngine::Postgres, "SELECT '\\' nextval('s') --'", true},  // standard_conforming_strings off
      {DatabaseEngine::Postgres, "SELECT /* /* */ nextval('s') */ 1", false},
      {DatabaseEngine::Mysql, "SELECT 'get_lock'", false},
      {DatabaseEngine::Mysql, "SELECT \"x\" get_lock('vd', 0)", true},
      {DatabaseEngine::Mysql, "SELECT 1 --get_lock('vd', 0)", true},  // "--" needs a blank after it
      {DatabaseEngine::Mysql, "SELECT next value", false},
      {DatabaseEngine::Sqlite, "SELECT `load_extension`('x')", true},
      {DatabaseEngine::Sqlite, "SELECT 1 /* ; SELECT 2 */", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!check(c.engine, c.sql).has_value(), c.refused) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadGuardTest,
                         ::testing::Values(DatabaseEngine::Postgres, DatabaseEngine::Mysql, DatabaseEngine::Sqlite),
                         engine_name_of);
INSTANTIATE_TEST_SUITE_P(Engines, ServerReadGuardTest, ::testing::Values(DatabaseEngine::Postgres, DatabaseEngine::Mysql),
                         engine_name_of);

}  // namespace
}  // namespace vellumdock::testing
