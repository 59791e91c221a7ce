// The schema worker under load and its snapshot writes.
// 1. PostgreSQL with 1,000 tables in a scratch schema: while the worker of one connection warms
//    them (paced by the access layer, 40 describes per second), a 100-row read on that connection
//    and the same read on an idle connection take turns; p50/p99 of both and the p99 ratio
//    (target at most 2x), and the time from spawn to "index_complete".
// 2. Snapshots of 1,000 and 10,000 descriptions: size, encode time and the whole flush (encode
//    and atomic write), against python3's json.dump writing the same document, same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "bench_support.hpp"
#include "cache/cache.hpp"
#include "cache/schemas.hpp"
#include "db/schema/schema_worker.hpp"
#include "events.hpp"

namespace {

using namespace vellumdock;
namespace fs = std::filesystem;
using bench::Clock;
using bench::percentile;

constexpr int kTables = 1000;
constexpr const char* kSchema = "vd_bench_worker";
// A scratch folder, removed at the end.
struct ScratchDir {
  // mkdtemp fills in the XXXXXX in place, so it needs the writable string and not a constant. On
  // failure dir stays empty, and the destructor takes that as nothing to remove.
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "vd-bench-worker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ~ScratchDir() {
    // The error_code overload reports a failed removal through ec, so that failure does not throw
    // out of the destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  const fs::path& path() const { return dir; }
  fs::path dir;
};

constexpr const char* kRead = "SELECT i, md5(i::text) FROM generate_series(1, 100) AS s(i)";

// Notes when "index_complete" of the connection arrives.
class CompletionApp final : public app::AppHandle {
 public:
  // The payload is searched as text and not parsed, so the match depends on the exact spelling,
  // with no space after the colon. The method is const, hence the mutable fields. They are atomic
  // because the benchmark's thread polls them while events arrive.
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    if (name == "schema_event" && payload.find("\"kind\":\"index_complete\"") != std::string_view::npos) {
      const auto at = payload.find("\"table_count\":");
      // 14 is the length of "table_count": with its quotes and colon, so the substring starts at
      // the number. atoll stops at the first character that is not a digit: 1000,"x" gives 1000.
      if (at != std::string_view::npos) table_count.store(std::atoll(std::string(payload.substr(at + 14, 12)).c_str()));
      // Stored after the count, so whoever sees a time other than zero also sees the table count.
      // Zero means the event has not come yet.
      completed_at_ns.store(Clock::now().time_since_epoch().count());
    }
    return {};
  }
  mutable std::atomic<Clock::rep> completed_at_ns{0};
  mutable std::atomic<long long> table_count{0};
};

// Prints the driver's error and returns nothing on failure. The connection gets an empty list of
// query hooks, so no hook adds to the read times.
std::optional<db::DatabaseConnection> open(runtime::Runtime& rt, const db::types::ConnectParams& p,
                                           const std::shared_ptr<db::schema::SchemaCache>& cache, const char* id) {
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, cache));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    return std::nullopt;
  }
  return db::DatabaseConnection(std::move(*driver), id,
                                std::make_shared<const std::vector<std::shared_ptr<db::QueryHook>>>());
}

// The time covers the whole block_on, with the hand-off to the runtime and back. Both connections
// pay it alike, so it does not favour either side of the ratio.
double timed_read(runtime::Runtime& rt, const db::DatabaseConnection& c) {
  const auto start = Clock::now();
  auto rows = runtime::block_on(rt, c.read_only_query(kRead));
  const double took = bench::seconds(Clock::now() - start);
  if (!rows) std::fprintf(stderr, "read failed: %s\n", rows.error().display().c_str());
  return took;
}

bool warming_under_load(const db::types::ConnectParams& p) {
  const std::string info = "host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user +
                           " password=" + p.password + " dbname=" + p.database + " sslmode=disable";
  PGconn* admin = PQconnectdb(info.c_str());
  if (PQstatus(admin) != CONNECTION_OK) {
    std::fprintf(stderr, "admin connect failed: %s\n", PQerrorMessage(admin));
    PQfinish(admin);
    return false;
  }
  (void)bench::exec(admin, "SET client_min_messages TO warning");
  // The DROP clears what an interrupted run may have left, since CREATE SCHEMA would fail on an
  // existing name. The tables are appended to the same string and go out in one exec call.
  std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema + ";";
  for (int i = 0; i < kTables; ++i) {
    setup += std::string("CREATE TABLE ") + kSchema + ".t" + std::to_string(i) +
             " (id int PRIMARY KEY, name text NOT NULL, amount numeric(12,2), created timestamptz DEFAULT now());";
  }
  if (!bench::exec(admin, setup)) {
    PQfinish(admin);
    return false;
  }
  // The worker warms every table of the database (the suite's data adds its own), paced at 40
  // describes a second: the wait allows twice that pace, and a minute more.
  long long all_tables = kTables;
  // If the count cannot be read, all_tables keeps kTables and the run goes on with a wait computed
  // from that.
  if (PGresult* r = PQexec(admin, "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname NOT IN "
                                  "('pg_catalog', 'information_schema')");
      r != nullptr) {
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) all_tables = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  // With 1,000 tables this is 60 + 50 = 110 s, while 40 describes a second would need 25 s.
  const auto allowed = std::chrono::seconds(60 + all_tables / 20);

  runtime::Runtime rt{{.worker_threads = 4}};
  ScratchDir dir;
  auto made = cache::Cache::init_at(dir.path());
  if (!made) return false;
  auto files = std::make_shared<cache::Cache>(std::move(*made));
  // Each connection has a cache of its own. The worker's access is built on warm_cache, the same
  // object the warm connection was opened with, and the idle connection has no part in it.
  auto warm_cache = std::make_shared<db::schema::SchemaCache>();
  auto idle_cache = std::make_shared<db::schema::SchemaCache>();
  auto warm = open(rt, p, warm_cache, "warm");
  auto idle = open(rt, p, idle_cache, "idle");
  if (!warm || !idle) return false;
  // Twenty reads on each connection are thrown away, so the costs of first use stay out of the
  // samples.
  for (int i = 0; i < 20; ++i) {
    (void)timed_read(rt, *warm);
    (void)timed_read(rt, *idle);
  }

  auto app = std::make_shared<CompletionApp>();
  auto access = db::manager::built_in_services().new_schema_access(warm_cache);
  // Taken before spawn_worker, so the start of the worker counts in the time to completion.
  const auto spawned = Clock::now();
  auto worker = db::schema::spawn_worker(app, "warm", warm->clone(), access, files);
  std::vector<double> on_warm, on_idle;
  // Each pass reads once on both connections, so the two sample lists have equal length and meet
  // the same conditions on the machine. The flag and the deadline are looked at only between
  // passes.
  while (app->completed_at_ns.load() == 0 && Clock::now() - spawned < allowed) {
    on_warm.push_back(timed_read(rt, *warm));
    on_idle.push_back(timed_read(rt, *idle));
  }
  // Read before the shutdown, so an event that arrives while the worker is stopping does not count
  // as completed in time.
  const auto done_ns = app->completed_at_ns.load();
  // The worker holds a clone of the warm connection, so it is shut down and released before that
  // connection is closed.
  runtime::block_on(rt, worker->shutdown());
  worker.reset();
  runtime::block_on(rt, warm->close());
  runtime::block_on(rt, idle->close());
  (void)bench::exec(admin, std::string("DROP SCHEMA ") + kSchema + " CASCADE");
  PQfinish(admin);
  // Judged only after the clean-up, so a run that times out also drops its schema and closes its
  // connections.
  if (done_ns == 0) {
    std::fprintf(stderr, "no index_complete within %lld s (%lld tables)\n", static_cast<long long>(allowed.count()),
                 all_tables);
    return false;
  }
  // done_ns holds ticks of Clock since its epoch. It becomes a duration again, and the spawn time
  // on the same clock is taken off.
  const double to_complete = bench::seconds(Clock::duration(done_ns) - spawned.time_since_epoch());
  const double p99w = percentile(on_warm, 0.99), p99i = percentile(on_idle, 0.99);
  std::printf("100-row read, %zu turns while warming %d tables:\n", on_warm.size(), kTables);
  std::printf("  warming connection p50 %7.3f ms p99 %7.3f ms | idle connection p50 %7.3f ms p99 %7.3f ms | "
              "p99 ratio %.2f (target <= 2)\n",
              percentile(on_warm, 0.5) * 1e3, p99w * 1e3, percentile(on_idle, 0.5) * 1e3, p99i * 1e3, p99w / p99i);
  const long long warmed = app->table_count.load();
  // For 1,000 warmed tables the bound printed is (1000 - 40) / 40 = 24.0 s.
  std::printf("spawn to index_complete: %.2f s for %lld tables (%d of them ours); at 40 describes/s after the "
              "first 40 that is at least %.1f s\n",
              to_complete, warmed, kTables, static_cast<double>(warmed - 40) / 40.0);
  return true;
}

// Builds one table whose name and row count follow i, with eight columns and a primary key index
// on column_0. Only column_0 is not nullable, and only column_3, the timestamp, has a default.
db::types::TableDescription description(int i) {
  db::types::TableDescription d;
  d.table.schema = "public";
  d.table.name = "table_" + std::to_string(i);
  d.table.estimated_row_count = 1000 + i;
  const char* types[] = {"integer", "text", "numeric(12,2)", "timestamp with time zone", "boolean", "jsonb",
                         "character varying(80)", "bigint"};
  for (int c = 0; c < 8; ++c) {
    db::types::ColumnInfo col;
    col.name = "column_" + std::to_string(c);
    col.data_type = types[c];
    col.is_nullable = c != 0;
    col.is_primary_key = c == 0;
    col.ordinal_position = c + 1;
    if (c == 3) col.column_default = "now()";
    d.columns.push_back(std::move(col));
  }
  db::types::IndexInfo pk;
  pk.name = d.table.name + "_pkey";
  pk.columns = {"column_0"};
  pk.is_unique = pk.is_primary = true;
  pk.index_type = "btree";
  d.indexes.push_back(std::move(pk));
  return d;
}

cache::SchemaSnapshot snapshot_of(int n) {
  cache::SchemaSnapshot s;
  s.indexed_at = 1'700'000'000'000;
  s.schemas.push_back({"public", n, 0});
  auto& tables = s.tables_by_schema["public"];
  for (int i = 0; i < n; ++i) {
    auto d = description(i);
    // Copies the table's entry before the next statement moves d away.
    tables.push_back(d.table);
    // The key is the quoted, qualified name: for i = 7 it is "public"."table_7". The number beside
    // each description grows with i, so no two entries share it.
    s.descriptions.emplace("\"public\".\"table_" + std::to_string(i) + "\"",
                           cache::DescribedTable{1'700'000'000'000 + static_cast<std::uint64_t>(i), std::move(d)});
  }
  return s;
}

// Measures both snapshot sizes in one scratch folder. peer is the path of the Python script, which
// goes into a shell command as it stands.
bool flushes(const std::string& peer) {
  runtime::Runtime rt{{.worker_threads = 2}};
  ScratchDir dir;
  auto made = cache::Cache::init_at(dir.path());
  if (!made) return false;
  const cache::Cache files = std::move(*made);
  std::printf("snapshot flush (encode and atomic write) against python3 json.dump of the same document:\n");
  for (int n : {1000, 10000}) {
    const auto snapshot = snapshot_of(n);
    std::vector<double> encode, flush;
    std::size_t size = 0;
    // The encode is timed alone and then again as part of the save, so the flush figure includes
    // an encode of its own and the two must not be added.
    for (int turn = 0; turn < 5; ++turn) {
      auto start = Clock::now();
      const std::string text = cache::encode_schema_snapshot(snapshot);
      encode.push_back(bench::seconds(Clock::now() - start));
      size = text.size();
      start = Clock::now();
      auto saved = runtime::block_on(rt, cache::save_schema_snapshot(files, "bench", snapshot));
      flush.push_back(bench::seconds(Clock::now() - start));
      if (!saved) {
        std::fprintf(stderr, "flush failed: %s\n", saved.error().display().c_str());
        return false;
      }
    }
    const fs::path written = dir.path() / "cache" / "schemas" / "bench.json";
    const fs::path copy = dir.path() / "peer-source.json";
    // Python gets a copy of the very file the last save wrote. overwrite_existing is needed
    // because the pass with 10,000 finds the copy left by the pass with 1,000.
    fs::copy_file(written, copy, fs::copy_options::overwrite_existing);
    const std::string target = (dir.path() / "peer-target.json").string();
    // Stays -1 when the script cannot be run or prints nothing, and the ratio is then printed as
    // 0.00.
    double python_ms = -1;
    FILE* out = ::popen(("/usr/bin/python3 " + peer + " " + copy.string() + " " + target).c_str(), "r");
    char line[64] = {};
    // The script's first line of output is taken as its time in milliseconds.
    if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) python_ms = std::atof(line);
    if (out != nullptr) ::pclose(out);
    const double ours = percentile(flush, 0.5) * 1e3;
    std::printf("  %5d descriptions: %8.2f MB, encode %7.2f ms, flush %7.2f ms | python3 json.dump %7.2f ms "
                "(ours / python = %.2f, target < 1)\n",
                n, static_cast<double>(size) / 1e6, percentile(encode, 0.5) * 1e3, ours, python_ms,
                python_ms > 0 ? ours / python_ms : 0.0);
  }
  return true;
}

}  // namespace

// Returns 2 for a missing argument and 1 when a part fails. The snapshot part runs first, and its
// failure skips the database part.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: schema_worker_bench <json_dump_peer.py>\n");
    return 2;
  }
  auto pg = bench::test_pg_params();
  if (!pg) return 1;
  if (!flushes(argv[1])) return 1;
  if (!warming_under_load(*pg)) return 1;
  return 0;
}
