// 32 tasks x 2,000 pings on one pool of 5, against 5 raw libpq connections doing the same
// number of "SELECT 1" round trips. Prints throughput and the acquire wait.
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

const int kTasks = std::getenv("VD_BENCH_TASKS") ? std::atoi(std::getenv("VD_BENCH_TASKS")) : 32;
constexpr int kPingsPerTask = 2000;
constexpr int kRawConnections = 5;

double raw_loop(const db::types::ConnectParams& p) {
  return bench::raw_select1_loop(p, kTasks * kPingsPerTask, kRawConnections);
}

struct PoolRun {
  double throughput = 0;
  std::vector<double> waits_ms;
  std::vector<double> execs_ms;
  double first_done_s = 0, last_done_s = 0;
  int failures = 0;
};

PoolRun pool_loop(runtime::Runtime& rt, const db::types::ConnectParams& p) {
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, nullptr));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    std::exit(1);
  }
  db::DatabaseConnection conn(std::move(*driver), "bench", nullptr);
  const auto& pool = std::get<db::PostgresConnection>(conn.driver()).pool;

  PoolRun run;
  std::mutex mutex;
  std::vector<double> done_at;
  const auto start = Clock::now();
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
      std::vector<double> waits, execs;
      waits.reserve(kPingsPerTask);
      execs.reserve(kPingsPerTask);
      int failures = 0;
      for (int n = 0; n < kPingsPerTask; ++n) {
        // What DatabaseConnection::ping does, with the acquire timed apart.
        const auto asked = Clock::now();
        auto lease = co_await pool.acquire();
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
      std::lock_guard lock(mutex);
      run.waits_ms.insert(run.waits_ms.end(), waits.begin(), waits.end());
      run.execs_ms.insert(run.execs_ms.end(), execs.begin(), execs.end());
      run.failures += failures;
      done_at.push_back(seconds(Clock::now() - start));
    }));
  }
  for (auto& task : tasks) runtime::block_on(rt, task.join());
  const double elapsed = seconds(Clock::now() - start);
  run.throughput = kTasks * kPingsPerTask / elapsed;
  std::sort(done_at.begin(), done_at.end());
  run.first_done_s = done_at.front();
  run.last_done_s = done_at.back();
  runtime::block_on(rt, conn.close());
  return run;
}

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  db::types::ConnectParams p = std::move(*loaded);

  // VD_BENCH_WORKERS: the runtime's worker threads (default: the runtime's own default).
  runtime::RuntimeOptions options;
  if (const char* workers = std::getenv("VD_BENCH_WORKERS")) options.worker_threads = static_cast<std::size_t>(std::atoi(workers));
  runtime::Runtime rt(options);
  // VD_BENCH_POOL_ONLY: skip the raw loops (for profiling the pool alone).
  const bool pool_only = std::getenv("VD_BENCH_POOL_ONLY") != nullptr;
  double raw = 0;
  if (!pool_only) {
    raw_loop(p);  // warm-up of the server
    raw = raw_loop(p);
  }
  const auto pooled = pool_loop(rt, p);
  std::printf("raw libpq, %d connections:   %9.0f pings/s\n", kRawConnections, raw);
  std::printf("pool of 5, %d tasks x %d:  %9.0f pings/s  (raw / pool = %.2f, target <= 1.30)\n", kTasks, kPingsPerTask,
              pooled.throughput, raw / pooled.throughput);
  std::printf("acquire wait: p50 %.3f ms, p99 %.3f ms, max %.3f ms; failures %d\n", percentile(pooled.waits_ms, 0.50),
              percentile(pooled.waits_ms, 0.99), percentile(pooled.waits_ms, 1.0), pooled.failures);
  std::printf("round trip on a lease: p50 %.3f ms, p99 %.3f ms\n", percentile(pooled.execs_ms, 0.50),
              percentile(pooled.execs_ms, 0.99));
  std::printf("tasks finished between %.2f s and %.2f s (no starvation: close together)\n", pooled.first_done_s,
              pooled.last_done_s);
  return pooled.failures == 0 ? 0 : 1;
}
