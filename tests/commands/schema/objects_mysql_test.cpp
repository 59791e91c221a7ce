// The statistics, definition, graph and materialized-view commands on MariaDB, in process, on a
// database of the test's own: the connection's database as the default schema, ANALYZE TABLE
// with backtick quoting, a missing table's error read from the answer rows with the cache left
// as it was, and no statement for a materialized-view refresh.
#include <unistd.h>

#include "schema_fixture.hpp"

namespace vellumdock::commands::test {
namespace {

// Runs the object commands against a live server and checks the JSON answer, the SQL taken from
// the statement recorder and the cache flags of a table. Setup uses an "admin" connection to make
// a database named after the process id, then opens "my" inside it and creates the tables there.
// Taking statements empties the recorder, so a test drains it before the call it measures.
// Teardown drops the database before the base fixture is torn down.
class MysqlObjectCommands : public SchemaCommands {
 protected:
  void SetUp() override {
    SchemaCommands::SetUp();
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", db::schema::DatabaseEngine::Mysql);
    database = "vd_objects_" + std::to_string(::getpid());
    connect("admin", p);
    // GoogleTest builds a new fixture for each test, so the same process id gives the same name
    // again; dropping first clears a database left by an earlier run.
    exec("admin", {"DROP DATABASE IF EXISTS `" + database + "`", "CREATE DATABASE `" + database + "`"});
    auto params = p;
    params.database = database;
    connect("my", params);
    // The parent table comes first because the child's foreign key refers to it. The doubled
    // backtick makes a table literally named we`ird, which the quoting check needs.
    exec("my", {"CREATE TABLE parent (id INT PRIMARY KEY, label VARCHAR(20))",
                "CREATE TABLE child (id INT PRIMARY KEY, parent_id INT,"
                " CONSTRAINT child_parent FOREIGN KEY (parent_id) REFERENCES parent (id))",
                "CREATE TABLE `we``ird` (id INT)", "CREATE VIEW v AS SELECT id FROM parent",
                "INSERT INTO parent VALUES (1, 'a'), (2, 'b')"});
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early. An empty name means no database was chosen, and
    // the connection lookup covers a missing "admin" connection.
    if (!database.empty() && run(manager->get_connection("admin"))) {
      exec("admin", {"DROP DATABASE IF EXISTS `" + database + "`"});
    }
    SchemaCommands::TearDown();
  }
  std::string database;
};

TEST_F(MysqlObjectCommands, TheConnectionsDatabaseIsTheDefaultSchema) {
  for (const Json& args : {Json{{"connectionId", "my"}}, Json{{"connectionId", "my"}, {"schema", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    Json table = args;
    table["table"] = "parent";
    const Json stats = call("get_table_stats", table);
    ASSERT_TRUE(stats.contains("ok")) << stats;
    EXPECT_EQ(stats["ok"]["schema"], database);
    EXPECT_EQ(stats["ok"]["columns"].size(), 2u);
    Json object = args;
    object["name"] = "v";
    const Json definition = call("get_object_definition", object);
    EXPECT_EQ(definition["ok"]["object_kind"], "view") << definition;
    EXPECT_EQ(definition["ok"]["schema"], database);
    const Json graph = call("get_schema_graph", args);
    EXPECT_EQ(graph["ok"]["nodes"].size(), 3u) << graph;  // child, parent, we`ird; not the view
    // The single foreign key gives one edge, from the table holding the key to the table it refers
    // to, labelled with the constraint's name.
    EXPECT_EQ(graph["ok"]["edges"], Json::parse(R"([{"from":")" + database + R"(.child","to":")" + database +
                                                R"(.parent","relationship_type":"ManyToOne","label":"child_parent",)"
                                                R"("through_join_table":null}])"));
  }
  // An empty string is not the same as an absent schema: it is used as given, which leaves nothing
  // before the dot in .parent.
  EXPECT_EQ(call("get_object_definition", {{"connectionId", "my"}, {"schema", ""}, {"name", "parent"}})["err"],
            Json::parse(R"({"kind":"InvalidParameter","message":"Invalid parameter: Object not found: .parent"})"));
}

TEST_F(MysqlObjectCommands, RefreshTableStatsSendsAnalyzeTableAndReadsAfresh) {
  const Json args = {{"connectionId", "my"}, {"table", "parent"}};
  ASSERT_TRUE(call("describe_table", args).contains("ok"));
  ASSERT_TRUE(call("get_table_stats", args).contains("ok"));
  ASSERT_TRUE(call("get_object_definition", {{"connectionId", "my"}, {"name", "parent"}}).contains("ok"));
  // The flags follow the calls above: describe_table sets the first two, get_object_definition the
  // third and get_table_stats the fourth.
  EXPECT_EQ(cached("my", database, "parent"), "1111");
  statements->take();
  const Json refreshed = call("refresh_table_stats", args);
  ASSERT_TRUE(refreshed.contains("ok")) << refreshed;
  EXPECT_EQ(refreshed["ok"]["row_count"], 2);
  const Strings sent = statements->take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "ANALYZE TABLE `" + database + "`.`parent`");
  EXPECT_EQ(cached("my", database, "parent"), "0001");
  EXPECT_EQ(call("get_table_stats", args), refreshed);
  EXPECT_TRUE(statements->take().empty());

  const Json quoted = call("refresh_table_stats", {{"connectionId", "my"}, {"table", "we`ird"}});
  ASSERT_TRUE(quoted.contains("ok")) << quoted;
  EXPECT_EQ(statements->take().at(0), "ANALYZE TABLE `" + database + "`.`we``ird`");
}

TEST_F(MysqlObjectCommands, AMissingTableFailsWithTheServersRowAndKeepsTheCache) {
  const Json args = {{"connectionId", "my"}, {"table", "nope"}};
  // Describing a table that does not exist still answers ok, which is what puts entries in the
  // cache for the failed refresh to preserve.
  ASSERT_TRUE(call("describe_table", args).contains("ok"));
  const Json stats = call("get_table_stats", args);
  ASSERT_TRUE(stats.contains("ok")) << stats;
  EXPECT_EQ(cached("my", database, "nope"), "1101");
  statements->take();
  const Json failed = call("refresh_table_stats", args);
  EXPECT_EQ(failed["err"], (Json{{"kind", "Database"}, {"message", "Table '" + database + ".nope' doesn't exist"}}));
  // One statement only: the failure ends the command before any statistics are read.
  EXPECT_EQ(statements->take(), (Strings{"ANALYZE TABLE `" + database + "`.`nope`"}));
  EXPECT_EQ(cached("my", database, "nope"), "1101");
  EXPECT_EQ(call("get_table_stats", args), stats);
  EXPECT_TRUE(statements->take().empty());
}

TEST_F(MysqlObjectCommands, MaterializedViewsAreRefusedWithoutAStatement) {
  recorded().clear();
  // The second case names a table and another schema yet gets the same refusal, so the engine
  // decides the answer, not the name.
  for (const Json& args : {Json{{"connectionId", "my"}, {"view", "v"}},
                           Json{{"connectionId", "my"}, {"schema", "public"}, {"view", "parent"}}}) {
    EXPECT_EQ(call("refresh_materialized_view", args).dump(),
              R"({"err":{"kind":"InvalidParameter","message":"Invalid parameter: mysql does not support materialized views"}})");
  }
  EXPECT_TRUE(statements->take().empty());
  logging::flush();
  const auto failed = recorded().logs("refresh_materialized_view failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(members(failed[0]), members(Json::parse(R"({"connection_id":"my","view":"v",)"
                                                   R"("error":"Invalid parameter: mysql does not support materialized views"})")));
}

}  // namespace
}  // namespace vellumdock::commands::test
