// The schema access layer with a counting stand-in for the catalogue reads: single flight,
// failures and abandoned owners, parallel keys, cache hits, and the describe rate limit, all on
// the test's own clocks.
#include "db/schema/access.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "db/manager.hpp"
#include "runtime/timer.hpp"
#include "schema_support.hpp"

namespace vellumdock::db::schema::test {
namespace {

namespace asio = boost::asio;
using runtime::block_on;
using runtime::JoinHandle;
using runtime::spawn;
using Flight = SchemaAccess::Flight;

// Polls until `done` holds; false after a generous limit (a hang, not a slow run).
bool eventually(const std::function<bool()>& done) {
  // This is real time, not the test's manual clocks, because it guards against threads that never
  // get there.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Stays shut until opened; then lets everyone through.
class Gate {
 public:
  // The ticket is taken before the flag is read. If open() runs between the check and the wait,
  // its notification still counts for this ticket; taken the other way round, the caller could
  // sleep for good.
  asio::awaitable<void> pass() {
    auto ticket = notify_.listen();
    if (!open_) co_await notify_.wait(ticket);
  }
  void open() {
    // The flag goes up before the wake-up, so a caller who arrives after the notification finds
    // the gate open and does not wait. Nothing closes it again.
    open_ = true;
    notify_.notify_all();
  }

 private:
  std::atomic<bool> open_ = false;
  runtime::Notify notify_;
};

// Counts the live reads, how many run at once, and fails on request.
class CountingReader final : public CatalogReader {
 public:
  asio::awaitable<Result<std::vector<SchemaInfo>>> list_schemas(const DatabaseConnection&) const override {
    ++schema_lists;
    co_await enter();
    leave();
    co_return std::vector<SchemaInfo>{{"public", 1, 0}};
  }
  asio::awaitable<Result<std::vector<TableInfo>>> list_tables(const DatabaseConnection&,
                                                              std::string_view schema) const override {
    ++table_lists;
    co_await enter();
    leave();
    co_return std::vector<TableInfo>{{std::string(schema), "users", types::ObjectKind::Table, -1, false}};
  }
  // The counter goes up before the gate, so a test can see that a fetch has begun while it is
  // still held. The fail flag is read after the gate, when the fetch is about to end.
  asio::awaitable<Result<TableDescription>> describe_table(const DatabaseConnection&, std::string_view,
                                                           std::string_view table) const override {
    ++describes;
    co_await enter();
    leave();
    if (fail) co_return std::unexpected(AppError::InvalidParameter{"describe failed"});
    co_return description(std::string(table));
  }

  // The reader's methods are const, so what they count and wait on has to be mutable; atomics
  // because the runtime has several worker threads.
  mutable std::atomic<int> schema_lists = 0, table_lists = 0, describes = 0;
  mutable std::atomic<int> running = 0, most_at_once = 0;
  std::atomic<bool> fail = false;
  mutable Gate gate;

 private:
  // Raises the count of running reads and keeps the highest value seen. If another thread changes
  // the maximum first, the exchange fails and reloads seen: with now = 2 and a maximum that has
  // just become 3, the loop ends and leaves the 3 alone.
  asio::awaitable<void> enter() const {
    const int now = ++running;
    int seen = most_at_once;
    while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
    }
    co_await gate.pass();
  }
  void leave() const { --running; }
};

class SchemaAccessTest : public ::testing::Test {
 protected:
  SchemaAccessTest() {
    // The process id and the test name keep tests that run side by side from sharing one database
    // file.
    path = std::filesystem::temp_directory_path() /
           ("vd-schema-access-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    sqlite3* db = nullptr;  // the file must exist
    sqlite3_open(path.c_str(), &db);
    sqlite3_close(db);
    types::ConnectParams p;
    p.driver = DatabaseEngine::Sqlite;
    p.filePath = path.string();
    p.connectionTimeoutSeconds = 5;
    auto driver = block_on(rt, manager::ConnectionManager::open_driver(p, cache));
    // A fatal assertion cannot be used in a constructor, so a failed open is thrown and the test
    // does not run without a connection.
    if (!driver) throw std::runtime_error(driver.error().display());
    conn.emplace(std::move(*driver), "c1", nullptr);
  }
  // The connection is closed before its file is removed. The runtime is still usable here, as
  // members are destroyed after this body.
  ~SchemaAccessTest() override {
    if (conn) block_on(rt, conn->close());
    std::filesystem::remove(path);
  }

  // Starts a describe as a task and returns at once, so tests can pile up several callers. The
  // table name is moved into the closure, because the caller's string may be gone before the task
  // runs.
  JoinHandle<Result<TableDescription>> describe(std::string table) {
    return spawn(rt, [this, table = std::move(table)]() -> asio::awaitable<Result<TableDescription>> {
      co_return co_await access->describe_table(*conn, "public", table);
    });
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    return block_on(rt, std::move(work));
  }
  // The limiter starts with 40 tokens and its clock stands still, so nothing is refilled and 40
  // minus this value is the number of tokens spent.
  double tokens() { return run(access->rate_limiter().available()); }

  // The clocks come first because the cache and the limiter below are built on them; being
  // declared first, they are also destroyed last.
  ManualClocks clocks;
  std::shared_ptr<SchemaCache> cache = std::make_shared<SchemaCache>(SchemaCacheConfig{}, clocks.cache_clocks());
  std::shared_ptr<CountingReader> reader = std::make_shared<CountingReader>();
  // The limiter's clock stands still unless a sleep moves it.
  std::shared_ptr<SchemaAccess> access = std::make_shared<SchemaAccess>(
      cache, reader,
      LimiterClock{[this] { return clocks.monotonic(); },
                   [this](MonotonicClock::duration d) -> asio::awaitable<void> {
                     clocks.advance(d);
                     co_return;
                   }});
  // Declared after the cache, the reader and the access layer, so it is destroyed before them and
  // its tasks do not outlive what they use.
  runtime::Runtime rt{{.worker_threads = 4}};
  std::filesystem::path path;
  std::optional<DatabaseConnection> conn;
  // Schema and table, each in quotes, name the table both in the cache and in the description
  // flight, so the same string serves for waiters and for cache lookups.
  const std::string users_key = "\"public\".\"users\"";
};

TEST_F(SchemaAccessTest, FiftyConcurrentDescribesOfOneKeyMakeOneFetchAndTakeOneToken) {
  std::vector<JoinHandle<Result<TableDescription>>> tasks;
  for (int i = 0; i < 50; ++i) tasks.push_back(describe("users"));
  // The gate opens once one fetch is running and the other 49 callers are waiting on it. Opened
  // earlier, late callers could be served from the cache and the test would not show that they
  // joined.
  ASSERT_TRUE(eventually([&] { return reader->describes == 1 && access->waiters(Flight::Describe, users_key) == 49; }));
  reader->gate.open();
  std::vector<TableDescription> got;
  for (auto& task : tasks) {
    auto result = block_on(rt, task.join());
    ASSERT_TRUE(result && *result) << "a describe failed";
    got.push_back(std::move(**result));
  }
  EXPECT_EQ(reader->describes, 1);
  // 40 - 1 = 39: the waiters spend no tokens, just the one caller who fetches.
  EXPECT_EQ(tokens(), 39.0);
  const auto first = codec::to_json(got[0]);
  EXPECT_EQ(first, codec::to_json(description("users")));
  for (const auto& d : got) EXPECT_EQ(codec::to_json(d), first);
  EXPECT_EQ(access->waiters(Flight::Describe, users_key), 0u);
}

// A waiter woken by a failure does not take over the error; it claims the key again and fetches
// for itself. Three callers therefore make three fetches, but most_at_once stays 1 because each
// new attempt holds the key while it runs. The tokens show the same: 40 - 3 = 37.
TEST_F(SchemaAccessTest, AFailedFetchStoresNothingAndEachWaiterThenMakesItsOwnAttemptInTurn) {
  reader->fail = true;
  std::vector<JoinHandle<Result<TableDescription>>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(describe("users"));
  ASSERT_TRUE(eventually([&] { return reader->describes == 1 && access->waiters(Flight::Describe, users_key) == 2; }));
  reader->gate.open();
  for (auto& task : tasks) {
    auto result = block_on(rt, task.join());
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), "Invalid parameter: describe failed");
  }
  EXPECT_EQ(reader->describes, 3);
  EXPECT_EQ(reader->most_at_once, 1);
  EXPECT_FALSE(run(cache->get_description(users_key)));
  EXPECT_EQ(tokens(), 37.0);  // a token spent on a failed describe is not given back
}

TEST_F(SchemaAccessTest, ACancelledOwnerReleasesItsKeyAndTheNextCallerOwnsTheFetch) {
  auto owner = describe("users");
  ASSERT_TRUE(eventually([&] { return reader->describes == 1; }));
  auto waiter = describe("users");
  ASSERT_TRUE(eventually([&] { return access->waiters(Flight::Describe, users_key) == 1; }));
  // The owner is dropped while its fetch is held at the gate, so it never stores a result. Its key
  // must be released all the same, or the waiter would wait forever.
  owner.abort();
  auto abandoned = block_on(rt, owner.join());
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind, runtime::ErrorKind::Aborted);

  ASSERT_TRUE(eventually([&] { return reader->describes == 2; }));  // the waiter fetches itself
  reader->gate.open();
  auto result = block_on(rt, waiter.join());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->table.name, "users");
  // This one is answered from the cache, which the count of 2 on the next line confirms.
  EXPECT_TRUE(run(access->describe_table(*conn, "public", "users")));
  EXPECT_EQ(reader->describes, 2);
}

TEST_F(SchemaAccessTest, OtherKeysAndOtherKindsFetchInParallelAndSchemaListsJoin) {
  auto list_tables = [&](std::string schema) {
    return spawn(rt, [this, schema]() -> asio::awaitable<bool> {
      co_return (co_await access->list_tables(*conn, schema)).has_value();
    });
  };
  auto list_schemas = [&] {
    return spawn(rt, [this]() -> asio::awaitable<bool> { co_return (co_await access->list_schemas(*conn)).has_value(); });
  };
  auto a = list_tables("a");
  auto b = list_tables("b");
  auto s1 = list_schemas();
  auto s2 = list_schemas();
  auto d = describe("a");  // a description and a table list under the same name
  // Two table lists, one schema list and one description are held at the gate together, which
  // makes the four running reads below. The second schema list is the single waiter, as it joins
  // the first.
  ASSERT_TRUE(eventually([&] {
    return reader->table_lists == 2 && reader->schema_lists == 1 && reader->describes == 1 &&
           access->waiters(Flight::Schemas) == 1;
  }));
  EXPECT_EQ(reader->running, 4);
  reader->gate.open();
  for (auto* task : {&a, &b, &s1, &s2}) EXPECT_EQ(block_on(rt, task->join()), true);
  EXPECT_TRUE(block_on(rt, d.join()));
  EXPECT_EQ(reader->schema_lists, 1);
  EXPECT_EQ(reader->table_lists, 2);
  EXPECT_TRUE(run(cache->get_tables("a")));
  EXPECT_TRUE(run(cache->get_schemas()));
}

// A description waiting on its fetch holds only the description flight: the statistics and the
// definition of the same table are read and stored meanwhile.
TEST_F(SchemaAccessTest, DescriptionStatisticsAndDefinitionOfOneTableRunAtOnce) {
  // The table is made in the real SQLite file, since the statistics and the definition are read
  // through the connection; the description comes from the counting reader.
  ASSERT_TRUE(run(conn->execute_raw("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)")));
  ASSERT_TRUE(run(conn->execute_raw("INSERT INTO users (name) VALUES ('a'), ('b')")));
  auto d = describe("users");
  ASSERT_TRUE(eventually([&] { return reader->describes == 1; }));
  auto stats = run(access->get_table_stats_inner(*conn, "public", "users", true));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->row_count, 2);
  auto def = run(access->get_object_definition(*conn, "public", "users"));
  ASSERT_TRUE(def) << def.error().display();
  EXPECT_NE(def->definition.find("CREATE TABLE users"), std::string::npos);
  EXPECT_EQ(reader->running, 1);  // the description is still waiting
  EXPECT_FALSE(run(cache->get_description(users_key)));
  reader->gate.open();
  auto described = block_on(rt, d.join());
  ASSERT_TRUE(described && *described);
  EXPECT_TRUE(run(cache->get_description(users_key)));
}

TEST_F(SchemaAccessTest, ACacheHitTakesNoClaimAndNoToken) {
  auto owner = describe("users");  // holds the key (and one token) while its fetch waits
  ASSERT_TRUE(eventually([&] { return reader->describes == 1; }));
  // Puts the description into the cache behind the owner's back, while the owner still holds the
  // key. The next describe must find it there first; if it claimed the key before looking, it
  // would hang on the shut gate.
  run(cache->put_description(users_key, description("users")));
  auto hit = run(access->describe_table(*conn, "public", "users"));  // does not wait for the owner
  ASSERT_TRUE(hit);
  EXPECT_EQ(access->waiters(Flight::Describe, users_key), 0u);
  EXPECT_EQ(tokens(), 39.0);
  EXPECT_EQ(reader->describes, 1);
  // Lets the owner finish before the fixture closes the connection it uses.
  reader->gate.open();
  EXPECT_TRUE(block_on(rt, owner.join()));
}

TEST_F(SchemaAccessTest, ADescriptionFetchedOnceIsServedADayLaterWithoutAFetch) {
  reader->gate.open();
  ASSERT_TRUE(run(access->describe_table(*conn, "public", "users")));
  // Moves the test's own clock, so nothing really waits. The entry must still be valid after 23
  // hours.
  clocks.advance(23h);
  ASSERT_TRUE(run(access->describe_table(*conn, "public", "users")));
  EXPECT_EQ(reader->describes, 1);
}

// ── The primitives ─────────────────────────────────────────────────────────────────────────

TEST(ClaimTest, AReleaseBetweenAWaitersClaimAndItsWaitStillWakesIt) {
  // Plays out the tight order by hand on one thread: claim, second claim, release, and only then
  // the wait. The waiter's ticket is made as part of its claim, so the earlier release still
  // counts for it.
  runtime::Runtime rt;
  InFlight map;
  auto owner = SchemaAccess::claim_keyed(map, "k");
  auto waiter = SchemaAccess::claim_keyed(map, "k");
  ASSERT_TRUE(std::holds_alternative<Claim::Owner>(owner.role));
  ASSERT_TRUE(std::holds_alternative<Claim::Waiter>(waiter.role));
  SchemaAccess::release_keyed(map, "k", std::get<Claim::Owner>(owner.role).notify);
  EXPECT_TRUE(map.keys.empty());
  auto& w = std::get<Claim::Waiter>(waiter.role);
  // The timeout turns a lost wake-up into a failed check instead of a hang.
  auto woke = block_on(rt, runtime::with_timeout(20s, w.notify->wait(w.ticket)));
  EXPECT_TRUE(woke);
  // The key is free again: the next claim owns it.
  EXPECT_TRUE(std::holds_alternative<Claim::Owner>(SchemaAccess::claim_keyed(map, "k").role));
}

TEST(ClaimTest, TenThousandRoundsOfClaimAndReleaseOnEightThreadsNeverHang) {
  InFlight map;
  std::atomic<int> finished = 0;
  runtime::Runtime rt{{.worker_threads = 8}};
  const std::vector<std::string> keys = {"a", "b", "c"};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(rt, [&map, &keys, &finished, t]() -> asio::awaitable<void> {
      for (int round = 0; round < 10'000; ++round) {
        // The thread number shifts the start, so in step the threads 0, 3 and 6 meet on "a", 1, 4
        // and 7 on "b", and 2 and 5 on "c".
        const auto& key = keys[(round + t) % keys.size()];
        auto claim = SchemaAccess::claim_keyed(map, key);
        if (auto* owner = std::get_if<Claim::Owner>(&claim.role)) {
          // In every seventh round the owner gives up its thread while holding the key, which
          // gives others time to become waiters.
          if (round % 7 == 0) co_await runtime::yield_now();
          SchemaAccess::release_keyed(map, key, owner->notify);
        } else {
          auto& waiter = std::get<Claim::Waiter>(claim.role);
          // A waiter does not claim again after it wakes; having waited counts as its round.
          co_await waiter.notify->wait(waiter.ticket);
        }
      }
      ++finished;
    }));
  }
  // Checked before the joins, because joining a stuck task would block the test instead of failing
  // it.
  ASSERT_TRUE(eventually([&] { return finished == 8; })) << "claim/release hung";
  for (auto& task : tasks) EXPECT_TRUE(block_on(rt, task.join()));
  EXPECT_TRUE(map.keys.empty());
}

// ── Rate limiter ───────────────────────────────────────────────────────────────────────────

TEST(RateLimiterTest, FortyTokensAtOnceThenTheFortyFirstSleeps25msWithoutTheLock) {
  ManualClocks clocks;
  std::vector<MonotonicClock::duration> sleeps;
  std::vector<bool> locked_while_asleep;
  // The sleep function has to ask the limiter about its lock, but it is handed over before the
  // limiter exists. The pointer is set below, before the first acquire can call it.
  RateLimiter* self = nullptr;
  RateLimiter limiter(LimiterClock{[&] { return clocks.monotonic(); },
                                   [&](MonotonicClock::duration d) -> asio::awaitable<void> {
                                     sleeps.push_back(d);
                                     // Records whether the limiter is locked during the sleep. If
                                     // it were, other callers could not even look for a token
                                     // until the sleeper was done.
                                     locked_while_asleep.push_back(self->is_locked());
                                     clocks.advance(d);
                                     co_return;
                                   }});
  self = &limiter;
  runtime::Runtime rt;
  for (int i = 0; i < 40; ++i) block_on(rt, limiter.acquire());
  EXPECT_TRUE(sleeps.empty());
  // The bucket is empty and the clock has not moved, so the next token is a full interval away: 1
  // s / 40 = 25 ms.
  block_on(rt, limiter.acquire());
  EXPECT_EQ(sleeps, (std::vector<MonotonicClock::duration>{25ms}));
  EXPECT_EQ(locked_while_asleep, (std::vector<bool>{false}));
  // Ten seconds at 40 tokens a second would bring 400, but the bucket stops at 40.
  clocks.advance(10s);
  EXPECT_EQ(block_on(rt, limiter.available()), 40.0);  // never more than the capacity
}

// The first 40 describes use the full bucket and the other 160 wait for new tokens: 160 / 40 = 4
// seconds. The upper bound of 6 seconds catches waits that are added up instead of overlapping.
TEST_F(SchemaAccessTest, TwoHundredDescribesOfDistinctTablesSpanAtLeastFourSeconds) {
  // Concurrent sleeps overlap: a sleeper only moves the clock to its own wake-up time.
  access = std::make_shared<SchemaAccess>(
      cache, reader,
      LimiterClock{[this] { return clocks.monotonic(); },
                   [this](MonotonicClock::duration d) -> asio::awaitable<void> {
                     // The wake-up time is fixed before yielding. Taken afterwards, it would build
                     // on a clock that other sleepers had already moved, and the waits would add
                     // up.
                     const auto wake = clocks.monotonic() + d;
                     co_await runtime::yield_now();
                     clocks.advance_to(wake);
                   }});
  // The gate is opened first so that the reads pass straight through and the limiter alone sets
  // the pace.
  reader->gate.open();
  const auto start = clocks.monotonic();
  std::vector<JoinHandle<Result<TableDescription>>> tasks;
  for (int i = 0; i < 200; ++i) tasks.push_back(describe("t" + std::to_string(i)));
  for (auto& task : tasks) ASSERT_TRUE(block_on(rt, task.join()));
  const auto span = clocks.monotonic() - start;
  EXPECT_GE(span, 4s);
  EXPECT_LT(span, 6s);
  EXPECT_EQ(reader->describes, 200);
}

}  // namespace
}  // namespace vellumdock::db::schema::test
