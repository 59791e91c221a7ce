// The table page command on PostgreSQL, in process: the hook sees each page once with its table,
// catalogue look-ups only on a miss; limits; bad input sends nothing; schema self-healing after a
// failed read and after drift; ids that are not open; a cut link answered at once, then the
// reconnect.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "db/pool/engine_support.hpp"
#include "query_fixture.hpp"

namespace vellumdock::commands::test {
namespace {

using db::schema::DatabaseEngine;
using db::test::eventually;
using db::types::TableDescription;

// The inherited helpers carry state between steps: each reported() call yields only the statements
// seen since the last one, and forget_reports() also empties the logs that query_logs() reads. A
// test that counts statements must therefore drain what its own preparation sent.
class PgPageCommand : public QueryCommandsTest {
 protected:
  // Both admin statements run before "c1" opens, since the connection needs the new database. A
  // leftover of the same name, from an earlier process with the same id, is dropped first, or
  // CREATE DATABASE would fail.
  void SetUp() override {
    QueryCommandsTest::SetUp();
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
    admin_params = p;
    // The process id keeps test processes running side by side apart, and the name needs no quotes
    // in SQL.
    database = "vd_page_cmd_" + std::to_string(::getpid());
    admin("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    admin("CREATE DATABASE " + database);
    params = p;
    params.database = database;
    ASSERT_TRUE(connect_cmd("c1", params));
    auto conn = resolve("c1");
    ASSERT_TRUE(conn);
    // Row g has age g % 50 and a time g minutes after the start, so row 1 is age 1 at 00:01. The
    // 12000 rows exceed the largest page of 10000, which lets the Limits test see the cap. In
    // "shifting", column b is the one that tests drop.
    for (const std::string sql : {
             "CREATE TABLE users (id int PRIMARY KEY, age int, created_at timestamp)",
             "INSERT INTO users SELECT g, g % 50, timestamp '2024-01-01' + g * interval '1 minute' "
             "FROM generate_series(1, 12000) g",
             "CREATE TABLE shifting (id int PRIMARY KEY, a int, b text)",
             "INSERT INTO shifting VALUES (1, 10, 'x'), (2, 20, 'y')",
         }) {
      ASSERT_TRUE(run(conn->execute_raw(sql))) << sql;
    }
    // Drops the reports of the set-up itself, so that each test starts counting from zero.
    forget_reports();
  }
  // The base class goes first, then the database; FORCE ends sessions that are still open, which
  // would otherwise make the drop fail. The name is empty if SetUp stopped before choosing one,
  // and then there is nothing to drop.
  void TearDown() override {
    QueryCommandsTest::TearDown();
    if (!database.empty()) admin("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  }
  // Runs outside the test database, because PostgreSQL does not let a session drop the database it
  // is connected to.
  void admin(const std::string& sql) { db::test::execute_once(rt, admin_params, sql); }
  // Changes the database behind the page command's back, so cached columns stay as they were, then
  // drains the reports so that the statement is not counted. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  void execute(const std::string& sql) {
    auto conn = resolve("c1");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run(conn->execute_raw(sql))) << sql;
    reported();
  }
  // Asks the connection for the key, so the tests look at the very entries it uses without knowing
  // the format. "c1" must be open, as the result is used unchecked.
  std::string key(const std::string& table) { return resolve("c1")->cache_key("public", table); }
  // Reads the cache alone and never describes; it is empty both when nothing was cached and after
  // an invalidation.
  std::optional<TableDescription> description(const std::string& table) {
    return run(cache_of("c1")->get_description(key(table)));
  }

  // Points at the database the server was configured with; params differs from it only in the
  // database name.
  ConnectParams admin_params;
  ConnectParams params;
  std::string database;
};

// Compared as a whole, so the two spaces before ORDER BY count. It also fixes the defaults for a
// request that gives only a table: sorted by id, 100 rows, offset 0.
const std::string users_page =
    R"(SELECT "id", "age", "created_at" FROM "public"."users"  ORDER BY "id" ASC LIMIT 100 OFFSET 0)";

TEST_F(PgPageCommand, EachPageReachesTheHookOnceWithItsTable) {
  const Json first = page("c1", {{"table", "users"}});
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_EQ(first["ok"]["sql"], users_page);
  EXPECT_EQ(first["ok"]["rows"].size(), 100u);
  EXPECT_EQ(first["ok"]["rows"][0], Json::parse(R"({"id":1,"age":1,"created_at":"2024-01-01T00:01:00.000000"})"));
  // a miss: the catalogue look-up, then the page, all under the page's table
  const auto miss = reported();
  // ASSERT rather than EXPECT, because the next lines index both entries.
  ASSERT_EQ(miss.size(), 2u);
  EXPECT_NE(miss[0].sql, users_page);
  EXPECT_EQ(miss[1].sql, users_page);
  for (const auto& r : miss) EXPECT_EQ(r.tables, Strings{"public.users"}) << r.sql;

  // Naming "public" must lead to the same cache entry as leaving the schema out; a different key
  // would show up as a second catalogue look-up.
  const Json second = page("c1", {{"table", "users"}, {"schema", "public"}});
  EXPECT_EQ(second["ok"]["rows"], first["ok"]["rows"]);
  const auto hit = reported();
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].sql, users_page);
  EXPECT_EQ(hit[0].tables, Strings{"public.users"});
  EXPECT_TRUE(query_logs().empty());
}

TEST_F(PgPageCommand, Limits) {
  // refused before any statement, the catalogue look-up of a miss included
  for (const Json& bad : {Json{{"table", "users"}, {"limit", -1}}, Json{{"table", "users"}, {"offset", -1}}}) {
    const Json refused = page("c1", bad);
    EXPECT_EQ(refused["err"]["kind"], "InvalidParameter") << refused;
  }
  EXPECT_TRUE(reported().empty());
  // The columns of "users" are still not cached, so the refusal came before the look-up that would
  // have stored them.
  EXPECT_FALSE(run(cache_of("c1")->get_resolved_columns(key("users"))));

  // A null limit stands for a request without one.
  struct Case {
    Json limit;
    std::size_t rows;
    std::string tail;
  };
  // 50000 is cut to 10000, and the table has enough rows to fill that page. Zero is a real limit,
  // not a request for the default 100.
  for (const auto& c : std::vector<Case>{{nullptr, 100, "LIMIT 100 OFFSET 0"},
                                         {50000, 10000, "LIMIT 10000 OFFSET 0"},
                                         {0, 0, "LIMIT 0 OFFSET 0"}}) {
    Json request = {{"table", "users"}};
    // The member is left out for null, so the first case tests an absent limit and not a null one.
    if (!c.limit.is_null()) request["limit"] = c.limit;
    const Json a = page("c1", request);
    ASSERT_TRUE(a.contains("ok")) << a;
    EXPECT_EQ(a["ok"]["rows"].size(), c.rows);
    EXPECT_TRUE(a["ok"]["sql"].get<std::string>().ends_with(c.tail)) << a["ok"]["sql"];
  }
  // the empty page names the columns it selected
  const Json empty = page("c1", {{"table", "users"}, {"limit", 0}});
  EXPECT_EQ(empty["ok"]["columns"], Json::parse(R"([
      {"name":"id","data_type":"integer","column_kind":"integer"},
      {"name":"age","data_type":"integer","column_kind":"integer"},
      {"name":"created_at","data_type":"timestamp without time zone","column_kind":"timestamp"}])"));
}

TEST_F(PgPageCommand, BadInputSendsNothing) {
  // Fills the column cache first. Otherwise a look-up could hide among the reports, and the check
  // at the end that the columns survive the refusals would have nothing to find.
  ASSERT_TRUE(page("c1", {{"table", "users"}, {"limit", 1}}).contains("ok"));
  reported();
  forget_reports();
  const Json bad_sort = {{"table", "users"}, {"sort", {{{"column", "na me"}, {"direction", "Asc"}}}}};
  EXPECT_EQ(page("c1", bad_sort)["err"].dump(),
            R"({"kind":"InvalidParameter","message":"Invalid parameter: Invalid identifier: na me"})");
  // With a bad sort and a bad filter in one request, the filter's error is the one answered, so
  // filters are checked before the sort.
  Json both = bad_sort;
  both["filters"] = {{"type", "clause"}, {"filter", {{"column", "age"}, {"operator", "Eq"}, {"value", "abc"}}}};
  EXPECT_EQ(page("c1", both)["err"]["message"], R"(Invalid parameter: cannot parse "abc" as Integer)");
  EXPECT_TRUE(reported().empty());
  // each refusal is a failed read: warned, nothing cached to invalidate
  EXPECT_EQ(query_logs(), (Strings{"get_records failed", "get_records failed"}));
  const auto warned = recorded().logs("get_records failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["connection_id"], "c1");
  EXPECT_EQ(warned[0]["error"], "Invalid parameter: Invalid identifier: na me");
  // The columns stored by the first page outlive both refusals.
  EXPECT_TRUE(run(cache_of("c1")->get_resolved_columns(key("users"))));

  // a valid name that is no column reaches the server
  const Json no_column = page("c1", {{"table", "users"}, {"sort", {{{"column", "nosuch"}, {"direction", "Asc"}}}}});
  EXPECT_EQ(no_column["err"].dump(), R"({"kind":"Database","message":"column \"nosuch\" does not exist"})");
  // One statement: the columns were cached, so only the page itself went out, and it is reported
  // although the server rejected it.
  EXPECT_EQ(reported().size(), 1u);
}

// The page quotes every name it writes; words the read-only check refuses in the statement's
// own text (statements, writes, side-effect functions) are only names here.
TEST_F(PgPageCommand, NamesThatTheReadOnlyCheckWatchesForPage) {
  execute(R"(CREATE TABLE "copy" ("do" int PRIMARY KEY, "into" text, "lo_import" text, "pg_sleep" int, "delete" text))");
  execute(R"(INSERT INTO "copy" VALUES (1, 'a', 'b', 2, 'c'))");
  // The watched words appear in each place where a page writes a name: the table, the selected
  // columns, the sort, and filters with both Eq and In.
  const Json a = page("c1", {{"table", "copy"},
                             {"sort", {{{"column", "lo_import"}, {"direction", "Asc"}}}},
                             {"filters", {{"type", "group"}, {"operator", "AND"}, {"children", {
                                 {{"type", "clause"}, {"filter", {{"column", "into"}, {"operator", "Eq"}, {"value", "a"}}}},
                                 {{"type", "clause"}, {"filter", {{"column", "pg_sleep"}, {"operator", "In"}, {"value", {2}}}}}}}}}});
  ASSERT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(a["ok"]["rows"], Json::parse(R"([{"do":1,"into":"a","lo_import":"b","pg_sleep":2,"delete":"c"}])"));
  // the user's own raw condition is still checked
  const Json raw = page("c1", {{"table", "copy"}, {"filters", {{"type", "raw"}, {"sql", "pg_sleep(1) IS NULL OR lo_import('/etc/passwd') > 0"}}}});
  // pg_sleep passed above as a column name but is refused here as a call in raw text. The kind
  // shows that the check stopped it, since an error from the server would be "Database".
  EXPECT_EQ(raw["err"]["kind"], "QueryNotAllowed") << raw;
}

TEST_F(PgPageCommand, AFailedReadWithACachedDescriptionInvalidatesItAndTheNextPageHeals) {
  // Caches a description with id, a and b, from which the next page takes its columns without a
  // look-up.
  ASSERT_TRUE(run(manager->describe_table("c1", "public", "shifting")));
  reported();
  ASSERT_TRUE(page("c1", {{"table", "shifting"}}).contains("ok"));
  EXPECT_EQ(reported().size(), 1u);  // the description's columns serve the page
  forget_reports();

  // The cache still lists b, so the next page selects a column that is gone.
  execute("ALTER TABLE shifting DROP COLUMN b");
  const Json failed = page("c1", {{"table", "shifting"}});
  EXPECT_EQ(failed["err"].dump(), R"({"kind":"Database","message":"column \"b\" does not exist"})");
  EXPECT_EQ(query_logs(), (Strings{"get_records failed",
                                   "query failed with cached schema — invalidating to allow self-healing"}));
  const auto warned = recorded().logs("get_records failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["connection_id"], "c1");
  // The log keeps the error's full display text, with two prefixes that the message in the answer
  // lacks.
  EXPECT_EQ(warned[0]["error"], R"(Database error: error returned from database: column "b" does not exist)");
  const auto healed = recorded().logs("query failed with cached schema — invalidating to allow self-healing");
  ASSERT_EQ(healed.size(), 1u);
  EXPECT_EQ(healed[0], Json::parse(R"({"connection_id":"c1","table":"shifting"})"));
  // Both entries have to go: if the resolved columns stayed, the next page would select b again
  // and fail the same way.
  EXPECT_FALSE(description("shifting"));
  EXPECT_FALSE(run(cache_of("c1")->get_resolved_columns(key("shifting"))));
  // not a connection failure: the connection stays as it was
  EXPECT_TRUE(recorded().state_events("c1").empty());

  // Drains the failed page's statement, so that the list below starts with the healing reads.
  reported();
  const Json next = page("c1", {{"table", "shifting"}});
  ASSERT_TRUE(next.contains("ok")) << next;
  EXPECT_EQ(next["ok"]["rows"], Json::parse(R"([{"id":1,"a":10},{"id":2,"a":20}])"));
  // the columns read afresh, then the page; the flagged description still differs from the page,
  // so it is described again too
  const auto healed_reads = reported();
  // Only a lower bound, because the renewed description adds reads of its own after the page. The
  // page at index 1 shows that a single look-up came before it.
  ASSERT_GE(healed_reads.size(), 2u);
  EXPECT_EQ(healed_reads[1].sql, next["ok"]["sql"]);
  const auto fresh = description("shifting");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->columns.size(), 2u);
}

// The counterpart of the test above: without a cached description the failure invalidates nothing,
// and the resolved columns keep naming b.
TEST_F(PgPageCommand, AFailedReadWithNothingCachedChangesNothing) {
  ASSERT_TRUE(page("c1", {{"table", "shifting"}}).contains("ok"));  // resolved columns only
  execute("ALTER TABLE shifting DROP COLUMN b");
  forget_reports();
  // Taken after the ALTER and before the failing page, so a difference later could come only from
  // the page.
  const auto before = run(cache_of("c1")->get_resolved_columns(key("shifting")));
  ASSERT_TRUE(before);
  const Json failed = page("c1", {{"table", "shifting"}});
  EXPECT_EQ(failed["err"]["kind"], "Database");
  EXPECT_EQ(query_logs(), Strings{"get_records failed"});
  const auto after = run(cache_of("c1")->get_resolved_columns(key("shifting")));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->column_names, before->column_names);
}

TEST_F(PgPageCommand, ColumnDriftDescribesTheTableAgainBeforeTheAnswer) {
  // The true description serves twice: as the base of each doctored copy and as the expected
  // result after drift.
  auto real = run(manager->describe_table("c1", "public", "shifting"));
  ASSERT_TRUE(real) << real.error().display();
  const auto resolved = db::types::ResolvedColumns::from_columns(real->columns);
  const auto cache = cache_of("c1");

  // The cached description doctored; the page's columns stay the table's.
  const auto doctor = [&](const std::function<void(TableDescription&)>& change) {
    TableDescription d = *real;
    change(d);
    run(cache->put_description(key("shifting"), d));
    run(cache->put_resolved_columns(key("shifting"), resolved));
    forget_reports();
  };
  struct Case {
    std::string name;
    std::function<void(TableDescription&)> change;
    bool drift;
  };
  // The page returns id, a, b. A description with id, a, b, c, with id, a, or with id, aa, b
  // counts as drift; b, a, id does not, so the comparison goes by the set of names and ignores
  // their order.
  const std::vector<Case> cases = {
      {"one more", [](TableDescription& d) {
         auto extra = d.columns.back();
         extra.name = "c";
         d.columns.push_back(std::move(extra));
       }, true},
      {"one fewer", [](TableDescription& d) { d.columns.pop_back(); }, true},
      {"one renamed", [](TableDescription& d) { d.columns[1].name = "aa"; }, true},
      {"another order", [](TableDescription& d) { std::reverse(d.columns.begin(), d.columns.end()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    doctor(c.change);
    const Json a = page("c1", {{"table", "shifting"}});
    ASSERT_TRUE(a.contains("ok")) << a;
    EXPECT_EQ(a["ok"]["rows"].size(), 2u);
    const auto seen = reported();
    ASSERT_FALSE(seen.empty());
    // The page comes first since its columns are cached; any description read follows it.
    EXPECT_EQ(seen[0].sql, a["ok"]["sql"]);
    // Read straight after the answer with no waiting, so a description renewed later in the
    // background would fail the checks below.
    const auto now = description("shifting");
    ASSERT_TRUE(now);
    if (c.drift) {
      EXPECT_EQ(query_logs(), Strings{"column drift detected — invalidating stale description"});
      EXPECT_EQ(recorded().logs("column drift detected — invalidating stale description")[0],
                Json::parse(R"({"connection_id":"c1","table":"shifting"})"));
      EXPECT_GT(seen.size(), 1u);  // the catalogue read of the new description, before the answer
      EXPECT_EQ(codec::to_json(now->columns), codec::to_json(real->columns));
    } else {
      EXPECT_TRUE(query_logs().empty());
      EXPECT_EQ(seen.size(), 1u);
      // b is first only in the reversed copy, which shows that the entry was not replaced.
      EXPECT_EQ(now->columns.front().name, "b");  // left as cached
    }
  }

  // An empty page is not compared: the doctored description stays.
  doctor([](TableDescription& d) { d.columns.pop_back(); });
  const Json empty = page("c1", {{"table", "shifting"}, {"limit", 0}});
  ASSERT_TRUE(empty.contains("ok")) << empty;
  EXPECT_EQ(empty["ok"]["columns"].size(), 3u);
  EXPECT_TRUE(query_logs().empty());
  EXPECT_EQ(reported().size(), 1u);
  EXPECT_EQ(description("shifting")->columns.size(), 2u);
}

TEST_F(PgPageCommand, IdsThatAreNotOpen) {
  // "kept" is saved but never connected, while "x" is not known at all; the two must give
  // different errors.
  save({saved_record("kept", "Kept One", {PasswordStorage::Plaintext{}}, "pw")});
  ASSERT_TRUE(page("c1", {{"table", "users"}}).contains("ok"));
  // Gives "c1" both a description and resolved columns, so the end of the test can show that
  // requests for other ids leave them alone.
  ASSERT_TRUE(run(manager->describe_table("c1", "public", "users")));
  forget_reports();
  EXPECT_EQ(page("x", {{"table", "users"}})["err"].dump(),
            R"({"kind":"ConnectionNotFound","message":"Connection not found: x"})");
  const Json closed = page("kept", {{"table", "users"}});
  EXPECT_EQ(closed["err"]["kind"], "ConnectionNotConnected");
  EXPECT_EQ(closed["err"]["message"], "Connection 'Kept One' is not connected");
  // Unlike a refused or failed read on an open connection, an id that is not open logs no
  // "get_records failed".
  EXPECT_TRUE(query_logs().empty());
  EXPECT_TRUE(reported().empty());
  EXPECT_TRUE(description("users"));
  EXPECT_TRUE(run(cache_of("c1")->get_resolved_columns(key("users"))));
}

TEST_F(PgPageCommand, ACutLinkIsAnsweredAtOnceThenTheConnectionReconnects) {
  // Reading the view takes at least three seconds, which leaves time to cut the link in the middle
  // of the statement.
  execute("CREATE VIEW slow AS SELECT id FROM users, pg_sleep(3) WHERE id <= 2");
  // Only "cut" goes through the proxy; "c1" keeps its direct link and is not disturbed.
  testing::TcpProxy proxy(admin_params.host, admin_params.port);
  auto through = params;
  through.port = proxy.port();
  // Long enough for the reconnect attempt to be still pending on the stalled proxy when the states
  // are read, instead of having timed out.
  through.connectionTimeoutSeconds = 30;
  ASSERT_TRUE(connect_cmd("cut", through));
  ASSERT_TRUE(run(manager->describe_table("cut", "public", "users")));
  forget_reports();

  // The page is on the link when it dies; the reconnect then hangs on the stalled proxy.
  auto decoded = codec::from_json_value<db::types::GetRecordsParams>(Json{{"table", "slow"}});
  ASSERT_TRUE(decoded);
  // Started as a task of its own, so that this thread is free to cut the link while the page
  // waits.
  auto reading = runtime::spawn(rt, query::get_records("cut", *decoded, manager));
  ASSERT_TRUE(eventually([&] { return reported().size() >= 1; }));  // the catalogue look-up done
  // Gives the page's statement time to reach the server, well within the three seconds it runs.
  std::this_thread::sleep_for(300ms);
  // Stall before reset: the other way round, a quick reconnect could slip through and "connected"
  // would appear too early.
  proxy.stall();
  proxy.reset_all();
  auto answer = run(reading.join());
  // The outer result says that the task ran to its end, the inner one that the page failed.
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().kind_name(), "Database");
  EXPECT_TRUE(answer->error().is_connection_failure()) << answer->error().display();
  EXPECT_EQ(query_logs(), Strings{"get_records failed"});
  // Waits, since the state events may arrive a little after the answer.
  ASSERT_TRUE(eventually([&] { return states("cut").size() >= 2; }));
  EXPECT_EQ(states("cut"), (Strings{"unhealthy", "reconnecting"}));  // answered, still reconnecting
  // the description of another table stays: the failed page's own has none cached
  EXPECT_TRUE(run(resolve("cut")->schema_cache()->get_description(key("users"))));
  proxy.resume();
  ASSERT_TRUE(eventually([&] { return states("cut").size() >= 3; }));
  EXPECT_EQ(states("cut").back(), "connected");
  // The same id works again without another connect command.
  EXPECT_TRUE(page("cut", {{"table", "users"}}).contains("ok"));
}

}  // namespace
}  // namespace vellumdock::commands::test
