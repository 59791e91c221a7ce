// A MariaDB lease against the raw client: 32 tasks x 2,000 leases on one pool of 5, each a ping
// (SELECT 1) or a checked read of SELECT 1 (the read-only transaction, the statement and the
// session reset), against 5 blocking libmariadb connections doing as many text SELECT 1 round
// trips, one thread each. Also one task alone: a lease of each kind against one raw round trip.
//
//   mysql_lease raw|ping|read [--json]      --json prints one object
//
// VD_BENCH_PINGS sets the leases per task (default 2,000), VD_BENCH_TASKS the tasks (32).
#include <mysql.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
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
using bench::seconds;

const int kTasks = std::getenv("VD_BENCH_TASKS") ? std::atoi(std::getenv("VD_BENCH_TASKS")) : 32;
const int kPerTask = std::getenv("VD_BENCH_PINGS") ? std::atoi(std::getenv("VD_BENCH_PINGS")) : 2000;
constexpr int kRawConnections = 5;

MYSQL* raw_connect(const db::types::ConnectParams& p) {
  MYSQL* m = mysql_init(nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(), p.port, nullptr,
                         0) == nullptr) {
    std::fprintf(stderr, "connect failed: %s\n", mysql_error(m));
    std::exit(1);
  }
  return m;
}

bool raw_select1(MYSQL* m) {
  if (mysql_real_query(m, "SELECT 1", 8) != 0) return false;
  MYSQL_RES* r = mysql_store_result(m);
  const bool one = r != nullptr && mysql_num_rows(r) == 1;
  mysql_free_result(r);
  return one;
}

struct Figures {
  double per_s = 0;     // leases (or raw round trips) per second, all tasks together
  double alone_us = 0;  // one after another on one task (one connection)
  int failures = 0;
};

Figures raw_loop(const db::types::ConnectParams& p) {
  Figures f;
  std::vector<MYSQL*> conns;
  for (int i = 0; i < kRawConnections; ++i) conns.push_back(raw_connect(p));
  const int total = kTasks * kPerTask;
  std::mutex mutex;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kRawConnections; ++i) {
    threads.emplace_back([&, i] {
      int failures = 0;
      for (int n = i; n < total; n += kRawConnections) failures += raw_select1(conns[i]) ? 0 : 1;
      std::lock_guard lock(mutex);
      f.failures += failures;
    });
  }
  for (auto& t : threads) t.join();
  f.per_s = total / seconds(Clock::now() - start);
  const auto at = Clock::now();
  for (int n = 0; n < kPerTask; ++n) f.failures += raw_select1(conns[0]) ? 0 : 1;
  f.alone_us = seconds(Clock::now() - at) * 1e6 / kPerTask;
  for (auto* c : conns) mysql_close(c);
  return f;
}

Figures pool_loop(runtime::Runtime& rt, const db::types::ConnectParams& p, bool read) {
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, nullptr));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    std::exit(1);
  }
  db::DatabaseConnection conn(std::move(*driver), "bench", nullptr);
  // One lease: acquire, the statement (and for a read its transaction), the reset, release.
  const auto lease = [&]() -> boost::asio::awaitable<bool> {
    if (read) {
      auto rows = co_await conn.read_only_query("SELECT 1");
      co_return rows && rows->rows.size() == 1;
    }
    auto pinged = co_await conn.ping();
    co_return pinged.has_value();
  };
  Figures f;
  std::mutex mutex;
  const auto start = Clock::now();
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
      int failures = 0;
      for (int n = 0; n < kPerTask; ++n) {
        auto op = lease();
        if (!co_await std::move(op)) ++failures;
      }
      std::lock_guard lock(mutex);
      f.failures += failures;
    }));
  }
  for (auto& task : tasks) runtime::block_on(rt, task.join());
  f.per_s = kTasks * kPerTask / seconds(Clock::now() - start);
  runtime::block_on(rt, [&]() -> boost::asio::awaitable<void> {
    const auto at = Clock::now();
    for (int n = 0; n < kPerTask; ++n) {
      auto op = lease();
      if (!co_await std::move(op)) ++f.failures;
    }
    f.alone_us = seconds(Clock::now() - at) * 1e6 / kPerTask;
  }());
  runtime::block_on(rt, conn.close());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") json = true;
    else mode = a;
  }
  if (mode != "raw" && mode != "ping" && mode != "read") {
    std::fprintf(stderr, "usage: mysql_lease raw|ping|read [--json]\n");
    return 2;
  }
  auto loaded = bench::test_mysql_params();
  if (!loaded) return 1;
  runtime::Runtime rt;
  Figures f;
  if (mode == "raw") {
    raw_loop(*loaded);  // warm-up of the server
    f = raw_loop(*loaded);
  } else {
    f = pool_loop(rt, *loaded, mode == "read");
  }
  if (json) {
    std::printf("{\"tasks\": %d, \"per_task\": %d, \"per_s\": %.1f, \"alone_us\": %.2f, \"failures\": %d}\n", kTasks,
                kPerTask, f.per_s, f.alone_us, f.failures);
  } else {
    std::printf("%-5s %d tasks x %d: %9.0f per s; alone %.1f us; failures %d\n", mode.c_str(), kTasks, kPerTask,
                f.per_s, f.alone_us, f.failures);
  }
  return f.failures == 0 ? 0 : 1;
}
