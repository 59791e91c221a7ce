// 32 tasks x 2,000 pings on one pool of 5, against 5 raw libpq connections doing the same
// number of "SELECT 1" round trips. Prints throughput and the acquire wait, and what one lease's
// steps cost: a SELECT 1 on a held lease and the session reset that its release runs.
//
//   pool_ping [raw|pool] [--json]      both sides when none is named; --json prints one object
//
// VD_BENCH_PINGS sets the pings per task (default 2,000).
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/manager.hpp"
#include "bench_support.hpp"
#include "db/types/connection.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::percentile;
using bench::seconds;

// Both counts are read once, before main runs, so the raw side, the pool side and the printed
// report work with the same numbers. VD_BENCH_TASKS replaces the 32 tasks.
const int kTasks = std::getenv("VD_BENCH_TASKS") ? std::atoi(std::getenv("VD_BENCH_TASKS")) : 32;
const int kPingsPerTask = std::getenv("VD_BENCH_PINGS") ? std::atoi(std::getenv("VD_BENCH_PINGS")) : 2000;
constexpr int kRawConnections = 5;

// Passes the product of tasks and pings, 32 x 2,000 = 64,000 by default, so both sides are asked
// for the same number of round trips.
double raw_loop(const db::types::ConnectParams& p) {
  return bench::raw_select1_loop(p, kTasks * kPingsPerTask, kRawConnections);
}

// What one pool_loop gathers. The units differ by field: waits and execs in milliseconds,
// finishing times in seconds since the tasks were started, the held-lease figures in microseconds
// per call.
struct PoolRun {
  double throughput = 0;
  std::vector<double> waits_ms;
  std::vector<double> execs_ms;
  double first_done_s = 0, last_done_s = 0;
  double held_exec_us = 0, reset_us = 0;  // one task on one held lease
  int failures = 0;
};

// Runs two phases on one pool: first all tasks compete for its connections, then a single task
// keeps one lease. A failed open ends the process with status 1, while failed pings are only
// counted.
PoolRun pool_loop(runtime::Runtime& rt, const db::types::ConnectParams& p) {
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, nullptr));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    std::exit(1);
  }
  db::DatabaseConnection conn(std::move(*driver), "bench", nullptr);
  // A reference into the driver that conn owns, so conn has to outlive every task that acquires
  // from it.
  const auto& pool = std::get<db::PostgresConnection>(conn.driver()).pool;

  PoolRun run;
  std::mutex mutex;
  std::vector<double> done_at;
  const auto start = Clock::now();
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The tasks capture this function's locals by reference; the join loop below must finish
    // before any of them goes out of scope.
    tasks.push_back(runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
      // Samples stay in the task's own vectors and are merged once at the end, so the timed loop
      // never waits for the mutex.
      std::vector<double> waits, execs;
      waits.reserve(kPingsPerTask);
      execs.reserve(kPingsPerTask);
      int failures = 0;
      for (int n = 0; n < kPingsPerTask; ++n) {
        // What DatabaseConnection::ping does, with the acquire timed apart.
        const auto asked = Clock::now();
        // The lease lives for one pass of the loop, so every ping acquires anew and gives the
        // connection up before the next.
        auto lease = co_await pool.acquire();
        // Recorded before the check, so failed acquires count among the waits but leave no entry
        // in execs.
        waits.push_back(seconds(Clock::now() - asked) * 1000.0);
        if (!lease) {
          ++failures;
          continue;
        }
        const auto sent = Clock::now();
        auto r = co_await (*lease)->exec_async("SELECT 1");
        execs.push_back(seconds(Clock::now() - sent) * 1000.0);
        if (!r || PQntuples(r->get()) != 1) ++failures;
      }
      // Taken only after the last co_await, so the lock is never held across a suspension.
      std::lock_guard lock(mutex);
      run.waits_ms.insert(run.waits_ms.end(), waits.begin(), waits.end());
      run.execs_ms.insert(run.execs_ms.end(), execs.begin(), execs.end());
      run.failures += failures;
      done_at.push_back(seconds(Clock::now() - start));
    }));
  }
  for (auto& task : tasks) runtime::block_on(rt, task.join());
  const double elapsed = seconds(Clock::now() - start);
  // Counts the pings asked for, failed ones included, up to the end of the slowest task: 64,000 in
  // 2 s gives 32,000 per second.
  run.throughput = kTasks * kPingsPerTask / elapsed;
  std::sort(done_at.begin(), done_at.end());
  run.first_done_s = done_at.front();
  run.last_done_s = done_at.back();

  // The steps of one lease apart: the statement's round trip, then the reset its release runs.
  runtime::block_on(rt, [&]() -> boost::asio::awaitable<void> {
    // All tasks are joined by now, so none of them competes for this lease.
    auto lease = co_await pool.acquire();
    if (!lease) {
      // Both per-call figures then stay 0 and the failure shows in the exit status.
      ++run.failures;
      co_return;
    }
    auto at = Clock::now();
    for (int n = 0; n < kPingsPerTask; ++n) {
      if (!co_await (*lease)->exec_async("SELECT 1")) ++run.failures;
    }
    run.held_exec_us = seconds(Clock::now() - at) * 1e6 / kPingsPerTask;
    at = Clock::now();
    for (int n = 0; n < kPingsPerTask; ++n) {
      // Called directly while the lease stays held, so no acquire is mixed into the time.
      if (!co_await (*lease)->reset()) ++run.failures;
    }
    run.reset_us = seconds(Clock::now() - at) * 1e6 / kPingsPerTask;
  }());
  runtime::block_on(rt, conn.close());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  bool want_raw = true, want_pool = true, json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Naming one side switches the other off.
    if (a == "raw") want_pool = false;
    else if (a == "pool") want_raw = false;
    else if (a == "--json") json = true;
    else {
      std::fprintf(stderr, "usage: pool_ping [raw|pool] [--json]\n");
      return 2;
    }
  }
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  db::types::ConnectParams p = std::move(*loaded);

  // VD_BENCH_WORKERS: the runtime's worker threads (default: the runtime's own default).
  runtime::RuntimeOptions options;
  // Has to be set before the runtime is constructed from these options on the next line.
  if (const char* workers = std::getenv("VD_BENCH_WORKERS")) options.worker_threads = static_cast<std::size_t>(std::atoi(workers));
  runtime::Runtime rt(options);
  double raw = 0;
  if (want_raw) {
    raw_loop(p);  // warm-up of the server
    raw = raw_loop(p);
  }
  // Stays at its defaults when only the raw side runs, so the JSON branch then sees no failures
  // and returns 0.
  PoolRun pooled;
  if (want_pool) pooled = pool_loop(rt, p);
  if (json) {
    std::printf("{\"tasks\": %d, \"pings_per_task\": %d", kTasks, kPingsPerTask);
    if (want_raw) std::printf(", \"raw_per_s\": %.1f", raw);
    if (want_pool) {
      std::printf(", \"pool_per_s\": %.1f, \"acquire_p50_ms\": %.4f, \"acquire_p99_ms\": %.4f, \"exec_p50_ms\": %.4f, "
                  "\"held_exec_us\": %.2f, \"reset_us\": %.2f, \"failures\": %d",
                  pooled.throughput, percentile(pooled.waits_ms, 0.50), percentile(pooled.waits_ms, 0.99),
                  percentile(pooled.execs_ms, 0.50), pooled.held_exec_us, pooled.reset_us, pooled.failures);
    }
    std::printf("}\n");
    return pooled.failures == 0 ? 0 : 1;
  }
  if (want_raw) std::printf("raw libpq, %d connections:   %9.0f pings/s\n", kRawConnections, raw);
  if (!want_pool) return 0;
  std::printf("pool of 5, %d tasks x %d:  %9.0f pings/s", kTasks, kPingsPerTask, pooled.throughput);
  // Above 1 the pool is slower: 40,000 raw against 32,000 pooled gives 1.25, within the target.
  // The ratio is only printed and does not change the exit status.
  if (want_raw) std::printf("  (raw / pool = %.2f, target <= 1.30)", raw / pooled.throughput);
  std::printf("\nacquire wait: p50 %.3f ms, p99 %.3f ms, max %.3f ms; failures %d\n", percentile(pooled.waits_ms, 0.50),
              percentile(pooled.waits_ms, 0.99), percentile(pooled.waits_ms, 1.0), pooled.failures);
  std::printf("round trip on a lease: p50 %.3f ms, p99 %.3f ms\n", percentile(pooled.execs_ms, 0.50),
              percentile(pooled.execs_ms, 0.99));
  std::printf("one task on a held lease: SELECT 1 %.1f us, the release's session reset %.1f us\n", pooled.held_exec_us,
              pooled.reset_us);
  std::printf("tasks finished between %.2f s and %.2f s (no starvation: close together)\n", pooled.first_done_s,
              pooled.last_done_s);
  return pooled.failures == 0 ? 0 : 1;
}
