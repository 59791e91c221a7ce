// The statistics, definition and materialized-view commands on PostgreSQL, in process: the
// default schema, unknown and closed connections, the statistics' time limit, ANALYZE and what it
// drops from the cache, and every way a materialized view is refreshed or refused.
#include "pg_fixture.hpp"

namespace vellumdock::commands::test {
namespace {

using namespace std::chrono_literals;

// Checks what the commands answer, which SQL they send, what they leave in the cache and what they
// log, mainly through a "pg" connection. The helper here keeps the statements with a given prefix,
// in order, so a test can count ANALYZE or REFRESH in a mixed list. One fixture adds rows without
// analyzing them; a second builds on it with materialized views that differ in index and content.
// The statement recorder and the log both collect across calls, so tests drain or clear them
// before the step they measure.
Strings starting(const Strings& sql, std::string_view start) {
  Strings out;
  for (const auto& s : sql) {
    if (s.starts_with(start)) out.push_back(s);
  }
  return out;
}

// The base fixture provides the connection and pub_t; this one adds known rows. Three rows with
// one NULL give the row count of 3 and the null fraction of one third expected after ANALYZE.
class PgObjectCommands : public PgSchemaCommands {
 protected:
  void SetUp() override {
    PgSchemaCommands::SetUp();
    // A skip or fatal assertion inside the base SetUp returns only from that function, so without
    // this check the inserts would run with no usable connection.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("pg", {"INSERT INTO public.pub_t VALUES (1, 'a'), (2, 'b'), (3, NULL)",
                "CREATE TABLE public.\"we\"\"ird\" (id int)", "INSERT INTO public.\"we\"\"ird\" VALUES (1), (2)"});
  }
};

TEST_F(PgObjectCommands, StatisticsAndDefinitionsFollowTheDefaultSchemaRule) {
  // Each case gives the arguments, the schema the answer must report and the expected definition
  // error. An empty schema also selects the row count expected below.
  struct Case {
    std::string name;
    Json args;
    std::string schema;
    Json definition_error;  // null: a definition of that schema
  };
  const std::vector<Case> cases = {
      {"absent", Json{{"connectionId", "pg"}}, "public", nullptr},
      {"null", Json{{"connectionId", "pg"}, {"schema", nullptr}}, "public", nullptr},
      {"given", Json{{"connectionId", "pg"}, {"schema", "public"}}, "public", nullptr},
      {"empty", Json{{"connectionId", "pg"}, {"schema", ""}}, "",
       Json::parse(R"({"kind":"InvalidParameter","message":"Invalid parameter: Object not found: .pub_t"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = c.args;
    args["table"] = "pub_t";
    const Json stats = call("get_table_stats", args);
    ASSERT_TRUE(stats.contains("ok")) << stats;
    EXPECT_EQ(stats["ok"]["schema"], c.schema);
    EXPECT_EQ(stats["ok"]["table"], "pub_t");
    // The table exists but has no estimate, so a real schema gives -1; under the empty schema
    // nothing matches and the count is 0.
    EXPECT_EQ(stats["ok"]["row_count"], c.schema.empty() ? 0 : -1) << stats;  // none known until analyzed
    args.erase("table");
    args["name"] = "pub_t";
    const Json definition = call("get_object_definition", args);
    if (c.definition_error.is_null()) {
      ASSERT_TRUE(definition.contains("ok")) << definition;
      EXPECT_EQ(definition["ok"]["schema"], c.schema);
      EXPECT_TRUE(definition["ok"]["definition"].get<std::string>().starts_with("CREATE TABLE \"public\".\"pub_t\""))
          << definition;
    } else {
      EXPECT_EQ(definition["err"], c.definition_error);
    }
  }
  // Here the default schema appears in the message, public.nope, while the empty schema above gave
  // .pub_t.
  EXPECT_EQ(call("get_object_definition", {{"connectionId", "pg"}, {"name", "nope"}})["err"],
            Json::parse(R"({"kind":"InvalidParameter","message":"Invalid parameter: Object not found: public.nope"})"));
}

TEST_F(PgObjectCommands, UnknownAndClosedConnectionsAreNotFoundByAllFive) {
  // A connection opened and then closed must look the same to the commands as an id never used.
  connect("closed", params);
  ASSERT_TRUE(run(manager->disconnect("closed")));
  statements->take();
  recorded().clear();
  for (const std::string id : {"x", "closed"}) {
    const Json error = {{"kind", "ConnectionNotFound"}, {"message", "Connection not found: " + id}};
    const std::vector<std::pair<std::string, Json>> commands = {
        {"get_table_stats", {{"connectionId", id}, {"table", "pub_t"}}},
        {"refresh_table_stats", {{"connectionId", id}, {"schema", "public"}, {"table", "pub_t"}}},
        {"get_object_definition", {{"connectionId", id}, {"name", "pub_t"}}},
        {"get_schema_graph", {{"connectionId", id}}},
        {"refresh_materialized_view", {{"connectionId", id}, {"view", "mv"}}},
    };
    for (const auto& [cmd, args] : commands) {
      SCOPED_TRACE(cmd + " " + id);
      EXPECT_EQ(call(cmd, args)["err"], error);
    }
  }
  EXPECT_TRUE(statements->take().empty());
  logging::flush();
  // A connection that is not found leaves no refresh warning, unlike a refused view or a server
  // error, which each log one.
  EXPECT_TRUE(recorded().logs("refresh_materialized_view failed").empty());
}

TEST_F(PgObjectCommands, StatisticsAreServedForNineHundredSeconds) {
  const Json args = {{"connectionId", "pg"}, {"table", "pub_t"}};
  const auto first = call_together("get_table_stats", args, 10);
  ASSERT_TRUE(first[0].contains("ok")) << first[0];
  for (const auto& a : first) EXPECT_EQ(a, first[0]);
  // The size of this list covers ten simultaneous calls. The read after expiry must send the same
  // number, which shows that the ten shared one read.
  const std::size_t one_read = statements->take().size();
  EXPECT_GT(one_read, 0u);
  EXPECT_EQ(call("get_table_stats", args), first[0]);
  // The limit is inclusive: at exactly 900 seconds the stored answer is still served without SQL,
  // and one millisecond more forces a new read.
  clocks.advance(900s);
  EXPECT_EQ(call("get_table_stats", args), first[0]);
  EXPECT_TRUE(statements->take().empty());
  clocks.advance(1ms);
  EXPECT_TRUE(call("get_table_stats", args).contains("ok"));
  EXPECT_EQ(statements->take().size(), one_read);
}

TEST_F(PgObjectCommands, RefreshTableStatsAnalyzesThenReadsTheTableAfresh) {
  const Json args = {{"connectionId", "pg"}, {"table", "pub_t"}};
  ASSERT_TRUE(call("describe_table", args).contains("ok"));
  ASSERT_TRUE(call("get_object_definition", {{"connectionId", "pg"}, {"name", "pub_t"}}).contains("ok"));
  const Json before = call("get_table_stats", args);
  ASSERT_TRUE(before.contains("ok")) << before;
  EXPECT_EQ(before["ok"]["row_count"], -1);  // never analyzed
  // The first two flags come from describe_table, the third from the definition and the fourth
  // from the statistics.
  EXPECT_EQ(cached("pg", "public", "pub_t"), "1111");
  statements->take();

  const Json refreshed = call("refresh_table_stats", args);
  ASSERT_TRUE(refreshed.contains("ok")) << refreshed;
  const Strings sent = statements->take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], R"(ANALYZE "public"."pub_t")");
  EXPECT_EQ(starting(sent, "ANALYZE").size(), 1u);
  EXPECT_EQ(refreshed["ok"]["row_count"], 3);
  // One of three values in the second column is NULL. PostgreSQL keeps the fraction in single
  // precision, so the comparison needs a tolerance.
  EXPECT_NEAR(refreshed["ok"]["columns"][1]["null_fraction"].get<double>(), 1.0 / 3.0, 1e-6);
  // Description, resolved columns and definition were dropped; the statistics stored anew.
  EXPECT_EQ(cached("pg", "public", "pub_t"), "0001");
  EXPECT_EQ(call("get_table_stats", args), refreshed);
  EXPECT_TRUE(statements->take().empty());
  // Each dropped entry has to come from the server again, so both calls must send SQL; the
  // recorder is emptied between them to tell them apart.
  ASSERT_TRUE(call("describe_table", args).contains("ok"));
  EXPECT_FALSE(statements->take().empty());
  ASSERT_TRUE(call("get_object_definition", {{"connectionId", "pg"}, {"name", "pub_t"}}).contains("ok"));
  EXPECT_FALSE(statements->take().empty());

  // A double quote in the name is doubled; the statistics then refuse the name.
  const Json quoted = call("refresh_table_stats", {{"connectionId", "pg"}, {"schema", "public"}, {"table", "we\"ird"}});
  // The error comes after ANALYZE has already run, so a failed answer here does not mean that the
  // server did nothing.
  EXPECT_EQ(quoted["err"]["message"], "Invalid parameter: Invalid identifier: we\"ird") << quoted;
  EXPECT_EQ(statements->take(), (Strings{R"(ANALYZE "public"."we""ird")"}));
}

TEST_F(PgObjectCommands, RefreshOfAMissingTableGivesTheServersErrorAndKeepsTheCache) {
  const Json args = {{"connectionId", "pg"}, {"table", "nope"}};
  // Describing a missing table answers ok and is cached, so there is something for the failed
  // refresh to keep. The definition flag stays 0 because no definition was requested.
  ASSERT_TRUE(call("describe_table", args).contains("ok"));
  const Json stats = call("get_table_stats", args);
  ASSERT_TRUE(stats.contains("ok")) << stats;
  EXPECT_EQ(cached("pg", "public", "nope"), "1101");
  statements->take();

  EXPECT_EQ(call("refresh_table_stats", args)["err"],
            Json::parse(R"({"kind":"Database","message":"relation \"public.nope\" does not exist"})"));
  // The refresh stops at the failed ANALYZE: no statistics are read and no cache entry is dropped.
  EXPECT_EQ(statements->take(), (Strings{R"(ANALYZE "public"."nope")"}));
  EXPECT_EQ(cached("pg", "public", "nope"), "1101");
  EXPECT_EQ(call("get_table_stats", args), stats);
  EXPECT_TRUE(statements->take().empty());
}

class PgMaterializedViews : public PgObjectCommands {
 protected:
  void SetUp() override {
    PgObjectCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // PostgreSQL can refresh concurrently only when the view is populated and has a unique index
    // on plain columns that covers all rows. mv_unique and mv"q meet this; mv_plain has a
    // non-unique index, mv_nodata starts unpopulated, mv_partial indexes only ids above 1, and
    // mv_expr indexes an expression.
    exec("pg", {
                   "CREATE TABLE public.src (id int PRIMARY KEY, grp int)",
                   "INSERT INTO public.src VALUES (1, 1), (2, 1), (3, 2)",
                   "CREATE MATERIALIZED VIEW public.mv_unique AS SELECT id, grp FROM public.src",
                   "CREATE UNIQUE INDEX ON public.mv_unique (id)",
                   "CREATE MATERIALIZED VIEW public.mv_plain AS SELECT id FROM public.src",
                   "CREATE INDEX ON public.mv_plain (id)",
                   "CREATE MATERIALIZED VIEW public.mv_nodata AS SELECT id FROM public.src WITH NO DATA",
                   "CREATE UNIQUE INDEX ON public.mv_nodata (id)",
                   "CREATE MATERIALIZED VIEW public.mv_partial AS SELECT id FROM public.src",
                   "CREATE UNIQUE INDEX ON public.mv_partial (id) WHERE id > 1",
                   "CREATE MATERIALIZED VIEW public.mv_expr AS SELECT id FROM public.src",
                   "CREATE UNIQUE INDEX ON public.mv_expr ((id + 0))",
                   "CREATE MATERIALIZED VIEW public.\"mv\"\"q\" AS SELECT id FROM public.src",
                   "CREATE UNIQUE INDEX ON public.\"mv\"\"q\" (id)",
                   "CREATE SCHEMA other",
                   "CREATE MATERIALIZED VIEW other.mv AS SELECT 1 AS one",
                   "CREATE VIEW public.plain_v AS SELECT 1 AS one",
               });
  }
};

TEST_F(PgMaterializedViews, RefreshIsConcurrentOnlyWhereTheServerTakesItAndRefusesWhatIsNoView) {
  struct Case {
    std::string name;
    Json args;
    std::string refresh;  // the statement sent, or empty when refused
    std::string refusal;  // the message of the InvalidParameter answer
  };
  // The order matters for mv_nodata: its first refresh must be a plain one, which fills it, and
  // the same call then qualifies for CONCURRENTLY. The view named mv exists only in schema other,
  // so a null schema turns into public and is refused.
  const std::vector<Case> cases = {
      {"unique index, schema absent", {{"view", "mv_unique"}},
       R"(REFRESH MATERIALIZED VIEW CONCURRENTLY "public"."mv_unique")", ""},
      {"no unique index", {{"schema", "public"}, {"view", "mv_plain"}}, R"(REFRESH MATERIALIZED VIEW "public"."mv_plain")",
       ""},
      {"made with no data", {{"view", "mv_nodata"}}, R"(REFRESH MATERIALIZED VIEW "public"."mv_nodata")", ""},
      {"then populated", {{"view", "mv_nodata"}}, R"(REFRESH MATERIALIZED VIEW CONCURRENTLY "public"."mv_nodata")", ""},
      {"partial unique index", {{"view", "mv_partial"}}, R"(REFRESH MATERIALIZED VIEW "public"."mv_partial")", ""},
      {"expression unique index", {{"view", "mv_expr"}}, R"(REFRESH MATERIALIZED VIEW "public"."mv_expr")", ""},
      {"double quote", {{"schema", "public"}, {"view", "mv\"q"}},
       R"(REFRESH MATERIALIZED VIEW CONCURRENTLY "public"."mv""q")", ""},
      {"other schema", {{"schema", "other"}, {"view", "mv"}}, R"(REFRESH MATERIALIZED VIEW "other"."mv")", ""},
      {"a table", {{"view", "pub_t"}}, "", "Invalid parameter: public.pub_t is not a materialized view"},
      {"a plain view", {{"view", "plain_v"}}, "", "Invalid parameter: public.plain_v is not a materialized view"},
      {"nothing", {{"schema", "public"}, {"view", "nope"}}, "", "Invalid parameter: public.nope is not a materialized view"},
      {"empty schema", {{"schema", ""}, {"view", "mv_unique"}}, "", "Invalid parameter: .mv_unique is not a materialized view"},
      {"null schema", {{"schema", nullptr}, {"view", "mv"}}, "", "Invalid parameter: public.mv is not a materialized view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded().clear();
    Json args = c.args;
    args["connectionId"] = "pg";
    const Json answer = call("refresh_materialized_view", args);
    const Strings sent = statements->take();
    logging::flush();
    const auto refreshed = recorded().logs("materialized view refreshed");
    const auto failed = recorded().logs("refresh_materialized_view failed");
    if (c.refresh.empty()) {
      EXPECT_EQ(answer["err"], (Json{{"kind", "InvalidParameter"}, {"message", c.refusal}}));
      EXPECT_EQ(sent.size(), 1u);  // the kind check alone
      EXPECT_TRUE(starting(sent, "REFRESH").empty());
      ASSERT_EQ(failed.size(), 1u);
      // The log carries the view name as passed in, without its schema; the error text does
      // include the schema.
      EXPECT_EQ(members(failed[0]), members({{"connection_id", "pg"}, {"view", args["view"]}, {"error", c.refusal}}));
      EXPECT_TRUE(refreshed.empty());
    } else {
      EXPECT_EQ(answer, (Json{{"ok", nullptr}}));
      // An accepted refresh takes three statements, beginning with the kind check and ending with
      // REFRESH. The count is asserted first because sent[0] and sent[2] would otherwise index
      // past the end.
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_TRUE(sent[0].starts_with("\nSELECT EXISTS(")) << sent[0];
      EXPECT_EQ(sent[2], c.refresh);
      ASSERT_EQ(refreshed.size(), 1u);
      EXPECT_EQ(members(refreshed[0]), members({{"connection_id", "pg"}, {"view", args["view"]}}));
      EXPECT_TRUE(failed.empty());
    }
  }
}

TEST_F(PgMaterializedViews, AfterARefreshTheViewIsReadAfreshAfterAFailureNothingChanges) {
  const Json view = {{"connectionId", "pg"}, {"name", "mv_nodata"}};
  const Json before = call("get_object_definition", view);
  ASSERT_TRUE(before.contains("ok")) << before;
  EXPECT_EQ(before["ok"]["is_populated"], false);
  ASSERT_TRUE(call("describe_table", {{"connectionId", "pg"}, {"table", "mv_nodata"}}).contains("ok"));
  // Describing the view and reading its definition set the first three flags; no statistics were
  // requested.
  EXPECT_EQ(cached("pg", "public", "mv_nodata"), "1110");
  EXPECT_EQ(call("refresh_materialized_view", {{"connectionId", "pg"}, {"view", "mv_nodata"}}), (Json{{"ok", nullptr}}));
  // Unlike refresh_table_stats, which reads statistics again and ends at 0001, this command leaves
  // no entry behind.
  EXPECT_EQ(cached("pg", "public", "mv_nodata"), "0000");
  statements->take();
  const Json after = call("get_object_definition", view);
  EXPECT_FALSE(statements->take().empty());
  EXPECT_EQ(after["ok"]["is_populated"], true) << after;

  // A view whose query fails when it runs again.
  exec("pg", {"CREATE TABLE public.divisor (x int)", "INSERT INTO public.divisor VALUES (1)",
              "CREATE MATERIALIZED VIEW public.mv_fail AS SELECT 10 / x AS v FROM public.divisor",
              "UPDATE public.divisor SET x = 0"});
  ASSERT_TRUE(call("get_object_definition", {{"connectionId", "pg"}, {"name", "mv_fail"}}).contains("ok"));
  ASSERT_TRUE(call("describe_table", {{"connectionId", "pg"}, {"table", "mv_fail"}}).contains("ok"));
  recorded().clear();
  const Json failed = call("refresh_materialized_view", {{"connectionId", "pg"}, {"view", "mv_fail"}});
  EXPECT_EQ(failed["err"], Json::parse(R"({"kind":"Database","message":"division by zero"})"));
  EXPECT_EQ(cached("pg", "public", "mv_fail"), "1110");
  logging::flush();
  const auto warned = recorded().logs("refresh_materialized_view failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0]["error"].get<std::string>().find("division by zero"), std::string::npos) << warned[0];
  EXPECT_TRUE(recorded().logs("materialized view refreshed").empty());
}

}  // namespace
}  // namespace vellumdock::commands::test
