// The table page command in process on SQLite and MariaDB: the engine's default schema names the
// statement, the hook's table list and the cache key; a MariaDB connection opened without a
// database pages an empty schema, which the server refuses.
#include <sqlite3.h>

#include "db/pool/engine_support.hpp"
#include "query_fixture.hpp"

namespace vellumdock::commands::test {
namespace {

using db::schema::DatabaseEngine;

using PageCommandEngines = QueryCommandsTest;

TEST_F(PageCommandEngines, SqliteDefaultSchemaIsMain) {
  auto p = sqlite_params("notes.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.filePath->c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (id integer PRIMARY KEY, body text); "
                             "INSERT INTO notes VALUES (2, 'b'), (1, 'a')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(connect_cmd("f", p));
  forget_reports();

  const std::string statement = R"(SELECT "id", substr("body", 1, 4096) AS "body", length("body") AS "__vd_size_0" )"
                                R"(FROM "main"."notes"  ORDER BY "id" ASC LIMIT 100 OFFSET 0)";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Json a = page("f", {{"table", "notes"}});
    ASSERT_TRUE(a.contains("ok")) << a;
    EXPECT_EQ(a["ok"]["sql"], statement);
    EXPECT_EQ(a["ok"]["rows"], Json::parse(R"([{"id":1,"body":"a"},{"id":2,"body":"b"}])"));
    const auto seen = reported();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().sql, statement);
    EXPECT_EQ(seen.size(), round == 0 ? 2u : 1u);  // the catalogue only on the miss
    for (const auto& r : seen) EXPECT_EQ(r.tables, Strings{"main.notes"}) << r.sql;
  }
  EXPECT_TRUE(run(cache_of("f")->get_resolved_columns(resolve("f")->cache_key("main", "notes"))));
}

TEST_F(PageCommandEngines, MariadbDefaultSchemaIsTheConnectionsDatabase) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  ASSERT_TRUE(connect_cmd("m", p));
  auto conn = resolve("m");
  ASSERT_TRUE(conn);
  for (const std::string sql : {"DROP TABLE IF EXISTS vd_page_cmd", "CREATE TABLE vd_page_cmd (id INT PRIMARY KEY, n INT)",
                                "INSERT INTO vd_page_cmd VALUES (1, 5)"}) {
    ASSERT_TRUE(run(conn->execute_raw(sql))) << sql;
  }
  forget_reports();
  const Json a = page("m", {{"table", "vd_page_cmd"}});
  ASSERT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(a["ok"]["sql"], "SELECT `id`, `n` FROM `" + p.database + "`.`vd_page_cmd`  ORDER BY `id` ASC LIMIT 100 OFFSET 0");
  for (const auto& r : reported()) EXPECT_EQ(r.tables, Strings{p.database + ".vd_page_cmd"}) << r.sql;

  // opened without a database: the schema is empty and the server refuses the page
  auto bare = p;
  bare.database = "";
  ASSERT_TRUE(connect_cmd("bare", bare));
  forget_reports();
  const Json refused = page("bare", {{"table", "vd_page_cmd"}});
  EXPECT_EQ(refused["err"]["kind"], "Database") << refused;
  EXPECT_EQ(query_logs(), Strings{"get_records failed"});
  for (const auto& r : reported()) EXPECT_EQ(r.tables, Strings{".vd_page_cmd"}) << r.sql;
  (void)run(conn->execute_raw("DROP TABLE IF EXISTS vd_page_cmd"));
}

}  // namespace
}  // namespace vellumdock::commands::test
