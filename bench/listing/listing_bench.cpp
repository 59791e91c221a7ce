// list_tables of a schema of 2,000 tables (20,000 columns; every tenth table a link table) against
// `psql -Atc` running the same statement, rounds interleaved; then resolve_columns hits on a
// 300-column table against copying the same record out of a plain hash map. Prints the medians
// and their ratios.
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

constexpr int kTables = 2000;
constexpr int kColumns = 10;
constexpr int kRounds = 7;
constexpr int kWide = 300;
constexpr int kHits = 20000;

class Counter final : public db::QueryHook {
 public:
  void on_query(std::string_view, const db::types::SqlLogCategory&, const db::QueryEvent&) override { ++sent; }
  std::atomic<std::size_t> sent{0};
};

bool exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.substr(0, 200).c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

// kTables tables of kColumns columns; table 10k+9 links tables 10k and 10k+1 (a join table).
bool build_fixture(PGconn* c, const std::string& schema) {
  if (!exec(c, "DROP SCHEMA IF EXISTS " + schema + " CASCADE") || !exec(c, "CREATE SCHEMA " + schema)) return false;
  std::string columns;
  for (int i = 2; i <= kColumns; ++i) columns += ", c" + std::to_string(i) + " text";
  std::string link_columns;
  for (int i = 3; i <= kColumns; ++i) link_columns += ", c" + std::to_string(i) + " integer";
  const std::string block =
      "DO $$ BEGIN FOR i IN 0.." + std::to_string(kTables - 1) +
      " LOOP IF i % 10 = 9 THEN EXECUTE format('CREATE TABLE " + schema +
      ".t%s (a integer REFERENCES " + schema + ".t%s, b integer REFERENCES " + schema + ".t%s" + link_columns +
      ", PRIMARY KEY (a, b))', lpad(i::text, 4, '0'), lpad((i - 9)::text, 4, '0'), lpad((i - 8)::text, 4, '0'));"
      " ELSE EXECUTE format('CREATE TABLE " + schema + ".t%s (id integer PRIMARY KEY" + columns +
      ")', lpad(i::text, 4, '0')); END IF; END LOOP; END $$";
  if (!exec(c, block)) return false;
  std::string wide = "CREATE TABLE " + schema + "_wide.wide (id integer PRIMARY KEY";
  for (int i = 1; i < kWide; ++i) wide += ", c" + std::to_string(i) + (i % 3 == 0 ? " numeric(10,2)" : " text");
  wide += ")";
  return exec(c, "DROP SCHEMA IF EXISTS " + schema + "_wide CASCADE") && exec(c, "CREATE SCHEMA " + schema + "_wide") &&
         exec(c, wide) && exec(c, "ANALYZE");
}

// Seconds for `psql -Atc sql`, and the number of lines it printed (nothing when it failed).
std::optional<std::pair<double, std::size_t>> psql(const db::types::ConnectParams& p, const std::string& sql) {
  const std::string command = "PGPASSWORD='" + p.password + "' psql -X -h " + p.host + " -p " + std::to_string(p.port) +
                              " -U " + p.user + " -d " + p.database + " -Atc \"$VD_BENCH_SQL\"";
  ::setenv("VD_BENCH_SQL", sql.c_str(), 1);
  const auto start = Clock::now();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::size_t lines = 0;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) {
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
  }
  if (::pclose(out) != 0) return std::nullopt;
  return std::pair{bench::seconds(Clock::now() - start), lines};
}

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
  if (PQstatus(raw) != CONNECTION_OK || !build_fixture(raw, schema)) return 1;
  PQfinish(raw);

  runtime::Runtime rt;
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
  for (std::size_t at; (at = literal_sql.find("$1")) != std::string::npos;) literal_sql.replace(at, 2, "'" + schema + "'");

  std::vector<double> ours, theirs;
  std::size_t joins = 0;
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
    const auto shell = psql(p, literal_sql);
    if (!shell || shell->second != kTables) {
      std::fprintf(stderr, "psql failed or printed another count\n");
      return 1;
    }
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
  const std::size_t sent_before = counter->sent.load();
  std::unordered_map<std::string, db::types::ResolvedColumns> plain;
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
    std::size_t seen = 0;
    for (int i = 0; i < kHits; ++i) {
      const std::string key = conn.cache_key(wide_schema, "wide");
      db::types::ResolvedColumns copy = plain.at(key);
      seen += copy.column_names.size();
    }
    map_rounds.push_back(bench::seconds(Clock::now() - start) / kHits);
    if (seen != static_cast<std::size_t>(kHits) * kWide) return 1;
  }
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
  PGconn* cleanup = PQconnectdb(bench::conninfo(p).c_str());
  exec(cleanup, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  exec(cleanup, "DROP SCHEMA IF EXISTS " + schema + "_wide CASCADE");
  PQfinish(cleanup);
  return 0;
}
