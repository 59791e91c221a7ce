// The background schema worker on PostgreSQL: a first start over two schemas, a failing live
// schema listing, and a stop that stays bounded while a describe hangs on a stalled link.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/introspector/introspector_support.hpp"
#include "db/manager/manager_fixture.hpp"
#include "db/schema/schema_worker.hpp"
#include "support/test_env.hpp"

namespace vellumdock::db::test {
namespace {

namespace fs = std::filesystem;
using schema::SchemaWorker;
using schema::WorkerOptions;

// Wraps the plain spawn_worker call in a coroutine so that run() can drive it. The parameters are
// taken by value because the coroutine frame must own them until the body has moved them on.
boost::asio::awaitable<std::unique_ptr<SchemaWorker>> start_worker(app::AppHandlePtr app, std::string id,
                                                                   DatabaseConnection conn,
                                                                   std::shared_ptr<schema::SchemaAccess> access,
                                                                   std::shared_ptr<cache::Cache> files,
                                                                   WorkerOptions options) {
  co_return schema::spawn_worker(std::move(app), std::move(id), std::move(conn), std::move(access), std::move(files),
                                 std::move(options));
}

// Copies the matching payloads in the order they were recorded. The event name is tested first, so
// connection_id and kind are read only from schema events.
std::vector<Json> of_kind(const std::string& kind, const std::string& id) {
  std::vector<Json> out;
  for (const auto& [name, payload] : recorded().events()) {
    if (name == "schema_event" && payload["connection_id"] == id && payload["kind"] == kind) out.push_back(payload);
  }
  return out;
}

// Polls in real time: 3000 tries with 10 ms between them wait about 30 s before giving up. The
// check after the loop catches a condition that came true during the last sleep.
bool wait_until(const std::function<bool()>& done, int tries = 3000) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The worker gets a clone of worker_conn, while the inherited conn stays a separate connection. A
// test can therefore change the database through conn even when the worker's own link is stalled.
class WorkerPg : public ScratchDatabase {
 protected:
  void SetUp() override {
    // The recorder outlives a single test, so events left by an earlier one would satisfy the
    // waits too soon.
    recorded().clear();
    auto made = cache::Cache::init_at(dir.path());
    ASSERT_TRUE(made);
    files = std::make_shared<cache::Cache>(std::move(*made));
  }
  void TearDown() override {
    // The worker stops first because it uses the connection closed next, and both go before the
    // base class cleans up. Both may be empty here, as a skipped test never reaches start().
    if (worker) run(worker->shutdown());
    worker.reset();
    if (worker_conn) run(worker_conn->close());
    ScratchDatabase::TearDown();
  }
  void start(const std::string& id, const types::ConnectParams& p) {
    // One cache is given to both the driver and the access layer, so what the worker describes is
    // what a later describe_table on worker_conn finds.
    auto cache = std::make_shared<schema::SchemaCache>();
    worker_conn.emplace(counted(run(manager::ConnectionManager::open_driver(p, cache)), id));
    access = manager::built_in_services().new_schema_access(cache);
    WorkerOptions options;
    // Short waits keep the tests quick: an idle worker turns again after 20 ms, and a stop grants
    // a hanging step 500 ms per grace period.
    options.idle_wait = std::chrono::milliseconds(20);
    options.shutdown_grace = std::chrono::milliseconds(500);
    worker = run(start_worker(ManagerEnvironment::app(), id, worker_conn->clone(), access, files, options));
  }

  ::vellumdock::testing::TempDir dir;
  std::shared_ptr<cache::Cache> files;
  std::shared_ptr<schema::SchemaAccess> access;
  std::optional<DatabaseConnection> worker_conn;
  std::unique_ptr<SchemaWorker> worker;
};

TEST_F(WorkerPg, FirstStartOverTwoSchemasWarmsEveryTable) {
  Strings setup{"CREATE SCHEMA sales"};
  for (int i = 0; i < 6; ++i) setup.push_back("CREATE TABLE public.p" + std::to_string(i) + " (id int PRIMARY KEY)");
  for (int i = 0; i < 4; ++i) setup.push_back("CREATE TABLE sales.s" + std::to_string(i) + " (id int, note text)");
  create("vd_worker", setup);
  // A skip or fatal failure inside create() only leaves that helper, so the test has to return by
  // itself.
  if (IsSkipped() || HasFatalFailure()) return;
  start("pg1", params);
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete", "pg1").empty(); }));
  EXPECT_EQ(of_kind("schemas_ready", "pg1").size(), 1u);
  EXPECT_EQ(of_kind("schemas_ready", "pg1")[0]["source"], "live");
  auto ready = of_kind("tables_ready", "pg1");
  // One tables_ready per schema, public and sales; the estimate below sums both, 6 + 4 = 10.
  ASSERT_EQ(ready.size(), 2u);
  auto started = of_kind("index_started", "pg1");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["table_count_estimate"], 10);
  EXPECT_EQ(of_kind("index_progress", "pg1").size(), 10u);
  EXPECT_EQ(of_kind("table_desc_ready", "pg1").size(), 10u);
  EXPECT_EQ(of_kind("index_complete", "pg1")[0]["table_count"], 10);
  EXPECT_TRUE(of_kind("tables_changed", "pg1").empty());
  // Drains the statements recorded so far, so the check after the loop sees only what the four
  // describes sent.
  statements();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(access->describe_table(*worker_conn, "sales", "s" + std::to_string(i))));
  EXPECT_TRUE(statements().empty()) << "served from the cache";
}

TEST_F(WorkerPg, ALiveSchemaListingThatFailsEndsPreloadWithOneError) {
  create("vd_worker_denied", {"CREATE TABLE t (id int)"});
  if (IsSkipped() || HasFatalFailure()) return;
  // Roles belong to the whole server and not to one database, so the process id keeps parallel
  // runs apart. The name is registered before the role exists, so it is on the list even if a
  // later assertion ends the test.
  const std::string role = "vd_worker_role_" + std::to_string(::getpid());
  roles.push_back(role);
  ASSERT_TRUE(ok(admin->execute_raw("DROP ROLE IF EXISTS " + role)));
  ASSERT_TRUE(ok(admin->execute_raw("CREATE ROLE " + role + " LOGIN PASSWORD 'pw'")));
  // The catalog's privileges are per database, so this affects only the scratch one. The new role
  // has no other grant on it, and its schema listing fails.
  ASSERT_TRUE(ok(conn->execute_raw("REVOKE SELECT ON pg_catalog.pg_namespace FROM PUBLIC")));
  auto p = params;
  p.user = role;
  p.password = "pw";
  start("pg2", p);
  ASSERT_TRUE(wait_until([] { return !of_kind("introspection_error", "pg2").empty(); }));
  // Ten idle waits of 20 ms: a worker that repeated the failing listing would have reported a
  // second error by now.
  std::this_thread::sleep_for(200ms);
  auto errors = of_kind("introspection_error", "pg2");
  ASSERT_EQ(errors.size(), 1u);
  // The listing failed before there was a schema or table to name, so both are null.
  EXPECT_TRUE(errors[0]["schema"].is_null());
  EXPECT_TRUE(errors[0]["table"].is_null());
  EXPECT_TRUE(of_kind("index_started", "pg2").empty());
  (void)run(conn->execute_raw("GRANT SELECT ON pg_catalog.pg_namespace TO PUBLIC"));
}

TEST_F(WorkerPg, StopStaysBoundedWhileADescribeHangsOnAStalledLink) {
  create("vd_worker_stall", {"CREATE TABLE t (id int)"});
  if (IsSkipped() || HasFatalFailure()) return;
  ::vellumdock::testing::TcpProxy proxy(params.host, params.port);
  auto p = params;
  p.host = "127.0.0.1";
  p.port = proxy.port();
  start("pg3", p);
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete", "pg3").empty(); }));
  ASSERT_TRUE(ok(conn->execute_raw("CREATE TABLE later (id int)")));
  // Stalled only after the first pass is complete; earlier, the preload itself would hang and
  // index_complete would not come.
  proxy.stall();
  ASSERT_TRUE(worker->hint_table("public", "later"));
  // The log line shows that the worker has taken the hint and begun the describe. The short sleep
  // after it lets the query reach the stalled link.
  ASSERT_TRUE(wait_until([] { return !recorded().logs("warming table", "table", "later").empty(); }));
  std::this_thread::sleep_for(100ms);
  const auto began = std::chrono::steady_clock::now();
  run(worker->shutdown());
  worker.reset();
  // Two graces of 500 ms make 1 s, which leaves 2 s for the flush and a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << "two grace periods and a flush at most";
  EXPECT_EQ(recorded().logs("schema worker did not stop in time; abandoning its current step", "connection_id", "pg3")
                .size(),
            1u);
  proxy.resume();
  EXPECT_TRUE(fs::exists(dir.path() / "cache" / "schemas" / "pg3.json")) << "flushed in the step's stead";
}

TEST_F(WorkerPg, WhileADescribeHangsSixtyFourHintsFillTheChannelAndTheNextIsRefused) {
  create("vd_worker_full", {"CREATE TABLE t (id int)"});
  if (IsSkipped() || HasFatalFailure()) return;
  ::vellumdock::testing::TcpProxy proxy(params.host, params.port);
  auto p = params;
  p.host = "127.0.0.1";
  p.port = proxy.port();
  start("pg4", p);
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete", "pg4").empty(); }));
  ASSERT_TRUE(ok(conn->execute_raw("CREATE TABLE held (id int)")));
  proxy.stall();
  ASSERT_TRUE(worker->hint_table("public", "held"));
  // The hint must have left the channel before it is filled. Were "held" still waiting there, only
  // 63 of the 64 sends below would fit.
  ASSERT_TRUE(wait_until([] { return !recorded().logs("warming table", "table", "held").empty(); }));
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(worker->hint_table("public", "h" + std::to_string(i))) << i;
  // The send never waits: a blocking one would hang here behind the stalled describe.
  EXPECT_FALSE(worker->hint_table("public", "one_too_many"));
  // A refused hint changes nothing, so the next attempt is refused as well.
  EXPECT_FALSE(worker->hint_table("public", "one_too_many"));
  EXPECT_TRUE(recorded().logs("priority introspect requested — queuing", "table", "h0").empty())
      << "nothing was taken while the describe is held";
  run(worker->shutdown());
  worker.reset();
  proxy.resume();
}

}  // namespace
}  // namespace vellumdock::db::test
