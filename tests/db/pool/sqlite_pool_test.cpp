// SQLite pools on real files, the handle's reporting, and the time-out check of every engine.
#include <sqlite3.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine_support.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using schema::DatabaseEngine;
using sqlite::SqliteConn;
namespace fs = std::filesystem;

// A scratch folder that also serves as $HOME for "~" paths.
class SqlitePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder; the
    // removal clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("vd-sqlite-pool-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The value is copied into a string before setenv, because the pointer from getenv may not
    // survive a change of the variable.
    if (const char* home = std::getenv("HOME")) old_home = home;
    ::setenv("HOME", dir.c_str(), 1);
    make_db(dir / "app.db");
  }
  // Pools and leases are locals of the test bodies and are gone by now, so no connection of theirs
  // still uses the folder when it is removed.
  void TearDown() override {
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    fs::remove_all(dir);
  }

  // SQLite writes nothing to a new file until the first change, so the CREATE TABLE both provides
  // the t(x) that the tests write to and turns the file into a real database.
  static void make_db(const fs::path& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  types::ConnectParams params(std::optional<std::string> file_path) const {
    types::ConnectParams p;
    p.driver = DatabaseEngine::Sqlite;
    p.filePath = std::move(file_path);
    return p;
  }

  // With default options the pool lends five connections at once and makes a sixth caller wait;
  // several tests take exactly five leases to reach every connection. ASSERT macros need a void
  // function, so a failure is recorded with EXPECT_TRUE.
  pool::Pool<SqliteConn> open_pool(const std::string& path, pool::PoolOptions options = {}) {
    auto pool = runtime::block_on(rt, SqliteConnection::open_pool(params(path), options));
    EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().display());
    return std::move(*pool);
  }

  // The first column of the first row of `sql`, or -1.
  static std::int64_t scalar(SqliteConn& conn, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    // The step is skipped when the prepare failed; stmt is then null, which sqlite3_finalize
    // accepts. A step that is interrupted leaves -1 as well, and the close test relies on that.
    if (sqlite3_prepare_v2(conn.raw(), sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      value = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return value;
  }

  // The statement is captured by value, so the callable owns its text for as long as the lease
  // needs it.
  std::expected<void, types::DbError> exec(pool::Lease<SqliteConn>& lease, std::string sql) {
    return runtime::block_on(rt, lease.run([sql](SqliteConn& c) { return c.exec(sql.c_str()); }));
  }
  std::int64_t scalar(pool::Lease<SqliteConn>& lease, std::string sql) {
    // The inner call picks the static overload, because its first argument is a SqliteConn and not
    // a lease.
    return runtime::block_on(rt, lease.run([sql](SqliteConn& c) { return scalar(c, sql.c_str()); }));
  }
  // For places where a connection must be available. Tests that expect a refusal call
  // pool.acquire() themselves and look at the result.
  pool::Lease<SqliteConn> acquire(const pool::Pool<SqliteConn>& pool) {
    return std::move(*runtime::block_on(rt, pool.acquire()));
  }

  fs::path dir;
  std::optional<std::string> old_home;
  // As a member of the fixture it outlives the pools, leases and task handles that the test bodies
  // hold as locals.
  runtime::Runtime rt;
};

TEST_F(SqlitePoolTest, FilePathForms) {
  // The file needs some content, as SQLite would accept an empty one as a database without tables.
  std::ofstream(dir / "notes.txt") << "this is not a database, only some text that is long enough\n";
  const std::string app = (dir / "app.db").string();
  const std::string missing = (dir / "missing.db").string();
  struct Case {
    std::optional<std::string> file_path;
    std::string outcome;  // "opened" or the error's display text
  };
  const std::string required = "Invalid parameter: SQLite connection requires a file path (`file_path`)";
  // Blanks around a path are trimmed, U+3000 included, so the second case counts as no path at
  // all. "~/" leads to HOME, here the scratch folder, while "~nobody" is taken literally. Only the
  // lower-case prefix "sqlite:" starts a URI; "SQLITE:" and a bare "sqlite" are looked up as file
  // names. A missing plain path gets its own message, but behind the prefix the error is the one
  // SQLite reports.
  const std::vector<Case> cases = {
      {std::nullopt, required},
      {" \t\u3000\n", required},
      {"  ~/app.db \t", "opened"},
      {app, "opened"},
      {":memory:", "opened"},
      {":memory:/", "opened"},
      {"sqlite::memory:", "opened"},
      {"sqlite:" + app, "opened"},
      {"sqlite://" + app + "?mode=ro", "opened"},
      {missing, "Invalid parameter: SQLite database file not found: " + missing},
      {"~nobody/app.db", "Invalid parameter: SQLite database file not found: ~nobody/app.db"},
      {"SQLITE:" + app, "Invalid parameter: SQLite database file not found: SQLITE:" + app},
      {"sqlite", "Invalid parameter: SQLite database file not found: sqlite"},
      {"sqlite:" + app + "?mode=bogus", "Invalid parameter: invalid sqlite URI: unknown value `bogus` for `mode`"},
      {"sqlite:" + app + "?journal=wal", "Invalid parameter: invalid sqlite URI: unknown query parameter `journal`"},
      {"sqlite:" + missing, "Database error: error returned from database: unable to open database file"},
      {(dir / "notes.txt").string(), "Database error: error returned from database: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path.value_or("(absent)"));
    // The notes.txt case shows that opening also reads the file: sqlite3_open alone puts that off
    // and would not notice the wrong content.
    EXPECT_EQ(test::error_text(test::open_driver(rt, params(c.file_path))), c.outcome);
  }
  // The missing path was tried both plain and behind "sqlite:", and neither may leave a file
  // behind.
  EXPECT_FALSE(fs::exists(missing)) << "opening never creates a file";
}

TEST_F(SqlitePoolTest, TimeoutZeroIsRefusedOnEveryEngineAfterTheFileChecks) {
  const std::string refused = "Invalid parameter: Connection timeout must be at least 1 second";
  for (auto engine : {DatabaseEngine::Postgres, DatabaseEngine::Mysql, DatabaseEngine::Sqlite}) {
    SCOPED_TRACE(std::string(schema::engine_name(engine)));
    // An in-memory path passes SQLite's file checks, so the time-out is the first thing left to
    // refuse.
    auto p = params(":memory:");
    p.driver = engine;
    p.host = "127.0.0.1";
    p.port = 1;
    p.sslMode = "no such mode";  // checked after the time-out
    p.connectionTimeoutSeconds = 0;
    EXPECT_EQ(test::error_text(test::open_driver(rt, p)), refused);
    // One second is the smallest value allowed. The outcome may be success or another error,
    // depending on the engine; it only must not be the time-out's refusal.
    p.connectionTimeoutSeconds = 1;
    EXPECT_NE(test::error_text(test::open_driver(rt, p)), refused);
  }
  // Both the path and the time-out are wrong here, and the message about the path wins, which
  // fixes the order of the two checks.
  auto p = params(std::nullopt);
  p.connectionTimeoutSeconds = 0;
  EXPECT_EQ(test::error_text(test::open_driver(rt, p)),
            "Invalid parameter: SQLite connection requires a file path (`file_path`)");
}

// One in-memory database per pool, shared by its connections and kept while the pool lives,
// also when the pool has shrunk to no connection.
TEST_F(SqlitePoolTest, InMemoryDatabaseBelongsToThePool) {
  for (std::string path : {":memory:", "sqlite::memory:"}) {
    SCOPED_TRACE(path);
    pool::PoolOptions options;
    // A short idle time-out lets the pool shrink to nothing within the test.
    options.idle_timeout = 50ms;
    auto pool = open_pool(path, options);
    auto other = open_pool(path);
    {
      // Two leases held together are two connections. The enclosing block ends both, since a
      // connection on loan cannot go idle and the size would never reach 0.
      auto a = acquire(pool);
      auto b = acquire(pool);
      ASSERT_TRUE(exec(a, "CREATE TABLE kept(x); INSERT INTO kept VALUES (7)"));
      EXPECT_EQ(scalar(b, "SELECT x FROM kept"), 7) << "a second connection sees the same database";
    }
    // SQLite drops an in-memory database when its last connection closes, so at size 0 the data
    // survives only if the pool itself keeps the database alive.
    ASSERT_TRUE(test::eventually([&] { return pool.status().size == 0; }));
    auto c = acquire(pool);
    EXPECT_EQ(scalar(c, "SELECT x FROM kept"), 7) << "the database outlives its connections";
    auto d = acquire(other);
    // The query goes to sqlite_master because selecting from a missing table would give -1, the
    // same as any other failure; 0 is a real answer.
    EXPECT_EQ(scalar(d, "SELECT count(*) FROM sqlite_master WHERE name = 'kept'"), 0) << "pools do not share";
  }
}

TEST_F(SqlitePoolTest, ConnectionSettingsAndReleaseHook) {
  auto pool = open_pool((dir / "app.db").string());
  std::vector<pool::Lease<SqliteConn>> leases;
  // All five are held at once, so each lease has a connection of its own and none escapes the
  // checks.
  for (int i = 0; i < 5; ++i) leases.push_back(acquire(pool));
  // One connection comes back inside a transaction with a row written.
  ASSERT_TRUE(exec(leases[0], "BEGIN; INSERT INTO t VALUES (1)"));
  // The row in leases[0] had to be written before this loop, since query_only = ON refuses every
  // later write on that connection.
  for (auto& lease : leases) {
    EXPECT_EQ(scalar(lease, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(lease, "PRAGMA busy_timeout"), 5000);
    ASSERT_TRUE(exec(lease, "PRAGMA query_only = ON"));
  }
  // Each release is awaited, so all five are back before any is taken again.
  for (auto& lease : leases) runtime::block_on(rt, lease.release());
  leases.clear();
  for (int i = 0; i < 5; ++i) leases.push_back(acquire(pool));
  for (auto& lease : leases) {
    // This also depends on the rollback: a transaction left open by the first round would still
    // hold the file's write lock, and inserts on the other connections would fail after the busy
    // time-out.
    EXPECT_TRUE(exec(lease, "INSERT INTO t VALUES (2)")) << "query_only is off again on every connection";
  }
  // The new rows hold 2, so counting x = 1 finds only the row of the abandoned transaction.
  EXPECT_EQ(scalar(leases[0], "SELECT count(*) FROM t WHERE x = 1"), 0) << "the open transaction was rolled back";
}

// Double quotes name columns on every pooled connection, never texts: an unknown quoted name
// fails, in queries and in schema statements; quoted names the catalogue readers use still work.
TEST_F(SqlitePoolTest, AnUnknownDoubleQuotedNameIsAnErrorNotAText) {
  auto pool = open_pool((dir / "app.db").string());
  std::vector<pool::Lease<SqliteConn>> leases;
  // The setting belongs to a connection, not to the file, so each of the five is tested.
  for (int i = 0; i < 5; ++i) leases.push_back(acquire(pool));
  for (auto& lease : leases) {
    ASSERT_TRUE(exec(lease, "INSERT INTO t VALUES (7)"));
    // SQLite switches this leniency separately for queries and for schema statements, hence two of
    // each: a result column, a WHERE clause, an index and a CHECK.
    for (const char* sql : {R"(SELECT "nope" FROM t)", R"(SELECT x FROM t WHERE "nope" = 'nope')",
                            R"(CREATE INDEX i_dqs ON t("nope"))", R"(CREATE TABLE d (y TEXT CHECK (y != "nope")))"}) {
      auto refused = exec(lease, sql);
      ASSERT_FALSE(refused) << sql;
      EXPECT_NE(refused.error().text.find("no such column"), std::string::npos) << sql << ": " << refused.error().text;
    }
    // Reads the 7 inserted above. Were "x" taken as a text, the comparison with 7 would match no
    // row and the result would be -1.
    EXPECT_EQ(scalar(lease, R"(SELECT "x" FROM "main"."t" WHERE "x" = 7 LIMIT 1)"), 7);
    // A function's argument is an expression: there the table's name is a text in single quotes.
    EXPECT_EQ(scalar(lease, R"(SELECT count(*) FROM pragma_table_info('t'))"), 1);
    // Here -1 means that the statement was refused; an unknown table would have given a count of
    // 0.
    EXPECT_EQ(scalar(lease, R"(SELECT count(*) FROM pragma_table_info("t"))"), -1);
    // SQLite numbers columns from 0, so 0 is the position of x and not a sign of no match, which
    // would be -1.
    EXPECT_EQ(scalar(lease, R"(SELECT cid FROM pragma_table_info('t') WHERE "name" = 'x')"), 0);
    ASSERT_TRUE(exec(lease, R"(PRAGMA table_info("t"))"));
    // The connections share one file, so the row is removed to let the next one start with an
    // empty table.
    ASSERT_TRUE(exec(lease, "DELETE FROM t"));
  }
}

// Five connections writing to one file at once wait for each other instead of failing.
TEST_F(SqlitePoolTest, ConcurrentWritersWaitForTheLock) {
  auto pool = open_pool((dir / "app.db").string());
  std::vector<runtime::JoinHandle<bool>> writers;
  for (int i = 0; i < 5; ++i) {
    writers.push_back(runtime::spawn(rt, [&pool]() -> awaitable<bool> {
      auto lease = co_await pool.acquire();
      if (!lease) co_return false;
      auto write = [](SqliteConn& c) {
        // BEGIN IMMEDIATE takes the write lock at once, so the other writers wait in their own
        // BEGIN. Five holders of 30 ms each make about 150 ms, far below the busy time-out of 5000
        // ms.
        if (!c.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (3)")) return false;
        std::this_thread::sleep_for(30ms);
        return c.exec("COMMIT").has_value();
      };
      auto op = lease->run(std::move(write));
      co_return co_await std::move(op);
    }));
  }
  // The value is true only if the lease, the insert and the commit all succeeded.
  for (auto& writer : writers) EXPECT_TRUE(*runtime::block_on(rt, writer.join()));
}

TEST_F(SqlitePoolTest, WaitingTimeoutsAndExpiry) {
  {
    SCOPED_TRACE("a sixth acquire waits, in arrival order, up to the time-out");
    pool::PoolOptions options;
    // The limit also holds for the three waiters below: one that is not served within 300 ms gets
    // no lease and is missing from the order.
    options.acquire_timeout = 300ms;
    auto pool = open_pool((dir / "app.db").string(), options);
    std::vector<pool::Lease<SqliteConn>> held;
    for (int i = 0; i < 5; ++i) held.push_back(acquire(pool));
    auto late = runtime::block_on(rt, pool.acquire());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(types::AppError(pool::to_db_error(late.error())).display(),
              "Database error: pool timed out while waiting for an open connection");
    std::vector<int> order;
    std::vector<pool::Lease<SqliteConn>> served_leases;  // kept, so each release serves one waiter
    // The waiters may run on the runtime's threads while the test thread reads the order, so both
    // sides lock. The coroutine locks only after its co_await and never suspends with the mutex
    // held.
    std::mutex m;
    std::vector<runtime::JoinHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(runtime::spawn(rt, [&, i]() -> awaitable<void> {
        auto lease = co_await pool.acquire();
        std::lock_guard lock(m);
        if (lease) {
          order.push_back(i);
          served_leases.push_back(std::move(*lease));
        }
      }));
      // The next waiter starts only when this one is counted as waiting, 1 after the first and 2
      // after the second; otherwise their order of arrival would be left to chance.
      ASSERT_TRUE(test::eventually([&] { return pool.status().waiting == static_cast<std::size_t>(i + 1); }));
    }
    for (std::size_t served = 1; served <= 3; ++served) {
      // Destroying a lease gives its connection back, which lets exactly one waiter go on.
      held.pop_back();  // one connection at a time, so the order seen is the order served
      ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(m);
        return order.size() >= served;
      }));
    }
    for (auto& w : waiters) runtime::block_on(rt, w.join());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    served_leases.clear();
  }
  {
    SCOPED_TRACE("idle connections close after the idle time-out, old ones at their lifetime");
    pool::PoolOptions options;
    options.idle_timeout = 100ms;
    options.max_lifetime = 300ms;
    auto pool = open_pool((dir / "app.db").string(), options);
    ASSERT_TRUE(test::eventually([&] { return pool.status().size == 0; }));
    auto lease = acquire(pool);
    // The lease is held for 350 ms, past the lifetime of 300 ms, so the connection is already too
    // old when it comes back.
    std::this_thread::sleep_for(350ms);
    runtime::block_on(rt, lease.release());
    ASSERT_TRUE(test::eventually([&] { return pool.status().size == 0; })) << "too old to keep";
  }
}

TEST_F(SqlitePoolTest, CloseInterruptsRunningStatementsAndPingFailsAfterwards) {
  auto driver = test::open_driver(rt, params((dir / "app.db").string()));
  ASSERT_TRUE(driver.has_value());
  DatabaseConnection conn(std::move(*driver), "c1", nullptr);
  EXPECT_TRUE(runtime::block_on(rt, conn.ping()).has_value());
  // The ping has handed its connection back by now: one is open, and it is idle.
  EXPECT_EQ(conn.pool_status().size, 1u);
  EXPECT_EQ(conn.pool_status().idle, 1u);

  // The lease is taken from the pool inside the handle, so that conn.close() has a lent-out
  // connection to deal with.
  const auto& pool = std::get<SqliteConnection>(conn.driver()).pool;
  auto lease = acquire(pool);
  // The recursion has no end condition, so in practice only an interrupt ends this statement.
  auto endless = runtime::spawn(rt, [&lease]() -> awaitable<std::int64_t> {
    auto op = lease.run([](SqliteConn& c) {
      return scalar(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    });
    co_return co_await std::move(op);
  });
  // Gives the statement time to start, so that close meets it while it runs.
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  // Close runs as a task of its own: waiting for it here would block for ever, as this thread
  // still holds the lease that close waits for.
  auto closing = runtime::spawn(rt, [&conn]() -> awaitable<void> { co_await conn.close(); });
  EXPECT_EQ(*runtime::block_on(rt, endless.join()), -1) << "the statement was interrupted";
  EXPECT_FALSE(closing.is_finished()) << "close waits for the lent-out connection";
  { auto given_back = std::move(lease); }
  // The block above moves the lease into a local that dies at once; that returns the connection
  // and lets close finish.
  ASSERT_TRUE(runtime::block_on(rt, closing.join()).has_value());
  EXPECT_LT(test::seconds_since(started), 5.0);
  EXPECT_EQ(conn.pool_status().size, 0u);
  // The clone is made after the close and shares the closed pool, so it is refused too.
  auto ping = runtime::block_on(rt, conn.clone().ping());
  ASSERT_FALSE(ping.has_value());
  EXPECT_EQ(ping.error().display(), "Database error: attempted to acquire a connection on a closed pool");
}

TEST_F(SqlitePoolTest, HandleCopiesAndReports) {
  auto driver = test::open_driver(rt, params(":memory:"));
  ASSERT_TRUE(driver.has_value());
  auto hook = std::make_shared<test::RecordingHook>();
  DatabaseConnection conn(std::move(*driver), "conn-1",
                          std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
                              std::vector<std::shared_ptr<QueryHook>>{hook}));
  EXPECT_EQ(conn.category(), types::SqlLogCategory::SystemQuery);
  EXPECT_TRUE(conn.tables().empty());
  EXPECT_EQ(conn.engine(), DatabaseEngine::Sqlite);
  EXPECT_EQ(conn.database_name(), "");
  EXPECT_EQ(conn.cache_key("main", "t"), "\"main\".\"t\"");

  // Both calls return changed copies and leave conn as it was, which the next lines check.
  auto user = conn.with_category(types::SqlLogCategory::UserQuery).with_tables({"main.t"});
  EXPECT_EQ(conn.category(), types::SqlLogCategory::SystemQuery);
  EXPECT_TRUE(conn.tables().empty());
  EXPECT_EQ(user.tables(), std::vector<std::string>{"main.t"});

  // Handed to notify by address, so it has to live until that call returns.
  const AppError refused = AppError::QueryNotAllowed{"only SELECT"};
  // 1999900 microseconds are 1999.9 ms and are reported as 1999: the fraction is cut off, not
  // rounded.
  user.notify("SELECT 1", duration_ms(1999900us), 1, nullptr);
  user.notify("DELETE FROM t", duration_ms(3ms), std::nullopt, &refused);
  const auto seen = hook->seen();
  ASSERT_EQ(seen.size(), 2u);
  // The id, category and tables come from the handle; notify is given only the statement, its
  // duration, the row count and the error.
  EXPECT_EQ(seen[0].connection_id, "conn-1");
  EXPECT_EQ(seen[0].category, types::SqlLogCategory::UserQuery);
  EXPECT_EQ(seen[0].duration_ms, 1999u);
  EXPECT_EQ(seen[0].row_count, 1);
  EXPECT_EQ(seen[0].error, std::nullopt);
  EXPECT_EQ(seen[0].tables, std::vector<std::string>{"main.t"});
  EXPECT_EQ(seen[1].sql, "DELETE FROM t");
  EXPECT_EQ(seen[1].row_count, std::nullopt);
  EXPECT_EQ(seen[1].error, "Query not allowed: only SELECT");

  EXPECT_TRUE(runtime::block_on(rt, user.ping()).has_value());
  EXPECT_EQ(hook->seen().size(), 2u) << "ping is not reported";
  runtime::block_on(rt, conn.close());
  // Only conn was closed, yet its copy and a clone of that copy both see the empty pool.
  EXPECT_TRUE(user.pool_status().size == 0 && user.clone().pool_status().size == 0) << "clones share the pool";
}

}  // namespace
}  // namespace vellumdock::db
