// The pool's release step on PostgreSQL: the next lease of the same backend finds the session
// as connecting left it.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include "db/postgres/decode_rows.hpp"
#include "engine_support.hpp"

namespace vellumdock::db {
namespace {

using postgres::PgConn;
using schema::DatabaseEngine;
using types::DbValue;

std::string value_of(PgConn& conn, const std::string& sql) {
  auto result = conn.exec(sql.c_str());
  if (!result) return "error: " + result.error().text;
  if (PQntuples(result->get()) < 1) return "(no rows)";
  return PQgetvalue(result->get(), 0, 0);
}

class PgSessionReset : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
    params = p;
    pool::PoolOptions options;
    options.max_connections = 1;  // every lease is the same backend while it lives
    auto opened = runtime::block_on(rt, postgres::PostgresConnection::open_pool(params, options));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    pg_pool.emplace(*opened);
    conn.emplace(postgres::PostgresConnection{*opened, nullptr, std::make_shared<postgres::PgTypeCache>()}, "one",
                 nullptr);
    auto driver = test::open_driver(rt, params);
    ASSERT_TRUE(driver.has_value());
    observer.emplace(std::move(*driver), "observer", nullptr);
  }
  void TearDown() override {
    if (conn) runtime::block_on(rt, conn->close());
    if (observer) runtime::block_on(rt, observer->close());
  }

  DbValue first(const DatabaseConnection& on, const std::string& sql) {
    auto rows = runtime::block_on(rt, on.read_only_query(sql));
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().display();
    if (!rows || rows->rows.empty()) return DbValue::Text{"(none)"};
    return rows->rows[0][0];
  }
  std::int64_t int_of(const DatabaseConnection& on, const std::string& sql) {
    const auto v = first(on, sql);
    const auto* i = v.get_if<DbValue::Int>();
    EXPECT_NE(i, nullptr) << sql;
    return i ? i->value : -1;
  }
  std::string in_lease(const std::string& sql) {
    auto lease = runtime::block_on(rt, pg_pool->acquire());
    EXPECT_TRUE(lease.has_value());
    return runtime::block_on(rt, lease->run([sql](PgConn& c) { return value_of(c, sql); }));
  }

  // The decoders' view of a session: float8 with every digit, dates as dates, no lock held.
  void expect_clean_session(std::int64_t pid) {
    EXPECT_EQ(int_of(*conn, "SELECT pg_backend_pid()"), pid) << "the same backend";
    const auto sum = first(*conn, "SELECT 0.1::float8 + 0.2::float8");
    ASSERT_NE(sum.get_if<DbValue::Float>(), nullptr);
    EXPECT_EQ(sum.get_if<DbValue::Float>()->value, 0.1 + 0.2) << "0.30000000000000004, not 0.3";
    const auto date = first(*conn, "SELECT DATE '2024-03-05'");
    ASSERT_NE(date.get_if<DbValue::Date>(), nullptr) << "a date, not text";
    EXPECT_EQ(date.get_if<DbValue::Date>()->value, std::chrono::year_month_day(std::chrono::year(2024), std::chrono::month(3), std::chrono::day(5)));
    EXPECT_EQ(int_of(*observer, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = " +
                                    std::to_string(pid)),
              0);
    EXPECT_EQ(int_of(*conn, "SELECT count(*) FROM pg_class WHERE relname = 'vd_reset_tmp'"), 0);
    const auto path = first(*conn, "SELECT current_setting('search_path')");
    ASSERT_NE(path.get_if<DbValue::Text>(), nullptr);
    EXPECT_NE(path.get_if<DbValue::Text>()->value, "nowhere");
    EXPECT_EQ(first(*conn, "SELECT current_setting('default_transaction_read_only')").get_if<DbValue::Text>()->value,
              "off");
  }

  runtime::Runtime rt;
  types::ConnectParams params;
  std::optional<pool::Pool<PgConn>> pg_pool;
  std::optional<DatabaseConnection> conn, observer;
};

TEST_F(PgSessionReset, SettingsLocksAndTemporaryTablesEndWithTheLease) {
  const auto pid = int_of(*conn, "SELECT pg_backend_pid()");
  // One statement per lease, as the SQL editor sends them.
  for (const std::string sql : {"SET extra_float_digits = 0", "SET DateStyle = 'SQL, DMY'",
                                "SELECT pg_advisory_lock(1)", "SET search_path = nowhere"}) {
    auto done = runtime::block_on(rt, conn->execute_any(sql, std::nullopt));
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().display();
  }
  ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid));
  // All in one lease, checked while it lasts.
  EXPECT_EQ(in_lease("SET extra_float_digits = 0; SET DateStyle = 'SQL, DMY'; SELECT pg_advisory_lock(2); "
                     "SELECT pg_advisory_lock_shared(3); CREATE TEMP TABLE vd_reset_tmp (a int); "
                     "SET search_path = nowhere; SET default_transaction_read_only = on; "
                     "SELECT (0.1::float8 + 0.2::float8)::text"),
            "0.3");
  ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid));
  // A transaction left open, and one left failed.
  EXPECT_EQ(in_lease("BEGIN; SET LOCAL extra_float_digits = 0; SELECT 1"), "1");
  EXPECT_NE(in_lease("BEGIN; SELECT 1/0").find("division by zero"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid));
}

// Reads are taken back without the session reset, so what a read can leave must end with it:
// a rollback keeps session advisory locks and prepared statements (a function may PREPARE).
TEST_F(PgSessionReset, ReadsLeaveNothingBehind) {
  // The text check refuses lock calls by name; a function reaches them all the same.
  ASSERT_TRUE(runtime::block_on(rt, observer->execute_raw(
                                        "CREATE OR REPLACE FUNCTION vd_reset_leave(fail boolean) RETURNS int "
                                        "LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_advisory_lock(11); "
                                        "PERFORM pg_advisory_lock_shared(12); "
                                        "EXECUTE 'PREPARE vd_reset_p AS SELECT 1'; "
                                        "PERFORM set_config('search_path', 'nowhere', false); "
                                        "PERFORM set_config('extra_float_digits', '0', false); "
                                        "IF fail THEN RAISE EXCEPTION 'vd_reset_fail'; END IF; RETURN 1; END $$"))
                  .has_value());
  const auto pid = int_of(*conn, "SELECT pg_backend_pid()");
  const auto leaves_nothing = [&](const std::string& sql, bool ok) {
    auto read = runtime::block_on(rt, conn->read_only_query(sql));
    EXPECT_EQ(read.has_value(), ok) << sql << ": " << (read ? "" : read.error().display());
    ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid)) << sql;
    EXPECT_EQ(int_of(*conn, "SELECT count(*) FROM pg_prepared_statements"), 0) << sql;
  };
  leaves_nothing("SELECT vd_reset_leave(false)", true);
  leaves_nothing("SELECT vd_reset_leave(false), 1/0", false);
  leaves_nothing("SELECT vd_reset_leave(true)", false);
  leaves_nothing("SELECT vd_reset_leave(false) FROM (SELECT nextval('vd_no_such_seq')) s", false);
  leaves_nothing("SELECT vd_reset_leave(false); SELECT 2", false);
  // Parameters still bind, and several reads in a row see each other's rollback only.
  const DbValue name[] = {DbValue::Text{"vd_reset_x"}};
  auto bound = runtime::block_on(rt, conn->read_only_query_with_params("SELECT $1 || '!'", name));
  ASSERT_TRUE(bound.has_value()) << bound.error().display();
  ASSERT_NE(bound->rows.at(0).at(0).get_if<DbValue::Text>(), nullptr);
  EXPECT_EQ(bound->rows.at(0).at(0).get_if<DbValue::Text>()->value, "vd_reset_x!");
  (void)runtime::block_on(rt, observer->execute_raw("DROP FUNCTION vd_reset_leave(boolean)"));
}

// A lease whose calls changed nothing is taken back without the reset; what makes a lease count
// as such is what ran on it and what the server reports, so each of these still gets the reset.
TEST_F(PgSessionReset, APingSkipsTheResetOnlyOnAnUntouchedSession) {
  const auto pid = int_of(*conn, "SELECT pg_backend_pid()");
  const auto ping_last = [&](auto before) {
    auto lease = runtime::block_on(rt, pg_pool->acquire());
    ASSERT_TRUE(lease.has_value());
    before(*lease);
    auto ping = runtime::block_on(rt, (*lease)->exec_async("SELECT 1"));
    ASSERT_TRUE(ping.has_value()) << ping.error().text;
  };
  // a statement of the lease's earlier call, then the ping as its last
  ping_last([&](pool::Lease<PgConn>& lease) {
    EXPECT_EQ(runtime::block_on(rt, lease.run([](PgConn& c) {
                return value_of(c, "SELECT set_config('extra_float_digits', '0', false), pg_advisory_lock(21)");
              })),
              "0");
  });
  ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid));
  // a text of its own on the reactor that is not one of ours
  ping_last([&](pool::Lease<PgConn>& lease) {
    auto temp = runtime::block_on(rt, lease->exec_async("CREATE TEMP TABLE vd_reset_tmp (a int)"));
    ASSERT_TRUE(temp.has_value()) << temp.error().text;
  });
  ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid));
  // statements sent past the lease's calls: an open transaction, a setting the server reports
  ping_last([&](pool::Lease<PgConn>& lease) {
    postgres::PgResult(PQexec(lease->raw(), "BEGIN; SET LOCAL extra_float_digits = 0"));
  });
  EXPECT_EQ(in_lease("SHOW extra_float_digits"), "3") << "the transaction ended with the lease";
  ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid));
  ping_last([&](pool::Lease<PgConn>& lease) { postgres::PgResult(PQexec(lease->raw(), "SET DateStyle = 'SQL, DMY'")); });
  ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid));
  // and a ping alone keeps the backend and its clean session
  ping_last([](pool::Lease<PgConn>&) {});
  ASSERT_NO_FATAL_FAILURE(expect_clean_session(pid));
}

TEST_F(PgSessionReset, AFailedResetClosesTheConnection) {
  const auto pid = int_of(*conn, "SELECT pg_backend_pid()");
  {
    auto lease = runtime::block_on(rt, pg_pool->acquire());
    ASSERT_TRUE(lease.has_value());
    // Left in the middle of a COPY: nothing can run on it, so the reset fails.
    auto copy = runtime::block_on(rt, lease->run([](PgConn& c) {
      postgres::PgResult r(PQexec(c.raw(), "COPY (SELECT 1) TO STDOUT"));
      return PQresultStatus(r.get()) == PGRES_COPY_OUT;
    }));
    ASSERT_TRUE(copy);
    auto direct = runtime::block_on(rt, lease->run([](PgConn& c) { return postgres::reset_session(c); }));
    EXPECT_FALSE(direct.has_value()) << "reset_session refuses a busy connection";
  }
  ASSERT_TRUE(test::eventually([&] { return pg_pool->status().size == 0; })) << "closed, not lent again";
  EXPECT_NE(int_of(*conn, "SELECT pg_backend_pid()"), pid) << "a new backend serves the next lease";
}

}  // namespace
}  // namespace vellumdock::db
