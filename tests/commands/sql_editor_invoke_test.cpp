// The SQL editor's commands end to end through the headless driver `vellumdock-invoke --events`
// on PostgreSQL, MariaDB and a SQLite file: one result per statement, failures in place, the
// query log's categories, transaction control typed by the user, scripts cut as each server reads
// them, the PostgreSQL schema, and format_sql.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_session.hpp"
#include "db/pool/engine_support.hpp"
#include "runtime/task.hpp"
#include "support/test_env.hpp"
#include "support/json_member.hpp"

using vellumdock::testing::member;

namespace vellumdock::commands::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

const auto request = DriverSession::request;
using Run = DriverSession;
Run invoke(const std::vector<Json>& requests) { return DriverSession::run(requests); }

// The query log's entries for `id`: "category: sql".
Strings logged(const Run& r, const std::string& id) {
  Strings out;
  for (const auto& e : r.events) {
    const auto& p = member(e, "payload");
    if (member(e, "event") == "log_event" && member(p, "kind") == "sql" && member(p, "connection_id") == id && member(p, "category") != "connection") {
      out.push_back(member(p, "category").get<std::string>() + ": " + member(p, "sql").get<std::string>());
    }
  }
  return out;
}

Json query(const std::string& sql, Json extra = Json::object()) {
  Json args = {{"connectionId", "e"}, {"sql", sql}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return request("execute_query", std::move(args));
}

// The answer's results, or an empty array after a failure (reported).
Json results(const Json& answer) {
  if (!answer.contains("ok")) {
    ADD_FAILURE() << answer;
    return Json::array();
  }
  return answer["ok"];
}

// A scratch database on the engine's test server, dropped at the end.
struct Engine {
  std::string driver;
  Json params;
  std::string missing_table_error;  // the server's text for SELECT * FROM missing_table
  std::function<void()> drop;
};

class SqlEditorInvoke : public ::testing::Test {
 protected:
  void TearDown() override {
    if (engine.drop) engine.drop();
  }

  // Creates `name` on the server of `prefix` and points the connection parameters at it.
  bool server_database(const char* prefix, db::schema::DatabaseEngine kind, const std::string& driver,
                       const std::string& create, const std::string& drop) {
    auto p = db::test::service_params(prefix, kind);
    if (!p) return false;
    auto admin_driver = db::test::open_driver(rt, *p);
    EXPECT_TRUE(admin_driver) << admin_driver.error().display();
    if (!admin_driver) return false;
    admin.emplace(std::move(*admin_driver), "admin", nullptr);
    (void)runtime::block_on(rt, admin->execute_raw(drop));
    EXPECT_TRUE(runtime::block_on(rt, admin->execute_raw(create)));
    engine.driver = driver;
    engine.params = {{"name", driver}, {"host", p->host},         {"port", p->port},
                     {"database", db_name}, {"user", p->user},   {"password", p->password},
                     {"sslMode", nullptr}, {"connectionTimeoutSeconds", 10}, {"driver", driver}};
    engine.drop = [this, drop] {
      (void)runtime::block_on(rt, admin->execute_raw(drop));
      runtime::block_on(rt, admin->close());
    };
    return true;
  }
  void sqlite_file() {
    const auto file = (dir.path() / "editor.db").string();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_close(db);
    engine.driver = "sqlite";
    engine.params = {{"name", "lite"}, {"host", ""}, {"port", 0}, {"database", "main"}, {"user", ""}, {"password", ""},
                     {"sslMode", nullptr}, {"driver", "sqlite"}, {"filePath", file}};
  }

  Json connect() const { return request("connect", {{"id", "e"}, {"params", engine.params}}); }

  // What every engine shows.
  void expect_the_editor_commands(const std::string& missing_table) {
    const auto r = invoke({
        connect(),
        query("SELECT 1 AS a; SELECT * FROM missing_table; SELECT 2 AS b"),
        query("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10)); INSERT INTO t VALUES (1, 'a'); SELECT v FROM t"),
        request("execute_query", {{"connectionId", "nope"}, {"sql", ";; ;"}}),
        request("execute_query", {{"connectionId", "nope"}, {"sql", "SELECT 1"}}),
        query("SELECT 3 AS c", {{"system", true}}),
        query("SELECT 4 AS d", {{"system", nullptr}, {"schema", "my-schema"}}),
        query("SELECT 'abc;"),
        query("BEGIN; UPDATE t SET v = 'z' WHERE id = 1; ROLLBACK; SELECT v FROM t"),
        request("format_sql", {{"sql", "select a from t where b = $1 and c = ?;select 2"}}),
    });
    ASSERT_EQ(r.answers.size(), 10u);
    ASSERT_TRUE(r.answers[0].contains("ok")) << r.answers[0];
    const auto three = results(r.answers[1]);
    ASSERT_EQ(three.size(), 3u) << three;
    EXPECT_EQ(three[0]["rows"], Json::parse(R"([{"a":1}])"));
    EXPECT_EQ(three[1]["error"], missing_table);
    EXPECT_EQ(three[1]["columns"], Json::array());
    EXPECT_EQ(three[1]["rows"], Json::array());
    EXPECT_EQ(three[1]["sql"], "SELECT * FROM missing_table");
    EXPECT_FALSE(three[1].contains("affected_rows"));
    EXPECT_EQ(three[2]["rows"], Json::parse(R"([{"b":2}])"));
    EXPECT_EQ(three[2]["sql"], "SELECT 2 AS b");

    const auto seen = results(r.answers[2]);
    ASSERT_EQ(seen.size(), 3u) << seen;
    EXPECT_EQ(seen[1]["columns"], Json::array());
    EXPECT_EQ(seen[2]["rows"], Json::parse(R"([{"v":"a"}])"));

    EXPECT_EQ(r.answers[3], Json::parse(R"({"ok":[]})"));
    EXPECT_EQ(r.answers[4], Json::parse(R"({"err":{"kind":"ConnectionNotFound","message":"Connection not found: nope"}})"));
    EXPECT_TRUE(logged(r, "nope").empty());
    if (engine.driver != "postgres") {  // the schema is PostgreSQL's only
      EXPECT_EQ(results(r.answers[6])[0]["rows"], Json::parse(R"([{"d":4}])"));
    }

    const auto unclosed = results(r.answers[7]);
    ASSERT_EQ(unclosed.size(), 1u);
    if (unclosed[0].contains("error")) {
      EXPECT_EQ(unclosed[0]["sql"], "SELECT 'abc;");
    } else {
      EXPECT_EQ(unclosed[0]["sql"], "SELECT 'abc");
    }

    const auto rolled = results(r.answers[8]);
    ASSERT_EQ(rolled.size(), 4u) << rolled;
    for (const auto& one : rolled) EXPECT_FALSE(one.contains("error")) << one;
    EXPECT_EQ(rolled[3]["rows"], Json::parse(R"([{"v":"a"}])"));

    EXPECT_EQ(r.answers[9]["ok"], "SELECT\n  a\nFROM\n  t\nWHERE\n  b = $1\n  AND c = ?;\nSELECT\n  2");

    const auto log = logged(r, "e");
    EXPECT_NE(std::find(log.begin(), log.end(), "system_query: SELECT 3 AS c"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "user_query: SELECT * FROM missing_table"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "user_query: SELECT 'abc"), log.end());
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& s) { return s.starts_with("system_query"); }), 1);
    EXPECT_NE(r.log.find("query error"), std::string::npos);
  }

  runtime::Runtime rt;
  vellumdock::testing::TempDir dir;
  std::string db_name = "vd_sqled_" + std::to_string(::getpid());
  std::optional<db::DatabaseConnection> admin;
  Engine engine;
};

TEST_F(SqlEditorInvoke, Postgres) {
  VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_PG_HOST");
  ASSERT_TRUE(server_database("VELLUMDOCK_TEST_PG", db::schema::DatabaseEngine::Postgres, "postgres",
                              "CREATE DATABASE " + db_name, "DROP DATABASE IF EXISTS " + db_name + " WITH (FORCE)"));
  expect_the_editor_commands("relation \"missing_table\" does not exist");

  const auto r = invoke({
      connect(),
      query("CREATE SCHEMA sales; CREATE TABLE sales.items (name text); INSERT INTO sales.items VALUES ('sold'); "
            "CREATE TABLE items (name text); INSERT INTO items VALUES ('public')"),
      query("SELECT name FROM items; SELECT name FROM public.items", {{"schema", "sales"}}),
      query("SELECT name FROM items"),
      query("SELECT 1; SELECT 2", {{"schema", "my-schema"}}),
      query("VACUUM t; CREATE INDEX CONCURRENTLY t_v ON t (v); CREATE DATABASE " + db_name + "_made; DROP DATABASE " +
            db_name + "_made"),
      query("SELECT E'x\\'; DELETE FROM t; --'"),
      query("SELECT 1 -- hidden\r; SELECT count(*) AS n FROM t"),
      query("BEGIN; DELETE FROM t"),
      query("SELECT count(*) AS n FROM t"),
  });
  ASSERT_EQ(r.answers.size(), 10u);
  for (const auto& one : results(r.answers[1])) EXPECT_FALSE(one.contains("error")) << one;
  const auto sales = results(r.answers[2]);
  ASSERT_EQ(sales.size(), 2u);
  EXPECT_EQ(sales[0]["rows"], Json::parse(R"([{"name":"sold"}])"));
  EXPECT_EQ(sales[1]["rows"], Json::parse(R"([{"name":"public"}])"));
  EXPECT_EQ(results(r.answers[3])[0]["rows"], Json::parse(R"([{"name":"public"}])"));
  const auto refused = results(r.answers[4]);
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& one : refused) EXPECT_EQ(one["error"], "Invalid parameter: Invalid identifier: my-schema");
  for (const auto& one : results(r.answers[5])) EXPECT_FALSE(one.contains("error")) << one;
  EXPECT_EQ(results(r.answers[6]).size(), 1u);
  const auto hidden = results(r.answers[7]);
  ASSERT_EQ(hidden.size(), 2u);  // the CR ends the comment, as the server reads it
  EXPECT_EQ(hidden[1]["rows"], Json::parse(R"([{"n":1}])"));
  EXPECT_EQ(results(r.answers[9])[0]["rows"], Json::parse(R"([{"n":1}])"));  // the open transaction was rolled back
}

TEST_F(SqlEditorInvoke, Mariadb) {
  VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_MYSQL_HOST");
  ASSERT_TRUE(server_database("VELLUMDOCK_TEST_MYSQL", db::schema::DatabaseEngine::Mysql, "mysql",
                              "CREATE DATABASE " + db_name, "DROP DATABASE IF EXISTS " + db_name));
  expect_the_editor_commands("Table '" + db_name + ".missing_table' doesn't exist");
  const auto r = invoke({
      connect(),
      query("SELECT count(*) AS n FROM t"),
      query("SELECT 'x\\'; DELETE FROM t; SELECT \\''"),
      query("# note; DELETE FROM t"),
      query("SELECT `a;b` FROM (SELECT 1 AS `a;b`) s"),
      query("DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; DELETE FROM t WHERE id = 2; END//\nDELIMITER ;\nCALL p()"),
      query("SELECT count(*) AS n FROM t"),
  });
  ASSERT_EQ(r.answers.size(), 7u);
  EXPECT_EQ(results(r.answers[1])[0]["rows"], Json::parse(R"([{"n":1}])"));  // the table of the first run
  EXPECT_EQ(results(r.answers[2]).size(), 1u);
  EXPECT_EQ(results(r.answers[3]).size(), 1u);
  const auto backquoted = results(r.answers[4]);
  ASSERT_EQ(backquoted.size(), 1u);
  EXPECT_EQ(backquoted[0]["rows"], Json::parse(R"([{"a;b":1}])"));
  const auto procedure = results(r.answers[5]);
  ASSERT_EQ(procedure.size(), 2u) << procedure;
  for (const auto& one : procedure) EXPECT_FALSE(one.contains("error")) << one;
  EXPECT_EQ(results(r.answers[6])[0]["rows"], Json::parse(R"([{"n":1}])"));
}

TEST_F(SqlEditorInvoke, Sqlite) {
  sqlite_file();
  expect_the_editor_commands("no such table: missing_table");
}

}  // namespace
}  // namespace vellumdock::commands::test
