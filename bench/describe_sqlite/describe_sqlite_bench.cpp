// describe_table of every table of an SQLite file of N tables with keys between them (chains,
// keys back to earlier tables, join tables, self-references), each description cold (no cache
// in between), against the sqlite3 shell running the statements those descriptions sent, in
// order, in one process (the bound table name written as a literal). Rounds alternate; prints
// the median and best of each, their ratio, and the statements per description.
//
// Usage: describe_sqlite_bench <work folder> <tables> [rounds]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/connection.hpp"
#include "db/introspector.hpp"
#include "db/manager.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;

// Every statement's text, with the bound name of the kind look-up written in as a literal.
class ScriptRecorder final : public db::QueryHook {
 public:
  void on_query(std::string_view, const db::types::SqlLogCategory&, const db::QueryEvent& event) override {
    std::lock_guard lock(mutex_);
    ++count;
    if (!on) return;
    std::string sql(event.sql);
    if (const auto at = sql.find('?'); at != std::string::npos) sql.replace(at, 1, "'" + table + "'");
    script.append(sql).append(";\n");
  }
  std::mutex mutex_;
  bool on = false;
  std::string table;
  std::string script;
  std::size_t count = 0;
};

std::string name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "t%04d", i);
  return buf;
}

// Seven in ten tables hold keys to the one before and to one at half their number, and an index;
// two in ten are join tables between two earlier tables; one in ten references itself.
bool build_file(const std::string& path, int tables) {
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  std::string sql = "BEGIN;\n";
  for (int i = 0; i < tables; ++i) {
    const std::string t = name(i);
    const std::string prev = name(i > 0 ? i - 1 : 0);
    const std::string half = name(i / 2);
    switch (i % 10) {
      case 7:
      case 8:
        sql += "CREATE TABLE " + t + " (a_id INTEGER NOT NULL REFERENCES " + name(i > 3 ? i - 3 : 0) +
               " (id), b_id INTEGER NOT NULL REFERENCES " + name(i > 5 ? i - 5 : 0) +
               " (id), PRIMARY KEY (a_id, b_id));\n";
        break;
      case 9:
        sql += "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, label TEXT, manager_id INTEGER REFERENCES " + t +
               " (id));\n";
        break;
      default:
        sql += "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, name TEXT NOT NULL, parent_id INTEGER REFERENCES " +
               prev + " (id), other_id INTEGER REFERENCES " + half + ", created_at TEXT DEFAULT CURRENT_TIMESTAMP, " +
               "UNIQUE (name));\n";
        sql += "CREATE INDEX " + t + "_parent_idx ON " + t + " (parent_id, other_id);\n";
        sql += "INSERT INTO " + t + " (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c');\n";
    }
  }
  sql += "COMMIT;\n";
  char* message = nullptr;
  const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "fixture: %s\n", message ? message : "?");
  sqlite3_free(message);
  sqlite3_close(db);
  return ok;
}

std::vector<std::string> table_names(const std::string& path) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// One cold pass: a new connection, every table described once, closed. Seconds; -1 on failure.
double describe_all(runtime::Runtime& rt, const db::types::ConnectParams& p, const std::vector<std::string>& tables,
                    const std::shared_ptr<ScriptRecorder>& recorder, std::size_t* relationships) {
  const auto start = Clock::now();
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, nullptr));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    return -1;
  }
  db::DatabaseConnection conn(std::move(*driver), "bench",
                              std::make_shared<const std::vector<std::shared_ptr<db::QueryHook>>>(
                                  std::vector<std::shared_ptr<db::QueryHook>>{recorder}));
  std::size_t rels = 0;
  for (const auto& t : tables) {
    recorder->table = t;
    auto d = runtime::block_on(rt, db::introspector::SchemaIntrospector::describe_table(conn, "main", t));
    if (!d) {
      std::fprintf(stderr, "describe %s failed: %s\n", t.c_str(), d.error().display().c_str());
      return -1;
    }
    rels += d->relationships.size();
  }
  runtime::block_on(rt, conn.close());
  if (relationships) *relationships = rels;
  return bench::seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <work folder> <tables> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  const int count = std::atoi(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : (count > 500 ? 3 : 7);
  const std::string path = work + "/describe_" + std::to_string(count) + ".sqlite";
  const std::string script_path = work + "/describe_" + std::to_string(count) + ".sql";
  const std::string trivial_path = work + "/trivial_" + std::to_string(count) + ".sql";
  if (!build_file(path, count)) return 1;
  const auto tables = table_names(path);

  db::types::ConnectParams p;
  p.driver = db::schema::DatabaseEngine::Sqlite;
  p.filePath = path;
  runtime::Runtime rt;
  auto recorder = std::make_shared<ScriptRecorder>();

  recorder->on = true;
  std::size_t relationships = 0;
  if (describe_all(rt, p, tables, recorder, &relationships) < 0) return 1;
  recorder->on = false;
  const std::size_t statements = recorder->count;
  std::ofstream(script_path, std::ios::binary) << recorder->script;
  recorder->script.clear();
  const std::string shell = "sqlite3 " + path + " < " + script_path + " > /dev/null";

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    const double s = describe_all(rt, p, tables, recorder, nullptr);
    if (s < 0) return 1;
    ours.push_back(s);
    const auto start = Clock::now();
    if (std::system(shell.c_str()) != 0) {
      std::fprintf(stderr, "the sqlite3 shell failed: %s\n", shell.c_str());
      return 1;
    }
    theirs.push_back(bench::seconds(Clock::now() - start));
  }
  // The fixed cost of a statement on each side: as many "SELECT 1" as one pass sends.
  double ours_trivial = 0, shell_trivial = 0;
  {
    auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, nullptr));
    if (!driver) return 1;
    db::DatabaseConnection conn(std::move(*driver), "bench", {});
    const auto start = Clock::now();
    for (std::size_t i = 0; i < statements; ++i) {
      auto op = conn.fetch_named("SELECT 1");
      if (!runtime::block_on(rt, std::move(op))) return 1;
    }
    ours_trivial = bench::seconds(Clock::now() - start);
    runtime::block_on(rt, conn.close());
    std::string trivial;
    for (std::size_t i = 0; i < statements; ++i) trivial += "SELECT 1;\n";
    std::ofstream(trivial_path, std::ios::binary) << trivial;
    const std::string trivial_shell = "sqlite3 " + path + " < " + trivial_path + " > /dev/null";
    const auto shell_start = Clock::now();
    if (std::system(trivial_shell.c_str()) != 0) return 1;
    shell_trivial = bench::seconds(Clock::now() - shell_start);
  }
  const double ours_median = bench::percentile(ours, 0.5);
  const double shell_median = bench::percentile(theirs, 0.5);
  std::printf("%zu tables: %.1f statements per description, %zu relationships in all\n", tables.size(),
              static_cast<double>(statements) / static_cast<double>(tables.size()), relationships);
  std::printf("  sqlite3 shell:   median %8.1f ms, best %8.1f ms\n", shell_median * 1000.0,
              bench::percentile(theirs, 0.0) * 1000.0);
  std::printf("  describe_table:  median %8.1f ms, best %8.1f ms  (describe / shell = %.2f, target <= 2)\n",
              ours_median * 1000.0, bench::percentile(ours, 0.0) * 1000.0, ours_median / shell_median);
  const double per = 1e6 / static_cast<double>(statements);
  std::printf("  fixed cost per statement (\"SELECT 1\"): shell %.1f us, ours %.1f us\n", shell_trivial * per,
              ours_trivial * per);
  return 0;
}
