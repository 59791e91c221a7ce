// The statistics, graph and materialized-view commands on a SQLite file, in process: the graph
// of "main" under any schema name, a table that cannot be described left out with its two
// warnings, ANALYZE of "main" with double quotes doubled, a missing table's error with the cache
// left as it was, and no statement for a materialized-view refresh.
#include <sqlite3.h>

#include "app/temp_dir.hpp"
#include "schema_fixture.hpp"

namespace vellumdock::commands::test {
namespace {

// Exercises the commands on a database file in a temporary directory, comparing answers, recorded
// SQL, cache flags and log records. Setup creates the file with the SQLite library itself, then
// connects as "lite" and builds a small schema: a parent and child, a join table, a view and one
// table whose name cannot be described. Each test gets its own fixture and file, so rows added in
// one do not reach another. The recorder and the log keep collecting until drained or cleared.
class SqliteObjectCommands : public SchemaCommands {
 protected:
  void SetUp() override {
    SchemaCommands::SetUp();
    db::types::ConnectParams p;
    p.name = "file";
    p.database = "main";
    p.driver = db::schema::DatabaseEngine::Sqlite;
    p.filePath = (dir.path() / "shop.db").string();
    p.connectionTimeoutSeconds = 5;
    sqlite3* file = nullptr;  // the file must exist
    // sqlite3_open creates a missing file. The raw handle is closed before the "lite" connection
    // is opened, so it cannot hold the file during the test.
    ASSERT_EQ(sqlite3_open(p.filePath->c_str(), &file), SQLITE_OK);
    sqlite3_close(file);
    connect("lite", p);
    // The hyphen in bad-name makes it fail the identifier check, though SQLite accepts it when
    // quoted. child_tag has a primary key made of its two foreign keys, and the graph reports it
    // as a join table.
    exec("lite", {
                     "CREATE TABLE parent (id INTEGER PRIMARY KEY, label TEXT)",
                     "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id))",
                     "CREATE TABLE \"bad-name\" (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent (id))",
                     "CREATE TABLE tag (id INTEGER PRIMARY KEY)",
                     "CREATE TABLE child_tag (child_id INTEGER REFERENCES child (id),"
                     " tag_id INTEGER REFERENCES tag (id), PRIMARY KEY (child_id, tag_id))",
                     "CREATE VIEW v AS SELECT id FROM parent",
                 });
  }
  vellumdock::testing::TempDir dir;
};

TEST_F(SqliteObjectCommands, TheGraphOfMainUnderAnySchemaNameLeavesOutWhatCannotBeDescribed) {
  // Five tables exist, but bad-name is missing, and its edge to parent with it: four foreign keys
  // give three edges. The keys have no names, so labels are built from the table and a number,
  // where the key declared last comes first: tag is fk_child_tag_0 and child is fk_child_tag_1.
  const Json expected = Json::parse(R"({
    "nodes": [
      {"id":"main.child","schema":"main","table":"child","column_count":2,"estimated_row_count":-1,"is_join_table":false},
      {"id":"main.child_tag","schema":"main","table":"child_tag","column_count":2,"estimated_row_count":-1,"is_join_table":true},
      {"id":"main.parent","schema":"main","table":"parent","column_count":2,"estimated_row_count":-1,"is_join_table":false},
      {"id":"main.tag","schema":"main","table":"tag","column_count":1,"estimated_row_count":-1,"is_join_table":false}
    ],
    "edges": [
      {"from":"main.child","to":"main.parent","relationship_type":"ManyToOne","label":"fk_child_0","through_join_table":null},
      {"from":"main.child_tag","to":"main.tag","relationship_type":"ManyToOne","label":"fk_child_tag_0","through_join_table":"child_tag"},
      {"from":"main.child_tag","to":"main.child","relationship_type":"ManyToOne","label":"fk_child_tag_1","through_join_table":"child_tag"}
    ]})");
  const std::vector<std::pair<std::string, Json>> cases = {
      {"absent", Json{{"connectionId", "lite"}}},
      {"null", Json{{"connectionId", "lite"}, {"schema", nullptr}}},
      {"main", Json{{"connectionId", "lite"}, {"schema", "main"}}},
      {"public", Json{{"connectionId", "lite"}, {"schema", "public"}}},
      {"empty", Json{{"connectionId", "lite"}, {"schema", ""}}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    recorded().clear();
    EXPECT_EQ(call("get_schema_graph", args), (Json{{"ok", expected}}));
    logging::flush();
    const auto failed = recorded().logs("graph: describe_table failed");
    const auto skipped = recorded().logs("graph: missing description; skipping node");
    // A failed description is not cached: every graph describes "bad-name" again and warns.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error"], "Invalid parameter: Invalid identifier: bad-name");
    EXPECT_EQ(skipped, (std::vector<Json>{{{"schema", "main"}, {"table", "bad-name"}}}));
  }
}

TEST_F(SqliteObjectCommands, RefreshTableStatsAnalyzesMainAndReadsAfresh) {
  const Json args = {{"connectionId", "lite"}, {"table", "parent"}};
  const Json empty = call("get_table_stats", args);
  // An empty table counts as 0 here, where the graph reports an estimate of -1 for the same empty
  // table.
  EXPECT_EQ(empty["ok"]["row_count"], 0) << empty;
  exec("lite", {"INSERT INTO parent VALUES (1, 'a'), (2, 'b')"});
  // The two new rows do not show, because an insert made outside the commands leaves the cached
  // statistics alone; the refresh is what brings the count from 0 to 2.
  EXPECT_EQ(call("get_table_stats", args), empty);  // cached
  const Json refreshed = call("refresh_table_stats", args);
  EXPECT_EQ(refreshed["ok"]["row_count"], 2) << refreshed;
  EXPECT_EQ(refreshed["ok"]["schema"], "main");
  EXPECT_EQ(statements->take().at(0), R"(ANALYZE "main"."parent")");
  EXPECT_EQ(cached("lite", "main", "parent"), "0001");

  // The name is quoted with its double quote doubled; the statistics then refuse the name.
  exec("lite", {"CREATE TABLE \"we\"\"ird\" (id INTEGER)"});
  const Json quoted = call("refresh_table_stats", {{"connectionId", "lite"}, {"table", "we\"ird"}});
  EXPECT_EQ(quoted["err"]["message"], "Invalid parameter: Invalid identifier: we\"ird") << quoted;
  // Only ANALYZE was sent: the name was refused with no statistics query, and the CREATE TABLE run
  // through exec is not in the list.
  EXPECT_EQ(statements->take(), (Strings{R"(ANALYZE "main"."we""ird")"}));

  // A missing table: SQLite's error, and the cache as it was.
  const Json missing = {{"connectionId", "lite"}, {"table", "nope"}};
  ASSERT_TRUE(call("describe_table", missing).contains("ok"));
  const Json none = call("get_table_stats", missing);
  ASSERT_TRUE(none.contains("ok")) << none;
  // describe_table and get_table_stats both answer ok for a missing table, setting the first,
  // second and fourth flags; the definition was not asked for.
  EXPECT_EQ(cached("lite", "main", "nope"), "1101");
  statements->take();
  const Json failed = call("refresh_table_stats", missing);
  EXPECT_EQ(failed["err"]["kind"], "Database") << failed;
  EXPECT_NE(failed["err"]["message"].get<std::string>().find("no such table: main.nope"), std::string::npos) << failed;
  EXPECT_EQ(statements->take(), (Strings{R"(ANALYZE "main"."nope")"}));
  EXPECT_EQ(cached("lite", "main", "nope"), "1101");
  EXPECT_EQ(call("get_table_stats", missing), none);
}

TEST_F(SqliteObjectCommands, MaterializedViewsAreRefusedWithoutAStatement) {
  recorded().clear();
  EXPECT_EQ(call("refresh_materialized_view", {{"connectionId", "lite"}, {"view", "v"}}).dump(),
            R"({"err":{"kind":"InvalidParameter","message":"Invalid parameter: sqlite does not support materialized views"}})");
  // The view v exists as a plain view, yet no query looks it up: the engine alone decides.
  EXPECT_TRUE(statements->take().empty());
  logging::flush();
  EXPECT_EQ(recorded().logs("refresh_materialized_view failed").size(), 1u);
  EXPECT_TRUE(recorded().logs("materialized view refreshed").empty());
}

}  // namespace
}  // namespace vellumdock::commands::test
