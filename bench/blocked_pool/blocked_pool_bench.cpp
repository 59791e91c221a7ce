// The latency of a small SQLite read on an idle process, then the same reads while 4 PostgreSQL
// pools (20 statements, more than the runtime's 16 shared blocking threads) wait on a table lock
// that another session holds. Prints p50/p99 of both; the blocked p99 should stay within 2x.
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/manager.hpp"
#include "db/types/connection.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::percentile;
using bench::seconds;

// With 2,000 samples about 20 lie above the 99th percentile, so a single slow read does not set
// the p99.
constexpr int kReads = 2000;
constexpr int kBlockedPools = 4;
// 4 pools x 5 statements gives the 20 waiting statements, which must stay above the 16 shared
// threads for the test to mean anything. The value is also the connection count that the wait loop
// in main expects of each pool: if a pool opened fewer, that loop would not end.
constexpr int kStatementsPerPool = 5;

// Blocks until the driver is open and ends the process on failure, so callers get a usable
// connection and need no check of their own.
db::DatabaseConnection open(runtime::Runtime& rt, const db::types::ConnectParams& p, const char* id) {
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, nullptr));
  if (!driver) {
    std::fprintf(stderr, "open %s failed: %s\n", id, driver.error().display().c_str());
    std::exit(1);
  }
  return db::DatabaseConnection(std::move(*driver), id, nullptr);
}

// Milliseconds per read, one read after the other.
std::vector<double> sqlite_reads(runtime::Runtime& rt, const db::DatabaseConnection& conn, int& failures) {
  std::vector<double> out;
  out.reserve(kReads);
  for (int i = 0; i < kReads; ++i) {
    const auto started = Clock::now();
    auto rows = runtime::block_on(rt, conn.fetch_all_with_params("SELECT count(*) FROM t", {}));
    // The sample is stored before the result is checked, so a failed read still adds its time and
    // the vector ends with kReads entries. The time includes the trip through block_on, which is
    // where a starved runtime would show.
    out.push_back(seconds(Clock::now() - started) * 1000.0);
    if (!rows) ++failures;
  }
  return out;
}

// True only for statements that return no rows, such as DDL, BEGIN or LOCK; a SELECT would give
// false even when it succeeds. The status is read before PQclear because the result is gone
// afterwards.
bool exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  const db::types::ConnectParams pg = std::move(*loaded);

  // The process id in the directory name, and in the table name below, keeps two runs at once
  // apart.
  const auto dir = std::filesystem::temp_directory_path() / ("vd-blocked-pool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  db::types::ConnectParams lite;
  lite.driver = db::schema::DatabaseEngine::Sqlite;
  lite.filePath = (dir / "bench.db").string();
  { std::ofstream(*lite.filePath).flush(); }

  runtime::Runtime rt;
  auto sqlite = open(rt, lite, "sqlite");
  (void)runtime::block_on(rt, sqlite.execute_raw("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  (void)runtime::block_on(rt, sqlite.execute_raw("INSERT INTO t (v) VALUES ('a'), ('b'), ('c')"));

  // One counter for the warm-up, the idle reads, the busy reads and the blocked statements; it
  // alone decides the exit status.
  int failures = 0;
  (void)sqlite_reads(rt, sqlite, failures);  // warm-up
  const auto idle = sqlite_reads(rt, sqlite, failures);

  // Another session holds the lock every statement of the blocked pools waits for.
  const std::string table = "vd_blocked_bench_" + std::to_string(::getpid());
  const std::string info = "host=" + pg.host + " port=" + std::to_string(pg.port) + " user=" + pg.user +
                           " password=" + pg.password + " dbname=" + pg.database;
  PGconn* locker = PQconnectdb(info.c_str());
  // The order matters. CREATE TABLE commits by itself before BEGIN, so the other sessions can see
  // the table, and the lock is taken inside the transaction, so it lasts until the COMMIT below.
  // ACCESS EXCLUSIVE is the one mode that conflicts with the lock a plain SELECT takes.
  if (PQstatus(locker) != CONNECTION_OK || !exec(locker, "CREATE TABLE " + table + " (id int)") ||
      !exec(locker, "BEGIN") || !exec(locker, "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE")) {
    std::fprintf(stderr, "lock failed: %s\n", PQerrorMessage(locker));
    return 1;
  }
  std::vector<db::DatabaseConnection> blocked;
  for (int i = 0; i < kBlockedPools; ++i) blocked.push_back(open(rt, pg, "blocked"));
  const std::string waiting_sql = "SELECT count(*) FROM " + table;
  std::vector<runtime::JoinHandle<Result<db::DecodedRows>>> waiting;
  for (auto& conn : blocked) {
    // spawn returns without waiting for the query; the handles are kept so that each outcome can
    // be collected once the lock is released.
    for (int i = 0; i < kStatementsPerPool; ++i) waiting.push_back(runtime::spawn(rt, conn.fetch_all_with_params(waiting_sql, {})));
  }
  // A pool with 5 connections and none idle has handed one to each of its 5 statements, so none is
  // still queueing inside the pool.
  const auto all_out = [&] {
    for (auto& conn : blocked) {
      if (conn.pool_status().size != kStatementsPerPool || conn.pool_status().idle != 0) return false;
    }
    return true;
  };
  while (!all_out()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A connection that is taken does not prove that its query has been sent, hence the extra pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every statement is on the server

  const auto busy = sqlite_reads(rt, sqlite, failures);

  // Releases the table lock. This has to come before the joins, which would otherwise wait on
  // statements that cannot finish.
  exec(locker, "COMMIT");
  for (auto& w : waiting) {
    auto outcome = runtime::block_on(rt, w.join());
    // Two layers can fail: the task itself (outcome) and the query inside it (*outcome).
    if (!outcome || !*outcome) ++failures;
  }
  exec(locker, "DROP TABLE " + table);
  PQfinish(locker);
  for (auto& conn : blocked) runtime::block_on(rt, conn.close());
  runtime::block_on(rt, sqlite.close());
  std::filesystem::remove_all(dir);

  const double idle_p99 = percentile(idle, 0.99), busy_p99 = percentile(busy, 0.99);
  std::printf("sqlite read, idle process:             p50 %.3f ms, p99 %.3f ms\n", percentile(idle, 0.50), idle_p99);
  std::printf("sqlite read, %d statements blocked:    p50 %.3f ms, p99 %.3f ms  (p99 blocked / idle = %.2f, target <= 2.00)\n",
              kBlockedPools * kStatementsPerPool, percentile(busy, 0.50), busy_p99, busy_p99 / idle_p99);
  std::printf("failures %d\n", failures);
  // The p99 ratio is only printed; missing its target does not change the exit status.
  return failures == 0 ? 0 : 1;
}
