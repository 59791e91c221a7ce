// get_schema_graph through the connection manager. Cold: 500 tables on a newly opened
// connection (empty cache, full rate limiter), every node expected, against the limiter's floor
// of (500 - 40) / 40 s. Warm: 2,000 tables whose descriptions the cache holds (its description cap
// raised to fit them), graph and JSON text, against `psql -Atc` running one catalogue query for
// the same tables, column counts and foreign keys, rounds interleaved. Prints medians and ratios.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "codec/json_writer.hpp"
#include "db/manager.hpp"
#include "db/schema/access.hpp"
#include "db/schema/cache.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;

constexpr int kColdTables = 500;
constexpr int kWarmTables = 2000;
constexpr int kColdRounds = 3;
constexpr int kWarmRounds = 9;

// Drops the schema a hundred tables at a time: one DROP SCHEMA of 2,000 linked tables needs more
// locks than the server's lock table holds.
bool drop_schema(PGconn* c, const std::string& schema) {
  PGresult* r = PQexec(c, ("SELECT quote_ident(relname) FROM pg_class WHERE relkind = 'r' AND relnamespace = "
                           "(SELECT oid FROM pg_namespace WHERE nspname = '" + schema + "')").c_str());
  std::vector<std::string> names;
  for (int i = 0; i < PQntuples(r); ++i) names.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  for (std::size_t at = 0; at < names.size(); at += 100) {
    std::string sql = "DROP TABLE IF EXISTS ";
    for (std::size_t i = at; i < std::min(names.size(), at + 100); ++i) {
      sql += (i == at ? "" : ", ") + schema + "." + names[i];
    }
    if (!bench::exec(c, sql + " CASCADE")) return false;
  }
  return bench::exec(c, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
}

// `tables` tables; table 10k+9 is a join table of tables 10k and 10k+1, every other table from 1
// on has eight columns and references the table before it that is no join table.
bool build_fixture(PGconn* c, const std::string& schema, int tables) {
  bench::exec(c, "SET client_min_messages = warning");
  if (!drop_schema(c, schema) || !bench::exec(c, "CREATE SCHEMA " + schema)) {
    return false;
  }
  const std::string block =
      "DO $$ BEGIN FOR i IN 0.." + std::to_string(tables - 1) + " LOOP IF i % 10 = 9 THEN EXECUTE format('CREATE TABLE " +
      schema + ".t%s (a integer REFERENCES " + schema + ".t%s, b integer REFERENCES " + schema +
      ".t%s, PRIMARY KEY (a, b))', lpad(i::text, 4, '0'), lpad((i - 9)::text, 4, '0'), lpad((i - 8)::text, 4, '0'));"
      " ELSIF i = 0 THEN EXECUTE format('CREATE TABLE " + schema +
      ".t%s (id integer PRIMARY KEY, c2 text, c3 text, c4 numeric, c5 date, c6 text, c7 text, c8 text)', "
      "lpad(i::text, 4, '0'));"
      " ELSE EXECUTE format('CREATE TABLE " + schema +
      ".t%s (id integer PRIMARY KEY, prev integer REFERENCES " + schema +
      ".t%s, c3 text, c4 numeric, c5 date, c6 text, c7 text, c8 text)', lpad(i::text, 4, '0'), "
      "lpad((CASE WHEN i % 10 = 0 THEN i - 2 ELSE i - 1 END)::text, 4, '0')); END IF; END LOOP; END $$";
  return bench::exec(c, block) && bench::exec(c, "ANALYZE");
}

// One row per table without a key and per foreign key: table, its column count, key, target.
std::string catalogue_sql(const std::string& schema) {
  return "SELECT c.relname, (SELECT count(*) FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT "
         "a.attisdropped), c.reltuples::bigint, con.conname, fn.nspname || '.' || f.relname "
         "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
         "LEFT JOIN pg_constraint con ON con.conrelid = c.oid AND con.contype = 'f' "
         "LEFT JOIN pg_class f ON f.oid = con.confrelid LEFT JOIN pg_namespace fn ON fn.oid = f.relnamespace "
         "WHERE n.nspname = '" + schema + "' AND c.relkind IN ('r', 'p') ORDER BY c.relname, con.conname";
}

std::size_t expected_edges(int tables) {
  std::size_t edges = 0;
  for (int i = 1; i < tables; ++i) edges += i % 10 == 9 ? 2 : 1;
  return edges;
}

std::shared_ptr<db::ConnectionManager> new_manager(std::uint32_t max_descriptions) {
  db::manager::ManagerOptions options;
  options.services.new_schema_cache = [max_descriptions](const db::schema::SchemaCacheConfig& config) {
    auto raised = config;
    raised.max_descriptions = std::max(config.max_descriptions, max_descriptions);
    raised.max_resolved_columns = std::max(config.max_resolved_columns, max_descriptions);
    return std::make_shared<db::schema::SchemaCache>(raised);
  };
  return db::ConnectionManager::create(nullptr, std::move(options));
}

// The graph of `schema` and its JSON text; false (with a message) unless it has every node and edge.
bool graph_of(runtime::Runtime& rt, db::ConnectionManager& manager, const std::string& schema, int tables,
              std::size_t* json_bytes = nullptr) {
  auto graph = runtime::block_on(rt, manager.get_schema_graph("bench", schema));
  if (!graph) {
    std::fprintf(stderr, "get_schema_graph failed: %s\n", graph.error().display().c_str());
    return false;
  }
  if (graph->nodes.size() != static_cast<std::size_t>(tables) || graph->edges.size() != expected_edges(tables)) {
    std::fprintf(stderr, "graph of %s: %zu nodes, %zu edges\n", schema.c_str(), graph->nodes.size(),
                 graph->edges.size());
    return false;
  }
  const std::string text = codec::to_json(*graph);
  if (json_bytes != nullptr) *json_bytes = text.size();
  return true;
}

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  const db::types::ConnectParams p = std::move(*loaded);
  const std::string cold_schema = "vd_bench_graph_cold";
  const std::string warm_schema = "vd_bench_graph_warm";
  PGconn* raw = PQconnectdb(bench::conninfo(p).c_str());
  if (PQstatus(raw) != CONNECTION_OK || !build_fixture(raw, cold_schema, kColdTables) ||
      !build_fixture(raw, warm_schema, kWarmTables)) {
    return 1;
  }

  runtime::Runtime rt;

  // Cold: a new connection each round, so its cache is empty and its limiter full.
  const double floor_s = (kColdTables - db::schema::RateLimiter::capacity) / db::schema::RateLimiter::refill_per_sec;
  std::vector<double> cold;
  for (int r = 0; r < kColdRounds; ++r) {
    auto manager = new_manager(0);
    auto info = runtime::block_on(rt, manager->connect("bench", p, nullptr));
    if (!info) {
      std::fprintf(stderr, "connect failed: %s\n", info.error().display().c_str());
      return 1;
    }
    const auto start = Clock::now();
    if (!graph_of(rt, *manager, cold_schema, kColdTables)) return 1;
    cold.push_back(bench::seconds(Clock::now() - start));
    (void)runtime::block_on(rt, manager->disconnect("bench"));
  }
  const double cold_median = bench::percentile(cold, 0.5);
  std::printf("cold graph, %d tables: median %7.3f s, best %7.3f s, worst %7.3f s\n", kColdTables, cold_median,
              bench::percentile(cold, 0.0), bench::percentile(cold, 1.0));
  std::printf("limiter floor:             %7.3f s  (median / floor = %.3f, target <= 1.1)\n", floor_s,
              cold_median / floor_s);

  // Warm: one cold graph fills the cache (paced by the limiter), then every round is served from it.
  auto manager = new_manager(2 * kWarmTables);
  auto info = runtime::block_on(rt, manager->connect("bench", p, nullptr));
  if (!info) {
    std::fprintf(stderr, "connect failed: %s\n", info.error().display().c_str());
    return 1;
  }
  const auto fill_start = Clock::now();
  if (!graph_of(rt, *manager, warm_schema, kWarmTables)) return 1;
  std::printf("filling graph, %d tables:  %7.3f s\n", kWarmTables, bench::seconds(Clock::now() - fill_start));
  const std::string sql = catalogue_sql(warm_schema);
  const std::size_t lines = 1 + expected_edges(kWarmTables);  // t0000 has no key
  std::vector<double> ours, theirs;
  std::size_t json_bytes = 0;
  for (int r = 0; r < kWarmRounds + 1; ++r) {  // the first round of each warms up
    const auto start = Clock::now();
    if (!graph_of(rt, *manager, warm_schema, kWarmTables, &json_bytes)) return 1;
    const double took = bench::seconds(Clock::now() - start);
    const auto shell = bench::psql_atc(p, sql);
    if (!shell || shell->second != lines) {
      std::fprintf(stderr, "psql failed or printed %zu lines, not %zu\n", shell ? shell->second : 0, lines);
      return 1;
    }
    if (r == 0) continue;
    ours.push_back(took);
    theirs.push_back(shell->first);
  }
  (void)runtime::block_on(rt, manager->disconnect("bench"));
  const double ours_ms = bench::percentile(ours, 0.5) * 1000.0;
  const double psql_ms = bench::percentile(theirs, 0.5) * 1000.0;
  std::printf("warm graph, %d tables (%zu bytes of JSON):\n", kWarmTables, json_bytes);
  std::printf("psql -Atc:        median %8.2f ms, best %8.2f ms\n", psql_ms, bench::percentile(theirs, 0.0) * 1000.0);
  std::printf("get_schema_graph: median %8.2f ms, best %8.2f ms  (target < 100 ms; graph / psql = %.3f, target <= 1)\n",
              ours_ms, bench::percentile(ours, 0.0) * 1000.0, ours_ms / psql_ms);

  drop_schema(raw, cold_schema);
  drop_schema(raw, warm_schema);
  PQfinish(raw);
  return 0;
}
