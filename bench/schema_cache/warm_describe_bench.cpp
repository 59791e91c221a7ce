// A warm SchemaAccess::describe_table of the hub table (referenced by 40 tables and 10 join
// tables), served from the schema cache, against psql running that description's catalogue
// statements (the parameters written in as text literals) from a script, in the same run. The
// statement list is checked against what the cold description sent, and the warm calls must send
// nothing. Prints the warm call's median and p99, psql's median, and how many times faster the
// warm call is (target: at least 100).
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/manager.hpp"
#include "db/schema/access.hpp"
#include "db/schema/cache.hpp"
#include "pg_hub_fixture.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::RawStatement;

constexpr int kWarmCalls = 20'000;
constexpr int kPsqlRounds = 9;

// 'text'::text, quotes doubled.
std::string text_literal(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'::text";
}

// The statements with $1, $2, ... replaced by their values, one per line of the script.
std::string psql_script(const std::vector<RawStatement>& statements) {
  std::string script;
  for (const auto& st : statements) {
    std::string sql = st.sql;
    for (std::size_t i = st.params.size(); i > 0; --i) {  // $10 before $1
      const std::string marker = "$" + std::to_string(i);
      const std::string literal = text_literal(st.params[i - 1]);
      for (auto at = sql.find(marker); at != std::string::npos; at = sql.find(marker, at + literal.size())) {
        sql.replace(at, marker.size(), literal);
      }
    }
    script.append(sql).append(";\n");
  }
  return script;
}

}  // namespace

int main() {
  auto loaded = bench::test_pg_params();
  if (!loaded) return 1;
  const db::types::ConnectParams p = std::move(*loaded);
  const std::string schema = "vd_bench_warm_describe";

  PGconn* raw = PQconnectdb(bench::conninfo(p).c_str());
  if (PQstatus(raw) != CONNECTION_OK || !bench::build_hub_fixture(raw, schema)) return 1;
  bench::exec(raw, "ANALYZE");

  runtime::Runtime rt;
  auto recorder = std::make_shared<bench::SqlRecorder>();
  auto cache = std::make_shared<db::schema::SchemaCache>();
  auto conn = bench::open_heard(rt, p, cache, recorder);
  if (!conn) return 1;
  const auto access = db::manager::built_in_services().new_schema_access(cache);

  auto cold = runtime::block_on(rt, access->describe_table(*conn, schema, "hub"));
  if (!cold) {
    std::fprintf(stderr, "describe failed: %s\n", cold.error().display().c_str());
    return 1;
  }
  const auto statements = bench::hub_statements(*cold);
  bool same = statements.size() == recorder->sql.size();
  for (std::size_t i = 0; same && i < statements.size(); ++i) same = statements[i].sql == recorder->sql[i];
  if (!same || cold->inverse_foreign_keys.size() != bench::kHubPlain + bench::kHubJoin) {
    std::fprintf(stderr, "the statement list does not match the description's %zu statements\n",
                 recorder->sql.size());
    return 1;
  }
  const std::string script_path = "/tmp/vd-bench-warm-describe-" + std::to_string(::getpid()) + ".sql";
  std::ofstream(script_path, std::ios::binary) << psql_script(statements);
  const std::string psql = "PGPASSWORD='" + p.password + "' psql -X -q -v ON_ERROR_STOP=1 -h " + p.host + " -p " +
                           std::to_string(p.port) + " -U " + p.user + " -d " + p.database + " -f " + script_path;

  std::vector<double> warm_us, psql_ms;
  std::size_t relationships = 0;
  const std::size_t sent_before = recorder->sql.size();
  for (int round = 0; round < kPsqlRounds; ++round) {  // in turn, so that both see the same machine
    for (int i = 0; i < kWarmCalls / kPsqlRounds; ++i) {
      const auto start = Clock::now();
      auto d = runtime::block_on(rt, access->describe_table(*conn, schema, "hub"));
      warm_us.push_back(bench::seconds(Clock::now() - start) * 1e6);
      if (!d) return 1;
      relationships += d->relationships.size();
    }
    const auto ran = bench::timed_lines(psql);
    if (!ran) {
      std::fprintf(stderr, "psql failed: %s\n", psql.c_str());
      return 1;
    }
    psql_ms.push_back(ran->first * 1000.0);
  }
  std::remove(script_path.c_str());
  if (recorder->sql.size() != sent_before || relationships == 0) {
    std::fprintf(stderr, "a warm description sent %zu statements\n", recorder->sql.size() - sent_before);
    return 1;
  }
  const double warm_median = bench::percentile(warm_us, 0.5);
  const double psql_median = bench::percentile(psql_ms, 0.5);
  std::printf("warm describe_table of a table with %zu relationships (%zu catalogue statements when cold)\n",
              cold->relationships.size(), statements.size());
  std::printf("  psql running the statements: median %8.2f ms, best %8.2f ms\n", psql_median,
              bench::percentile(psql_ms, 0.0));
  std::printf("  warm describe_table:         median %8.2f us, p99  %8.2f us  (%.0fx faster, target >= 100x)\n",
              warm_median, bench::percentile(warm_us, 0.99), psql_median * 1000.0 / warm_median);

  runtime::block_on(rt, conn->close());
  bench::exec(raw, "DROP SCHEMA " + schema + " CASCADE");
  PQfinish(raw);
  return 0;
}
