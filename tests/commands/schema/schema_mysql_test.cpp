// The listing and description commands on MariaDB, in process: the connection's database as the
// default schema, the empty text used as given, one schema entry, and a cached description.
#include "schema_fixture.hpp"

namespace vellumdock::commands::test {
namespace {

// Works inside the database named by the connection parameters, not in one created per test as
// PgSchemaCommands does, so its tables carry a prefix and are dropped again.
class MysqlSchemaCommands : public SchemaCommands {
 protected:
  // The base SetUp comes first because it registers the manager and clears the recorded log before
  // a connection is opened.
  void SetUp() override {
    SchemaCommands::SetUp();
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", db::schema::DatabaseEngine::Mysql);
    connect("my", p);
    database = p.database;
    auto conn = run(manager->get_connection("my"));
    ASSERT_TRUE(conn);
    // The foreign key dictates the order: child is dropped before parent, and parent is created
    // before child.
    for (const std::string sql : {"DROP TABLE IF EXISTS vd_cmd_child", "DROP TABLE IF EXISTS vd_cmd_parent",
                                  "CREATE TABLE vd_cmd_parent (id INT PRIMARY KEY, label VARCHAR(20))",
                                  "CREATE TABLE vd_cmd_child (id INT PRIMARY KEY, parent_id INT, "
                                  "FOREIGN KEY (parent_id) REFERENCES vd_cmd_parent (id))"}) {
      ASSERT_TRUE(run(conn->execute_raw(sql))) << sql;
    }
    statements->take();
  }
  // gtest calls TearDown even when SetUp failed, so the connection may not exist. The tables go
  // first, because the base TearDown disconnects.
  void TearDown() override {
    if (auto conn = run(manager->get_connection("my"))) {
      (void)run(conn->execute_raw("DROP TABLE IF EXISTS vd_cmd_child"));
      (void)run(conn->execute_raw("DROP TABLE IF EXISTS vd_cmd_parent"));
    }
    SchemaCommands::TearDown();
  }
  std::string database;
};

TEST_F(MysqlSchemaCommands, DefaultSchemaIsTheConnectionsDatabase) {
  struct Case {
    std::string name;
    Json args;
    bool lists_ours;
    std::string described_schema;
    std::size_t described_columns;
  };
  // Absent and null fall back to the connection's database; the empty text does not. The last case
  // holds all three quote characters, to show that a schema name survives quoting unchanged.
  const std::vector<Case> cases = {
      {"absent", Json{{"connectionId", "my"}}, true, database, 2},
      {"null", Json{{"connectionId", "my"}, {"schema", nullptr}}, true, database, 2},
      {"given", Json{{"connectionId", "my"}, {"schema", database}}, true, database, 2},
      {"empty", Json{{"connectionId", "my"}, {"schema", ""}}, false, "", 0},
      {"quotes", Json{{"connectionId", "my"}, {"schema", "we'ird\"s`"}}, false, "we'ird\"s`", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json listed = call("list_tables", c.args);
    ASSERT_TRUE(listed.contains("ok")) << listed;
    const Strings got = names(listed);
    EXPECT_EQ(std::find(got.begin(), got.end(), "vd_cmd_parent") != got.end(), c.lists_ours);
    if (!c.lists_ours) {
      EXPECT_TRUE(got.empty());
    }
    Json args = c.args;
    args["table"] = "vd_cmd_parent";
    const Json d = call("describe_table", args);
    ASSERT_TRUE(d.contains("ok")) << d;
    EXPECT_EQ(d["ok"]["table"]["schema"], c.described_schema);
    // An unknown schema is no error: the description comes back ok, with the given schema name and
    // no columns.
    EXPECT_EQ(d["ok"]["columns"].size(), c.described_columns);
  }
  const Json schemas = call("list_schemas", {{"connectionId", "my"}});
  ASSERT_EQ(schemas["ok"].size(), 1u) << schemas;
  EXPECT_EQ(schemas["ok"][0]["name"], database);
}

TEST_F(MysqlSchemaCommands, SecondDescribeSendsNothingAndRefreshReadsAgain) {
  const Json args = {{"connectionId", "my"}, {"table", "vd_cmd_child"}};
  const Json first = call("describe_table", args);
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(first["ok"]["foreign_keys"].size(), 1u);
  // take() also moves the mark forward, so the next count covers just the call that follows.
  EXPECT_GT(statements->take().size(), 0u);
  EXPECT_EQ(call("describe_table", args), first);
  EXPECT_EQ(statements->take().size(), 0u);
  // The table has not changed, so the answer is equal; the statements sent show that it was read
  // anew.
  EXPECT_EQ(call("refresh_table_description", args), first);
  EXPECT_GT(statements->take().size(), 0u);
}

}  // namespace
}  // namespace vellumdock::commands::test
