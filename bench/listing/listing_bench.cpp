// list_tables of a schema of 2,000 tables (20,000 columns; every tenth table has two foreign keys) against
// `psql -Atc` running the same statement, rounds interleaved; resolve_columns hits on a 300-column
// table against copying the same record out of a plain hash map; and list_tables of a SQLite file
// of 1,000 tables against the sqlite3 shell running the statements the listing sent (its list and
// PRAGMAs, recorded by a hook). Prints the medians and their ratios.
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/introspector.hpp"
#include "db/manager.hpp"
#include "db/postgres/listing.hpp"
#include "db/schema/cache.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using db::introspector::SchemaIntrospector;

// Times three operations against a baseline and prints medians and a ratio for each: listing a
// PostgreSQL schema against psql, cached column look-ups against copies from an in-memory map, and
// listing a SQLite file against the sqlite3 shell. Each database gets its fixture before a driver
// opens on it, and a listing with the wrong table count ends the run with exit code 1 before its
// ratio is printed. Both connections carry a counting hook. It proves that cache hits sent no
// statement, and it records the SQLite statements that the shell then replays.
constexpr int kTables = 2000;
constexpr int kColumns = 10;
// Rounds that enter the medians. The two listing loops run one more and drop it; the look-up loop
// runs just these seven, since its cache is filled beforehand.
constexpr int kRounds = 7;
constexpr int kWide = 300;
constexpr int kHits = 20000;

class Counter final : public db::QueryHook {
 public:
  // The counter goes up before the lock is taken, so counting never depends on the mutex. The text
  // is stored as an own string because it is read long after the event is gone.
  void on_query(std::string_view, const db::types::SqlLogCategory&, const db::QueryEvent& event) override {
    ++sent;
    std::lock_guard lock(mutex);
    if (keep) texts.emplace_back(event.sql);
  }
  // Atomic because main reads it without taking the mutex.
  std::atomic<std::size_t> sent{0};
  std::mutex mutex;
  bool keep = false;  // guarded by mutex
  // In order of arrival, which is the order the shell script replays them in.
  std::vector<std::string> texts;
};

constexpr int kSqliteTables = 1000;

// kSqliteTables tables in a fresh file; table 10k+9 links tables 10k and 10k+1.
bool build_sqlite_fixture(const std::string& path) {
  // A file left under the same name would make the first CREATE TABLE fail.
  std::remove(path.c_str());
  // One transaction for the whole script; otherwise SQLite would commit each of the 1,000 CREATE
  // TABLE statements separately.
  std::string script = "BEGIN;\n";
  char name[16];
  for (int i = 0; i < kSqliteTables; ++i) {
    std::snprintf(name, sizeof name, "t%04d", i);
    // For i = 19 this makes t0019, which references t0010 and t0011, both created earlier in the
    // script. With 1,000 tables, 100 are such links. They hold nothing but their two key columns,
    // unlike the link tables of the PostgreSQL fixture.
    if (i % 10 == 9) {
      char a[16], b[16];
      std::snprintf(a, sizeof a, "t%04d", i - 9);
      std::snprintf(b, sizeof b, "t%04d", i - 8);
      script += std::string("CREATE TABLE ") + name + " (a INTEGER REFERENCES " + a + " (id), b INTEGER REFERENCES " +
                b + " (id), PRIMARY KEY (a, b));\n";
    } else {
      script += std::string("CREATE TABLE ") + name + " (id INTEGER PRIMARY KEY, label TEXT, amount NUMERIC);\n";
    }
  }
  script += "COMMIT;\n";
  const std::string script_path = path + ".sql";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the shell opens the script.
  std::ofstream(script_path) << script;
  return std::system(("sqlite3 '" + path + "' < '" + script_path + "'").c_str()) == 0;
}

// Seconds for the sqlite3 shell running `script` on `path`, and the lines it printed.
std::optional<std::pair<double, std::size_t>> sqlite_shell(const std::string& path, const std::string& script_path) {
  return bench::timed_lines("sqlite3 '" + path + "' < '" + script_path + "'");
}

// Accepts both result kinds, since commands return no rows while a SELECT does. The statement is
// cut to 200 characters in the message because the fixture's DO block is long. The result is
// cleared on success and on failure alike.
bool exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.substr(0, 200).c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

// kTables tables of kColumns columns; table 10k+9 references tables 10k and 10k+1 from its key
// columns and has eight more (so it is no join table: the flags are computed, all false).
bool build_fixture(PGconn* c, const std::string& schema) {
  // Keeps the notices of the DROP ... CASCADE statements out of the output.
  exec(c, "SET client_min_messages = warning");
  if (!exec(c, "DROP SCHEMA IF EXISTS " + schema + " CASCADE") || !exec(c, "CREATE SCHEMA " + schema)) return false;
  // Starts at 2 because id is the first column: id and c2 to c10 make kColumns.
  std::string columns;
  for (int i = 2; i <= kColumns; ++i) columns += ", c" + std::to_string(i) + " text";
  std::string link_columns;
  // Starts at 3 because a and b come first. Link tables thus also have ten columns, which keeps
  // the printed total of kTables * kColumns right.
  for (int i = 3; i <= kColumns; ++i) link_columns += ", c" + std::to_string(i) + " integer";
  // The loop runs inside the server, so 2,000 tables cost one round trip. It counts upwards
  // because a referenced table must exist already: i = 19 creates t0019 with references to t0010
  // and t0011. The lpad arguments fill the %s places in order.
  const std::string block =
      "DO $$ BEGIN FOR i IN 0.." + std::to_string(kTables - 1) +
      " LOOP IF i % 10 = 9 THEN EXECUTE format('CREATE TABLE " + schema +
      ".t%s (a integer REFERENCES " + schema + ".t%s, b integer REFERENCES " + schema + ".t%s" + link_columns +
      ", PRIMARY KEY (a, b))', lpad(i::text, 4, '0'), lpad((i - 9)::text, 4, '0'), lpad((i - 8)::text, 4, '0'));"
      " ELSE EXECUTE format('CREATE TABLE " + schema + ".t%s (id integer PRIMARY KEY" + columns +
      ")', lpad(i::text, 4, '0')); END IF; END LOOP; END $$";
  if (!exec(c, block)) return false;
  // The wide table has a schema of its own, so that the listing of the main schema still finds
  // exactly kTables tables.
  std::string wide = "CREATE TABLE " + schema + "_wide.wide (id integer PRIMARY KEY";
  // Runs from 1 to 299, which with id gives the 300 columns that the look-ups check for.
  for (int i = 1; i < kWide; ++i) wide += ", c" + std::to_string(i) + (i % 3 == 0 ? " numeric(10,2)" : " text");
  wide += ")";
  // The chain stops at the first failure. ANALYZE without a table name covers what the role may
  // analyze in the whole database, so the planner has statistics for the new tables.
  return exec(c, "DROP SCHEMA IF EXISTS " + schema + "_wide CASCADE") && exec(c, "CREATE SCHEMA " + schema + "_wide") &&
         exec(c, wide) && exec(c, "ANALYZE");
}

// All n look-ups run in one coroutine, so the cost of entering the runtime is paid once per batch
// and not once per look-up. The connection is held by reference and must outlive the coroutine;
// the schema name is copied into it. An answer of the wrong width ends the batch with false.
boost::asio::awaitable<bool> hits(const db::DatabaseConnection& conn, std::string schema, int n) {
  for (int i = 0; i < n; ++i) {
    auto op = SchemaIntrospector::resolve_columns(conn, schema, "wide");
    auto r = co_await std::move(op);
    if (!r || r->column_names.size() != kWide) co_return false;
  }
  co_return true;
}

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  const db::types::ConnectParams p = std::move(*loaded);
  const std::string schema = "vd_bench_listing";

  PGconn* raw = PQconnectdb(bench::conninfo(p).c_str());
  // The fixture is built on a plain connection that is closed before the measuring starts.
  if (PQstatus(raw) != CONNECTION_OK || !build_fixture(raw, schema)) return 1;
  PQfinish(raw);

  runtime::Runtime rt;
  // The cache is handed to the driver here because the look-up part below measures answers from
  // it.
  auto cache = std::make_shared<db::schema::SchemaCache>();
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, cache));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    return 1;
  }
  auto counter = std::make_shared<Counter>();
  db::DatabaseConnection conn(std::move(*driver), "bench",
                              std::make_shared<const std::vector<std::shared_ptr<db::QueryHook>>>(
                                  std::vector<std::shared_ptr<db::QueryHook>>{counter}));

  // The same statement for psql, the schema written in as a literal.
  std::string literal_sql(db::postgres::list_tables_sql);
  // Replaces each occurrence, since psql gets no bound parameter. The loop ends because the quoted
  // schema name contains no "$1" itself.
  for (std::size_t at; (at = literal_sql.find("$1")) != std::string::npos;) literal_sql.replace(at, 2, "'" + schema + "'");

  std::vector<double> ours, theirs;
  std::size_t joins = 0;
  // Both sides run in each round, so a slow spell of the server or machine falls on both and
  // distorts the ratio less.
  for (int r = 0; r < kRounds + 1; ++r) {  // the first round of each warms up
    const auto start = Clock::now();
    auto tables = runtime::block_on(rt, SchemaIntrospector::list_tables(conn, schema));
    const double took = bench::seconds(Clock::now() - start);
    if (!tables || tables->size() != kTables) {
      std::fprintf(stderr, "list_tables failed: %s\n", tables ? "wrong count" : tables.error().display().c_str());
      return 1;
    }
    joins = 0;
    for (const auto& t : *tables) joins += t.is_join_table ? 1 : 0;
    const auto shell = bench::psql_atc(p, literal_sql);
    // One printed line per table is expected, which confirms that both sides did the same listing.
    if (!shell || shell->second != kTables) {
      std::fprintf(stderr, "psql failed or printed another count\n");
      return 1;
    }
    // Skipped only after the checks, so the warm-up round has to be correct too.
    if (r == 0) continue;
    ours.push_back(took);
    theirs.push_back(shell->first);
  }
  const double ours_median = bench::percentile(ours, 0.5) * 1000.0;
  const double psql_median = bench::percentile(theirs, 0.5) * 1000.0;
  std::printf("tables: %d (%d columns, %zu join tables)\n", kTables, kTables * kColumns, joins);
  std::printf("psql -Atc:    median %9.2f ms, best %9.2f ms\n", psql_median, bench::percentile(theirs, 0.0) * 1000.0);
  std::printf("list_tables:  median %9.2f ms, best %9.2f ms  (list_tables / psql = %.3f, target <= 1.2)\n",
              ours_median, bench::percentile(ours, 0.0) * 1000.0, ours_median / psql_median);

  // resolve_columns hits: one read fills the cache, then kHits answers from it.
  const std::string wide_schema = schema + "_wide";
  auto filled = runtime::block_on(rt, SchemaIntrospector::resolve_columns(conn, wide_schema, "wide"));
  if (!filled || filled->column_names.size() != kWide) {
    std::fprintf(stderr, "resolve_columns failed\n");
    return 1;
  }
  // Read after the filling call, so the statements that call sent are not taken for those of a
  // hit.
  const std::size_t sent_before = counter->sent.load();
  std::unordered_map<std::string, db::types::ResolvedColumns> plain;
  // Same key and same record as the cache look-up, so the baseline also pays for building the key
  // and copying 300 columns.
  plain.emplace(conn.cache_key(wide_schema, "wide"), *filled);
  std::vector<double> hit_rounds, map_rounds;
  for (int r = 0; r < kRounds; ++r) {
    auto start = Clock::now();
    if (!runtime::block_on(rt, hits(conn, wide_schema, kHits))) {
      std::fprintf(stderr, "a hit failed\n");
      return 1;
    }
    hit_rounds.push_back(bench::seconds(Clock::now() - start) / kHits);
    start = Clock::now();
    // Using each copy's size keeps the copies from being optimized away. The sum must come to
    // 20,000 * 300 = 6,000,000.
    std::size_t seen = 0;
    for (int i = 0; i < kHits; ++i) {
      const std::string key = conn.cache_key(wide_schema, "wide");
      db::types::ResolvedColumns copy = plain.at(key);
      seen += copy.column_names.size();
    }
    map_rounds.push_back(bench::seconds(Clock::now() - start) / kHits);
    if (seen != static_cast<std::size_t>(kHits) * kWide) return 1;
  }
  // A look-up that went to the database would still return the right columns, so only the
  // statement count shows that the cache answered.
  if (counter->sent.load() != sent_before) {
    std::fprintf(stderr, "a hit sent a statement\n");
    return 1;
  }
  const double hit_us = bench::percentile(hit_rounds, 0.5) * 1e6;
  const double map_us = bench::percentile(map_rounds, 0.5) * 1e6;
  std::printf("hash map copy:          median %8.2f us per call\n", map_us);
  std::printf("resolve_columns hit:    median %8.2f us per call  (hit / copy = %.3f, target <= 3)\n", hit_us,
              hit_us / map_us);

  runtime::block_on(rt, conn.close());

  // SQLite: 1,000 tables against the sqlite3 shell running the statements the listing sent.
  const std::string file = "/tmp/vd_bench_listing_" + std::to_string(::getpid()) + ".sqlite";
  if (!build_sqlite_fixture(file)) return 1;
  db::types::ConnectParams lite;
  lite.driver = db::schema::DatabaseEngine::Sqlite;
  lite.filePath = file;
  auto lite_driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(lite, nullptr));
  if (!lite_driver) {
    std::fprintf(stderr, "open failed: %s\n", lite_driver.error().display().c_str());
    return 1;
  }
  auto lite_counter = std::make_shared<Counter>();
  db::DatabaseConnection lite_conn(std::move(*lite_driver), "bench-lite",
                                   std::make_shared<const std::vector<std::shared_ptr<db::QueryHook>>>(
                                       std::vector<std::shared_ptr<db::QueryHook>>{lite_counter}));
  // Recording is on for this one listing only. Left on, the timed rounds would add their
  // statements again and the count printed per listing would be too high.
  lite_counter->keep = true;
  auto first = runtime::block_on(rt, SchemaIntrospector::list_tables(lite_conn, "main"));
  lite_counter->keep = false;
  if (!first || first->size() != kSqliteTables) {
    std::fprintf(stderr, "SQLite list_tables failed\n");
    return 1;
  }
  std::size_t lite_joins = 0;
  for (const auto& t : *first) lite_joins += t.is_join_table ? 1 : 0;
  const std::string script_path = file + ".list.sql";
  {
    // The inner block closes the script before the shell reads it. Each text gets a semicolon
    // because the shell runs a statement only once it is terminated.
    std::ofstream script(script_path);
    for (const auto& text : lite_counter->texts) script << text << ";\n";
  }
  std::vector<double> lite_ours, lite_shell;
  for (int r = 0; r < kRounds + 1; ++r) {
    const auto start = Clock::now();
    auto tables = runtime::block_on(rt, SchemaIntrospector::list_tables(lite_conn, "main"));
    const double took = bench::seconds(Clock::now() - start);
    if (!tables || tables->size() != kSqliteTables) return 1;
    const auto shell = sqlite_shell(file, script_path);
    if (!shell) {
      std::fprintf(stderr, "sqlite3 failed\n");
      return 1;
    }
    if (r == 0) continue;
    lite_ours.push_back(took);
    lite_shell.push_back(shell->first);
  }
  const double lite_median = bench::percentile(lite_ours, 0.5) * 1000.0;
  const double shell_median = bench::percentile(lite_shell, 0.5) * 1000.0;
  std::printf("sqlite tables: %d (%zu join tables), %zu statements per listing\n", kSqliteTables, lite_joins,
              lite_counter->texts.size());
  std::printf("sqlite3 shell: median %9.2f ms, best %9.2f ms\n", shell_median,
              bench::percentile(lite_shell, 0.0) * 1000.0);
  std::printf("list_tables:   median %9.2f ms, best %9.2f ms  (list_tables / sqlite3 = %.3f, target <= 1.2)\n",
              lite_median, bench::percentile(lite_ours, 0.0) * 1000.0, lite_median / shell_median);
  runtime::block_on(rt, lite_conn.close());
  std::remove(file.c_str());
  std::remove((file + ".sql").c_str());
  std::remove(script_path.c_str());

  // The connection that built the fixture was closed before the measuring, so the cleanup opens
  // another.
  PGconn* cleanup = PQconnectdb(bench::conninfo(p).c_str());
  exec(cleanup, "SET client_min_messages = warning");
  exec(cleanup, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  exec(cleanup, "DROP SCHEMA IF EXISTS " + schema + "_wide CASCADE");
  PQfinish(cleanup);
  return 0;
}
