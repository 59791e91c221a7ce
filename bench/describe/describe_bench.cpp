// describe_table of a hub table referenced by 50 tables, 10 of them join tables, against one raw
// libpq connection sending the same statements with the same parameters in the same order. The
// statement list is checked against what the description sent (through a recording hook) before
// anything is timed. Prints the median and best round of each and their ratio.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "pg_hub_fixture.hpp"
#include "db/connection.hpp"
#include "db/introspector.hpp"
#include "db/manager.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::RawStatement;
using bench::SqlRecorder;
using bench::exec;

constexpr int kPlain = bench::kHubPlain;
constexpr int kJoin = bench::kHubJoin;
constexpr int kRounds = 30;

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  const db::types::ConnectParams p = std::move(*loaded);
  const std::string schema = "vd_bench_describe";

  PGconn* raw = PQconnectdb(bench::conninfo(p).c_str());
  if (PQstatus(raw) != CONNECTION_OK || !bench::build_hub_fixture(raw, schema)) return 1;
  exec(raw, "ANALYZE");

  runtime::Runtime rt;
  auto recorder = std::make_shared<SqlRecorder>();
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, nullptr));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    return 1;
  }
  db::DatabaseConnection conn(std::move(*driver), "bench",
                              std::make_shared<const std::vector<std::shared_ptr<db::QueryHook>>>(
                                  std::vector<std::shared_ptr<db::QueryHook>>{recorder}));
  using db::introspector::SchemaIntrospector;

  recorder->on = true;
  auto first = runtime::block_on(rt, SchemaIntrospector::describe_table(conn, schema, "hub"));
  recorder->on = false;
  if (!first) {
    std::fprintf(stderr, "describe failed: %s\n", first.error().display().c_str());
    return 1;
  }
  const auto statements = bench::hub_statements(*first);
  bool same = statements.size() == recorder->sql.size();
  for (std::size_t i = 0; same && i < statements.size(); ++i) same = statements[i].sql == recorder->sql[i];
  if (!same || first->inverse_foreign_keys.size() != kPlain + kJoin) {
    std::fprintf(stderr, "the raw list does not match the description's %zu statements\n", recorder->sql.size());
    return 1;
  }

  bench::raw_statement_rounds(raw, statements, 3);  // warm-up of both
  for (int i = 0; i < 3; ++i) (void)runtime::block_on(rt, SchemaIntrospector::describe_table(conn, schema, "hub"));
  std::vector<double> ours, theirs;
  for (int r = 0; r < kRounds; ++r) {  // interleaved, so that both see the same server
    const auto start = Clock::now();
    auto d = runtime::block_on(rt, SchemaIntrospector::describe_table(conn, schema, "hub"));
    ours.push_back(bench::seconds(Clock::now() - start));
    if (!d || d->relationships.size() != kPlain + kJoin) {
      std::fprintf(stderr, "describe failed in round %d\n", r);
      return 1;
    }
    const auto one = bench::raw_statement_rounds(raw, statements, 1);
    if (one.empty()) return 1;
    theirs.push_back(one.front());
  }
  // The fixed cost of a statement on each side: as many "SELECT 1" with the same two parameters.
  std::vector<RawStatement> trivial(statements.size(), RawStatement{"SELECT $1::text, $2::text", {schema, "hub"}});
  std::vector<double> ours_trivial, theirs_trivial;
  const std::vector<db::types::DbValue> params = {db::types::DbValue::Text{schema}, db::types::DbValue::Text{"hub"}};
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < trivial.size(); ++i) {
      auto op = conn.fetch_named_with(trivial[i].sql, params);
      if (!runtime::block_on(rt, std::move(op))) return 1;
    }
    ours_trivial.push_back(bench::seconds(Clock::now() - start));
    const auto one = bench::raw_statement_rounds(raw, trivial, 1);
    if (one.empty()) return 1;
    theirs_trivial.push_back(one.front());
  }
  const double ours_median = bench::percentile(ours, 0.5) * 1000.0;
  const double raw_median = bench::percentile(theirs, 0.5) * 1000.0;
  std::printf("statements per description: %zu\n", statements.size());
  std::printf("raw libpq loop:  median %8.2f ms, best %8.2f ms\n", raw_median, bench::percentile(theirs, 0.0) * 1000.0);
  std::printf("describe_table:  median %8.2f ms, best %8.2f ms  (describe / raw = %.3f, target <= 1.15)\n",
              ours_median, bench::percentile(ours, 0.0) * 1000.0, ours_median / raw_median);

  // VD_BENCH_BREAKDOWN: each distinct statement text timed alone on both sides (summed over a
  // description), to see where a gap comes from.
  if (std::getenv("VD_BENCH_BREAKDOWN") != nullptr) {
    std::map<std::string, std::pair<double, double>> by_text;  // ours, raw, in ms per description
    for (int r = 0; r < kRounds; ++r) {
      for (const auto& st : statements) {
        std::vector<db::types::DbValue> p2;
        for (const auto& v : st.params) p2.emplace_back(db::types::DbValue::Text{v});
        const auto start = Clock::now();
        auto op = conn.fetch_named_with(st.sql, p2);
        if (!runtime::block_on(rt, std::move(op))) return 1;
        by_text[st.sql].first += bench::seconds(Clock::now() - start) * 1000.0 / kRounds;
        const auto one = bench::raw_statement_rounds(raw, {st}, 1);
        if (one.empty()) return 1;
        by_text[st.sql].second += one.front() * 1000.0 / kRounds;
      }
    }
    for (const auto& [sql, t] : by_text) {
      std::printf("%8.2f ms ours %8.2f ms raw  %.60s\n", t.first, t.second, sql.substr(sql.find_first_not_of("SELECT \n")).c_str());
    }
  }
  const double per = 1000.0 / static_cast<double>(statements.size());
  std::printf("fixed cost per statement (\"SELECT $1::text, $2::text\"): raw %.3f ms, ours %.3f ms (medians)\n",
              bench::percentile(theirs_trivial, 0.5) * per, bench::percentile(ours_trivial, 0.5) * per);

  runtime::block_on(rt, conn.close());
  exec(raw, "DROP SCHEMA " + schema + " CASCADE");
  PQfinish(raw);
  return 0;
}
