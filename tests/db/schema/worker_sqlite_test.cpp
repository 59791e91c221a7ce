// The background schema worker over SQLite files: the first start (live events, warming, the
// snapshot file), the next start from the snapshot, the staleness refresh, bad snapshot files,
// hints, failures, no interface, and the stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cache/schemas.hpp"
#include "db/introspector/sqlite_support.hpp"
#include "db/manager/manager_fixture.hpp"
#include "db/schema/schema_support.hpp"
#include "db/schema/schema_worker.hpp"

namespace vellumdock::db::test {
namespace {

namespace fs = std::filesystem;
using schema::SchemaWorker;
using schema::WorkerOptions;

// A coroutine around the plain spawn_worker call, so that run() can drive it. It owns its
// arguments by value, since references could dangle before the body runs.
boost::asio::awaitable<std::unique_ptr<SchemaWorker>> start_worker(app::AppHandlePtr app, std::string id,
                                                                   DatabaseConnection conn,
                                                                   std::shared_ptr<schema::SchemaAccess> access,
                                                                   std::shared_ptr<cache::Cache> files,
                                                                   WorkerOptions options) {
  co_return schema::spawn_worker(std::move(app), std::move(id), std::move(conn), std::move(access), std::move(files),
                                 std::move(options));
}

// Each start() builds an empty cache and a new connection, while the data folder and the clocks
// stay. What a second start knows without asking the database can therefore come only from the
// snapshot file.
class WorkerSqlite : public SqliteFile {
 protected:
  void SetUp() override {
    // Events of an earlier test would otherwise end the waits at once, as most tests use the same
    // id "w1".
    recorded().clear();
    data = dir.path() / "data";
    fs::create_directories(data);
    auto made = cache::Cache::init_at(data);
    ASSERT_TRUE(made) << made.error().display();
    files = std::make_shared<cache::Cache>(std::move(*made));
  }
  void TearDown() override {
    // The worker must be gone before the base class cleans up, since it uses the database file and
    // writes into the data folder.
    stop();
    SqliteFile::TearDown();
  }

  // Tables t1..tn with two columns each.
  Strings tables(int n) {
    Strings setup;
    for (int i = 1; i <= n; ++i) setup.push_back("CREATE TABLE t" + std::to_string(i) + " (id INTEGER PRIMARY KEY, v TEXT)");
    return setup;
  }

  // The id also names the snapshot file, so starting twice with the same id is a restart. Without
  // the interface the worker gets a null handle.
  void start(const std::string& id = "w1", bool with_app = true) {
    cache = std::make_shared<schema::SchemaCache>(schema::SchemaCacheConfig{}, clocks.cache_clocks());
    conn.emplace(open());
    access = manager::built_in_services().new_schema_access(cache);
    WorkerOptions options;
    // The worker and the cache read the same manual clocks, so one advance() moves time for both
    // and their ages stay consistent.
    options.clocks = clocks.cache_clocks();
    options.idle_wait = std::chrono::milliseconds(20);
    options.shutdown_grace = std::chrono::milliseconds(500);
    app::AppHandlePtr app = with_app ? ManagerEnvironment::app() : nullptr;
    worker = run(start_worker(app, id, conn->clone(), access, files, options));
  }
  void stop() {
    // The flush belongs to the shutdown, so it is awaited before the handle goes. The reset leaves
    // a null pointer, which makes a second stop(), such as the one in TearDown, do nothing.
    if (worker) run(worker->shutdown());
    worker.reset();
  }

  // The "schema_event" payloads of the id so far.
  static std::vector<Json> events(const std::string& id = "w1") {
    // Static, like the helpers below, so that lambdas without a capture can call it inside a wait.
    // The result is a copy in recorded order and does not grow while the worker goes on.
    std::vector<Json> out;
    for (const auto& [name, payload] : recorded().events()) {
      if (name == "schema_event" && payload["connection_id"] == id) out.push_back(payload);
    }
    return out;
  }
  static std::vector<Json> of_kind(const std::string& kind, const std::string& id = "w1") {
    std::vector<Json> out;
    for (auto& e : events(id)) {
      if (e["kind"] == kind) out.push_back(e);
    }
    return out;
  }
  // Waits (real time, at most 20 s) until `done` holds.
  static bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look, for a condition that came true during the last sleep.
    return done();
  }
  fs::path snapshot_path(const std::string& id = "w1") { return data / "cache" / "schemas" / (id + ".json"); }

  // Declared before the worker and so destroyed after it, as the worker reads time through these
  // clocks.
  schema::test::ManualClocks clocks;
  fs::path data;
  std::shared_ptr<cache::Cache> files;
  std::shared_ptr<schema::SchemaAccess> access;
  std::unique_ptr<SchemaWorker> worker;
};


TEST_F(WorkerSqlite, FirstStartAnnouncesLiveListsWarmsEveryTableAndWritesTheSnapshot) {
  create(tables(7));
  start();
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete").empty(); }));
  // The file is written in a later step than the completion event, so it needs its own wait.
  ASSERT_TRUE(wait_until([&] { return fs::exists(snapshot_path()); }));

  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["kind"], "schemas_ready");
  EXPECT_EQ(all[0]["source"], "live");
  auto ready = of_kind("tables_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["schema"], "main");
  EXPECT_EQ(ready[0]["source"], "live");
  EXPECT_EQ(ready[0]["tables"].size(), 7u);
  EXPECT_TRUE(of_kind("schemas_changed").empty());
  EXPECT_TRUE(of_kind("tables_changed").empty());
  auto started = of_kind("index_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["is_first_time"], true);
  EXPECT_EQ(started[0]["table_count_estimate"], 7);
  auto progress = of_kind("index_progress");
  ASSERT_EQ(progress.size(), 7u);
  // The completed count runs 1, 2, ... 7 without a gap or repeat, while the total stays at 7.
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["completed"], i + 1);
    EXPECT_EQ(progress[i]["total"], 7);
    EXPECT_EQ(progress[i]["last"]["kind"], "description");
  }
  auto described = of_kind("table_desc_ready");
  ASSERT_EQ(described.size(), 7u);
  for (const auto& d : described) EXPECT_EQ(d["source"], "live");
  auto complete = of_kind("index_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["table_count"], 7);
  // Progress comes before completion.
  EXPECT_EQ(all.back()["kind"], "index_complete");

  // Every description is now served from the cache: no statement.
  statements();
  // The statements were drained just before, so anything found after this loop was sent by these
  // describes.
  for (int i = 1; i <= 7; ++i) {
    auto d = run(access->describe_table(*conn, "main", "t" + std::to_string(i)));
    ASSERT_TRUE(d) << d.error().display();
  }
  EXPECT_TRUE(statements().empty());

  // Stopping first means that no flush is under way while the file is read.
  stop();
  std::ifstream in(snapshot_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
  auto doc = Json::parse(text);
  // The members are collected in document order, so the comparison pins their order as well as
  // their names.
  Strings members;
  for (const auto& [k, v] : doc.items()) members.push_back(k);
  EXPECT_EQ(members, (Strings{"version", "indexedAt", "schemas", "tablesBySchema", "descriptions"}));
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["descriptions"].size(), 7u);
  EXPECT_EQ(doc["tablesBySchema"]["main"].size(), 7u);
  // The manual clock has not moved since the start, so the time can be compared exactly.
  EXPECT_EQ(doc["indexedAt"], clocks.wall_ms());
}

TEST_F(WorkerSqlite, SecondStartAnswersFromTheSnapshotThenRefreshesAStaleTableList) {
  create(tables(3));
  start();
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete").empty(); }));
  stop();
  // Without this the index_complete and live events of the first start would mix with those of the
  // second.
  recorded().clear();

  // The table list and the three descriptions were stored at the present manual time, so none of
  // them is old enough to be queued.
  start();
  ASSERT_TRUE(wait_until([] { return !of_kind("tables_ready").empty() && !recorded().logs(
      "preload complete — queued 0 of 3 tables (rest are fresh)").empty(); }));
  auto all = events();
  // Five events: the schemas, the table list of "main" and one description for each of the three
  // tables. Asserted before the indexing below, which would run past the end of a shorter list.
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[0]["kind"], "schemas_ready");
  EXPECT_EQ(all[0]["source"], "snapshot");
  EXPECT_EQ(all[1]["kind"], "tables_ready");
  EXPECT_EQ(all[1]["source"], "snapshot");
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(all[i]["kind"], "table_desc_ready");
    EXPECT_EQ(all[i]["source"], "snapshot");
  }
  EXPECT_EQ(all.size(), 5u) << "nothing changed, nothing queued";
  EXPECT_TRUE(of_kind("index_started").empty());

  // A new table, and the clock past the refresh period: the table list is listed again.
  ASSERT_TRUE(ok(conn->execute_raw("CREATE TABLE later (id INTEGER PRIMARY KEY)")));
  // Moves only the manual clock. The wait that follows still polls in real time until the worker's
  // next turn notices.
  clocks.advance(std::chrono::seconds(301));
  ASSERT_TRUE(wait_until([] { return !of_kind("table_desc_ready").empty() && [] {
    for (auto& e : of_kind("table_desc_ready")) {
      if (e["table"] == "later" && e["source"] == "live") return true;
    }
    return false;
  }(); }));
  auto changed = of_kind("tables_changed");
  ASSERT_EQ(changed.size(), 1u);
  // The event carries the whole new list, 3 old tables and 1 new, and not just the difference.
  EXPECT_EQ(changed[0]["tables"].size(), 4u);
  // A table found by a refresh is described outside an indexing pass, so it gives a description
  // event but no progress.
  EXPECT_TRUE(of_kind("index_progress").empty());
}

TEST_F(WorkerSqlite, StoredDescriptionsOlderThanADayAreQueuedAgain) {
  create(tables(2));
  start();
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete").empty(); }));
  // The worker must be stopped before the file is edited, or its own flush could overwrite the
  // changed times.
  stop();
  // t1 exactly a day old, t2 a day and 1 ms.
  auto snapshot = run(cache::load_schema_snapshot(*files, "w1"));
  ASSERT_TRUE(snapshot);
  // The subtraction below is unsigned, so the manual wall time must be more than a day past zero
  // or it would wrap around.
  const std::uint64_t now = clocks.wall_ms();
  for (auto& [key, d] : snapshot->descriptions) {
    // A day is 24 * 60 * 60 * 1000 = 86,400,000 ms. The limit is exclusive: at exactly that age t1
    // still counts as fresh, and 1 ms more makes t2 stale.
    d.indexed_at = d.description.table.name == "t1" ? now - 86'400'000 : now - 86'400'001;
  }
  ASSERT_TRUE(run(cache::save_schema_snapshot(*files, "w1", *snapshot)));
  recorded().clear();
  start();
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete").empty(); }));
  auto started = of_kind("index_started");
  ASSERT_EQ(started.size(), 1u);
  // A snapshot was loaded, so this is not a first start even though a pass runs.
  EXPECT_EQ(started[0]["is_first_time"], false);
  // Only t2 is queued; the estimate counts the tables to describe and not all that exist.
  EXPECT_EQ(started[0]["table_count_estimate"], 1);
  auto progress = of_kind("index_progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["last"]["table"], "t2");
}

TEST_F(WorkerSqlite, BadSnapshotFilesAreDeletedAndCountAsAFirstStart) {
  create(tables(1));
  struct Case {
    std::string name;
    std::string text;
  };
  // The cases are a version on either side of the accepted 2, text cut off in the middle, a
  // missing member and a member given twice. The last is well-formed enough for a lenient parser
  // to accept, so the loader has to refuse it on purpose.
  const std::vector<Case> cases = {
      {"version 1", R"({"version":1,"indexedAt":0,"schemas":[],"tablesBySchema":{},"descriptions":{}})"},
      {"version 3", R"({"version":3,"indexedAt":0,"schemas":[],"tablesBySchema":{},"descriptions":{}})"},
      {"broken", R"({"version":2,"indexedAt":0,"sch)"},
      {"no descriptions", R"({"version":2,"indexedAt":0,"schemas":[],"tablesBySchema":{}})"},
      {"twice", R"({"version":2,"indexedAt":0,"schemas":[],"schemas":[],"tablesBySchema":{},"descriptions":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded().clear();
    fs::create_directories(snapshot_path().parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load reads it.
    std::ofstream(snapshot_path()) << c.text;
    EXPECT_FALSE(run(cache::load_schema_snapshot(*files, "w1")));
    EXPECT_FALSE(fs::exists(snapshot_path())) << "deleted";
    // The direct load has just deleted the file, so it is written again for the worker to meet the
    // same bad text.
    std::ofstream(snapshot_path()) << c.text;
    start();
    ASSERT_TRUE(wait_until([] { return !of_kind("index_started").empty(); }));
    EXPECT_EQ(of_kind("index_started")[0]["is_first_time"], true);
    // Stopped before the next case writes its text, since the flush on the way out goes to the
    // same path.
    stop();
  }
  // A directory at the path cannot be read: it stays, and the start is a first one.
  fs::remove(snapshot_path());
  // The good file flushed by the last stop had to go first, because a directory cannot be created
  // where a file stands.
  fs::create_directories(snapshot_path());
  EXPECT_FALSE(run(cache::load_schema_snapshot(*files, "w1")));
  EXPECT_TRUE(fs::is_directory(snapshot_path()));
}

TEST_F(WorkerSqlite, AFlushThatFailsIsRetriedEveryTurnUntilItSucceeds) {
  create(tables(1));
  fs::remove_all(data / "cache" / "schemas");
  fs::create_directories(data / "cache");
  // A plain file where the snapshot folder belongs makes each flush fail until it is removed.
  std::ofstream(data / "cache" / "schemas") << "in the way";
  ASSERT_TRUE(fs::is_regular_file(data / "cache" / "schemas"));
  start();
  // Three failures show that the flush stays due from turn to turn and is not dropped after the
  // first.
  ASSERT_TRUE(wait_until([] { return recorded().logs("snapshot flush failed", "connection_id", "w1").size() >= 3; }));
  fs::remove(data / "cache" / "schemas");
  ASSERT_TRUE(wait_until([&] { return fs::exists(snapshot_path()); }));
  const auto failures = recorded().logs("snapshot flush failed", "connection_id", "w1").size();
  // About ten idle turns of 20 ms: once a flush has succeeded, an unchanged cache causes no
  // further failures.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorded().logs("snapshot flush failed", "connection_id", "w1").size(), failures);
}

// Each turn ends with a flush attempt; with the snapshot folder blocked every attempt logs, so the
// warmings between two failures are one turn's.
TEST_F(WorkerSqlite, SevenQueuedTablesAreWarmedThreeThreeAndOnePerTurn) {
  create(tables(7));
  fs::remove_all(data / "cache" / "schemas");
  fs::create_directories(data / "cache");
  std::ofstream(data / "cache" / "schemas") << "in the way";
  start();
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete").empty(); }));
  // Four failures are needed because the fourth turn warms nothing; index_complete alone comes
  // before that turn has ended.
  ASSERT_TRUE(wait_until([] { return recorded().logs("snapshot flush failed", "connection_id", "w1").size() >= 4; }));
  std::vector<std::size_t> per_turn;
  std::size_t warmed = 0;
  // Walks the events in recorded order and closes a turn at each failed flush. Three warmings and
  // then a failure push 3 and reset the count, so seven tables give 3, 3, 1 and then 0.
  for (const auto& [name, payload] : recorded().events()) {
    if (name != "log_event" || !payload.contains("message")) continue;
    // The log fields arrive as JSON text inside a string. Anything else becomes an empty object,
    // whose missing connection_id then fails the test below.
    Json fields = payload["fields"].is_string() ? Json::parse(payload["fields"].get<std::string>()) : Json::object();
    if (fields.value("connection_id", "") != "w1") continue;
    if (payload["message"] == "warming table") {
      ++warmed;
    } else if (payload["message"] == "snapshot flush failed") {
      per_turn.push_back(warmed);
      warmed = 0;
    }
  }
  EXPECT_EQ(warmed, 0u) << "no warming after the last turn seen";
  ASSERT_GE(per_turn.size(), 4u);
  EXPECT_EQ((std::vector<std::size_t>(per_turn.begin(), per_turn.begin() + 4)), (std::vector<std::size_t>{3, 3, 1, 0}));
  EXPECT_EQ(of_kind("index_progress").size(), 7u);
  // Clears the way so that the flush during TearDown can create the folder.
  fs::remove(data / "cache" / "schemas");
}

TEST_F(WorkerSqlite, HintsForCachedTablesDoNothingAndForUncachedOnesDescribeThem) {
  create(tables(2));
  start();
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete").empty(); }));
  // Counted after the pass is complete, when the worker is idle, so any growth would come from the
  // hint.
  const auto before = events().size();
  statements();
  EXPECT_TRUE(worker->hint_table("main", "t1"));
  // A true result from hint_table only means that the hint was accepted, so the skip has to be
  // awaited through the log.
  ASSERT_TRUE(wait_until([] { return !recorded().logs("priority introspect skipped — already cached", "table", "t1").empty(); }));
  EXPECT_EQ(events().size(), before);
  EXPECT_TRUE(statements().empty());

  ASSERT_TRUE(ok(conn->execute_raw("CREATE TABLE fresh_one (id INTEGER PRIMARY KEY)")));
  EXPECT_TRUE(worker->hint_table("main", "fresh_one"));
  EXPECT_TRUE(worker->hint_table("main", "fresh_one"));
  // The second hint is queued as well unless the first describe has already filled the cache
  // when the worker takes it; either way each hint ends in a describe or a skip.
  const auto ready = [] {
    std::size_t n = 0;
    for (auto& e : of_kind("table_desc_ready")) n += e["table"] == "fresh_one" ? 1 : 0;
    return n;
  };
  const auto skipped = [] {
    return recorded().logs("priority introspect skipped — already cached", "table", "fresh_one").size();
  };
  // Two outcomes are valid: one describe and one skip, or two describes. At least one describe is
  // required, since nothing was cached before the first hint.
  ASSERT_TRUE(wait_until([&] { return ready() >= 1 && ready() + skipped() == 2; }));
  auto warmed = recorded().logs("warming table", "table", "fresh_one");
  ASSERT_EQ(warmed.size(), ready()) << "one describe per hint not answered from the cache";
  EXPECT_EQ(warmed[0]["priority"], "UserRequested");
  // The 2 are from the first pass over t1 and t2; describes asked for by hints add none.
  EXPECT_EQ(of_kind("index_progress").size(), 2u) << "no progress once the pass is complete";
}

TEST_F(WorkerSqlite, ADescribeTheEngineRefusesGivesAnIntrospectionErrorAndNoProgress) {
  // The name with a space needs the quotes to be created at all. It is the table whose describe
  // fails, next to one that succeeds.
  create({"CREATE TABLE \"order items\" (id INTEGER PRIMARY KEY)", "CREATE TABLE ok (id INTEGER)"});
  start();
  // A failed describe still counts as dealt with, so the pass completes and does not wait for that
  // table.
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete").empty(); }));
  auto errors = of_kind("introspection_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["schema"], "main");
  EXPECT_EQ(errors[0]["table"], "order items");
  EXPECT_EQ(recorded().logs("background describe_table failed", "table", "order items").size(), 1u);
  auto progress = of_kind("index_progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["last"]["table"], "ok");
}

TEST_F(WorkerSqlite, WithoutAnInterfaceTheWorkerWorksAndEmitsNothing) {
  create(tables(3));
  start("quiet", false);
  // No event can be awaited without an interface, so the snapshot file and the log lines show the
  // work instead.
  ASSERT_TRUE(wait_until([&] { return fs::exists(snapshot_path("quiet")); }));
  ASSERT_TRUE(wait_until([] { return recorded().logs("described table", "connection_id", "quiet").size() == 3; }));
  EXPECT_TRUE(events("quiet").empty());
}

TEST_F(WorkerSqlite, StopEndsAfterTheCurrentTurnAndFlushes) {
  // Enough tables that the pass cannot end between its start being seen and the stop.
  constexpr int count = 400;
  create(tables(count));
  start();
  // Stop as soon as the pass has begun: at most the current turn is described afterwards.
  ASSERT_TRUE(wait_until([] { return !of_kind("index_started").empty(); }));
  // Returns only when the shutdown has been awaited, so the count taken next should be final; the
  // sleep further down confirms it.
  stop();
  const auto described = recorded().logs("described table", "connection_id", "w1").size();
  // With 400 tables queued and a few warmed per turn, a worker that ended its pass before stopping
  // would reach the full count.
  EXPECT_LT(described, std::size_t{count});
  EXPECT_EQ(recorded().logs("schema worker shutting down", "connection_id", "w1").size(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorded().logs("described table", "connection_id", "w1").size(), described) << "nothing after the stop";
  EXPECT_TRUE(fs::exists(snapshot_path())) << "flushed on the way out";
}

TEST_F(WorkerSqlite, ADroppedHandleEndsTheWorkerByTheClosedChannel) {
  create(tables(1));
  start();
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete").empty(); }));
  // Dropped without a shutdown: the worker is left to notice by itself that the sending side has
  // gone. TearDown then finds a null pointer and skips its stop.
  worker.reset();
  // The worker may still be running after the reset. Waiting for its last log line also keeps it
  // from working on while the files are cleaned up.
  ASSERT_TRUE(wait_until([] {
    return !recorded().logs("schema worker channel closed — connection dropped", "connection_id", "w1").empty();
  }));
}

// Statements the manager's handles reported to the interface ("log_event" entries without a message).
std::size_t activity_count() {
  std::size_t n = 0;
  for (const auto& [name, payload] : recorded().events()) n += name == "log_event" && !payload.contains("message") ? 1 : 0;
  return n;
}

TEST_F(WorkerSqlite, TheManagerRunsTheWorkerAndPassesNavigationHints) {
  create(tables(3));
  // The manager starts its own worker on connect, so the fixture's start() is not used and its
  // worker stays null. It shares the fixture's data folder through files.
  auto mgr = manager::ConnectionManager::create(files);
  ConnectParams p;
  p.name = "local";
  p.driver = schema::DatabaseEngine::Sqlite;
  p.filePath = path;
  p.connectionTimeoutSeconds = 5;
  auto info = run(mgr->connect("m1", p, ManagerEnvironment::app()));
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_TRUE(wait_until([] { return !of_kind("index_complete", "m1").empty(); }));
  for (int i = 1; i <= 3; ++i) {
    const auto before = activity_count();
    ASSERT_TRUE(run(mgr->describe_table("m1", std::string("main"), "t" + std::to_string(i))));
    // An unchanged count means that the manager answered from the cache its worker had filled.
    EXPECT_EQ(activity_count(), before) << "described by the worker already";
  }

  // A hint for a cached table sends no statement and no event.
  const auto events_before = events("m1").size();
  const auto statements_before = activity_count();
  run(mgr->hint_table_navigation("m1", "main", "t2"));
  // Hints are handled in the background, so comparing the counts before this line would prove
  // nothing.
  ASSERT_TRUE(wait_until([] { return !recorded().logs("priority introspect skipped — already cached", "connection_id", "m1").empty(); }));
  EXPECT_EQ(events("m1").size(), events_before);
  EXPECT_EQ(activity_count(), statements_before);

  // One for an uncached table gives its description.
  ASSERT_TRUE(ok(conn->execute_raw("CREATE TABLE hinted (id INTEGER PRIMARY KEY)")));
  run(mgr->hint_table_navigation("m1", "main", "hinted"));
  ASSERT_TRUE(wait_until([] {
    for (auto& e : of_kind("table_desc_ready", "m1")) {
      if (e["table"] == "hinted" && e["source"] == "live") return true;
    }
    return false;
  }));

  // Replace, reconnect, disconnect and exit each stop the worker they take away.
  const auto stopped = [] { return recorded().logs("schema worker shutting down", "connection_id", "m1").size(); };
  // Connecting again under an id in use replaces the connection, and the count below shows that
  // its worker was stopped by then. The counts are cumulative, so each step adds one.
  ASSERT_TRUE(run(mgr->connect("m1", p, ManagerEnvironment::app())));
  EXPECT_EQ(stopped(), 1u) << "replaced";
  ASSERT_TRUE(run(mgr->reconnect("m1")));
  EXPECT_EQ(stopped(), 2u) << "reconnected";
  ASSERT_TRUE(run(mgr->disconnect("m1")));
  EXPECT_EQ(stopped(), 3u) << "disconnected";
  // After the disconnect there is no worker left to stop, so this connect leaves the count at 3
  // and the exit makes it 4.
  ASSERT_TRUE(run(mgr->connect("m1", p, ManagerEnvironment::app())));
  run(mgr->shutdown_all_workers());
  EXPECT_EQ(stopped(), 4u) << "at exit";
  // Four spawns, from the first connect, the replacement, the reconnect and the last connect,
  // match the four stops.
  EXPECT_EQ(recorded().logs("schema worker spawned", "connection_id", "m1").size(), 4u);
}

TEST(WorkQueue, HintsGoFirstAndEqualPrioritiesKeepTheirOrder) {
  using schema::Priority;
  using schema::WorkItem;
  schema::WorkQueue queue;
  // A fixed base time, so the order rests on the given times and not on how fast the test runs.
  const auto t0 = schema::MonotonicClock::time_point(1h);
  for (int i = 0; i < 50; ++i) {
    queue.push(WorkItem{"main", "b" + std::to_string(i), t0 + std::chrono::milliseconds(i), Priority::Background});
  }
  // The hints come last and carry later times than the background items, so only their priority
  // can bring them forward. The repeated name shows that the queue keeps duplicates.
  queue.push(WorkItem{"main", "hinted", t0 + 1s, Priority::UserRequested});
  queue.push(WorkItem{"main", "hinted", t0 + 2s, Priority::UserRequested});
  queue.push(WorkItem{"main", "other", t0 + 3s, Priority::UserRequested});
  Strings order;
  while (auto item = queue.pop()) order.push_back(item->table);
  // 50 background items and 3 hints. Asserted because the checks below index up to order[52].
  ASSERT_EQ(order.size(), 53u);
  EXPECT_EQ((Strings{order[0], order[1], order[2]}), (Strings{"hinted", "hinted", "other"}));
  // The three hints take places 0 to 2, so b0 is at 3 and b49 at 52.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i) + 3], "b" + std::to_string(i));
  EXPECT_EQ(schema::priority_debug_text(Priority::Background), "Background");
  EXPECT_EQ(schema::priority_debug_text(Priority::UserRequested), "UserRequested");
  // Pins the number behind the name: the value 1 is UserRequested.
  EXPECT_EQ(schema::priority_debug_text(static_cast<Priority>(1)), "UserRequested");
}

}  // namespace
}  // namespace vellumdock::db::test
