// describe_table of every one of 200 MariaDB tables with keys between them (20 hubs, 150 tables
// referencing one or two hubs, 30 join tables between hubs), cold (the description caches
// nothing), against the `mariadb` client sending the same statements with the names written in,
// in one process per round. The statement list is checked against what the descriptions sent
// (through a recording hook) before anything is timed. Prints the median round of each, their
// ratio and the statements per description.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/introspector.hpp"
#include "db/manager.hpp"
#include "db/mysql/catalog.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::RawStatement;
namespace my = db::mysql;

// Creates a database of linked tables, describes each table once while the hook records, and
// rebuilds the statements of that pass from the descriptions alone. The rebuilt list carries
// parameters, which the recording lacks, so it is the one written out as the client's script.
// Order matters: the fixture must exist before the driver opens, each table must be described
// before any list is rebuilt, and the list must match the recording before the rounds run. One
// connection serves all the described rounds, while each client round also pays for starting a
// process and connecting.
constexpr int kHubs = 20;
constexpr int kRefs = 150;
constexpr int kJoins = 30;
constexpr int kRounds = 7;
const std::string kSchema = "vd_bench_describe_mysql";

// Keeps a copy of each statement's text while `on` is set, without its parameters. The hook stays
// attached during the timed rounds, so with `on` false a statement there costs just the lock and
// the test of the flag.
class SqlRecorder final : public db::QueryHook {
 public:
  void on_query(std::string_view, const db::types::SqlLogCategory&, const db::QueryEvent& event) override {
    std::lock_guard lock(mutex_);
    if (on) sql.emplace_back(event.sql);
  }
  std::mutex mutex_;
  bool on = false;
  std::vector<std::string> sql;
};

// Zero-pads the number to at least three digits, so name("hub_", 7) gives hub_007. The fixture and
// tables() both build their names here and so agree.
std::string name(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return buf;
}

// This order, hubs then refs then links, is the order of the recording pass, and the rebuilt list
// has to follow it.
std::vector<std::string> tables() {
  std::vector<std::string> out;
  for (int i = 0; i < kHubs; ++i) out.push_back(name("hub_", i));
  for (int i = 0; i < kRefs; ++i) out.push_back(name("ref_", i));
  for (int i = 0; i < kJoins; ++i) out.push_back(name("link_", i));
  return out;
}

// Starts by dropping the database, so one left behind by a run that stopped early is replaced.
// Hubs are created first because a foreign key needs its referenced table to exist.
std::string fixture_sql() {
  std::string s = "DROP DATABASE IF EXISTS " + kSchema + ";\nCREATE DATABASE " + kSchema + ";\nUSE " + kSchema + ";\n";
  for (int i = 0; i < kHubs; ++i) {
    s += "CREATE TABLE " + name("hub_", i) +
         " (id INT PRIMARY KEY, label VARCHAR(100) NOT NULL, kind ENUM('a','b') DEFAULT 'a', created_at DATETIME, "
         "KEY by_label (label));\n";
  }
  for (int i = 0; i < kRefs; ++i) {
    // Odd tables get a second key. The two hubs never coincide: that would need 6i + 3 to be a
    // multiple of 20, and it is always odd. For example, ref_001 references hub_001 and hub_010,
    // while ref_002 references hub_002 alone.
    const std::string a = name("hub_", i % kHubs), b = name("hub_", (i * 7 + 3) % kHubs);
    s += "CREATE TABLE " + name("ref_", i) + " (id INT PRIMARY KEY, hub_a INT NOT NULL, " +
         (i % 2 ? "hub_b INT, " : "") + "payload TEXT, amount DECIMAL(10,2), FOREIGN KEY (hub_a) REFERENCES " + a +
         " (id)" + (i % 2 ? ", FOREIGN KEY (hub_b) REFERENCES " + b + " (id)" : std::string()) + ");\n";
  }
  for (int i = 0; i < kJoins; ++i) {
    // The offset of 5 keeps the two hubs different and wraps at the end: link_017 joins hub_017
    // and hub_002. From link_020 on the pairs repeat, so link_020 joins the same hubs as link_000.
    const std::string a = name("hub_", i % kHubs), b = name("hub_", (i + 5) % kHubs);
    s += "CREATE TABLE " + name("link_", i) + " (a_id INT NOT NULL, b_id INT NOT NULL, PRIMARY KEY (a_id, b_id), " +
         "FOREIGN KEY (a_id) REFERENCES " + a + " (id), FOREIGN KEY (b_id) REFERENCES " + b + " (id));\n";
  }
  return s;
}

// -N and -B leave out column names and table drawing, so the client spends little on formatting.
// An empty database name adds no argument, which the fixture and drop scripts need because they
// run without selecting the database.
std::string client_command(const db::types::ConnectParams& p, const std::string& database) {
  return "mariadb -N -B -h " + p.host + " -P " + std::to_string(p.port) + " -u " + p.user +
         (database.empty() ? std::string() : " " + database);
}

// Runs the script through one mariadb client process; its seconds, or a negative number on failure.
double run_client(const db::types::ConnectParams& p, const std::string& script_path, const std::string& database) {
  const std::string cmd = client_command(p, database) + " < " + script_path + " > /dev/null";
  const auto start = Clock::now();
  // The time covers the shell, client start, connecting and the whole script. In batch mode the
  // client stops at the first SQL error and exits non-zero, so a partly run script is reported as
  // -1 and not as a fast round.
  const int rc = std::system(cmd.c_str());
  const double elapsed = bench::seconds(Clock::now() - start);
  return rc == 0 ? elapsed : -1.0;
}

// The statements of one description, in order, rebuilt from every table's description: a join
// test sends one statement below two distinct key columns, else three.
std::vector<RawStatement> statements_of(const db::types::TableDescription& d,
                                        const std::map<std::string, db::types::TableDescription>& all) {
  // Counts distinct column names over all the table's foreign keys, so a column used by two keys
  // counts once. at() throws for a table that was not described, so every referencing table must
  // be in the map.
  const auto key_columns = [&](const std::string& table) {
    std::set<std::string> cols;
    for (const auto& k : all.at(table).foreign_keys) cols.insert(k.from_columns.begin(), k.from_columns.end());
    return cols.size();
  };
  const auto join_test = [&](std::vector<RawStatement>& out, const std::string& s, const std::string& t) {
    out.push_back({std::string(my::join_foreign_key_columns_sql), {s, t}});
    if (key_columns(t) < 2) return;
    out.push_back({std::string(my::join_all_columns_sql), {s, t}});
    out.push_back({std::string(my::join_primary_key_columns_sql), {s, t}});
  };
  const auto& s = d.table.schema;
  const auto& t = d.table.name;
  // The order here must be exactly the order in which describe_table sends its statements. A table
  // that nothing references gives 4 + join test + 4: ref_000 has one key column and gives 9,
  // ref_001 has two and gives 11.
  std::vector<RawStatement> out = {
      {std::string(my::columns_sql), {s, t, s, t}},
      {std::string(my::foreign_keys_sql), {s, t}},
      {std::string(my::inverse_foreign_keys_sql), {s, t}},
      {std::string(my::indexes_sql), {s, t}},
  };
  join_test(out, s, t);
  out.push_back({std::string(my::row_estimate_sql), {s, t}});
  out.push_back({std::string(my::object_kind_sql), {s, t}});
  // Both key statements are listed a second time because the description sends them twice; without
  // these the comparison in main fails.
  out.push_back({std::string(my::foreign_keys_sql), {s, t}});
  out.push_back({std::string(my::inverse_foreign_keys_sql), {s, t}});
  // Runs per key, not per table, so a table with two keys to this one is tested twice. A
  // referencing table marked as a join table adds one more statement, its own foreign keys, making
  // 4 with a three-statement join test.
  for (const auto& key : d.inverse_foreign_keys) {
    join_test(out, key.from_schema, key.from_table);
    if (all.at(key.from_table).table.is_join_table) out.push_back({std::string(my::foreign_keys_sql), {key.from_schema, key.from_table}});
  }
  return out;
}

// The statement with each "?" replaced by its parameter as a quoted literal (the names here hold
// no quote or backslash), ended for the client.
std::string written_in(const RawStatement& st) {
  std::string out;
  std::size_t next = 0;
  for (char c : st.sql) {
    if (c == '?') {
      // Parameters are used up from left to right, so "SELECT ?, ?" with a and b becomes "SELECT
      // 'a', 'b';". Every question mark counts as a placeholder, even inside a literal, and at()
      // throws if there are more of them than parameters.
      out += "'" + st.params.at(next++) + "'";
    } else {
      out += c;
    }
  }
  return out + ";\n";
}

}  // namespace

int main() {
  auto loaded = bench::test_mysql_params();
  if (!loaded) return 1;
  db::types::ConnectParams p = std::move(*loaded);
  ::setenv("MYSQL_PWD", p.password.c_str(), 1);  // the client's password, kept off its command line
  // The process id keeps the script files of concurrent runs apart.
  const std::string dir = "/tmp/vd-bench-describe-mysql-" + std::to_string(::getpid());
  std::system(("mkdir -p " + dir).c_str());
  const std::string fixture_path = dir + "/fixture.sql";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client reads it.
  std::ofstream(fixture_path) << fixture_sql();
  if (run_client(p, fixture_path, "") < 0) {
    std::fprintf(stderr, "could not build the fixture\n");
    return 1;
  }
  // Set only now because the database did not exist before the fixture ran; the driver below
  // connects straight to it.
  p.database = kSchema;

  runtime::Runtime rt;
  // Shared with the connection's hook list, so main can still switch it and read what it
  // collected.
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
  const auto names = tables();

  // One pass, recorded: the descriptions give the statement list of the client's script.
  std::map<std::string, db::types::TableDescription> described;
  // Recording covers this pass alone; statements from the later rounds would make the lists differ
  // in length.
  recorder->on = true;
  for (const auto& t : names) {
    auto d = runtime::block_on(rt, SchemaIntrospector::describe_table(conn, kSchema, t));
    if (!d) {
      std::fprintf(stderr, "describe %s failed: %s\n", t.c_str(), d.error().display().c_str());
      return 1;
    }
    described.emplace(t, std::move(*d));
  }
  recorder->on = false;
  std::vector<RawStatement> statements;
  // A second loop is needed because a hub's list looks up tables described after it, such as
  // ref_000 for hub_000. It walks `names` and not the map, whose sorted order would put links
  // before refs.
  for (const auto& t : names) {
    auto one = statements_of(described.at(t), described);
    statements.insert(statements.end(), one.begin(), one.end());
  }
  // Lengths are compared first, which keeps the indexing in range. Only the texts are compared, in
  // order; the parameters are not.
  bool same = statements.size() == recorder->sql.size();
  for (std::size_t i = 0; same && i < statements.size(); ++i) same = statements[i].sql == recorder->sql[i];
  if (!same) {
    std::fprintf(stderr, "the client's list (%zu) does not match the descriptions' %zu statements\n",
                 statements.size(), recorder->sql.size());
    return 1;
  }
  const std::string script_path = dir + "/describe.sql";
  {
    // The block closes the stream, so the script is complete on disk before the first client
    // round.
    std::ofstream script(script_path);
    for (const auto& st : statements) script << written_in(st);
  }

  std::vector<double> ours, theirs;
  for (int r = 0; r < kRounds + 1; ++r) {  // interleaved; the first round of each is a warm-up
    // One sample is a full pass over all the tables, to match the client's script, which holds the
    // statements of all of them.
    const auto start = Clock::now();
    for (const auto& t : names) {
      auto d = runtime::block_on(rt, SchemaIntrospector::describe_table(conn, kSchema, t));
      if (!d) {
        std::fprintf(stderr, "describe failed in round %d\n", r);
        return 1;
      }
    }
    const double mine = bench::seconds(Clock::now() - start);
    const double client = run_client(p, script_path, kSchema);
    if (client < 0) {
      std::fprintf(stderr, "the client failed in round %d\n", r);
      return 1;
    }
    if (r == 0) continue;
    ours.push_back(mine);
    theirs.push_back(client);
  }
  // The fixed cost of a statement on each side: as many "SELECT ?, ?" with the same parameters.
  const std::vector<RawStatement> trivial(statements.size(), RawStatement{"SELECT ?, ?", {kSchema, "hub_000"}});
  const std::string trivial_path = dir + "/trivial.sql";
  {
    std::ofstream script(trivial_path);
    for (const auto& st : trivial) script << written_in(st);
  }
  std::vector<double> ours_trivial, theirs_trivial;
  const std::vector<db::types::DbValue> params = {db::types::DbValue::Text{kSchema}, db::types::DbValue::Text{"hub_000"}};
  for (int r = 0; r < 3; ++r) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < trivial.size(); ++i) {
      auto op = conn.fetch_named_with(trivial[i].sql, params);
      if (!runtime::block_on(rt, std::move(op))) return 1;
    }
    ours_trivial.push_back(bench::seconds(Clock::now() - start));
    theirs_trivial.push_back(run_client(p, trivial_path, kSchema));
  }

  const double ours_median = bench::percentile(ours, 0.5) * 1000.0;
  const double client_median = bench::percentile(theirs, 0.5) * 1000.0;
  std::printf("tables described: %zu, statements: %zu (%.2f per description)\n", names.size(), statements.size(),
              static_cast<double>(statements.size()) / static_cast<double>(names.size()));
  std::printf("mariadb client:  median %8.2f ms, best %8.2f ms\n", client_median, bench::percentile(theirs, 0.0) * 1000.0);
  std::printf("describe_table:  median %8.2f ms, best %8.2f ms  (describe / client = %.3f, target <= 1.5)\n",
              ours_median, bench::percentile(ours, 0.0) * 1000.0, ours_median / client_median);

  // Turns the seconds of a pass into milliseconds per statement: with 2000 statements the factor
  // is 0.5, so a pass of 1.2 s gives 0.6 ms. The client's figure includes its share of process
  // start and connecting.
  const double per = 1000.0 / static_cast<double>(statements.size());
  std::printf("fixed cost per statement (\"SELECT ?, ?\"): client %.3f ms, ours %.3f ms (medians)\n",
              bench::percentile(theirs_trivial, 0.5) * per, bench::percentile(ours_trivial, 0.5) * per);

  // VD_BENCH_BREAKDOWN: the statements of each text alone on both sides (all of a pass), to see
  // where a gap comes from.
  if (std::getenv("VD_BENCH_BREAKDOWN") != nullptr) {
    // Holds pointers into `statements`, which must not grow or be reassigned while they are in
    // use. A text sent twice per description, such as the foreign key query, falls into one group.
    std::map<std::string, std::vector<const RawStatement*>> by_text;
    for (const auto& st : statements) by_text[st.sql].push_back(&st);
    for (const auto& [sql, list] : by_text) {
      const std::string part_path = dir + "/part.sql";
      {
        // Opening the stream truncates the file, so each group replaces the one before.
        std::ofstream part(part_path);
        for (const auto* st : list) part << written_in(*st);
      }
      // Each group is timed once, without a warm-up or a median, so small differences here say
      // little.
      const auto start = Clock::now();
      for (const auto* st : list) {
        std::vector<db::types::DbValue> params;
        for (const auto& v : st->params) params.emplace_back(db::types::DbValue::Text{v});
        auto op = conn.fetch_named_with(st->sql, params);
        if (!runtime::block_on(rt, std::move(op))) return 1;
      }
      const double mine = bench::seconds(Clock::now() - start) * 1000.0;
      const double client = run_client(p, part_path, kSchema) * 1000.0;
      std::printf("%5zu x %9.2f ms ours %9.2f ms client  %.50s\n", list.size(), mine, client,
                  sql.substr(sql.find_first_not_of(" \n")).c_str());
    }
  }

  runtime::block_on(rt, conn.close());
  const std::string drop_path = dir + "/drop.sql";
  std::ofstream(drop_path) << "DROP DATABASE " << kSchema << ";\n";
  (void)run_client(p, drop_path, "");
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
