// The commands' spans in the log file, against the real servers: through the headless driver,
// every line made while a command runs (its own, the manager's, the pool's, the decoders', the
// server's notices) carries that command's span and nothing else, and lines made outside any
// command carry none; in process, commands interleaved on one runtime thread (statements waiting
// on a PostgreSQL lock while SQLite pages are read) never carry each other's span.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "cache/cache.hpp"
#include "commands/connection.hpp"
#include "commands/query.hpp"
#include "commands/sql_editor.hpp"
#include "db/manager.hpp"
#include "db/pool/engine_support.hpp"
#include "runtime/task.hpp"
#include "support/log_file.hpp"
#include "support/test_env.hpp"

namespace vellumdock::commands::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using db::schema::DatabaseEngine;
using vellumdock::testing::LogFile;
using namespace std::chrono_literals;

// The in-process half logs here; the driver's run writes a log of its own.
const auto* const log_file = ::testing::AddGlobalTestEnvironment(new LogFile("vd-command-spans", "debug"));

std::vector<Json> json_lines(const fs::path& dir) {
  std::vector<Json> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
  }
  return out;
}

// A SQLite file whose INTEGER column holds a real number: reading it costs one decoder warning
// per such cell.
void make_odd_sqlite(const fs::path& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE odd (id INTEGER PRIMARY KEY, v INTEGER); "
                             "INSERT INTO odd VALUES (1, 1.5), (2, 2), (3, 3.5);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

Json connect_params(const db::types::ConnectParams& p) {
  return Json{{"name", p.name},         {"host", p.host},
              {"port", p.port},         {"database", p.database},
              {"user", p.user},         {"password", p.password},
              {"sslMode", nullptr},     {"connectionTimeoutSeconds", 10},
              {"driver", "postgres"}};
}

Json request(const std::string& cmd, Json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// What a line says about its span: "-" without one, else the innermost span's JSON (one span
// only: commands do not nest).
std::string span_of(const Json& line) {
  EXPECT_EQ(line.contains("span"), line.contains("spans")) << line.dump();
  if (!line.contains("span")) return "-";
  EXPECT_EQ(line["spans"].size(), 1u) << line.dump();
  EXPECT_EQ(line["spans"][0], line["span"]) << line.dump();
  return line["span"].dump();
}

// The connection a record names in its own fields, if it names one.
std::string named_connection(const Json& line) {
  const auto& f = line["fields"];
  for (const char* key : {"connection_id", "id"}) {
    if (f.contains(key) && f[key].is_string()) return f[key];
  }
  return "";
}

TEST(CommandSpans, EveryLineMadeWhileACommandRunsCarriesItsSpanAndNoOtherLineHasOne) {
  VD_REQUIRE_SERVICE(pg, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  vellumdock::testing::TempDir dir;
  const fs::path lite = dir.path() / "odd.db";
  make_odd_sqlite(lite);
  const std::string table = fmt::format("vd_spans_{}", ::getpid());
  Json wrong = connect_params(pg);
  wrong["password"] = "not-the-password";
  const Json lite_params{{"name", "lite"}, {"host", ""},     {"port", 0},          {"database", "main"},
                         {"user", ""},     {"password", ""}, {"sslMode", nullptr}, {"driver", "sqlite"},
                         {"filePath", lite.string()}};
  const std::vector<Json> requests{
      request("connect", {{"id", "pg-bad"}, {"params", wrong}}),
      request("connect", {{"id", "pg"}, {"params", connect_params(pg)}}),
      request("connect", {{"id", "lite"}, {"params", lite_params}}),
      request("execute_query",
              {{"connectionId", "pg"},
               {"sql", fmt::format("CREATE TABLE {0} (id int PRIMARY KEY, name text); INSERT INTO {0} VALUES (1, 'a'); "
                                   "DO $$BEGIN RAISE NOTICE 'spans notice'; END$$; SELECT * FROM {0}_missing",
                                   table)}}),
      request("get_records", {{"connectionId", "pg"}, {"params", {{"table", table}}}}),
      request("get_records", {{"connectionId", "pg"}, {"params", {{"table", table + "_missing"}}}}),
      request("get_records", {{"connectionId", "lite"}, {"params", {{"table", "odd"}}}}),
      request("list_tables", {{"connectionId", "pg"}}),
      request("list_tables", {{"connectionId", "lite"}, {"schema", "main"}}),
      request("describe_table", {{"connectionId", "pg"}, {"schema", "public"}, {"table", table}}),
      request("describe_table", {{"connectionId", "nope"}, {"table", table}}),
      request("execute_query", {{"connectionId", "lite"}, {"sql", "SELECT v FROM odd"}, {"system", true}}),
      request("execute_query", {{"connectionId", "pg"}, {"sql", "DROP TABLE " + table}}),
  };
  {
    std::ofstream in(dir.path() / "in.jsonl");
    for (const auto& r : requests) in << r.dump() << '\n';
  }
  const auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
  const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS VELLUMDOCK_LOG=debug VELLUMDOCK_DATA_DIR=" +
                              at("data") + " " VELLUMDOCK_INVOKE_BIN " < " + at("in.jsonl") + " > " + at("out.jsonl") +
                              " 2> " + at("err.txt");
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<Json> answers;
  {
    std::ifstream out(dir.path() / "out.jsonl");
    for (std::string line; std::getline(out, line);) answers.push_back(Json::parse(line));
  }
  ASSERT_EQ(answers.size(), requests.size());
  EXPECT_TRUE(answers[0].contains("err"));
  for (std::size_t i : {1, 2, 3, 4, 6, 7, 8, 9, 11, 12}) EXPECT_TRUE(answers[i].contains("ok")) << i << answers[i];

  // The spans the commands above run in, exactly as the file writes them.
  const auto connect = [](const char* id) { return Json{{"name", "connect"}, {"id", id}, {"connection_id", id}}.dump(); };
  const std::string pg_script = R"x({"name":"execute_query","connection_id":"pg","schema":"None","system":"None"})x";
  const std::string lite_script =
      R"x({"name":"execute_query","connection_id":"lite","schema":"None","system":"Some(true)"})x";
  const std::string pg_page = R"({"name":"get_records","connection_id":"pg"})";
  const std::string lite_page = R"({"name":"get_records","connection_id":"lite"})";
  const std::set<std::string> spans{
      connect("pg-bad"), connect("pg"), connect("lite"), pg_script, lite_script, pg_page, lite_page,
      R"x({"name":"list_tables","schema":"None","connection_id":"pg"})x",
      R"x({"name":"list_tables","schema":"Some(\"main\")","connection_id":"lite"})x",
      Json{{"name", "describe_table"}, {"schema", "Some(\"public\")"}, {"table", table}, {"connection_id", "pg"}}.dump(),
      Json{{"name", "describe_table"}, {"schema", "None"}, {"table", table}, {"connection_id", "nope"}}.dump(),
  };

  const auto lines = json_lines(dir.path() / "data" / "logs");
  ASSERT_FALSE(lines.empty());
  std::map<std::string, std::set<std::string>> seen;  // "target message" -> spans it was made in
  for (const auto& line : lines) {
    const std::string span = span_of(line);
    const std::string what = line["target"].get<std::string>() + " " + line["fields"]["message"].get<std::string>();
    seen[what].insert(span);
    if (span == "-") continue;
    EXPECT_TRUE(spans.contains(span)) << line.dump();
    // A record that names a connection names the one of its span.
    const std::string named = named_connection(line);
    if (!named.empty()) {
      EXPECT_EQ(named, line["span"]["connection_id"]) << line.dump();
    }
    // The schema worker runs as a task of its own: only its start, made by connect, is inside.
    if (line["target"] == "vellumdock_lib::db::schema::worker") {
      EXPECT_EQ(line["fields"]["message"], "schema worker spawned") << line.dump();
    }
  }
  const auto spans_of = [&](const std::string& what) { return seen.contains(what) ? seen[what] : std::set<std::string>{}; };
  const std::string decoder = "vellumdock_lib::db::sqlite::connection column extraction failed, using storage-class value";
  const std::string notice = "vellumdock_lib::db::postgres NOTICE:  spans notice";
  struct Expect {
    std::string what;
    std::set<std::string> spans;
  };
  const std::vector<Expect> table_of_lines{
      {"vellumdock_lib::tools::invoke vellumdock-invoke starting", {"-"}},
      {"vellumdock_lib::db::manager opening connection", {connect("pg-bad"), connect("pg"), connect("lite")}},
      {"vellumdock_lib::db::manager connection failed", {connect("pg-bad")}},
      {"vellumdock_lib::commands::connection connect failed", {connect("pg-bad")}},
      {"vellumdock_lib::db::manager connected", {connect("pg"), connect("lite")}},
      {"vellumdock_lib::db::schema::worker schema worker spawned", {connect("pg"), connect("lite")}},
      {notice, {pg_script}},
      {"vellumdock_lib::commands::query query error", {pg_script}},
      {"vellumdock_lib::commands::query get_records failed", {pg_page}},
      {decoder, {lite_page, lite_script}},
      {"vellumdock_lib::commands::schema describe_table failed",
       {Json{{"name", "describe_table"}, {"schema", "None"}, {"table", table}, {"connection_id", "nope"}}.dump()}},
      // The driver closes what is left open after the last request, outside any command.
      {"vellumdock_lib::db::manager disconnected", {"-"}},
      {"vellumdock_lib::db::schema::worker schema worker shutting down", {"-"}},
  };
  for (const auto& e : table_of_lines) EXPECT_EQ(spans_of(e.what), e.spans) << e.what;

  // The decoder's fallback keeps the column and the error as fields of their own.
  for (const auto& line : lines) {
    if (line["target"] != "vellumdock_lib::db::sqlite::connection") continue;
    EXPECT_EQ(line["fields"]["column"], "v") << line.dump();
    EXPECT_TRUE(line["fields"]["error"].get<std::string>().starts_with("Database error: ")) << line.dump();
  }
}

boost::asio::awaitable<void> connect_or_fail(std::string id, db::types::ConnectParams params,
                                             std::shared_ptr<db::ConnectionManager> manager) {
  auto connecting = connection::connect(id, std::move(params), manager, nullptr);
  auto connected = co_await std::move(connecting);
  EXPECT_TRUE(connected) << connected.error().display();
}

// Six statements on one PostgreSQL connection: five wait on a lock (every pooled connection
// taken), the sixth waits for a connection past the slow-acquire threshold; meanwhile SQLite pages
// are read on the same single worker thread. Every record carries the span of the command that
// made it.
TEST(CommandSpans, CommandsInterleavedOnOneRuntimeThreadNeverCarryEachOthersSpan) {
  VD_REQUIRE_SERVICE(pg, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  vellumdock::testing::TempDir dir;
  const fs::path lite_file = dir.path() / "odd.db";
  make_odd_sqlite(lite_file);
  const std::string locked = fmt::format("vd_spans_lock_{}", ::getpid());

  // The lock holder, on a connection of its own.
  const std::string conninfo =
      fmt::format("host={} port={} user={} password={} dbname={} application_name=vd_spans_holder", pg.host, pg.port,
                  pg.user, pg.password, pg.database);
  PGconn* holder = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  const auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(holder, sql.c_str());
    const auto status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(holder);
    std::string first = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return first;
  };
  exec(fmt::format("CREATE TABLE {} (id int PRIMARY KEY)", locked));
  exec("BEGIN");
  exec(fmt::format("LOCK TABLE {} IN ACCESS EXCLUSIVE MODE", locked));

  auto made = cache::Cache::init();
  ASSERT_TRUE(made);
  auto manager = db::ConnectionManager::create(std::make_shared<cache::Cache>(std::move(*made)));
  runtime::Runtime rt({.worker_threads = 1});
  auto lite = pg;
  lite.driver = DatabaseEngine::Sqlite;
  lite.filePath = lite_file.string();
  lite.database = "main";
  auto pg_params = pg;
  pg_params.connectionTimeoutSeconds = 30;  // the pool's acquire waits longer than the lock
  runtime::block_on(rt, connect_or_fail("pgA", pg_params, manager));
  runtime::block_on(rt, connect_or_fail("sqB", lite, manager));

  std::vector<runtime::JoinHandle<Result<std::vector<db::types::QueryResult>>>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(runtime::spawn(
        rt, query::execute_query("pgA",
                                 fmt::format("SELECT * FROM {}; DO $$BEGIN RAISE NOTICE 'after the lock'; END$$; "
                                             "SELECT * FROM {}_missing",
                                             locked, locked),
                                 std::nullopt, std::nullopt, manager)));
  }
  const std::string blocked = fmt::format(
      "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = '{}'::regclass", locked);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (exec(blocked) != "5" && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(exec(blocked), "5");
  db::types::GetRecordsParams pg_page;
  pg_page.table = locked;
  auto starved = runtime::spawn(rt, query::get_records("pgA", pg_page, manager));

  // SQLite pages on the same worker thread while the PostgreSQL commands wait.
  const auto started = std::chrono::steady_clock::now();
  for (const char* table : {"odd", "odd", "missing_table", "odd"}) {
    db::types::GetRecordsParams page;
    page.table = table;
    (void)runtime::block_on(rt, query::get_records("sqB", page, manager));
  }
  std::this_thread::sleep_until(started + 2500ms);  // past the pool's slow-acquire threshold
  exec("ROLLBACK");
  for (auto& w : waiting) {
    auto done = runtime::block_on(rt, w.join());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->size(), 3u);
  }
  auto page = runtime::block_on(rt, starved.join());
  ASSERT_TRUE(page && *page) << (page && !*page ? (*page).error().display() : "");
  exec(fmt::format("DROP TABLE {}", locked));
  PQfinish(holder);
  for (const char* id : {"pgA", "sqB"}) (void)runtime::block_on(rt, manager->disconnect(id));

  const std::string pg_script = R"x({"name":"execute_query","connection_id":"pgA","schema":"None","system":"None"})x";
  const std::string pg_page_span = R"({"name":"get_records","connection_id":"pgA"})";
  const std::string lite_page_span = R"({"name":"get_records","connection_id":"sqB"})";
  std::map<std::string, std::multiset<std::string>> seen;  // "target message" -> spans
  for (const auto& line : LogFile::records()) {
    const std::string span = span_of(line);
    const std::string what = line["target"].get<std::string>() + " " + line["fields"]["message"].get<std::string>();
    seen[what].insert(span);
    if (span == "-") continue;
    const std::string named = named_connection(line);
    if (!named.empty()) {
      EXPECT_EQ(named, line["span"]["connection_id"]) << line.dump();
    }
  }
  const auto spans_of = [&](const std::string& what) {
    const auto& all = seen[what];
    return std::set<std::string>(all.begin(), all.end());
  };
  EXPECT_EQ(seen["vellumdock_lib::db::postgres NOTICE:  after the lock"].count(pg_script), 5u);
  EXPECT_EQ(spans_of("vellumdock_lib::db::postgres NOTICE:  after the lock"), std::set<std::string>{pg_script});
  EXPECT_EQ(spans_of("vellumdock_lib::commands::query query error"), std::set<std::string>{pg_script});
  EXPECT_EQ(seen["vellumdock_lib::commands::query query error"].size(), 5u);
  EXPECT_EQ(spans_of("vellumdock_lib::db::sqlite::connection column extraction failed, using storage-class value"),
            std::set<std::string>{lite_page_span});
  EXPECT_EQ(spans_of("vellumdock_lib::commands::query get_records failed"), std::set<std::string>{lite_page_span});
  // The pool's own warning: in the starved command's span; the schema worker, which waits for a
  // connection too from a task of its own, gets it without one.
  std::set<std::string> slow;
  for (const auto& [what, in] : seen) {
    if (what.starts_with("vellumdock_lib acquired connection, but time to acquire exceeded slow threshold")) {
      slow.insert(in.begin(), in.end());
    }
  }
  EXPECT_TRUE(slow.contains(pg_page_span));
  slow.erase("-");
  EXPECT_EQ(slow, std::set<std::string>{pg_page_span});
}

}  // namespace
}  // namespace vellumdock::commands::test
