// The SQL editor's splitter (split_sql_statements) and formatter (format_sql) on a generated
// script of 5 MB and on the same script twice, against python3-sqlparse's `sqlparse.split`,
// `sqlformat -r -k upper` and `pg_format` on the same files; then execute_readonly("SELECT 1")
// against one raw libpq SELECT 1 on a connection of its own. Prints medians and ratios.
//
//   sql_editor_bench [--ours | --select1]
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bench_support.hpp"
#include "commands/sql_editor.hpp"
#include "db/query_engine/query_engine.hpp"
#include "platform/sql_format.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::seconds;

// About `bytes` of statements of every kind the splitter and the formatter look at.
std::string make_script(std::size_t bytes) {
  const std::string parts[] = {
      "select o.id, o.total, c.name, (select count(*) from items i where i.order_id = o.id) as n\n"
      "from orders o join customers c on c.id = o.customer_id left join notes x on x.order_id = o.id\n"
      "where o.total between 10 and 500 and (c.name like 'a%' or c.region in ('north', 'south')) -- recent\n"
      "group by o.id, o.total, c.name having count(*) > 1 order by o.total desc limit 50;\n",
      "insert into notes (order_id, body) values (1, 'semi; colon and ''quote'''), ($1, ?), (:id, 'é日本');\n",
      "update orders set total = total * 1.1, note = /* keep; it */ 'x' where id = any($2::int[]);\n",
      "create function touch() returns trigger language plpgsql as $body$ begin new.at := now(); "
      "return new; end; $body$;\n",
      "create table if not exists audit (id bigint primary key, at timestamptz not null default now(), "
      "\"Who\" text, body jsonb);\n",
      "with recent as (select * from orders where at > now() - interval '1 day') "
      "select r.id, sum(r.total) over (partition by r.customer_id order by r.at) from recent r;\n",
  };
  std::string out;
  out.reserve(bytes + 1024);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += parts[i % std::size(parts)];
  return out;
}

template <class F>
double median_seconds(int rounds, F f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(seconds(Clock::now() - start));
  }
  return bench::percentile(times, 0.5);
}

// Seconds for one run of a shell command (its output discarded); negative when it fails.
double shell_seconds(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system((command + " > /dev/null").c_str());
  const double took = seconds(Clock::now() - start);
  if (status != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return -1;
  }
  return took;
}

bool peers = true;

void text_benchmarks() {
  const std::string dir = "/tmp/vd-sql-editor-bench-" + std::to_string(::getpid());
  std::system(("mkdir -p " + dir).c_str());
  const std::string one = make_script(5u << 20);
  const std::string two = one + one;
  const std::string one_path = dir + "/one.sql", two_path = dir + "/two.sql";
  std::ofstream(one_path) << one;
  std::ofstream(two_path) << two;

  std::size_t sink = 0;
  const double split_one = median_seconds(15, [&] { sink += commands::query::split_sql_statements(one).size(); });
  const double split_two = median_seconds(15, [&] { sink += commands::query::split_sql_statements(two).size(); });
  const double format_one = median_seconds(9, [&] { sink += platform::format_sql(one).size(); });
  const double format_two = median_seconds(9, [&] { sink += platform::format_sql(two).size(); });
  std::printf("script: %zu bytes, %zu statements (sink %zu)\n", one.size(),
              commands::query::split_sql_statements(one).size(), sink);

  if (!peers) {
    std::printf("split 5 MB %.4f s, 10 MB %.4f s (x%.2f); format 5 MB %.4f s, 10 MB %.4f s (x%.2f)\n", split_one,
                split_two, split_two / split_one, format_one, format_two, format_two / format_one);
    return;
  }
  const std::string split_py =
      "/usr/bin/python3 -c 'import sqlparse,sys; print(len(sqlparse.split(open(sys.argv[1]).read())))' ";
  const double py_split = shell_seconds(split_py + one_path);
  const double py_format = shell_seconds("sqlformat -r -k upper " + one_path);
  // pg_format takes longer than a run can wait on 5 MB: it is stopped after 300 s.
  const double pg_format = shell_seconds("timeout 300 pg_format " + one_path);

  std::printf("split   5 MB: %8.4f s   10 MB: %8.4f s (x%.2f)   sqlparse.split: %8.2f s (ours %.0fx faster)\n",
              split_one, split_two, split_two / split_one, py_split, py_split / split_one);
  std::printf("format  5 MB: %8.4f s   10 MB: %8.4f s (x%.2f)   sqlformat -r -k upper: %8.2f s (ours %.0fx faster)\n",
              format_one, format_two, format_two / format_one, py_format, py_format / format_one);
  if (pg_format < 0) {
    std::printf("        pg_format: stopped after 300 s (ours more than %.0fx faster)\n", 300 / format_one);
  } else {
    std::printf("        pg_format: %8.2f s (ours %.0fx faster)\n", pg_format, pg_format / format_one);
  }
  std::system(("rm -rf " + dir).c_str());
}

void select1_benchmark(bool json) {
  const auto params = bench::test_pg_params();
  if (!params) return;
  runtime::Runtime rt;
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(*params, nullptr));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    return;
  }
  db::DatabaseConnection conn(std::move(*driver), "bench", nullptr);
  constexpr int kCalls = 2000;
  constexpr int kRounds = 5;
  // The calls are awaited in one task, as the commands await them (a block_on per call would
  // time a hand-off between the caller's thread and the runtime's besides); the rounds of the
  // two sides are taken in turn.
  const auto ours_round = [&] {
    const auto start = Clock::now();
    runtime::block_on(rt, [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kCalls; ++i) {
        auto r = co_await db::query_engine::QueryEngine::execute_readonly(conn, "SELECT 1", std::nullopt, std::nullopt);
        if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
      }
    });
    return seconds(Clock::now() - start);
  };
  PGconn* raw = PQconnectdb(bench::conninfo(*params).c_str());
  const auto theirs_round = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) PQclear(PQexec(raw, "SELECT 1"));
    return seconds(Clock::now() - start);
  };
  (void)ours_round();  // warm-up of both sides
  (void)theirs_round();
  std::vector<double> ours_times, theirs_times;
  for (int round = 0; round < kRounds; ++round) {
    ours_times.push_back(ours_round());
    theirs_times.push_back(theirs_round());
  }
  const double ours = bench::percentile(ours_times, 0.5), theirs = bench::percentile(theirs_times, 0.5);
  PQfinish(raw);
  runtime::block_on(rt, conn.close());
  if (json) {
    std::printf("{\"calls\": %d, \"ours_us\": %.3f, \"raw_us\": %.3f}\n", kCalls, ours / kCalls * 1e6,
                theirs / kCalls * 1e6);
    return;
  }
  std::printf("execute_readonly(SELECT 1): %.1f us per call   raw libpq SELECT 1: %.1f us   (x%.2f)\n",
              ours / kCalls * 1e6, theirs / kCalls * 1e6, ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  // --ours: only this program's side of the text benchmarks (no peers); --select1: only the
  // read-only SELECT 1 against raw libpq (the text benchmarks take minutes), with --json as one
  // object
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool json = argc > 2 && std::string_view(argv[2]) == "--json";
  if (mode == "--ours") peers = false;
  if (mode != "--select1") text_benchmarks();
  select1_benchmark(json);
  return 0;
}
