// The listing and description commands on PostgreSQL, in process: single flight and time limits
// of the cached lists, databases asked every time, the default schema, a cached and a refreshed
// description, and the errors and records of a connection that is not open.
#include <unistd.h>

#include "pg_fixture.hpp"

namespace vellumdock::commands::test {
namespace {

using namespace std::chrono_literals;

TEST_F(PgSchemaCommands, ListsAreSharedAndKeptForThreeHundredSeconds) {
  const Json id = {{"connectionId", "pg"}};
  const Json in_public = {{"connectionId", "pg"}, {"schema", "public"}};

  const auto tables = call_together("list_tables", in_public, 20);
  EXPECT_EQ(statements->take().size(), 1u);
  for (const auto& a : tables) EXPECT_EQ(a, tables[0]);
  EXPECT_EQ(names(tables[0]), (Strings{"pub_t", "pub_u"}));

  const auto schemas = call_together("list_schemas", id, 20);
  EXPECT_EQ(statements->take().size(), 1u);
  for (const auto& a : schemas) EXPECT_EQ(a, schemas[0]);
  EXPECT_EQ(schemas[0]["ok"], Json::parse(R"([{"name":"public","table_count":2,"view_count":0},
                                              {"name":"we'ird\"s","table_count":1,"view_count":0}])"));

  // A table created meanwhile shows once the lists are older than 300 s.
  auto conn = run(manager->get_connection("pg"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(conn->execute_raw("CREATE TABLE public.pub_v (id int)")));
  statements->take();
  clocks.advance(299s);
  EXPECT_EQ(names(call("list_tables", in_public)), (Strings{"pub_t", "pub_u"}));
  EXPECT_EQ(call("list_schemas", id), schemas[0]);
  clocks.advance(1s);  // exactly 300 s still serves
  call("list_tables", in_public);
  call("list_schemas", id);
  EXPECT_EQ(statements->take().size(), 0u);
  clocks.advance(1ms);
  EXPECT_EQ(names(call("list_tables", in_public)), (Strings{"pub_t", "pub_u", "pub_v"}));
  EXPECT_EQ(call("list_schemas", id)["ok"][0]["table_count"], 3);
  EXPECT_EQ(statements->take().size(), 2u);

  // Databases are asked every time.
  const Json first = call("list_databases", id);
  const Json second = call("list_databases", id);
  EXPECT_EQ(statements->take().size(), 2u);
  // Other tests create and drop databases on the same server meanwhile: each answer holds ours
  // and no template.
  for (const Json* answer : {&first, &second}) {
    const auto& listed = (*answer)["ok"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), database), listed.end()) << *answer;
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "template1"), listed.end()) << *answer;
  }
}

TEST_F(PgSchemaCommands, DefaultSchema) {
  struct Case {
    std::string name;
    Json args;
    Strings tables;
    std::string described_schema;
    std::size_t described_columns;
  };
  const std::vector<Case> cases = {
      {"absent", Json{{"connectionId", "pg"}}, {"pub_t", "pub_u"}, "public", 2},
      {"null", Json{{"connectionId", "pg"}, {"schema", nullptr}}, {"pub_t", "pub_u"}, "public", 2},
      {"empty", Json{{"connectionId", "pg"}, {"schema", ""}}, {}, "", 0},
      {"quotes", Json{{"connectionId", "pg"}, {"schema", "we'ird\"s"}}, {"q"}, "we'ird\"s", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json listed = call("list_tables", c.args);
    ASSERT_TRUE(listed.contains("ok")) << listed;
    EXPECT_EQ(names(listed), c.tables);
    Json args = c.args;
    args["table"] = "pub_t";
    for (const std::string cmd : {"describe_table", "refresh_table_description"}) {
      const Json d = call(cmd, args);
      ASSERT_TRUE(d.contains("ok")) << cmd << " " << d;
      EXPECT_EQ(d["ok"]["table"]["schema"], c.described_schema) << cmd;
      EXPECT_EQ(d["ok"]["columns"].size(), c.described_columns) << cmd;
    }
  }
}

TEST_F(PgSchemaCommands, DescriptionIsCachedAndRefreshReadsItAfresh) {
  const Json args = {{"connectionId", "pg"}, {"schema", "public"}, {"table", "pub_u"}};
  const Json first = call("describe_table", args);
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_GT(statements->take().size(), 0u);
  EXPECT_EQ(call("describe_table", args), first);
  EXPECT_EQ(statements->take().size(), 0u);

  // The refresh also drops the resolved columns: the next resolution reads the catalogue.
  auto conn = run(manager->get_connection("pg"));
  ASSERT_TRUE(conn);
  const std::string key = conn->cache_key("public", "pub_u");
  ASSERT_TRUE(run(conn->schema_cache()->get_resolved_columns(key)));  // stored with the description

  clocks.advance(10s);
  const Json refreshed = call("refresh_table_description", args);
  EXPECT_EQ(refreshed, first);
  EXPECT_GT(statements->take().size(), 0u);
  EXPECT_EQ(call("describe_table", args), first);
  EXPECT_EQ(statements->take().size(), 0u);

  // The refresh stamped a new indexing time: past the 600 s limit the description still serves
  // while that stamp, 10 s younger than the first one, is within a day.
  clocks.advance(601s);
  clocks.set_wall(clocks.wall() + 24h - 601s - 5s);
  EXPECT_EQ(call("describe_table", args), first);
  EXPECT_EQ(statements->take().size(), 0u);

  // A refresh for a connection that is not open touches no cache and logs nothing.
  recorded().clear();
  const Json missing = call("refresh_table_description", {{"connectionId", "gone"}, {"table", "pub_u"}});
  EXPECT_EQ(missing["err"], Json::parse(R"({"kind":"ConnectionNotFound","message":"Connection not found: gone"})"));
  EXPECT_EQ(call("describe_table", args), first);
  EXPECT_EQ(statements->take().size(), 0u);
  EXPECT_TRUE(recorded().logs("describe_table failed").empty());
}

TEST_F(PgSchemaCommands, ConnectionNotFoundFromEveryCommandAndTwoOfThemLogIt) {
  const std::vector<std::pair<std::string, Json>> commands = {
      {"list_databases", Json::object()},
      {"list_schemas", Json::object()},
      {"list_tables", Json{{"schema", "public"}}},
      {"describe_table", Json{{"table", "pub_t"}}},
      {"refresh_table_description", Json{{"table", "pub_t"}}},
  };
  for (const auto& [cmd, extra] : commands) {
    SCOPED_TRACE(cmd);
    recorded().clear();
    Json args = extra;
    args["connectionId"] = "x";
    const Json a = call(cmd, args);
    EXPECT_EQ(a.dump(), R"({"err":{"kind":"ConnectionNotFound","message":"Connection not found: x"}})");
    logging::flush();
    const auto schemas_failed = recorded().logs("list_schemas failed");
    const auto describe_failed = recorded().logs("describe_table failed");
    EXPECT_EQ(schemas_failed.size(), cmd == "list_schemas" ? 1u : 0u);
    EXPECT_EQ(describe_failed.size(), cmd == "describe_table" ? 1u : 0u);
    if (!schemas_failed.empty()) {
      EXPECT_EQ(schemas_failed[0]["connection_id"], "x");
      EXPECT_EQ(schemas_failed[0]["error"], "Connection not found: x");
    }
    if (!describe_failed.empty()) {
      EXPECT_EQ(describe_failed[0]["connection_id"], "x");
      EXPECT_EQ(describe_failed[0]["table"], "pub_t");
      EXPECT_EQ(describe_failed[0]["error"], "Connection not found: x");
    }
  }
  EXPECT_EQ(statements->take().size(), 0u);
}

TEST_F(PgSchemaCommands, AFailedReadIsReturnedAndCachesNothing) {
  auto conn = run(manager->get_connection("pg"));
  ASSERT_TRUE(conn);
  run(conn->close());  // the registered pool, closed under the entry
  recorded().clear();
  const Json args = {{"connectionId", "pg"}, {"schema", "public"}};
  for (const std::string cmd : {"list_tables", "list_schemas"}) {
    const Json a = call(cmd, args);
    ASSERT_TRUE(a.contains("err")) << a;
    EXPECT_EQ(a["err"]["kind"], "Database") << a;
  }
  logging::flush();
  EXPECT_EQ(recorded().logs("list_schemas failed").size(), 1u);
  EXPECT_FALSE(run(conn->schema_cache()->get_tables("public")));
  EXPECT_FALSE(run(conn->schema_cache()->get_schemas()));
}

}  // namespace
}  // namespace vellumdock::commands::test
