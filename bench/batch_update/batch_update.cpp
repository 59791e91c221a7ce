// 1,000 UPDATEs through execute_dml_batch_tx (one transaction, one pooled connection) against
// the same statements in one psql transaction, in the same run. Prints the best of several
// rounds of each and their ratio; psql's connection set-up is measured apart and taken out.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/manager.hpp"
#include "bench_support.hpp"
#include "db/types/connection.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;

constexpr int kStatements = 1000;
constexpr int kRounds = 7;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wall time of one psql run of `script` (a file), connection included.
double psql_run(const std::string& url, const std::string& script) {
  const std::string command = "psql -X -q -v ON_ERROR_STOP=1 '" + url + "' -f " + script + " > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "psql failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_of(Clock::now() - start);
}

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  db::types::ConnectParams p = std::move(*loaded);
  // The password travels in the environment, not on psql's command line.
  setenv("PGPASSWORD", p.password.c_str(), 1);
  const std::string url = "postgresql://" + p.user + "@" + p.host + ":" + std::to_string(p.port) + "/" + p.database +
                          "?sslmode=disable";

  runtime::Runtime rt;
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, nullptr));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    return 1;
  }
  db::DatabaseConnection conn(std::move(*driver), "bench", nullptr);
  const auto must = [](const auto& result, const char* what) {
    if (!result) {
      std::fprintf(stderr, "%s failed: %s\n", what, result.error().display().c_str());
      std::exit(1);
    }
  };
  must(runtime::block_on(rt, conn.execute_raw("DROP TABLE IF EXISTS vd_bench_batch")), "drop");
  must(runtime::block_on(rt, conn.execute_raw("CREATE TABLE vd_bench_batch (id int PRIMARY KEY, n int NOT NULL)")),
       "create");
  must(runtime::block_on(rt, conn.execute_raw(
                                 "INSERT INTO vd_bench_batch SELECT g, 0 FROM generate_series(1, 1000) g")),
       "fill");

  std::vector<db::DmlStatement> batch;
  const std::string script = "/tmp/vd-bench-batch-" + std::to_string(::getpid()) + ".sql";
  const std::string empty_script = script + ".empty";
  {
    std::ofstream out(script);
    out << "BEGIN;\n";
    for (int i = 1; i <= kStatements; ++i) {
      batch.push_back({"UPDATE vd_bench_batch SET n = n + $1 WHERE id = $2",
                       {db::types::DbValue::Int{1}, db::types::DbValue::Int{i}}});
      out << "UPDATE vd_bench_batch SET n = n + 1 WHERE id = " << i << ";\n";
    }
    out << "COMMIT;\n";
    std::ofstream(empty_script) << "SELECT 1;\n";
  }

  std::vector<double> ours, theirs, startup;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    auto counts = runtime::block_on(rt, conn.execute_dml_batch_tx(batch));
    ours.push_back(seconds_of(Clock::now() - start));
    must(counts, "batch");
    theirs.push_back(psql_run(url, script));
    startup.push_back(psql_run(url, empty_script));
  }
  must(runtime::block_on(rt, conn.execute_raw("DROP TABLE vd_bench_batch")), "drop");
  runtime::block_on(rt, conn.close());
  std::remove(script.c_str());
  std::remove(empty_script.c_str());

  const double best_ours = *std::min_element(ours.begin(), ours.end());
  const double best_psql = *std::min_element(theirs.begin(), theirs.end());
  const double best_startup = *std::min_element(startup.begin(), startup.end());
  const double net_psql = std::max(best_psql - best_startup, 1e-6);
  std::printf("execute_dml_batch_tx, %d UPDATEs:        %8.2f ms\n", kStatements, best_ours * 1000);
  std::printf("psql, one transaction (connect taken out): %8.2f ms  (whole run %.2f ms, connect %.2f ms)\n",
              net_psql * 1000, best_psql * 1000, best_startup * 1000);
  std::printf("ours / psql = %.2f (target <= 1.30), best of %d rounds\n", best_ours / net_psql, kRounds);
  return 0;
}
