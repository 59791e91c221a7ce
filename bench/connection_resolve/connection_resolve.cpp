// resolve_connection on an open id from 8 tasks x 20,000 rounds while another task keeps
// connecting and disconnecting other ids, beside the same loop on ConnectionManager::get_connection
// (the raw look-up). The two loops alternate over several rounds in one process. Prints the
// look-up times of both and their ratio.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/connection.hpp"
#include "db/manager.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::percentile;
using bench::seconds;

constexpr int kTasks = 8;
// 8 tasks x 20,000 rounds make 160,000 samples per call of lookups, and 5 repeats make 800,000 for
// each of the two kinds.
constexpr int kRoundsPerTask = 20000;
constexpr int kRepeats = 5;

struct Times {
  std::vector<double> us;
  int failures = 0;
};

// Look-ups of "bench" from kTasks tasks; `resolve` picks the command's resolution over the raw one.
Times lookups(runtime::Runtime& rt, const std::shared_ptr<db::ConnectionManager>& manager, bool resolve) {
  Times times;
  std::mutex mutex;
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The coroutine captures the locals of lookups by reference. That holds because lookups joins
    // every task before it returns.
    tasks.push_back(runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
      const std::string id = "bench";
      // Each task gathers its samples in its own vector and merges them once at the end, so the
      // tasks do not contend for the mutex while they are being timed.
      std::vector<double> local;
      local.reserve(kRoundsPerTask);
      int failures = 0;
      for (int n = 0; n < kRoundsPerTask; ++n) {
        // The clock covers both making the awaitable and awaiting it, in the same way for the two
        // kinds of look-up.
        const auto asked = Clock::now();
        bool found = false;
        if (resolve) {
          auto resolving = commands::connection::resolve_connection(*manager, id);
          found = (co_await std::move(resolving)).has_value();
        } else {
          auto looking = manager->get_connection(id);
          found = (co_await std::move(looking)).has_value();
        }
        local.push_back(seconds(Clock::now() - asked) * 1e6);
        if (!found) ++failures;
      }
      // Taken after the last co_await, so the coroutine never suspends while it holds the mutex.
      std::lock_guard lock(mutex);
      times.us.insert(times.us.end(), local.begin(), local.end());
      times.failures += failures;
    }));
  }
  for (auto& task : tasks) runtime::block_on(rt, task.join());
  return times;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  // An empty vector gives 0 instead of a division by zero.
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  db::types::ConnectParams p = std::move(*loaded);
  p.name = "bench";

  runtime::Runtime rt;
  auto manager = db::ConnectionManager::create(nullptr);
  // This connection stays open through all the loops, so a look-up of "bench" that finds nothing
  // counts as a failure.
  if (auto opened = runtime::block_on(rt, manager->connect("bench", p, nullptr)); !opened) {
    std::fprintf(stderr, "connect failed: %s\n", opened.error().display().c_str());
    return 1;
  }

  // Both are atomic because the churn task uses them on the runtime while main sets the one and
  // reads the other.
  std::atomic<bool> stop_churn{false};
  std::atomic<int> churn_cycles{0};
  auto churn = runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
    for (int n = 0; !stop_churn; ++n) {
      // The ids run churn-0, churn-1, churn-2 and round again. They never equal "bench", so the
      // churn changes the manager's connections without touching the one being looked up.
      const std::string id = "churn-" + std::to_string(n % 3);
      auto connecting = manager->connect(id, p, nullptr);
      if (auto connected = co_await std::move(connecting)) {
        auto disconnecting = manager->disconnect(id);
        (void)co_await std::move(disconnecting);
      }
      // Counts every pass, including one whose connect failed.
      ++churn_cycles;
    }
  });

  (void)lookups(rt, manager, false);  // warm-up
  Times raw, resolved;
  for (int r = 0; r < kRepeats; ++r) {
    // Raw and resolved loops follow each other within each repeat, so a slow spell of the machine
    // or of the churn falls on both.
    for (bool resolve : {false, true}) {
      auto t = lookups(rt, manager, resolve);
      auto& into = resolve ? resolved : raw;
      into.us.insert(into.us.end(), t.us.begin(), t.us.end());
      into.failures += t.failures;
    }
  }
  // The flag is checked once per pass, so the churn finishes its current connect and disconnect
  // first. The join must come before main's locals go away, since the task refers to them.
  stop_churn = true;
  runtime::block_on(rt, churn.join());
  (void)runtime::block_on(rt, manager->disconnect("bench"));

  const auto line = [](const char* what, const Times& t) {
    // The maximum is the percentile at 1.0.
    std::printf("%-34s mean %6.2f us  p50 %6.2f us  p99 %6.2f us  max %8.1f us  (%zu look-ups, %d failures)\n", what,
                mean(t.us), percentile(t.us, 0.50), percentile(t.us, 0.99), percentile(t.us, 1.0), t.us.size(),
                t.failures);
  };
  line("manager get_connection (raw):", raw);
  line("commands resolve_connection:", resolved);
  std::printf("resolve / raw: mean %.3f, p50 %.3f, p99 %.3f (target <= 1.1); resolve p99 %.2f us (target < 50); "
              "connect+disconnect cycles meanwhile: %d\n",
              mean(resolved.us) / mean(raw.us), percentile(resolved.us, 0.50) / percentile(raw.us, 0.50),
              percentile(resolved.us, 0.99) / percentile(raw.us, 0.99), percentile(resolved.us, 0.99),
              churn_cycles.load());
  // Only failed look-ups make the run fail; the ratios and their targets are for reading.
  return raw.failures + resolved.failures == 0 ? 0 : 1;
}
