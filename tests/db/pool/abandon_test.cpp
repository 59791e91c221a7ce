// Callers that give up mid-statement, and pools that stall, against the real engines: the
// abandoned statement ends on the server, its connection comes back (or is closed), and one
// stalled pool never holds up a read on another.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/temp_dir.hpp"
#include "db/postgres/decode_rows.hpp"
#include "db/query_engine/query_engine.hpp"
#include "engine_support.hpp"
#include "runtime/timer.hpp"
#include "support/tcp_proxy.hpp"

namespace vellumdock::db::test {
namespace {

using namespace std::chrono_literals;
using schema::DatabaseEngine;
using types::ConnectParams;
using types::DbValue;

// Limits in seconds are stretched under ThreadSanitizer, which slows every step; they stay below
// what the fault would cost (a statement run to its end, a read that waits for the lock).
#ifdef __SANITIZE_THREAD__
constexpr double kSlow = 3.0;
#else
constexpr double kSlow = 1.0;
#endif

template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> work) {
  return runtime::block_on(rt, std::move(work));
}

DatabaseConnection handle_of(DriverConnection driver, std::string id) {
  return DatabaseConnection(std::move(driver), std::move(id), nullptr);
}

// Runs `sql` and gives up after `limit`: true when the caller had to give up.
bool read_abandoned(runtime::Runtime& rt, const DatabaseConnection& conn, const std::string& sql,
                    std::chrono::milliseconds limit) {
  auto reading = runtime::with_timeout(limit, conn.fetch_all_with_params(sql, {}));
  auto outcome = run(rt, std::move(reading));
  return !outcome.has_value();
}

// How long one "SELECT 1" takes, or a large value when it fails.
double read_seconds(runtime::Runtime& rt, const DatabaseConnection& conn) {
  const auto started = std::chrono::steady_clock::now();
  auto rows = run(rt, conn.fetch_all_with_params("SELECT 1", {}));
  return rows ? seconds_since(started) : 1e9;
}

std::int64_t count_of(runtime::Runtime& rt, const DatabaseConnection& conn, const std::string& sql) {
  auto row = run(rt, conn.fetch_named_one(sql));
  return row ? types::RowExt::get_i64(*row, "n") : -1;
}

class AbandonTest : public ::testing::Test {
 protected:
  runtime::Runtime rt;
};

// The PostgreSQL read paths a caller can leave mid-statement: a fetch in the pool's lane, and the
// reads driven on the reactor (a plain read, and the checked read-only transaction).
enum class PgReadPath { Lane, Reactor, CheckedReactor };

boost::asio::awaitable<bool> read_on(const DatabaseConnection& conn, PgReadPath path, std::string sql) {
  switch (path) {
    case PgReadPath::Lane: co_return (co_await conn.fetch_all_with_params(sql, {})).has_value();
    case PgReadPath::Reactor: co_return (co_await conn.read_only_query(sql)).has_value();
    case PgReadPath::CheckedReactor: break;
  }
  co_return (co_await query_engine::QueryEngine::execute_readonly(conn, sql, std::nullopt, std::nullopt)).has_value();
}

// The read under a time-out: true when the caller had to give up.
boost::asio::awaitable<bool> gives_up_after(const DatabaseConnection& conn, PgReadPath path, std::string sql,
                                            std::chrono::milliseconds limit) {
  auto reading = runtime::with_timeout(limit, read_on(conn, path, std::move(sql)));
  co_return !(co_await std::move(reading)).has_value();
}

// One value of a statement on a connection of the test's own (not the pool's).
std::string scalar(PGconn* observer, const std::string& sql) {
  PGresult* r = PQexec(observer, sql.c_str());
  std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return out;
}

TEST_F(AbandonTest, AnAbandonedPostgresReadEndsOnTheServerAndItsConnectionServesAgain) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  auto opened = open_driver(rt, p);
  ASSERT_TRUE(opened) << error_text(opened);
  auto conn = handle_of(std::move(*opened), "pg");
  PGconn* observer = PQconnectdb(("host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user +
                                  " password=" + p.password + " dbname=" + p.database)
                                     .c_str());
  ASSERT_EQ(PQstatus(observer), CONNECTION_OK) << PQerrorMessage(observer);

  struct Case {
    const char* name;
    PgReadPath path;
    std::string sql;  // runs for far longer than the test waits; {tag} names it
  };
  // The checked read refuses pg_sleep (volatile): a cross join that counts for minutes instead.
  const Case cases[] = {
      {"lane", PgReadPath::Lane, "SELECT pg_sleep(6) AS {tag}"},
      {"reactor", PgReadPath::Reactor, "SELECT pg_sleep(6) AS {tag}"},
      {"checked reactor", PgReadPath::CheckedReactor,
       "SELECT count(*) AS {tag} FROM generate_series(1, 100000) a, generate_series(1, 100000) b"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A time-out around the read, and an aborted task: both leave the statement behind.
    for (bool by_abort : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_abort ? ", task aborted" : ", time-out"));
      const std::string tag = "vd_abandon_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
      std::string sql = c.sql;
      sql.replace(sql.find("{tag}"), 5, tag);
      const std::string running = "SELECT pid FROM pg_stat_activity WHERE state = 'active' AND pid <> "
                                  "pg_backend_pid() AND query LIKE '%" + tag + "%'";
      std::string pid;
      const auto started = [&] { return !(pid = scalar(observer, running)).empty(); };
      // Seen running on the server before its caller leaves.
      if (by_abort) {
        auto task = runtime::spawn(rt, read_on(conn, c.path, sql));
        ASSERT_TRUE(eventually(started));
        std::this_thread::sleep_for(1s);
        task.abort();
        EXPECT_FALSE(run(rt, task.join()).has_value());
      } else {
        auto task = runtime::spawn(rt, gives_up_after(conn, c.path, sql, 1500ms));
        ASSERT_TRUE(eventually(started));
        auto gave_up = run(rt, task.join());
        ASSERT_TRUE(gave_up.has_value());
        EXPECT_TRUE(*gave_up);
      }
      const auto left = std::chrono::steady_clock::now();
      // The backend that ran it stops running it, and stays: cancelled, not cut off.
      const std::string now_running = "SELECT query LIKE '%" + tag + "%' AND state = 'active' FROM pg_stat_activity "
                                      "WHERE pid = " + pid;
      ASSERT_TRUE(eventually([&] { return scalar(observer, now_running) == "f"; }));
      EXPECT_LT(seconds_since(left), 1.0 * kSlow) << "cancelled on the server, not run to its end";
      ASSERT_TRUE(eventually([&] { return conn.pool_status().size == conn.pool_status().idle; }));
      EXPECT_EQ(scalar(observer, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid), "1")
          << "the connection was drained and kept, not closed";
      EXPECT_LT(read_seconds(rt, conn), 0.5 * kSlow) << "the next read answers at once";
      auto again = run(rt, conn.read_only_query("SELECT 1 AS one"));
      EXPECT_TRUE(again) << again.error().display();
    }
  }
  PQfinish(observer);
  run(rt, conn.close());
}

TEST_F(AbandonTest, AnAbandonedMariadbReadEndsOnTheServerAndItsConnectionServesAgain) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  auto opened = open_driver(rt, p);
  ASSERT_TRUE(opened) << error_text(opened);
  auto conn = handle_of(std::move(*opened), "my");
  const std::string sql = "SELECT SLEEP(6) AS vd_abandon_" + std::to_string(::getpid());
  const std::string active =
      "SELECT count(*) AS n FROM information_schema.processlist WHERE command = 'Query' AND info = '" + sql + "'";
  EXPECT_TRUE(read_abandoned(rt, conn, sql, 1000ms));
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return count_of(rt, conn, active) == 0; }));
  EXPECT_LT(seconds_since(left), 1.0 * kSlow) << "killed on the server, not run to its end";
  ASSERT_TRUE(eventually([&] { return conn.pool_status().size == conn.pool_status().idle; }));
  EXPECT_LT(read_seconds(rt, conn), 0.5 * kSlow) << "the next read answers at once";
  run(rt, conn.close());
}

TEST_F(AbandonTest, AnAbandonedSqliteReadIsInterruptedAndItsConnectionServesAgain) {
  testing::TempDir dir;
  ConnectParams p;
  p.driver = DatabaseEngine::Sqlite;
  p.filePath = (dir.path() / "abandon.db").string();
  p.connectionTimeoutSeconds = 5;
  { std::ofstream(*p.filePath).flush(); }
  auto opened = open_driver(rt, p);
  ASSERT_TRUE(opened) << error_text(opened);
  auto conn = handle_of(std::move(*opened), "lite");
  // Runs for minutes unless interrupted.
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT count(*) FROM c";
  EXPECT_TRUE(read_abandoned(rt, conn, sql, 1000ms));
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return conn.pool_status().blocking == 0; })) << "the statement has ended";
  EXPECT_LT(seconds_since(left), 1.0 * kSlow);
  ASSERT_TRUE(eventually([&] { return conn.pool_status().size == conn.pool_status().idle; }));
  EXPECT_LT(read_seconds(rt, conn), 0.5 * kSlow) << "the next read answers at once";
  run(rt, conn.close());
}

// A PostgreSQL pool whose reads all wait on a lock held by another session, and a MariaDB pool
// whose link the proxy stalls, on a runtime whose shared blocking threads those alone would fill:
// reads on SQLite and on a second PostgreSQL database still answer at once.
TEST_F(AbandonTest, StalledPoolsLeaveTheOthersAnswering) {
  VD_REQUIRE_SERVICE(pg, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  VD_REQUIRE_SERVICE(my, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  runtime::Runtime small({.worker_threads = 2, .blocking_threads = 4});
  testing::TempDir dir;

  const std::string table = "vd_starve_" + std::to_string(::getpid());
  const std::string admin = "host=" + pg.host + " port=" + std::to_string(pg.port) + " user=" + pg.user +
                            " password=" + pg.password + " dbname=" + pg.database;
  PGconn* locker = PQconnectdb(admin.c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
  const auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(locker, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  };
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (id int)"));
  ASSERT_TRUE(exec("BEGIN"));
  ASSERT_TRUE(exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"));

  auto locked_driver = open_driver(small, pg);
  ASSERT_TRUE(locked_driver) << error_text(locked_driver);
  auto locked = handle_of(std::move(*locked_driver), "locked");
  auto other_pg = pg;
  other_pg.database = "postgres";
  auto second_driver = open_driver(small, other_pg);
  ASSERT_TRUE(second_driver) << error_text(second_driver);
  auto second = handle_of(std::move(*second_driver), "second");

  testing::TcpProxy proxy(my.host, my.port);
  auto my_proxied = my;
  my_proxied.port = proxy.port();
  pool::PoolOptions my_options;
  my_options.acquire_timeout = 3s;
  my_options.cancel_timeout = 1s;
  auto my_pool = run(small, mysql::MysqlConnection::open_pool(my_proxied, my_options));
  ASSERT_TRUE(my_pool) << my_pool.error().display();
  auto stalled = handle_of(mysql::MysqlConnection{std::move(*my_pool), nullptr, my.database}, "stalled");

  ConnectParams lite;
  lite.driver = DatabaseEngine::Sqlite;
  lite.filePath = (dir.path() / "starve.db").string();
  lite.connectionTimeoutSeconds = 5;
  { std::ofstream(*lite.filePath).flush(); }
  auto lite_driver = open_driver(small, lite);
  ASSERT_TRUE(lite_driver) << error_text(lite_driver);
  auto sqlite = handle_of(std::move(*lite_driver), "lite");

  // 20 reads queued on the locked pool; 5 reads on the stalled link, whose callers give up.
  const std::string count_sql = "SELECT count(*) FROM " + table;  // borrowed by the reads
  std::vector<runtime::JoinHandle<Result<DecodedRows>>> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(runtime::spawn(small, locked.fetch_all_with_params(count_sql, {})));
  proxy.stall();
  std::vector<runtime::JoinHandle<bool>> given_up;
  for (int i = 0; i < 5; ++i) {
    given_up.push_back(runtime::spawn(small, [&stalled]() -> boost::asio::awaitable<bool> {
      auto reading = runtime::with_timeout(1s, stalled.fetch_all_with_params("SELECT 1", {}));
      auto outcome = co_await std::move(reading);
      co_return !outcome.has_value();
    }));
  }
  ASSERT_TRUE(eventually([&] { return locked.pool_status().size == 5 && locked.pool_status().waiting == 15; }));
  ASSERT_TRUE(eventually([&] { return stalled.pool_status().blocking >= 1; }));

  for (int i = 0; i < 5; ++i) {
    EXPECT_LT(read_seconds(small, sqlite), 0.3 * kSlow) << "SQLite read " << i;
    EXPECT_LT(read_seconds(small, second), 0.3 * kSlow) << "second PostgreSQL database, read " << i;
  }
  for (auto& g : given_up) EXPECT_TRUE(*run(small, g.join()));

  // The lock goes: every waiting read completes. The link's abandoned reads were severed.
  ASSERT_TRUE(exec("COMMIT"));
  for (auto& w : waiting) {
    auto outcome = run(small, w.join());
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->has_value()) << outcome->error().display();
  }
  proxy.reset_all();
  for (const auto* conn : {&locked, &second, &stalled, &sqlite}) {
    EXPECT_TRUE(eventually([&] { return conn->pool_status().blocking == 0; }))
        << conn->connection_id() << " still has a blocked thread";
  }
  for (const auto* conn : {&locked, &second, &stalled, &sqlite}) run(small, conn->close());
  exec("DROP TABLE " + table);
  PQfinish(locker);
}

}  // namespace
}  // namespace vellumdock::db::test
