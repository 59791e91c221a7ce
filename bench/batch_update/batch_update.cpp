// 1,000 UPDATEs through execute_dml_batch_tx (one transaction, one pooled connection) against a
// raw libpq loop sending the same statements with the same parameters in one transaction on an
// open connection in this process, rounds taken in turn; psql running them in one transaction
// is timed as a whole process beside them. Prints the median of the rounds of each.
//
//   batch_update [--json]        --json prints one object of figures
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

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// BEGIN, the statements with their parameters as text (their types left to the server), COMMIT,
// on one open blocking connection; seconds.
double raw_batch(PGconn* c, const std::vector<std::pair<std::string, std::string>>& params) {
  const auto start = Clock::now();
  const auto must = [c](PGresult* r) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "raw statement failed: %s\n", PQerrorMessage(c));
      std::exit(1);
    }
    PQclear(r);
  };
  must(PQexec(c, "BEGIN"));
  for (const auto& [n, id] : params) {
    const char* values[2] = {n.c_str(), id.c_str()};
    must(PQexecParams(c, "UPDATE vd_bench_batch SET n = n + $1 WHERE id = $2", 2, nullptr, values, nullptr, nullptr, 0));
  }
  must(PQexec(c, "COMMIT"));
  return seconds_of(Clock::now() - start);
}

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

int main(int argc, char** argv) {
  const bool json = argc > 1 && std::string(argv[1]) == "--json";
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
  {
    std::ofstream out(script);
    out << "BEGIN;\n";
    for (int i = 1; i <= kStatements; ++i) {
      batch.push_back({"UPDATE vd_bench_batch SET n = n + $1 WHERE id = $2",
                       {db::types::DbValue::Int{1}, db::types::DbValue::Int{i}}});
      out << "UPDATE vd_bench_batch SET n = n + 1 WHERE id = " << i << ";\n";
    }
    out << "COMMIT;\n";
  }

  std::vector<std::pair<std::string, std::string>> raw_params;
  for (int i = 1; i <= kStatements; ++i) raw_params.emplace_back("1", std::to_string(i));
  PGconn* raw = PQconnectdb(bench::conninfo(p).c_str());
  if (PQstatus(raw) != CONNECTION_OK) {
    std::fprintf(stderr, "raw connect failed: %s\n", PQerrorMessage(raw));
    return 1;
  }

  std::vector<double> ours, theirs, psql;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    auto counts = runtime::block_on(rt, conn.execute_dml_batch_tx(batch));
    ours.push_back(seconds_of(Clock::now() - start));
    must(counts, "batch");
    theirs.push_back(raw_batch(raw, raw_params));
    psql.push_back(psql_run(url, script));
  }
  PQfinish(raw);
  must(runtime::block_on(rt, conn.execute_raw("DROP TABLE vd_bench_batch")), "drop");
  runtime::block_on(rt, conn.close());
  std::remove(script.c_str());

  const double our_s = median_of(ours), raw_s = median_of(theirs), psql_s = median_of(psql);
  if (json) {
    std::printf("{\"statements\": %d, \"rounds\": %d, \"ours_ms\": %.3f, \"raw_ms\": %.3f, \"psql_ms\": %.3f}\n",
                kStatements, kRounds, our_s * 1000, raw_s * 1000, psql_s * 1000);
    return 0;
  }
  std::printf("execute_dml_batch_tx, %d UPDATEs:          %8.2f ms\n", kStatements, our_s * 1000);
  std::printf("raw libpq loop, one transaction, open:     %8.2f ms\n", raw_s * 1000);
  std::printf("psql, one transaction (whole process):     %8.2f ms\n", psql_s * 1000);
  std::printf("ours / raw = %.2f (target <= 1.30), median of %d rounds taken in turn\n", our_s / raw_s, kRounds);
  return 0;
}
