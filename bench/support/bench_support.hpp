#pragma once
// Helpers the benchmarks share: the test-services env file (PostgreSQL and MariaDB parameters),
// timing, percentiles, a statement recorder, and the raw libpq statements and loop they are
// measured against.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/hooks.hpp"
#include "db/manager.hpp"
#include "db/types/connection.hpp"
#include "runtime/task.hpp"

namespace vellumdock::bench {

using Clock = std::chrono::steady_clock;

// KEY='value' lines as scripts/test-services writes them.
inline std::map<std::string, std::string> read_env(const char* path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    env[line.substr(0, eq)] = value;
  }
  return env;
}

// The test PostgreSQL of $VELLUMDOCK_TEST_ENV_FILE (no TLS); nothing, with a message, without it.
inline std::optional<db::types::ConnectParams> test_pg_params() {
  const char* env_file = std::getenv("VELLUMDOCK_TEST_ENV_FILE");
  if (env_file == nullptr) {
    std::fprintf(stderr, "VELLUMDOCK_TEST_ENV_FILE is not set\n");
    return std::nullopt;
  }
  auto env = read_env(env_file);
  db::types::ConnectParams p;
  p.driver = db::schema::DatabaseEngine::Postgres;
  p.host = env["VELLUMDOCK_TEST_PG_HOST"];
  p.port = static_cast<std::uint16_t>(std::stoi(env["VELLUMDOCK_TEST_PG_PORT"]));
  p.user = env["VELLUMDOCK_TEST_PG_USER"];
  p.password = env["VELLUMDOCK_TEST_PG_PASSWORD"];
  p.database = env["VELLUMDOCK_TEST_PG_DATABASE"];
  p.sslMode = "disable";
  return p;
}

// The test MariaDB of $VELLUMDOCK_TEST_ENV_FILE (no TLS); nothing, with a message, without it.
inline std::optional<db::types::ConnectParams> test_mysql_params() {
  const char* env_file = std::getenv("VELLUMDOCK_TEST_ENV_FILE");
  if (env_file == nullptr) {
    std::fprintf(stderr, "VELLUMDOCK_TEST_ENV_FILE is not set\n");
    return std::nullopt;
  }
  auto env = read_env(env_file);
  db::types::ConnectParams p;
  p.driver = db::schema::DatabaseEngine::Mysql;
  p.host = env["VELLUMDOCK_TEST_MYSQL_HOST"];
  p.port = static_cast<std::uint16_t>(std::stoi(env["VELLUMDOCK_TEST_MYSQL_PORT"]));
  p.user = env["VELLUMDOCK_TEST_MYSQL_USER"];
  p.password = env["VELLUMDOCK_TEST_MYSQL_PASSWORD"];
  p.database = env["VELLUMDOCK_TEST_MYSQL_DATABASE"];
  return p;
}

// The texts of the statements reported while `on`.
class SqlRecorder final : public db::QueryHook {
 public:
  void on_query(std::string_view, const db::types::SqlLogCategory&, const db::QueryEvent& event) override {
    std::lock_guard lock(mutex_);
    if (on) sql.emplace_back(event.sql);
  }
  std::mutex mutex_;
  bool on = true;
  std::vector<std::string> sql;
};

// A handle on a newly opened driver (holding `cache`), id "bench", whose statements `hook` hears;
// nothing, with a message, when the open fails.
inline std::optional<db::DatabaseConnection> open_heard(runtime::Runtime& rt, const db::types::ConnectParams& p,
                                                        std::shared_ptr<db::schema::SchemaCache> cache,
                                                        std::shared_ptr<db::QueryHook> hook) {
  auto driver = runtime::block_on(rt, db::manager::ConnectionManager::open_driver(p, std::move(cache)));
  if (!driver) {
    std::fprintf(stderr, "open failed: %s\n", driver.error().display().c_str());
    return std::nullopt;
  }
  return db::DatabaseConnection(std::move(*driver), "bench",
                                std::make_shared<const std::vector<std::shared_ptr<db::QueryHook>>>(
                                    std::vector<std::shared_ptr<db::QueryHook>>{std::move(hook)}));
}

// One statement on a blocking libpq connection; its error printed when it fails.
inline bool exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds for a shell command to run, and the number of lines it printed; nothing when it failed.
inline std::optional<std::pair<double, std::size_t>> timed_lines(const std::string& command) {
  const auto start = Clock::now();
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::size_t lines = 0;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) {
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n' ? 1 : 0;
  }
  if (::pclose(out) != 0) return std::nullopt;
  return std::pair{seconds(Clock::now() - start), lines};
}

// `psql -Atc sql` (a new process and connection each time), timed as above.
inline std::optional<std::pair<double, std::size_t>> psql_atc(const db::types::ConnectParams& p, const std::string& sql) {
  ::setenv("VD_BENCH_SQL", sql.c_str(), 1);
  return timed_lines("PGPASSWORD='" + p.password + "' psql -X -h " + p.host + " -p " + std::to_string(p.port) +
                     " -U " + p.user + " -d " + p.database + " -Atc \"$VD_BENCH_SQL\"");
}

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// `total` SELECT 1 round trips spread over `connections` blocking libpq connections, one thread
// each; statements per second.
inline double raw_select1_loop(const db::types::ConnectParams& p, int total, int connections) {
  const std::string info = "host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user +
                           " password=" + p.password + " dbname=" + p.database;
  std::vector<PGconn*> conns;
  for (int i = 0; i < connections; ++i) conns.push_back(PQconnectdb(info.c_str()));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      for (int n = i; n < total; n += connections) PQclear(PQexec(conns[i], "SELECT 1"));
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = seconds(Clock::now() - start);
  for (auto* c : conns) PQfinish(c);
  return total / elapsed;
}

// One statement with its text parameters, as the raw loops send them.
struct RawStatement {
  std::string sql;
  std::vector<std::string> params;
};

inline std::string conninfo(const db::types::ConnectParams& p) {
  return "host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user + " password=" + p.password +
         " dbname=" + p.database;
}

// Sends `statements` in order, `rounds` times, on one blocking libpq connection: text parameters
// typed text (as our binder types them), text results, every cell read. Seconds per round, one
// entry per round; empty when a statement fails (its error printed).
inline std::vector<double> raw_statement_rounds(PGconn* conn, const std::vector<RawStatement>& statements, int rounds) {
  std::vector<double> out;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    std::size_t cells = 0;
    for (const auto& st : statements) {
      std::vector<const char*> values;
      std::vector<Oid> types(st.params.size(), 25);  // text
      for (const auto& v : st.params) values.push_back(v.c_str());
      PGresult* res = PQexecParams(conn, st.sql.c_str(), static_cast<int>(values.size()), types.data(), values.data(),
                                   nullptr, nullptr, 0);
      if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "raw statement failed: %s\n", PQerrorMessage(conn));
        PQclear(res);
        return {};
      }
      for (int row = 0; row < PQntuples(res); ++row) {
        for (int col = 0; col < PQnfields(res); ++col) cells += PQgetlength(res, row, col) >= 0 ? 1 : 0;
      }
      PQclear(res);
    }
    out.push_back(seconds(Clock::now() - start));
    if (cells == static_cast<std::size_t>(-1)) std::fprintf(stderr, "unreachable\n");  // keeps the reads
  }
  return out;
}

}  // namespace vellumdock::bench
