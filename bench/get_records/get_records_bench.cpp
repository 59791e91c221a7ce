// A 10,000-row page (8 columns, one a 10 KB text) of a 1,000,000-row PostgreSQL table read
// through QueryEngine::get_records and written as one compact JSON QueryResult. run.sh times the
// same generated statement through `psql -At` and the raw libpq loop of bench/support.
//
//   get_records_bench make          creates the table once (kept between runs)
//   get_records_bench sql           prints the page's statement
//   get_records_bench ours          connects, reads the page, writes its JSON to standard output
//   get_records_bench raw <sql>     connects, runs <sql> in the raw loop, prints the row count
//   get_records_bench loop <n>      in process, warm: n rounds of each, taking turns
//   get_records_bench spans <n>     in process, warm: n rounds of the page inside a command's
//                                   span and outside any, taking turns (VELLUMDOCK_LOG=warn turns
//                                   the span off)
#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "codec/codec.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/schema/cache.hpp"
#include "logging.hpp"

namespace {

namespace vd = vellumdock;
namespace bench = vellumdock::bench;
using vd::db::query_engine::QueryEngine;

constexpr const char* kTable = "vd_bench_page";
constexpr long kTableRows = 1'000'000;
constexpr std::int64_t kPage = 10'000;
// The first page: PostgreSQL computes the select list of skipped rows too, so a deep offset
// mostly times the server cutting texts nobody receives, the same on every side.
constexpr std::int64_t kOffset = 0;

vd::db::types::GetRecordsParams page_params() {
  vd::db::types::GetRecordsParams p;
  p.schema = "public";
  p.table = kTable;
  p.limit = kPage;
  p.offset = kOffset;
  return p;
}

int make(const vd::db::types::ConnectParams& p) {
  PGconn* c = PQconnectdb(bench::conninfo(p).c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect failed: %s\n", PQerrorMessage(c));
    return 1;
  }
  PGresult* r = PQexec(c, "SELECT count(*) FROM vd_bench_page");
  const bool ready = PQresultStatus(r) == PGRES_TUPLES_OK && std::atol(PQgetvalue(r, 0, 0)) == kTableRows;
  PQclear(r);
  bool ok = true;
  if (!ready) {
    // The text is 10,240 characters of one row's md5 repeated: stored compressed, read whole.
    ok = bench::exec(c, "DROP TABLE IF EXISTS vd_bench_page") &&
         bench::exec(c, "CREATE TABLE vd_bench_page (id bigint PRIMARY KEY, qty integer, price numeric(12,2), "
                        "ratio double precision, active boolean, created_at timestamptz, label text, body text)") &&
         bench::exec(c, "INSERT INTO vd_bench_page SELECT g, g % 1000, (g % 100000) / 100.0, g / 7.0, g % 3 = 0, "
                        "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second', 'label ' || g, "
                        "repeat(md5(g::text), 320) FROM generate_series(1, 1000000) g") &&
         bench::exec(c, "ANALYZE vd_bench_page");
  }
  PQfinish(c);
  return ok ? 0 : 1;
}

std::optional<vd::db::DatabaseConnection> open(vd::runtime::Runtime& rt, const vd::db::types::ConnectParams& p,
                                               std::shared_ptr<bench::SqlRecorder> hook) {
  return bench::open_heard(rt, p, std::make_shared<vd::db::schema::SchemaCache>(), std::move(hook));
}

// One page as its JSON text.
std::optional<std::string> page_json(vd::runtime::Runtime& rt, const vd::db::DatabaseConnection& conn) {
  auto page = vd::runtime::block_on(rt, QueryEngine::get_records(conn, page_params()));
  if (!page) {
    std::fprintf(stderr, "page failed: %s\n", page.error().display().c_str());
    return std::nullopt;
  }
  return vd::codec::to_json(*page);
}

int write_ours(const vd::db::types::ConnectParams& p, bool sql_only) {
  vd::runtime::Runtime rt;
  auto hook = std::make_shared<bench::SqlRecorder>();
  auto conn = open(rt, p, hook);
  if (!conn) return 1;
  auto json = page_json(rt, *conn);
  if (!json) return 1;
  if (sql_only) {
    std::printf("%s\n", hook->sql.back().c_str());
  } else {
    std::fwrite(json->data(), 1, json->size(), stdout);
  }
  vd::runtime::block_on(rt, conn->close());
  return 0;
}

int raw(const vd::db::types::ConnectParams& p, const std::string& sql) {
  PGconn* c = PQconnectdb(bench::conninfo(p).c_str());
  if (PQstatus(c) != CONNECTION_OK) return 1;
  const auto rounds = bench::raw_statement_rounds(c, {{sql, {}}}, 1);
  PQfinish(c);
  if (rounds.empty()) return 1;
  std::printf("%.4f\n", rounds.front());
  return 0;
}

int loop(const vd::db::types::ConnectParams& p, int n) {
  vd::runtime::Runtime rt;
  auto hook = std::make_shared<bench::SqlRecorder>();
  auto conn = open(rt, p, hook);
  if (!conn) return 1;
  if (!page_json(rt, *conn)) return 1;  // columns resolved and cached
  const std::string sql = hook->sql.back();
  PGconn* c = PQconnectdb(bench::conninfo(p).c_str());
  std::vector<double> ours, peer;
  std::size_t bytes = 0;
  for (int i = 0; i < n; ++i) {
    const auto start = bench::Clock::now();
    auto json = page_json(rt, *conn);
    if (!json) return 1;
    ours.push_back(bench::seconds(bench::Clock::now() - start));
    bytes = json->size();
    const auto rounds = bench::raw_statement_rounds(c, {{sql, {}}}, 1);
    if (rounds.empty()) return 1;
    peer.push_back(rounds.front());
  }
  PQfinish(c);
  vd::runtime::block_on(rt, conn->close());
  std::printf("in process, warm, %d rounds taking turns (JSON %.1f MB):\n", n, static_cast<double>(bytes) / 1e6);
  std::printf("  get_records to JSON  median %.4f s  best %.4f s\n", bench::percentile(ours, 0.5),
              bench::percentile(ours, 0));
  std::printf("  raw libpq loop       median %.4f s  best %.4f s\n", bench::percentile(peer, 0.5),
              bench::percentile(peer, 0));
  std::printf("  ratio (median)       %.2fx\n", bench::percentile(ours, 0.5) / bench::percentile(peer, 0.5));
  return 0;
}

// The page as the get_records command reads it: inside its span.
boost::asio::awaitable<vd::Result<vd::db::types::QueryResult>> page_in_span(const vd::db::DatabaseConnection& conn) {
  const vd::logging::Span span(vd::logging::Level::Info, "vellumdock_lib::commands::query", "get_records",
                               {{"connection_id", "bench"}});
  const auto params = page_params();  // the read borrows it
  auto read = QueryEngine::get_records(conn, params);
  co_return co_await std::move(read);
}

int spans(const vd::db::types::ConnectParams& p, int n) {
  if (auto installed = vd::logging::init_stderr_logging(); !installed) return 1;
  const bool on = vd::logging::enabled(vd::logging::Level::Info, "vellumdock_lib::commands::query");
  vd::runtime::Runtime rt;
  auto conn = open(rt, p, std::make_shared<bench::SqlRecorder>());
  if (!conn) return 1;
  if (!page_json(rt, *conn)) return 1;  // columns resolved and cached
  std::vector<double> inside, outside;
  for (int i = 0; i < n; ++i) {
    auto start = bench::Clock::now();
    auto page = vd::runtime::block_on(rt, page_in_span(*conn));
    if (!page) return 1;
    const std::string json = vd::codec::to_json(*page);
    inside.push_back(bench::seconds(bench::Clock::now() - start));
    start = bench::Clock::now();
    if (!page_json(rt, *conn)) return 1;
    outside.push_back(bench::seconds(bench::Clock::now() - start));
  }
  vd::runtime::block_on(rt, conn->close());
  std::printf("in process, warm, %d rounds taking turns, span %s:\n", n, on ? "on" : "off (filtered out)");
  std::printf("  page in a span       median %.4f s  best %.4f s\n", bench::percentile(inside, 0.5),
              bench::percentile(inside, 0));
  std::printf("  page outside spans   median %.4f s  best %.4f s\n", bench::percentile(outside, 0.5),
              bench::percentile(outside, 0));
  std::printf("  ratio (median)       %.3fx\n", bench::percentile(inside, 0.5) / bench::percentile(outside, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto p = bench::test_pg_params();
  if (!p) return 1;
  if (mode == "make") return make(*p);
  if (mode == "sql") return write_ours(*p, true);
  if (mode == "ours") return write_ours(*p, false);
  if (mode == "raw" && argc > 2) return raw(*p, argv[2]);
  if (mode == "loop") return loop(*p, argc > 2 ? std::atoi(argv[2]) : 9);
  if (mode == "spans") return spans(*p, argc > 2 ? std::atoi(argv[2]) : 9);
  std::fprintf(stderr, "usage: get_records_bench make|sql|ours|raw <sql>|loop [n]|spans [n]\n");
  return 2;
}
