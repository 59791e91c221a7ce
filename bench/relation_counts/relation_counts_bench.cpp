// get_relation_counts with 10,000 keys per engine against the statement it sent, run through the
// raw client in the same process: libpq with the keys as one text[] parameter, libmariadb and
// the SQLite library with one bound text per placeholder, every cell read. Then the time of one
// get_related_records call on a SQLite file of 500 tables (relationships read live each call).
// The sides take turns round by round, every client thread on the same two CPUs; on PostgreSQL
// the table is vacuumed first and both sides' server backends share one CPU (see below).
//
//   relation_counts_bench <work dir> [rounds]
#include <libpq-fe.h>
#include <mysql.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/schema/cache.hpp"

namespace vb = vellumdock::bench;
namespace vd = vellumdock;
using json = nlohmann::ordered_json;
using vd::db::query_engine::QueryEngine;

namespace {

constexpr int keys = 10000;
constexpr int children_per_key = 10;

double median(std::vector<double> v) { return vb::percentile(std::move(v), 0.5); }

// Keeps every thread of this process on the last two CPUs. SQLite runs inside the process, and on
// a virtual machine a thread that lands on another CPU ran it up to twice as fast or slow from one
// run to the next, on either side, which no code of ours or the library's decides; on two CPUs
// both sides meet the same hardware.
void keep_on_two_cpus() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpus - 1), &set);
  CPU_SET(static_cast<int>(cpus - 2), &set);
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    ::sched_setaffinity(tid, sizeof set, &set);
  }
}

// The same for the server's side on PostgreSQL: each side's statement runs in a server process of
// its own (a backend), which the system places on whichever CPU it likes. On this machine a
// backend on one CPU ran the count in 21 ms and on another in 35 ms, so the side whose backend
// happened to land well looked up to 1.6 times faster with no change of code. Both backends are
// kept on one CPU beside the client's two (they never run at once: the rounds take turns). This
// needs the right to move the server's processes (the servers of bench_services run as their own
// user); without it both stay where the system put them and the line says so.
bool keep_backend_beside(int backend_pid) {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 3 || backend_pid <= 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpus - 3), &set);
  return ::sched_setaffinity(static_cast<pid_t>(backend_pid), sizeof set, &set) == 0;
}

// The backend of the connection our pool lends for the count: the pool keeps one idle
// connection, and the rounds take turns, so each call borrows that same one.
int our_backend(vd::runtime::Runtime& rt, const vd::db::DatabaseConnection& conn) {
  auto row = vd::runtime::block_on(rt, conn.fetch_named_one("SELECT pg_backend_pid() AS pid"));
  if (!row) return 0;
  const auto it = row->find("pid");
  if (it == row->end()) return 0;
  const auto* pid = it->second.get_if<vd::db::types::DbValue::Int>();
  return pid ? static_cast<int>(pid->value) : 0;
}

// Rounds of `a` and of `b` taken in turn after one warm-up each, so both meet the same load;
// seconds per round into `ta` and `tb`. False when a round fails.
bool interleave(int rounds, const std::function<bool()>& a, const std::function<bool()>& b, std::vector<double>& ta,
                std::vector<double>& tb) {
  if (!a() || !b()) return false;
  for (int i = 0; i < rounds; ++i) {
    for (auto [fn, out] : {std::pair{&a, &ta}, std::pair{&b, &tb}}) {
      const auto start = vb::Clock::now();
      if (!(*fn)()) return false;
      out->push_back(vb::seconds(vb::Clock::now() - start));
    }
  }
  return true;
}

struct Engine {
  std::string name;
  vd::db::DatabaseConnection conn;
  std::string schema;
};

// Until the pool has every connection back. A PostgreSQL connection is reset after it was lent
// (one more statement, on the backend that shares its CPU with the raw side's), in the background
// once the answer is out: that is our side's work, so it ends our round rather than running into
// the raw side's.
void wait_for_pool(const vd::db::DatabaseConnection& conn) {
  const auto until = vb::Clock::now() + std::chrono::seconds(5);
  while (vb::Clock::now() < until) {
    const auto status = conn.pool_status();
    if (status.idle == status.size && status.blocking == 0) return;
    std::this_thread::yield();
  }
}

// Our side: the command's engine call; the statement it sends is what the raw side runs.
std::function<bool()> ours(vd::runtime::Runtime& rt, const Engine& e, const std::vector<json>& values,
                           std::size_t& members) {
  return [&rt, &e, &values, &members] {
    auto r = vd::runtime::block_on(rt, QueryEngine::get_relation_counts(e.conn, e.schema, "children", "parent_id",
                                                                        values));
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", e.name.c_str(), r.error().display().c_str());
      return false;
    }
    members = r->size();
    if (e.conn.engine() == vd::db::schema::DatabaseEngine::Postgres) wait_for_pool(e.conn);
    return true;
  };
}

std::vector<double> raw_pg(const vd::db::types::ConnectParams& p, const std::string& sql,
                           const std::vector<std::string>& texts, int rounds, const std::function<bool()>& ours_step,
                           std::vector<double>& ours_s, int ours_backend) {
  PGconn* c = PQconnectdb(vb::conninfo(p).c_str());
  const bool placed = keep_backend_beside(ours_backend) && keep_backend_beside(PQbackendPID(c));
  std::printf("postgres  both backends %s\n", placed ? "on one CPU beside the client's two" : "where the system put them");
  std::string array = "{";
  for (std::size_t i = 0; i < texts.size(); ++i) array += (i ? "," : "") + texts[i];
  array += "}";
  std::vector<double> out;
  const std::function<bool()> raw = [&] {
    const char* values[] = {array.c_str()};
    const Oid types[] = {1009};  // text[]
    PGresult* res = PQexecParams(c, sql.c_str(), 1, types, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "raw pg: %s\n", PQerrorMessage(c));
    std::size_t bytes = 0;
    for (int r = 0; ok && r < PQntuples(res); ++r) bytes += PQgetlength(res, r, 0) + PQgetlength(res, r, 1);
    PQclear(res);
    return ok && bytes > 0;
  };
  if (!interleave(rounds, ours_step, raw, ours_s, out)) out.clear();
  PQfinish(c);
  return out;
}

std::vector<double> raw_mariadb(const vd::db::types::ConnectParams& p, const std::string& sql,
                                const std::vector<std::string>& texts, int rounds,
                                const std::function<bool()>& ours_step, std::vector<double>& ours_s) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(), p.port, nullptr,
                          0)) {
    std::fprintf(stderr, "raw mariadb connect: %s\n", mysql_error(m));
    return {};
  }
  std::vector<double> out;
  const std::function<bool()> raw = [&] {
    MYSQL_STMT* st = mysql_stmt_init(m);
    if (mysql_stmt_prepare(st, sql.c_str(), sql.size()) != 0) {
      std::fprintf(stderr, "raw mariadb prepare: %s\n", mysql_stmt_error(st));
      mysql_stmt_close(st);
      return false;
    }
    std::vector<MYSQL_BIND> binds(texts.size());
    std::vector<unsigned long> lengths(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      binds[i] = MYSQL_BIND{};
      lengths[i] = texts[i].size();
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(texts[i].data());
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    }
    mysql_stmt_bind_param(st, binds.data());
    bool ok = mysql_stmt_execute(st) == 0 && mysql_stmt_store_result(st) == 0;
    char key[64];
    long long count = 0;
    unsigned long key_len = 0;
    MYSQL_BIND result[2] = {};
    result[0].buffer_type = MYSQL_TYPE_STRING;
    result[0].buffer = key;
    result[0].buffer_length = sizeof key;
    result[0].length = &key_len;
    result[1].buffer_type = MYSQL_TYPE_LONGLONG;
    result[1].buffer = &count;
    std::size_t rows = 0;
    if (ok) {
      mysql_stmt_bind_result(st, result);
      while (mysql_stmt_fetch(st) == 0) ++rows;
    } else {
      std::fprintf(stderr, "raw mariadb: %s\n", mysql_stmt_error(st));
    }
    mysql_stmt_close(st);
    return ok && rows > 0;
  };
  if (!interleave(rounds, ours_step, raw, ours_s, out)) out.clear();
  mysql_close(m);
  return out;
}

std::vector<double> raw_sqlite(const std::string& file, const std::string& sql, const std::vector<std::string>& texts,
                               int rounds, const std::function<bool()>& ours_step, std::vector<double>& ours_s) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<double> out;
  const std::function<bool()> raw = [&] {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "raw sqlite: %s\n", sqlite3_errmsg(db));
      return false;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].c_str(), static_cast<int>(texts[i].size()),
                        SQLITE_TRANSIENT);
    }
    std::size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 0)) + static_cast<std::size_t>(sqlite3_column_int64(st, 1) > 0);
    }
    sqlite3_finalize(st);
    return bytes > 0;
  };
  if (!interleave(rounds, ours_step, raw, ours_s, out)) out.clear();
  sqlite3_close(db);
  return out;
}

bool sqlite_exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), err);
    sqlite3_free(err);
    return false;
  }
  return true;
}

void report(const std::string& name, const std::vector<double>& ours_s, const std::vector<double>& raw_s,
            std::size_t members) {
  if (ours_s.empty() || raw_s.empty()) {
    std::printf("%-9s failed\n", name.c_str());
    return;
  }
  const double a = median(ours_s);
  const double b = median(raw_s);
  std::printf("%-9s 10000 keys, %zu groups: ours %.2f ms, raw %.2f ms, ratio %.2f (target <= 1.30) %s\n",
              name.c_str(), members, a * 1e3, b * 1e3, a / b, a / b <= 1.3 ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: relation_counts_bench <work dir> [rounds]\n");
    return 2;
  }
  const std::string work = argv[1];
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 30;
  vd::runtime::Runtime rt;
  // every engine's client side on the same two CPUs (the threads the runtime has started so far;
  // those it starts later inherit their creator's CPUs)
  keep_on_two_cpus();
  auto recorder = std::make_shared<vb::SqlRecorder>();
  std::vector<json> values;
  std::vector<std::string> texts;
  for (int i = 1; i <= keys; ++i) {
    values.emplace_back(i);
    texts.push_back(std::to_string(i));
  }
  const auto last_count_sql = [&] {
    std::lock_guard lock(recorder->mutex_);
    for (auto it = recorder->sql.rbegin(); it != recorder->sql.rend(); ++it) {
      if (it->find("AS fk_val") != std::string::npos) return *it;
    }
    return std::string();
  };
  int status = 0;

  // PostgreSQL
  if (auto p = vb::test_pg_params()) {
    const std::string schema = "vd_bench_counts_" + std::to_string(::getpid());
    PGconn* admin = PQconnectdb(vb::conninfo(*p).c_str());
    vb::exec(admin, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    vb::exec(admin, "CREATE SCHEMA " + schema);
    vb::exec(admin, "CREATE TABLE " + schema + ".parents (id int PRIMARY KEY)");
    vb::exec(admin, "INSERT INTO " + schema + ".parents SELECT g FROM generate_series(1, " + std::to_string(keys) + ") g");
    vb::exec(admin, "CREATE TABLE " + schema + ".children (id serial PRIMARY KEY, parent_id int REFERENCES " + schema +
                        ".parents)");
    vb::exec(admin, "INSERT INTO " + schema + ".children (parent_id) SELECT 1 + g % " + std::to_string(keys) +
                        " FROM generate_series(1, " + std::to_string(keys * children_per_key) + ") g");
    vb::exec(admin, "CREATE INDEX ON " + schema + ".children (parent_id)");
    // The table as it is at rest: a fresh table's index-only scan reads every row's heap page too
    // until a vacuum marks them visible, and the server's own autovacuum does so at a moment of
    // its choosing, mid-run in some runs (both sides then run twice as fast from that round on).
    vb::exec(admin, "VACUUM (ANALYZE) " + schema + ".children");
    if (auto conn = vb::open_heard(rt, *p, std::make_shared<vd::db::schema::SchemaCache>(), recorder)) {
      Engine e{"postgres", *conn, schema};
      std::size_t members = 0;
      const auto step = ours(rt, e, values, members);
      std::vector<double> a;
      auto b = step() ? raw_pg(*p, last_count_sql(), texts, rounds, step, a, our_backend(rt, *conn))
                      : std::vector<double>{};
      report(e.name, a, b, members);
      const std::string sql = last_count_sql();
      const std::function<bool()> driver = [&] {
        const bool ok = vd::runtime::block_on(rt, conn->fetch_all_with_text_array_bind(sql, texts)).has_value();
        wait_for_pool(*conn);
        return ok;
      };
      std::vector<double> d;
      std::vector<double> again;
      if (interleave(rounds, driver, step, d, again)) {
        std::printf("postgres  the driver's fetch_all_with_text_array_bind alone: %.2f ms (the call: %.2f ms)\n",
                    median(d) * 1e3, median(again) * 1e3);
      }
      vd::runtime::block_on(rt, conn->close());
    } else {
      status = 1;
    }
    vb::exec(admin, "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    PQfinish(admin);
  } else {
    status = 1;
  }

  // MariaDB
  if (auto p = vb::test_mysql_params()) {
    if (auto conn = vb::open_heard(rt, *p, std::make_shared<vd::db::schema::SchemaCache>(), recorder)) {
      const std::string seq = "seq_1_to_" + std::to_string(keys * children_per_key);
      for (const std::string& sql : {std::string("DROP TABLE IF EXISTS children, parents"),
                                    std::string("CREATE TABLE parents (id INT PRIMARY KEY)"),
                                    "INSERT INTO parents SELECT seq FROM seq_1_to_" + std::to_string(keys),
                                    std::string("CREATE TABLE children (id INT AUTO_INCREMENT PRIMARY KEY, parent_id INT, "
                                                "KEY (parent_id), FOREIGN KEY (parent_id) REFERENCES parents (id))"),
                                    "INSERT INTO children (parent_id) SELECT 1 + seq % " + std::to_string(keys) +
                                        " FROM " + seq,
                                    std::string("ANALYZE TABLE children")}) {
        auto r = vd::runtime::block_on(rt, conn->execute_raw(sql));
        if (!r) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
      }
      Engine e{"mariadb", *conn, p->database};
      std::size_t members = 0;
      const auto step = ours(rt, e, values, members);
      std::vector<double> a;
      auto b = step() ? raw_mariadb(*p, last_count_sql(), texts, rounds, step, a) : std::vector<double>{};
      report(e.name, a, b, members);
      (void)vd::runtime::block_on(rt, conn->execute_raw("DROP TABLE IF EXISTS children, parents"));
      vd::runtime::block_on(rt, conn->close());
    } else {
      status = 1;
    }
  } else {
    status = 1;
  }

  // SQLite: the threads started since then placed again
  keep_on_two_cpus();
  {
    const std::string file = work + "/counts.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite_exec(db, "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                    "CREATE TABLE children (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parents (id));"
                    "CREATE INDEX children_parent ON children (parent_id);"
                    "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " +
                        std::to_string(keys) + ") INSERT INTO parents SELECT n FROM g;"
                        "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " +
                        std::to_string(keys * children_per_key) + ") INSERT INTO children (parent_id) SELECT 1 + n % " +
                        std::to_string(keys) + " FROM g; ANALYZE;");
    sqlite3_close(db);
    vd::db::types::ConnectParams p;
    p.driver = vd::db::schema::DatabaseEngine::Sqlite;
    p.filePath = file;
    if (auto conn = vb::open_heard(rt, p, std::make_shared<vd::db::schema::SchemaCache>(), recorder)) {
      Engine e{"sqlite", *conn, "main"};
      std::size_t members = 0;
      const auto step = ours(rt, e, values, members);
      std::vector<double> a;
      auto b = step() ? raw_sqlite(file, last_count_sql(), texts, rounds, step, a) : std::vector<double>{};
      report(e.name, a, b, members);
      // The driver's run of the same statement alone, to tell its share from the engine's.
      const std::string sql = last_count_sql();
      const std::function<bool()> driver = [&] {
        return vd::runtime::block_on(rt, conn->fetch_all_with_text_array_bind(sql, texts)).has_value();
      };
      std::vector<double> d;
      std::vector<double> again;
      if (interleave(rounds, driver, step, d, again)) {
        std::printf("sqlite    the driver's fetch_all_with_text_array_bind alone: %.2f ms (the call: %.2f ms)\n",
                    median(d) * 1e3, median(again) * 1e3);
      }
      vd::runtime::block_on(rt, conn->close());
    } else {
      status = 1;
    }
  }

  // One related-records read on a 500-table SQLite file: hub and 499 tables referencing it.
  {
    const std::string file = work + "/tables500.sqlite";
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string script = "BEGIN; CREATE TABLE hub (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO hub VALUES (1, 'h');";
    for (int i = 1; i < 500; ++i) {
      const std::string t = "t" + std::to_string(i);
      script += "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, hub_id INTEGER REFERENCES hub (id), note TEXT);";
      script += "INSERT INTO " + t + " VALUES (1, 1, 'a'), (2, 1, 'b');";
    }
    script += "COMMIT;";
    sqlite_exec(db, script);
    sqlite3_close(db);
    vd::db::types::ConnectParams p;
    p.driver = vd::db::schema::DatabaseEngine::Sqlite;
    p.filePath = file;
    if (auto conn = vb::open_heard(rt, p, std::make_shared<vd::db::schema::SchemaCache>(), recorder)) {
      std::vector<double> times;
      std::size_t rows = 0;
      for (int i = 0; i < 6; ++i) {
        const auto start = vb::Clock::now();
        auto r = vd::runtime::block_on(
            rt, QueryEngine::get_related_records_impl(*conn, "main", "hub", 1, "hub ← t250", std::nullopt));
        times.push_back(vb::seconds(vb::Clock::now() - start));
        if (!r) {
          std::fprintf(stderr, "related: %s\n", r.error().display().c_str());
          status = 1;
          break;
        }
        rows = r->rows.size();
      }
      if (!times.empty()) {
        const double first = times.front();
        times.erase(times.begin());
        std::printf("sqlite    get_related_records on 500 tables (%zu rows): first %.1f ms (description read), "
                    "then median %.1f ms\n",
                    rows, first * 1e3, median(times) * 1e3);
      }
      vd::runtime::block_on(rt, conn->close());
    }
  }
  return status;
}
