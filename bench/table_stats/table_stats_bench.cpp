// get_table_stats_inner of a 1,000,000-row table with 4 range-typed columns (and a text column,
// which gets no min/max statement), each round a fresh fetch (the table invalidated first),
// against psql sending the same statements, names written in as literals, timed by its \timing.
// The statement list is checked against what the fetch sent (through a recording hook) before
// anything is timed. Rounds alternate between the two. Prints the median and best round of each
// and their ratio.
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/manager.hpp"
#include "db/postgres/stats_definition.hpp"
#include "db/schema/access.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::SqlRecorder;
using bench::exec;
namespace pg = db::postgres;

// Compares the time of a statistics fetch through SchemaAccess with the time psql reports for the
// same SQL. main builds the table over a plain libpq connection, fetches once with a recorder
// attached, and goes on only if the recorded statements equal the expected list. That list then
// becomes the psql script, so both sides do the same work on the server. The cache is shared by
// the driver, the SchemaAccess and main, which is how main can drop the table's entry before each
// timed fetch.
constexpr int kRows = 1'000'000;
constexpr int kRounds = 15;
const std::string kSchema = "vd_bench_stats";
const std::string kTable = "facts";

// Built once; a later run finds it in place.
bool build_fixture(PGconn* c) {
  // On a missing schema or table the query fails, the status test is false and PQgetvalue is not
  // reached, so the fixture gets built.
  PGresult* r = PQexec(c, ("SELECT count(*) FROM " + kSchema + "." + kTable).c_str());
  const bool present = PQresultStatus(r) == PGRES_TUPLES_OK && std::atoi(PQgetvalue(r, 0, 0)) == kRows;
  PQclear(r);
  if (present) return true;
  // The chain stops at the first statement that fails. The drop clears a table with another row
  // count, and ANALYZE comes last so that the planner's statistics describe the loaded rows. Row
  // 250,000, for example, gets amount (250000 % 100000) / 100 = 500.00 and label 'label 0'.
  return exec(c, "DROP SCHEMA IF EXISTS " + kSchema + " CASCADE") && exec(c, "CREATE SCHEMA " + kSchema) &&
         exec(c, "CREATE TABLE " + kSchema + "." + kTable +
                     " (id bigint PRIMARY KEY, amount numeric(12,2), day date, at timestamptz, label text)") &&
         exec(c, "INSERT INTO " + kSchema + "." + kTable +
                     " SELECT i, (i % 100000) / 100.0, DATE '2020-01-01' + (i % 2000), "
                     "TIMESTAMPTZ '2020-01-01 00:00:00+00' + i * interval '1 second', 'label ' || (i % 500) "
                     "FROM generate_series(1, " + std::to_string(kRows) + ") i") &&
         exec(c, "ANALYZE " + kSchema + "." + kTable);
}

// $1 and $2 written in as the literals they bind.
std::string with_literals(std::string_view sql) {
  // The search resumes where the literal was put in, which ends because neither value contains a
  // mark. It matches plain text, so "$1" would also hit the start of "$10": the statements may use
  // only $1 and $2. Those without marks, such as the min/max ones, come out unchanged.
  std::string out(sql);
  for (const auto& [mark, value] : {std::pair{std::string("$1"), kSchema}, std::pair{std::string("$2"), kTable}}) {
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
      out.replace(at, mark.size(), "'" + value + "'");
    }
  }
  return out;
}

// One psql session running the statements once under \timing: the sum of its times, in seconds.
std::optional<double> psql_round(const db::types::ConnectParams& p, const std::string& script) {
  // -X skips the user's psqlrc, -o drops the result rows while the timing lines still reach the
  // pipe, and ON_ERROR_STOP turns a failed statement into a non-zero exit status.
  const std::string cmd = "PGPASSWORD='" + p.password + "' psql -X -q -v ON_ERROR_STOP=1 -o /dev/null -h " + p.host +
                          " -p " + std::to_string(p.port) + " -U " + p.user + " -d " + p.database + " -f " + script;
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  double ms = 0;
  int seen = 0;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    double t = 0;
    // Only the number is taken, so "Time: 1234.567 ms (00:01.235)", the form psql uses from one
    // second up, counts as 1234.567.
    if (std::sscanf(line, "Time: %lf ms", &t) == 1) {
      ms += t;
      ++seen;
    }
  }
  // A run without a single timing line counts as failed; otherwise it would pass as a round of 0
  // seconds.
  if (::pclose(out) != 0 || seen == 0) return std::nullopt;
  return ms / 1000.0;
}

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  const db::types::ConnectParams p = std::move(*loaded);

  PGconn* raw = PQconnectdb(bench::conninfo(p).c_str());
  if (PQstatus(raw) != CONNECTION_OK || !build_fixture(raw)) return 1;
  PQfinish(raw);

  runtime::Runtime rt;
  auto recorder = std::make_shared<SqlRecorder>();
  auto cache = std::make_shared<db::schema::SchemaCache>();
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, cache));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    return 1;
  }
  // The recorder is attached after the driver has been opened, so statements sent while opening
  // are not in its list.
  db::DatabaseConnection conn(std::move(*driver), "bench",
                              std::make_shared<const std::vector<std::shared_ptr<db::QueryHook>>>(
                                  std::vector<std::shared_ptr<db::QueryHook>>{recorder}));
  db::schema::SchemaAccess access(cache, nullptr);
  const std::string key = conn.cache_key(kSchema, kTable);

  auto first = runtime::block_on(rt, access.get_table_stats_inner(conn, kSchema, kTable, true));
  if (!first) {
    std::fprintf(stderr, "statistics failed: %s\n", first.error().display().c_str());
    return 1;
  }
  // Six statements for five columns: two for the whole table and one for each column but label.
  // The comparison below also covers their order.
  const std::vector<std::string> expected = {
      std::string(pg::row_estimate_stats_sql), std::string(pg::column_stats_sql),
      pg::min_max_sql("id", kSchema, kTable),  pg::min_max_sql("amount", kSchema, kTable),
      pg::min_max_sql("day", kSchema, kTable), pg::min_max_sql("at", kSchema, kTable)};
  if (recorder->sql != expected || first->columns.size() != 5 || first->row_count != kRows) {
    std::fprintf(stderr, "the psql list does not match the fetch's %zu statements (%zu columns, %lld rows)\n",
                 recorder->sql.size(), first->columns.size(), static_cast<long long>(first->row_count));
    return 1;
  }

  const auto script = std::filesystem::temp_directory_path() / ("vd-table-stats-" + std::to_string(::getpid()) + ".sql");
  {
    // The inner scope closes the stream, so the whole script is on file before psql reads it.
    std::ofstream out(script);
    out << "\\timing on\n";
    for (const auto& sql : expected) out << with_literals(sql) << ";\n";
  }

  auto ours_round = [&]() -> std::optional<double> {
    // Dropped before the clock starts, so the time covers the fetch alone.
    runtime::block_on(rt, cache->invalidate_table(key));
    const auto start = Clock::now();
    auto s = runtime::block_on(rt, access.get_table_stats_inner(conn, kSchema, kTable, true));
    const double took = bench::seconds(Clock::now() - start);
    if (!s || s->columns.size() != 5) return std::nullopt;
    return took;
  };
  for (int i = 0; i < 2; ++i) {  // warm-up of both
    if (!ours_round() || !psql_round(p, script.string())) return 1;
  }
  std::vector<double> ours, theirs;
  for (int r = 0; r < kRounds; ++r) {
    auto a = ours_round();
    auto b = psql_round(p, script.string());
    if (!a || !b) {
      std::fprintf(stderr, "round %d failed\n", r);
      return 1;
    }
    ours.push_back(*a);
    theirs.push_back(*b);
  }
  std::filesystem::remove(script);
  runtime::block_on(rt, conn.close());

  // With 15 rounds, 0.5 picks index 7 of the sorted times, the eighth, and 0.0 picks the fastest.
  const double ours_median = bench::percentile(ours, 0.5) * 1000.0;
  const double psql_median = bench::percentile(theirs, 0.5) * 1000.0;
  std::printf("statements per fetch: %zu (1,000,000 rows, 4 range columns)\n", expected.size());
  std::printf("psql (\\timing):        median %8.2f ms, best %8.2f ms\n", psql_median,
              bench::percentile(theirs, 0.0) * 1000.0);
  // The ratio is of the two medians: 120 ms against 100 ms prints 1.200. The target is only
  // printed; the exit status is 0 on either side of it.
  std::printf("get_table_stats_inner: median %8.2f ms, best %8.2f ms  (ours / psql = %.3f, target <= 1.2)\n",
              ours_median, bench::percentile(ours, 0.0) * 1000.0, ours_median / psql_median);
  return 0;
}
