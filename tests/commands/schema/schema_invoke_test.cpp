// The listing and description commands end to end through the headless driver
// `vellumdock-invoke --events`: a saved connection that is not open and an unknown id give
// ConnectionNotFound from every command, and only list_schemas and describe_table log it; on an
// open PostgreSQL connection the lists and descriptions are cached, databases asked every time;
// a SQLite connection lists no databases and sends nothing for it. The statistics, definition,
// graph and materialized-view commands: cached statistics and descriptions, one ANALYZE, the
// concurrent refresh of a view with a unique index, and on SQLite the graph of "main" asked for as
// "public" and the refusal of a materialized-view refresh.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "db/pool/engine_support.hpp"
#include "db/postgres/listing.hpp"
#include "runtime/task.hpp"
#include "support/test_env.hpp"
#include "support/json_member.hpp"

using vellumdock::testing::member;

namespace vellumdock::commands::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An unopened or missing file gives an empty vector, because the first getline fails. A line that
// is not valid JSON throws out of the test. Json is the ordered variant, so the parsed objects
// keep the key order the driver wrote.
std::vector<Json> json_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Braces holding pairs that each start with a string become a JSON object, so a request is written
// as {"cmd":"list_tables","args":{...}}, one per input line.
Json request(const std::string& cmd, Json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

// The connect parameters of the test server, and of a SQLite file.
Json pg_params(const db::types::ConnectParams& p) {
  return {{"name", "pg"},       {"host", p.host},         {"port", p.port},
          {"database", p.database}, {"user", p.user},     {"password", p.password},
          {"sslMode", nullptr}, {"connectionTimeoutSeconds", 10}, {"driver", "postgres"}};
}
// The same keys as for a server, with host, port, user and password left blank; filePath is what
// names the database file.
Json sqlite_params(const std::string& file) {
  return {{"name", "file"}, {"host", ""},      {"port", 0},          {"database", "main"}, {"user", ""},
          {"password", ""}, {"sslMode", nullptr}, {"driver", "sqlite"}, {"filePath", file}};
}

// Tests rely on position: answers[i] belongs to requests[i]. The events carry no request index, so
// they are matched by content and by their order over the whole run.
struct Session {
  std::vector<Json> answers;
  std::vector<Json> events;
};

// One run of the driver over `requests`, with a fresh data directory.
Session invoke(const std::vector<Json>& requests) {
  // Declared first so that it is destroyed last, after the output files inside it have been read
  // into the Session.
  vellumdock::testing::TempDir dir;
  {
    // The inner block closes the stream, and so flushes the file, before the shell opens it as the
    // driver's standard input; without it the driver could read a cut-off list.
    std::ofstream in(dir.path() / "in.jsonl");
    for (const auto& r : requests) in << r.dump() << '\n';
  }
  // Paths go through a shell, hence the single quotes; the temporary path itself must hold none.
  const auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
  // Both variables are unset so that the environment of whoever runs the tests does not reach the
  // driver. VELLUMDOCK_INVOKE_BIN is a string literal macro joined to its neighbours at compile
  // time. The idle worker keeps background schema reads out of the events, which the statement
  // counts below depend on.
  const std::string command = "env -u VELLUMDOCK_LOG -u DBUS_SESSION_BUS_ADDRESS VELLUMDOCK_DATA_DIR=" + at("data") +
                              " " VELLUMDOCK_INVOKE_BIN " --idle-schema-worker --events " + at("events.jsonl") + " < " + at("in.jsonl") +
                              " > " + at("out.jsonl") + " 2> " + at("err.txt");
  // Blocks until the driver has exited, so the output and event files are complete when they are
  // read.
  const int status = std::system(command.c_str());
  // An exit code has meaning only after a normal exit, hence the order of the two tests. The
  // checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value; callers therefore assert the number of answers again before they index into them.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Session s{json_lines(dir.path() / "out.jsonl"), json_lines(dir.path() / "events.jsonl")};
  EXPECT_EQ(s.answers.size(), requests.size());
  return s;
}

// The statements the run sent (the "sql" entries of its query hook), in order.
std::vector<std::string> statements(const Session& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events) {
    // Entries of category "connection" are skipped, as StatementLog::emit does, so counts taken
    // from the driver's events and counts taken in process follow the same rule.
    const auto& p = member(e, "payload");
    if (member(e, "event") == "log_event" && member(p, "kind") == "sql" && member(p, "category") != "connection") out.push_back(member(p, "sql"));
  }
  return out;
}

// Matches the raw text from its first character, so case, a leading line break and the margin all
// count: a query that begins with "\n    SELECT" is not found by "SELECT".
std::size_t count_starting(const std::vector<std::string>& sql, std::string_view start) {
  return static_cast<std::size_t>(
      std::count_if(sql.begin(), sql.end(), [&](const std::string& s) { return s.starts_with(start); }));
}

// The admin connection lives in the test process while the commands run in the driver process, so
// creating and dropping the schema never shows up in the events that are counted.
TEST(SchemaCommandsInvoke, PostgresListsAndDescriptionsThroughTheDriver) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", db::schema::DatabaseEngine::Postgres);
  // The process id keeps test processes that share one server apart; the DROP that comes first in
  // the list below clears what an earlier run with the same id may have left.
  const std::string schema = "vd_invoke_" + std::to_string(::getpid());
  runtime::Runtime rt;
  auto driver = db::test::open_driver(rt, p);
  ASSERT_TRUE(driver) << driver.error().display();
  db::DatabaseConnection admin(std::move(*driver), "admin", nullptr);
  // The order matters: parent must exist before child can reference it.
  for (const std::string& sql : {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema,
                                "CREATE TABLE " + schema + ".parent (id int PRIMARY KEY)",
                                "CREATE TABLE " + schema + ".child (id int PRIMARY KEY, p int REFERENCES " + schema +
                                    ".parent)"}) {
    ASSERT_TRUE(runtime::block_on(rt, admin.execute_raw(sql))) << sql;
  }
  const Json params = pg_params(p);
  const Json tables = {{"connectionId", "pg"}, {"schema", schema}};
  const Json child = {{"connectionId", "pg"}, {"schema", schema}, {"table", "child"}};
  // Reading commands come in pairs so that the second call shows whether the cache answered. The
  // checks below use these positions: 0 connect, 1-2 tables, 3-4 schemas, 5-6 databases, 7-8
  // description, 9 refresh.
  const auto s = invoke({
      request("connect", {{"id", "pg"}, {"params", params}}),
      request("list_tables", tables),
      request("list_tables", tables),
      request("list_schemas", {{"connectionId", "pg"}}),
      request("list_schemas", {{"connectionId", "pg"}}),
      request("list_databases", {{"connectionId", "pg"}}),
      request("list_databases", {{"connectionId", "pg"}}),
      request("describe_table", child),
      request("describe_table", child),
      request("refresh_table_description", child),
  });
  (void)runtime::block_on(rt, admin.execute_raw("DROP SCHEMA IF EXISTS " + schema + " CASCADE"));
  runtime::block_on(rt, admin.close());
  // Checks begin only after the schema is dropped, because a failing ASSERT returns at once and
  // would leave it on the server.
  ASSERT_EQ(s.answers.size(), 10u);
  ASSERT_TRUE(s.answers[0].contains("ok")) << s.answers[0];
  // Rows come sorted by name, not in creation order, and the estimate is -1 because the new tables
  // have never been analyzed. Comparing ordered_json values also compares key order, so the
  // expected text must list the keys as the command writes them.
  EXPECT_EQ(s.answers[1]["ok"], Json::parse(R"([{"schema":")" + schema +
                                            R"(","name":"child","object_kind":"table","estimated_row_count":-1,)"
                                            R"("is_join_table":false},{"schema":")" +
                                            schema +
                                            R"(","name":"parent","object_kind":"table","estimated_row_count":-1,)"
                                            R"("is_join_table":false}])"));
  EXPECT_EQ(s.answers[2], s.answers[1]);
  // The server may hold other schemas, so the entry is searched for instead of comparing the whole
  // list; 2 is parent plus child.
  const auto& schemas = s.answers[3]["ok"];
  EXPECT_NE(std::find(schemas.begin(), schemas.end(),
                      Json{{"name", schema}, {"table_count", 2}, {"view_count", 0}}),
            schemas.end())
      << schemas;
  EXPECT_EQ(s.answers[4], s.answers[3]);
  // Other tests create and drop databases on the same server meanwhile: each answer holds ours.
  for (const std::size_t i : {5u, 6u}) {
    const auto& listed = s.answers[i]["ok"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), p.database), listed.end()) << s.answers[i];
  }
  // The one foreign key is child.p, which points at parent.
  EXPECT_EQ(s.answers[7]["ok"]["foreign_keys"].size(), 1u) << s.answers[7];
  EXPECT_EQ(s.answers[8], s.answers[7]);
  // Nothing changed between the calls, so a refreshed description looks the same as a cached one;
  // what tells them apart is the statement count further down.
  EXPECT_EQ(s.answers[9], s.answers[7]);

  const auto sql = statements(s);
  // Compares whole texts with the constant from the listing header: two list_tables requests, one
  // statement sent.
  EXPECT_EQ(std::count(sql.begin(), sql.end(), db::postgres::list_tables_sql), 1);  // list_tables once
  // list_schemas once, as the query log shows it: a leading line break and a 12-space margin.
  EXPECT_EQ(std::count(sql.begin(), sql.end(), R"(
            SELECT
                n.nspname AS schema_name,
                COUNT(CASE WHEN c.relkind = 'r' THEN 1 END)::bigint AS table_count,
                COUNT(CASE WHEN c.relkind IN ('v', 'm') THEN 1 END)::bigint AS view_count
            FROM pg_namespace n
            LEFT JOIN pg_class c ON c.relnamespace = n.oid AND c.relkind IN ('r', 'v', 'm')
            WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
              AND n.nspname NOT LIKE 'pg_temp_%'
              AND n.nspname NOT LIKE 'pg_toast_temp_%'
            GROUP BY n.nspname
            ORDER BY n.nspname)"),
            1)
      << ::testing::PrintToString(sql);
  EXPECT_EQ(count_starting(sql, "SELECT datname"), 2u);           // list_databases each time
  // Three requests lead here, two descriptions and one refresh: the first reads, the second is
  // answered from the cache, the third reads again, which makes 2.
  EXPECT_EQ(count_starting(sql, "SELECT relkind::text"), 2u);     // described, then refreshed
}

TEST(SchemaCommandsInvoke, SqliteListsNoDatabasesOneSchemaAndItsTablesUnderAnyName) {
  vellumdock::testing::TempDir dir;
  const std::string file = (dir.path() / "shop.db").string();
  // Builds the file with the sqlite3 command-line tool, which must be on the PATH. The SQL is one
  // single-quoted shell argument, so it must not contain single quotes. The column note has no
  // type on purpose of nothing more than being legal in SQLite.
  ASSERT_EQ(std::system(("sqlite3 '" + file + "' 'CREATE TABLE t (id INTEGER PRIMARY KEY, note); "
                                               "CREATE VIEW v AS SELECT 1 AS one'")
                            .c_str()),
            0);
  const Json params = sqlite_params(file);
  // The three list_tables calls differ only in the schema: absent, empty, and a name that does not
  // exist in the file.
  const auto s = invoke({
      request("connect", {{"id", "f"}, {"params", params}}),
      request("list_databases", {{"connectionId", "f"}}),
      request("list_schemas", {{"connectionId", "f"}}),
      request("list_tables", {{"connectionId", "f"}}),
      request("list_tables", {{"connectionId", "f"}, {"schema", ""}}),
      request("list_tables", {{"connectionId", "f"}, {"schema", "other"}}),
      request("describe_table", {{"connectionId", "f"}, {"schema", nullptr}, {"table", "t"}}),
  });
  ASSERT_EQ(s.answers.size(), 7u);
  ASSERT_TRUE(s.answers[0].contains("ok")) << s.answers[0];
  EXPECT_EQ(s.answers[1], Json::parse(R"({"ok":[]})"));
  // One table and one view, counted separately, under the single schema name main.
  EXPECT_EQ(s.answers[2], Json::parse(R"({"ok":[{"name":"main","table_count":1,"view_count":1}]})"));
  EXPECT_EQ(s.answers[3], Json::parse(R"({"ok":[
      {"schema":"main","name":"t","object_kind":"table","estimated_row_count":-1,"is_join_table":false},
      {"schema":"main","name":"v","object_kind":"view","estimated_row_count":-1,"is_join_table":false}]})"));
  // A schema name does not filter on SQLite: the empty text and "other" give the same rows, still
  // labelled main.
  EXPECT_EQ(s.answers[4], s.answers[3]);
  EXPECT_EQ(s.answers[5], s.answers[3]);
  // A null schema is answered as main too.
  EXPECT_EQ(s.answers[6]["ok"]["table"]["schema"], "main") << s.answers[6];
  EXPECT_EQ(s.answers[6]["ok"]["columns"].size(), 2u);
  // Each schema name is its own cache entry: three listings, each one statement.
  const auto sql = statements(s);
  EXPECT_EQ(count_starting(sql, "\n                SELECT m.name AS name, m.type AS type"), 3u);
  EXPECT_EQ(count_starting(sql, "PRAGMA"), 3u);  // the description: columns, keys, indexes
  // The schema listing with its leading line break and 16-space margin.
  EXPECT_EQ(std::count(sql.begin(), sql.end(), R"(
                SELECT
                    SUM(CASE WHEN type = 'table' AND name NOT LIKE 'sqlite\_%' ESCAPE '\' THEN 1 ELSE 0 END) AS table_count,
                    SUM(CASE WHEN type = 'view' THEN 1 ELSE 0 END) AS view_count
                FROM sqlite_master)"),
            1)
      << ::testing::PrintToString(sql);
}

TEST(SchemaCommandsInvoke, ConnectionNotFoundFromEveryCommand) {
  // Arguments without connectionId, which the loop below adds for each id. The order of this list
  // also fixes the order of the expected warnings: list_schemas before describe_table.
  const std::vector<std::pair<std::string, Json>> commands = {
      {"list_databases", Json::object()},
      {"list_schemas", Json::object()},
      {"list_tables", Json{{"schema", "public"}}},
      {"describe_table", Json{{"table", "orders"}}},
      {"refresh_table_description", Json{{"schema", nullptr}, {"table", "orders"}}},
      {"get_table_stats", Json{{"table", "orders"}}},
      {"refresh_table_stats", Json{{"schema", nullptr}, {"table", "orders"}}},
      {"get_object_definition", Json{{"schema", "public"}, {"name", "orders"}}},
      {"get_schema_graph", Json::object()},
      {"refresh_materialized_view", Json{{"view", "totals"}}},
  };
  // Stores a connection under the id "saved" without opening it, so that a known but closed id can
  // be compared with "x", which was never stored.
  std::vector<Json> requests = {request(
      "save_connection",
      {{"conn", Json::parse(R"({"id":"saved","name":"n","host":"127.0.0.1","port":5432,"database":"d","user":"u",
                                "sslMode":null})")}})};
  // Ten commands for each of two ids, plus the save, make 21 requests.
  for (const std::string id : {"saved", "x"}) {
    for (const auto& [cmd, extra] : commands) {
      // A copy, because the table entry is const and is used again for the second id.
      Json args = extra;
      args["connectionId"] = id;
      requests.push_back(request(cmd, args));
    }
  }
  const auto session = invoke(requests);
  const auto& answers = session.answers;
  ASSERT_EQ(answers.size(), requests.size());
  EXPECT_EQ(answers[0], Json::parse(R"({"ok":null})"));
  // Starts at 1 to skip the answer of save_connection.
  for (std::size_t i = 1; i < answers.size(); ++i) {
    const std::string id = requests[i]["args"]["connectionId"];
    // Comparing the dumped text fixes the key order and the exact wording; for id x the message
    // ends in "not found: x".
    EXPECT_EQ(answers[i].dump(),
              R"({"err":{"kind":"ConnectionNotFound","message":"Connection not found: )" + id + R"("}})")
        << requests[i].dump();
  }

  // Warnings: one per list_schemas and describe_table call, none of the others; no statement.
  std::vector<std::string> warned;
  for (const auto& e : session.events) {
    const auto& p = member(e, "payload");
    if (member(e, "event") != "log_event") continue;
    // Stricter than statements(): here an "sql" entry of category "connection" fails the test as
    // well.
    EXPECT_NE(member(p, "kind"), "sql") << p;
    if (member(p, "kind") != "app" || member(p, "level") != "warn") continue;
    // The fields member is itself JSON held as text inside the payload, so it needs a second
    // parse.
    const Json fields = Json::parse(member(p, "fields").get<std::string>());
    warned.push_back(member(p, "message").get<std::string>() + " " + member(fields, "connection_id").get<std::string>() + " " +
                     member(fields, "error").get<std::string>());
  }
  // Two ids times the two commands that log give four warnings, in request order.
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "list_schemas failed saved Connection not found: saved",
                        "describe_table failed saved Connection not found: saved",
                        "list_schemas failed x Connection not found: x",
                        "describe_table failed x Connection not found: x",
                    }));
}

TEST(SchemaCommandsInvoke, PostgresStatisticsDefinitionsGraphAndRefreshThroughTheDriver) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", db::schema::DatabaseEngine::Postgres);
  const std::string schema = "vd_invoke_objects_" + std::to_string(::getpid());
  runtime::Runtime rt;
  auto driver = db::test::open_driver(rt, p);
  ASSERT_TRUE(driver) << driver.error().display();
  db::DatabaseConnection admin(std::move(*driver), "admin", nullptr);
  // Three details carry the later checks: WITH NO DATA leaves the view unpopulated, the unique
  // index is what PostgreSQL demands for a concurrent refresh, and the constraint name to_parent
  // becomes the label of the graph edge.
  for (const std::string& sql :
       {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema,
        "CREATE TABLE " + schema + ".parent (id int PRIMARY KEY)",
        "CREATE TABLE " + schema + ".child (id int PRIMARY KEY, p int CONSTRAINT to_parent REFERENCES " + schema +
            ".parent)",
        "INSERT INTO " + schema + ".parent VALUES (1), (2)",
        "CREATE MATERIALIZED VIEW " + schema + ".totals AS SELECT count(*) AS n FROM " + schema + ".parent WITH NO DATA",
        "CREATE UNIQUE INDEX ON " + schema + ".totals (n)"}) {
    ASSERT_TRUE(runtime::block_on(rt, admin.execute_raw(sql))) << sql;
  }
  const Json params = pg_params(p);
  // The same object is named by a different key depending on the command: "table" for statistics,
  // "name" for a definition, "view" for a refresh.
  const Json parent = {{"connectionId", "pg"}, {"schema", schema}, {"table", "parent"}};
  const Json totals = {{"connectionId", "pg"}, {"schema", schema}, {"name", "totals"}};
  const Json view = {{"connectionId", "pg"}, {"schema", schema}, {"view", "totals"}};
  const Json graph = {{"connectionId", "pg"}, {"schema", schema}};
  // The order is part of the test. Statistics are read before and after they are refreshed, the
  // definition before and after the first view refresh, and the graph comes last so that it sees
  // the analyzed parent.
  const auto s = invoke({
      request("connect", {{"id", "pg"}, {"params", params}}),
      request("get_table_stats", parent),
      request("get_table_stats", parent),
      request("refresh_table_stats", parent),
      request("get_object_definition", totals),
      request("refresh_materialized_view", view),
      request("get_object_definition", totals),
      request("refresh_materialized_view", view),
      request("get_schema_graph", graph),
      request("get_schema_graph", graph),
  });
  (void)runtime::block_on(rt, admin.execute_raw("DROP SCHEMA IF EXISTS " + schema + " CASCADE"));
  runtime::block_on(rt, admin.close());
  ASSERT_EQ(s.answers.size(), 10u);
  ASSERT_TRUE(s.answers[0].contains("ok")) << s.answers[0];
  // Two rows were inserted, but no ANALYZE has run yet, so the count is still the unknown value
  // -1.
  EXPECT_EQ(s.answers[1]["ok"]["row_count"], -1) << s.answers[1];
  EXPECT_EQ(s.answers[2], s.answers[1]);
  // The refresh runs ANALYZE, after which the two inserted rows are counted.
  EXPECT_EQ(s.answers[3]["ok"]["row_count"], 2) << s.answers[3];
  EXPECT_EQ(s.answers[4]["ok"]["is_populated"], false) << s.answers[4];
  EXPECT_EQ(s.answers[5], Json::parse(R"({"ok":null})"));
  // The same request as answer 4 must now differ, so a definition read before the view refresh may
  // not be served after it.
  EXPECT_EQ(s.answers[6]["ok"]["is_populated"], true) << s.answers[6];
  EXPECT_EQ(s.answers[7], Json::parse(R"({"ok":null})"));
  // parent shows 2 from the earlier ANALYZE while child, never analyzed, stays at -1. The
  // materialized view is not a node, and the edge runs from the referencing table to the
  // referenced one.
  EXPECT_EQ(s.answers[8]["ok"], Json::parse(R"({"nodes":[
      {"id":")" + schema + R"(.child","schema":")" + schema + R"(","table":"child","column_count":2,"estimated_row_count":-1,"is_join_table":false},
      {"id":")" + schema + R"(.parent","schema":")" + schema + R"(","table":"parent","column_count":1,"estimated_row_count":2,"is_join_table":false}],
      "edges":[{"from":")" + schema + R"(.child","to":")" + schema + R"(.parent","relationship_type":"ManyToOne","label":"to_parent","through_join_table":null}]})"));
  EXPECT_EQ(s.answers[9], s.answers[8]);

  const auto sql = statements(s);
  EXPECT_EQ(count_starting(sql, "ANALYZE"), 1u);
  EXPECT_NE(std::find(sql.begin(), sql.end(), "ANALYZE \"" + schema + "\".\"parent\""), sql.end());
  // Made with no data, then populated: the plain form first, the concurrent one after.
  std::vector<std::string> refreshes;
  std::copy_if(sql.begin(), sql.end(), std::back_inserter(refreshes), [](const std::string& t) { return t.starts_with("REFRESH"); });
  // PostgreSQL refuses CONCURRENTLY on a view that has no data, so the first refresh has to use
  // the plain form; once populated, and with its unique index, the view can take the concurrent
  // one.
  EXPECT_EQ(refreshes, (std::vector<std::string>{"REFRESH MATERIALIZED VIEW \"" + schema + "\".\"totals\"",
                                                 "REFRESH MATERIALIZED VIEW CONCURRENTLY \"" + schema + "\".\"totals\""}));
  // Two graph requests over two tables would send four of these if the second were not answered
  // from the cache.
  EXPECT_EQ(count_starting(sql, "SELECT relkind::text"), 2u);  // the graph's two descriptions, once
  std::size_t refreshed_logs = 0;
  for (const auto& e : s.events) {
    if (member(e, "event") == "log_event" && member(e, "payload", "message") == "materialized view refreshed") ++refreshed_logs;
  }
  // The message is logged for the plain and the concurrent refresh alike.
  EXPECT_EQ(refreshed_logs, 2u);
}

TEST(SchemaCommandsInvoke, SqliteGraphOfMainAndNoMaterializedViews) {
  vellumdock::testing::TempDir dir;
  const std::string file = (dir.path() / "shop.db").string();
  // The foreign key has no constraint name, so the graph has to make up a label for it: fk_u_0
  // below.
  ASSERT_EQ(std::system(("sqlite3 '" + file + "' 'CREATE TABLE t (id INTEGER PRIMARY KEY); "
                                               "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER REFERENCES t (id))'")
                            .c_str()),
            0);
  const Json params = sqlite_params(file);
  // The view refresh names t, an ordinary table; the answer speaks of the engine and not of the
  // object.
  const auto s = invoke({
      request("connect", {{"id", "f"}, {"params", params}}),
      request("get_schema_graph", {{"connectionId", "f"}, {"schema", "public"}}),
      request("refresh_materialized_view", {{"connectionId", "f"}, {"view", "t"}}),
      request("refresh_table_stats", {{"connectionId", "f"}, {"table", "u"}}),
  });
  ASSERT_EQ(s.answers.size(), 4u);
  ASSERT_TRUE(s.answers[0].contains("ok")) << s.answers[0];
  // Asked for as "public", yet ids and schema fields say main.
  EXPECT_EQ(s.answers[1]["ok"], Json::parse(R"({"nodes":[
      {"id":"main.t","schema":"main","table":"t","column_count":1,"estimated_row_count":-1,"is_join_table":false},
      {"id":"main.u","schema":"main","table":"u","column_count":2,"estimated_row_count":-1,"is_join_table":false}],
      "edges":[{"from":"main.u","to":"main.t","relationship_type":"ManyToOne","label":"fk_u_0","through_join_table":null}]})"));
  EXPECT_EQ(s.answers[2].dump(),
            R"({"err":{"kind":"InvalidParameter","message":"Invalid parameter: sqlite does not support materialized views"}})");
  // u is empty, so refreshed statistics give 0, not the -1 that stands for no estimate.
  EXPECT_EQ(s.answers[3]["ok"]["row_count"], 0) << s.answers[3];
  const auto sql = statements(s);
  // Together the two counts show that one ANALYZE ran in the whole session and that it named u
  // alone, with the absent schema filled in as main.
  EXPECT_EQ(count_starting(sql, "ANALYZE"), 1u);
  EXPECT_EQ(count_starting(sql, "ANALYZE \"main\".\"u\""), 1u);
}

}  // namespace
}  // namespace vellumdock::commands::test
