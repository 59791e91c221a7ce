// 8 tasks x 4,000 rounds of look-up + "SELECT 1" through the connection manager (one connection,
// pool of 5) while another task keeps connecting and disconnecting other ids, against 5 raw
// libpq connections doing the same number of round trips. Prints throughput and look-up times.
//
//   manager_lookup [raw|manager] [--json]   both sides when none is named; --json prints one object
//
// VD_BENCH_ROUNDS sets the rounds per task (default 4,000).
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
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

// Measures what the connection manager costs per SELECT 1 compared with raw libpq connections. The
// managed side runs twice: first with one reused handle and no other activity, then with a look-up
// in each round while a separate task connects and disconnects other ids. Comparing the two runs
// separates the cost of look-ups and churn from that of the pool and runtime. Tasks gather their
// figures privately and merge them under a mutex when they finish. With the manager side run, the
// exit code is 1 if a round failed.
constexpr int kTasks = 8;
const int kRoundsPerTask = std::getenv("VD_BENCH_ROUNDS") ? std::atoi(std::getenv("VD_BENCH_ROUNDS")) : 4000;
constexpr int kRawConnections = 5;

// The total is the same as on the managed side: 8 * 4,000 = 32,000 round trips by default, shared
// by five connections.
double raw_loop(const db::types::ConnectParams& p) {
  return bench::raw_select1_loop(p, kTasks * kRoundsPerTask, kRawConnections);
}

struct ManagedRun {
  double throughput = 0;
  // One entry per look-up, in microseconds; stays empty when the handle is reused.
  std::vector<double> lookups_us;
  int failures = 0;
  int churn_cycles = 0;
};

// `lookup`: every round looks the connection up (else one handle is reused); `churn`: another
// task connects and disconnects other ids meanwhile.
ManagedRun managed_loop(runtime::Runtime& rt, const db::types::ConnectParams& p, bool lookup, bool churn_ids) {
  auto manager = db::manager::ConnectionManager::create(nullptr);
  auto opened = runtime::block_on(rt, manager->connect("bench", p, nullptr));
  if (!opened) {
    std::fprintf(stderr, "connect failed: %s\n", opened.error().display().c_str());
    std::exit(1);
  }

  std::atomic<bool> stop_churn{false};
  std::atomic<int> churn_cycles{0};
  auto churn = runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
    // Without churn the condition is false at once, so the task ends and can be joined the same
    // way in both runs.
    for (int n = 0; churn_ids && !stop_churn; ++n) {
      // Cycles through churn-0, churn-1 and churn-2, never the id "bench" that is being measured.
      const std::string id = "churn-" + std::to_string(n % 3);
      auto connected = co_await manager->connect(id, p, nullptr);
      if (connected) (void)co_await manager->disconnect(id);
      ++churn_cycles;
    }
  });

  ManagedRun run;
  std::mutex mutex;
  // Fetched before the clock starts, so the run without look-ups does not pay for it.
  const auto reused = runtime::block_on(rt, manager->get_connection("bench"));
  const auto start = Clock::now();
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
      // Local to the task, so the shared mutex is taken once per task and not in the timed rounds.
      std::vector<double> lookups;
      lookups.reserve(kRoundsPerTask);
      int failures = 0;
      for (int n = 0; n < kRoundsPerTask; ++n) {
        auto conn = reused;
        if (lookup) {
          // Covers the look-up alone; waiting for a pooled connection comes later and is not part
          // of this figure.
          const auto asked = Clock::now();
          conn = co_await manager->get_connection("bench");
          lookups.push_back(seconds(Clock::now() - asked) * 1e6);
        }
        if (!conn) {
          ++failures;
          continue;
        }
        // The lease lasts until the end of the round. With eight tasks on a pool of five, up to
        // three wait here, so throughput includes that queueing.
        auto lease = co_await std::get<db::PostgresConnection>(conn->driver()).pool.acquire();
        if (!lease) {
          ++failures;
          continue;
        }
        auto r = co_await (*lease)->exec_async("SELECT 1");
        if (!r || PQntuples(r->get()) != 1) ++failures;
      }
      std::lock_guard lock(mutex);
      run.lookups_us.insert(run.lookups_us.end(), lookups.begin(), lookups.end());
      run.failures += failures;
    }));
  }
  for (auto& task : tasks) runtime::block_on(rt, task.join());
  // Taken once the last task is joined but before the churn task is stopped, so its winding down
  // is not counted.
  run.throughput = kTasks * kRoundsPerTask / seconds(Clock::now() - start);
  stop_churn = true;
  // The churn task refers to locals of this function, so it has to finish before they go. It sees
  // the flag only between cycles and completes the one it is in.
  runtime::block_on(rt, churn.join());
  run.churn_cycles = churn_cycles;
  (void)runtime::block_on(rt, manager->disconnect("bench"));
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  bool want_raw = true, want_manager = true, json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "raw") want_manager = false;
    else if (a == "manager") want_raw = false;
    else if (a == "--json") json = true;
    else {
      std::fprintf(stderr, "usage: manager_lookup [raw|manager] [--json]\n");
      return 2;
    }
  }
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  db::types::ConnectParams p = std::move(*loaded);
  p.name = "bench";

  runtime::Runtime rt;
  double raw = 0;
  if (want_raw) {
    raw_loop(p);  // warm-up of the server
    raw = raw_loop(p);
  }
  // Stay at zero failures when only the raw side runs, which then exits with 0.
  ManagedRun pooled, managed;
  if (want_manager) {
    pooled = managed_loop(rt, p, false, false);
    managed = managed_loop(rt, p, true, true);
  }
  const int failures = managed.failures + pooled.failures;
  if (json) {
    std::printf("{\"tasks\": %d, \"rounds_per_task\": %d", kTasks, kRoundsPerTask);
    if (want_raw) std::printf(", \"raw_per_s\": %.1f", raw);
    if (want_manager) {
      std::printf(", \"handle_per_s\": %.1f, \"manager_per_s\": %.1f, \"lookup_p50_us\": %.2f, \"lookup_p99_us\": %.2f, "
                  "\"failures\": %d",
                  pooled.throughput, managed.throughput, percentile(managed.lookups_us, 0.50),
                  percentile(managed.lookups_us, 0.99), failures);
    }
    std::printf("}\n");
    return failures == 0 ? 0 : 1;
  }
  if (want_raw) std::printf("raw libpq, %d connections:              %9.0f round trips/s\n", kRawConnections, raw);
  // The lines below divide by the manager's throughput, which is zero if that side did not run.
  if (!want_manager) return 0;
  std::printf("one handle, no look-up, no churn:        %9.0f round trips/s\n", pooled.throughput);
  std::printf("manager, %d tasks x %d look-up+SELECT 1: %9.0f round trips/s  (one handle / manager = %.2f)\n", kTasks,
              kRoundsPerTask, managed.throughput, pooled.throughput / managed.throughput);
  // Above 1 means raw was faster: 11,500 against 10,000 round trips per second gives 1.15, just on
  // target.
  if (want_raw) std::printf("raw / manager = %.2f (target <= 1.15)\n", raw / managed.throughput);
  std::printf("look-up: p50 %.1f us, p99 %.1f us (target < 50), max %.1f us; connect+disconnect cycles meanwhile: %d; "
              "failures %d\n",
              percentile(managed.lookups_us, 0.50), percentile(managed.lookups_us, 0.99),
              percentile(managed.lookups_us, 1.0), managed.churn_cycles, failures);
  return failures == 0 ? 0 : 1;
}
