// get_table_stats_inner of a 1,000,000-row SQLite table (an exact COUNT(*) and the column read),
// each round a fresh fetch (the table invalidated first), against the sqlite3 shell running the
// same statements on the same file, timed by its .timer (wall time per statement). The statement
// list is checked against what the fetch sent (through a recording hook) before anything is
// timed. Rounds alternate between the two. Prints the median and best round of each, their
// ratio, and the shell's whole run (start-up and opening included) for scale.
//
// Usage: table_stats_sqlite_bench <work folder> [rounds]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/manager.hpp"
#include "db/schema/access.hpp"
#include "db/sqlite/catalog.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::SqlRecorder;

// Compares the time of a statistics fetch on a SQLite file with the sqlite3 shell running the same
// SQL on that file. main builds the file anew on each run, fetches once with a recorder attached,
// and stops unless the recorded statements, column count and row count are as expected. The
// expected list is then written out as the shell's script. Each round yields three times: our
// fetch, the shell's own statement timings, and the life of the shell process, which stays out of
// the ratio.
constexpr int kRows = 1'000'000;
const std::string kTable = "facts";

bool build_file(const std::string& path) {
  // A file from an earlier run would make CREATE TABLE fail. When there is none, the failed
  // removal does not matter.
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // One sqlite3_exec call runs both statements, and the million rows go in as a single INSERT,
  // hence in one transaction. Row 1 gets amount 0.01, day 2020-01-02, time 2020-01-01 00:00:01 and
  // 'label 1'.
  const std::string sql =
      "CREATE TABLE " + kTable +
      " (id INTEGER PRIMARY KEY, amount NUMERIC(12,2), day DATE, at TIMESTAMP, label TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
      ") INSERT INTO " + kTable +
      " SELECT i, (i % 100000) / 100.0, date('2020-01-01', '+' || (i % 2000) || ' days'), "
      "datetime('2020-01-01 00:00:00', '+' || i || ' seconds'), 'label ' || (i % 500) FROM n;";
  char* message = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "fixture: %s\n", message ? message : "?");
  // The message stays null when nothing failed, and sqlite3_free accepts null.
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

struct ShellRound {
  double statements = 0;  // the sum of .timer's "real" times, seconds
  double process = 0;     // the whole shell run, seconds
};

// Runs the script in a new shell and returns both times, or nothing when the shell cannot start,
// exits with an error or prints no timing. -bail makes it stop at the first failing statement.
std::optional<ShellRound> shell_round(const std::string& file, const std::string& script) {
  const std::string cmd = "sqlite3 -bail " + file + " < " + script;
  const auto start = Clock::now();
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  ShellRound round;
  int seen = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    double real = 0;
    // The statements' own result rows come through the same pipe; they do not match this pattern
    // and are passed over. From "Run Time: real 0.012 user 0.010 sys 0.002" only 0.012 is added.
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) {
      round.statements += real;
      ++seen;
    }
  }
  if (::pclose(out) != 0 || seen == 0) return std::nullopt;
  // Read after pclose, which waits for the shell to end, so its exit is included.
  round.process = bench::seconds(Clock::now() - start);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work folder> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  // atoi gives 0 for text that is not a number. The count has to be positive, since with 0 only
  // the warm-up runs and there are no times to take a median of.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::string file = work + "/table_stats.sqlite";
  const std::string script = work + "/table_stats.sql";
  if (!build_file(file)) return 1;

  db::types::ConnectParams p;
  p.driver = db::schema::DatabaseEngine::Sqlite;
  p.filePath = file;
  runtime::Runtime rt;
  auto recorder = std::make_shared<SqlRecorder>();
  auto cache = std::make_shared<db::schema::SchemaCache>();
  auto opened = bench::open_heard(rt, p, cache, recorder);
  if (!opened) return 1;
  // Refers into the optional, so opened has to stay alive and filled for the rest of main.
  db::DatabaseConnection& conn = *opened;
  db::schema::SchemaAccess access(cache, nullptr);
  const std::string key = conn.cache_key("main", kTable);

  auto first = runtime::block_on(rt, access.get_table_stats_inner(conn, "main", kTable, true));
  if (!first) {
    std::fprintf(stderr, "statistics failed: %s\n", first.error().display().c_str());
    return 1;
  }
  // Compared as exact text, so the quotes around the table name have to match what the fetch
  // sends.
  const std::vector<std::string> expected = {db::sqlite::row_count_sql(kTable),
                                             "PRAGMA table_info(\"" + kTable + "\")"};
  if (recorder->sql != expected || first->columns.size() != 5 || first->row_count != kRows) {
    std::fprintf(stderr, "the shell's list does not match the fetch's %zu statements (%zu columns, %lld rows)\n",
                 recorder->sql.size(), first->columns.size(), static_cast<long long>(first->row_count));
    return 1;
  }
  // The list has served its purpose; from here on the timed fetches no longer add to it.
  recorder->on = false;
  {
    // Closed at the end of this scope, so the script is complete before a shell reads it.
    std::ofstream out(script, std::ios::binary);
    out << ".timer on\n";
    for (const auto& sql : expected) out << sql << ";\n";
  }

  auto ours_round = [&]() -> std::optional<double> {
    runtime::block_on(rt, cache->invalidate_table(key));
    const auto start = Clock::now();
    auto s = runtime::block_on(rt, access.get_table_stats_inner(conn, "main", kTable, true));
    const double took = bench::seconds(Clock::now() - start);
    // The count is exact here, so each round can be checked against the number of rows inserted.
    if (!s || s->row_count != kRows || s->columns.size() != 5) return std::nullopt;
    return took;
  };
  for (int i = 0; i < 2; ++i) {  // warm-up of both
    if (!ours_round() || !shell_round(file, script)) return 1;
  }
  std::vector<double> ours, theirs, processes;
  for (int r = 0; r < rounds; ++r) {
    auto a = ours_round();
    auto b = shell_round(file, script);
    if (!a || !b) {
      std::fprintf(stderr, "round %d failed\n", r);
      return 1;
    }
    ours.push_back(*a);
    // The two shell times go into separate series: statements is compared with our fetch, process
    // only gives the whole-run median.
    theirs.push_back(b->statements);
    processes.push_back(b->process);
  }
  // Closing is a task that needs the runtime, so it is run to its end while rt still exists.
  runtime::block_on(rt, conn.close());

  const double ours_median = bench::percentile(ours, 0.5) * 1000.0;
  const double shell_median = bench::percentile(theirs, 0.5) * 1000.0;
  std::printf("SQLite, %d rows: %zu statements per fetch (COUNT(*), PRAGMA table_info)\n", kRows, expected.size());
  std::printf("sqlite3 shell (.timer):  median %8.2f ms, best %8.2f ms  (whole run median %.2f ms)\n", shell_median,
              bench::percentile(theirs, 0.0) * 1000.0, bench::percentile(processes, 0.5) * 1000.0);
  // Divides by the median of the statement times, so the shell's start-up and opening of the file
  // do not flatter our side.
  std::printf("get_table_stats_inner:   median %8.2f ms, best %8.2f ms  (ours / shell = %.3f, target <= 1.2)\n",
              ours_median, bench::percentile(ours, 0.0) * 1000.0, ours_median / shell_median);
  return 0;
}
