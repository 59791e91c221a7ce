// Table statistics and object definitions on the test MariaDB, through the access layer, in a
// database of the test's own: row estimates, column types, SHOW CREATE texts for views and
// awkward names, and the cache-aside behaviour.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "db/introspector.hpp"
#include "db/mysql/read_only.hpp"
#include "db/pool/engine_support.hpp"
#include "db/schema/access.hpp"
#include "db/schema/stats_support.hpp"

namespace vellumdock::db::test {
namespace {

using schema::DatabaseEngine;
using schema::SchemaAccess;
using schema::SchemaCache;
using types::ObjectDefinition;
using types::ObjectKind;
using types::TableStats;

// Every test gets a fresh database through two connections: admin is opened before the database
// exists and only creates and drops it, while conn is opened on it and does the reading. All
// connections from open() report to the one hook, and seen marks how far a test has read that
// record, so a statement on any of them counts until sent() moves the mark.
class StatsDefinitionMysql : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
    // The process id keeps test processes that run at once out of each other's database. Tests in
    // one process reuse the name, which is why a leftover is dropped before the create.
    db = "vd_stats_" + std::to_string(::getpid());
    admin.emplace(open(p));
    (void)run(admin->execute_raw("DROP DATABASE IF EXISTS " + db));
    ASSERT_TRUE(run(admin->execute_raw("CREATE DATABASE " + db)));
    // Set only after the create has succeeded, because conn connects with this name. The copy in
    // params lets a test open further connections to the same database.
    p.database = db;
    params = p;
    conn.emplace(open(p));
    // The order matters: filled gets its rows before ANALYZE refreshes its row estimate, and the
    // view needs the table to exist. seq_1_to_200 is a virtual table of MariaDB's Sequence engine,
    // giving 200 rows. Inside backticks a doubled backtick stands for one, so the awkward table is
    // named we`ird and its column a`b.
    for (const std::string sql : {
             "CREATE TABLE empty_t (id INT PRIMARY KEY, name VARCHAR(20)) ENGINE=InnoDB",
             "CREATE TABLE filled (id INT PRIMARY KEY, note TEXT, amount DECIMAL(10,2), at DATETIME) ENGINE=InnoDB",
             "INSERT INTO filled SELECT seq, CONCAT('n', seq), seq / 4, '2024-01-01' FROM seq_1_to_200",
             "ANALYZE TABLE filled",
             "CREATE VIEW v AS SELECT id, note FROM filled WHERE id > 10",
             "CREATE TABLE `we``ird` (`a``b` INT) ENGINE=InnoDB",
             "CREATE TABLE `get_lock` (x INT) ENGINE=InnoDB",
         }) {
      auto done = run(conn->execute_raw(sql));
      ASSERT_TRUE(done) << sql << ": " << done.error().display();
    }
    cache = std::make_shared<SchemaCache>();
    access = std::make_unique<SchemaAccess>(cache, nullptr, frozen_limiter_clock());
    // Moves the mark past whatever the setup reported, so that a test counts only its own
    // statements.
    sent();
  }
  void TearDown() override {
    // Both connections may be empty here: googletest also runs TearDown after a SetUp that skipped
    // or stopped at a failed assertion.
    if (conn) run(conn->close());
    if (admin) {
      (void)run(admin->execute_raw("DROP DATABASE IF EXISTS " + db));
      run(admin->close());
    }
  }

  DatabaseConnection open(const types::ConnectParams& p) {
    auto driver = open_driver(rt, p);
    EXPECT_TRUE(driver.has_value()) << error_text(driver);
    return DatabaseConnection(std::move(*driver), "mysql-stats",
                              std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
                                  std::vector<std::shared_ptr<QueryHook>>{hook}));
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt, std::move(work));
  }
  // Statements reported since the last call.
  std::vector<Recorded> sent() {
    // The hook's record only grows, so the new part starts at the old mark: with 12 entries
    // recorded and seen at 10, the last two are returned and seen becomes 12. Calling this and
    // dropping the result is how tests reset the count.
    auto all = hook->seen();
    std::vector<Recorded> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }
  // The first cell of a statement's only row, as text, read past the layer under test.
  std::string server_text(const std::string& sql, const std::string& column) {
    // This goes through conn and so through the same hook. Tests therefore call it before sent(),
    // or its statement would be counted with those of the layer. A failed read or no row fails the
    // test and gives an empty text.
    auto row = run(conn->fetch_named_optional(sql, {}));
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? types::RowExt::get_str(**row, column) : std::string();
  }

  // Declared first and so destroyed last, after the connections and the access layer that run on
  // it.
  runtime::Runtime rt;
  std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
  std::size_t seen = 0;
  std::string db;
  types::ConnectParams params;
  std::optional<DatabaseConnection> admin;
  std::optional<DatabaseConnection> conn;
  std::shared_ptr<SchemaCache> cache;
  std::unique_ptr<SchemaAccess> access;
};

TEST_F(StatsDefinitionMysql, RowEstimatesAndColumnTypes) {
  // InnoDB's TABLE_ROWS is an estimate and need not be 200, so the expected figure is asked of the
  // server instead of being written down.
  const std::int64_t estimate = std::stoll(server_text(
      "SELECT CAST(TABLE_ROWS AS CHAR) AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
          "' AND TABLE_NAME = 'filled'",
      "n"));
  // The other cases all expect -1. A positive estimate here makes sure that one case shows a real
  // figure being passed on.
  ASSERT_GT(estimate, 0);
  struct Case {
    const char* table;
    std::int64_t rows;
    std::vector<std::pair<std::string, std::string>> columns;
  };
  // A row count of -1 means that no estimate is given: this holds for the empty tables, for the
  // view and for a name that doesn't exist, which is still a success with no columns. Types come
  // without length or precision, so VARCHAR(20) is expected as varchar and DECIMAL(10,2) as
  // decimal.
  const Case cases[] = {
      {"empty_t", -1, {{"id", "int"}, {"name", "varchar"}}},
      {"v", -1, {{"id", "int"}, {"note", "text"}}},
      {"filled", estimate, {{"id", "int"}, {"note", "text"}, {"amount", "decimal"}, {"at", "datetime"}}},
      {"we`ird", -1, {{"a`b", "int"}}},
      {"no_such", -1, {}},
  };
  for (const auto& c : cases) {
    sent();
    auto s = run(access->get_table_stats_inner(*conn, db, c.table, true));
    ASSERT_TRUE(s) << c.table << ": " << s.error().display();
    // Both statements run in every case, even for the missing table.
    EXPECT_EQ(sent().size(), 2u) << c.table;
    EXPECT_EQ(s->schema, db);
    EXPECT_EQ(s->table, c.table);
    EXPECT_EQ(s->row_count, c.rows) << c.table;
    EXPECT_GT(s->collected_at, 0u);
    ASSERT_EQ(s->columns.size(), c.columns.size()) << c.table;
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const auto& col = s->columns[i];
      EXPECT_EQ(col.column, c.columns[i].first) << c.table;
      EXPECT_EQ(col.data_type, c.columns[i].second) << c.table;
      // Zero and empty are the fixed values for this engine, although the call passes true for min
      // and max.
      EXPECT_EQ(col.distinct_count, 0);
      EXPECT_EQ(col.null_fraction, 0.0);
      EXPECT_FALSE(col.top_values || col.min || col.max || col.avg_length) << c.table << "." << col.column;
    }
  }
}

TEST_F(StatsDefinitionMysql, DefinitionsAreTheServersShowCreateTexts) {
  // A table named `get_lock` is only a name: the read path's text scan passes the text too.
  EXPECT_TRUE(mysql::validate_read_only_sql("SHOW CREATE TABLE `" + db + "`.`get_lock`"));
  struct Case {
    const char* name;
    ObjectKind kind;
    std::string show;
    const char* column;
    const char* contains;
  };
  // Names are passed as they are, without quoting, so we`ird is found only if the layer doubles
  // the backtick itself. The contains text checks the content independently: equality with want
  // alone would also hold if both sides were wrong in the same way.
  const Case cases[] = {
      {"v", ObjectKind::View, "SHOW CREATE VIEW v", "Create View", "VIEW `v` AS select"},
      {"filled", ObjectKind::Table, "SHOW CREATE TABLE filled", "Create Table", "PRIMARY KEY (`id`)"},
      {"we`ird", ObjectKind::Table, "SHOW CREATE TABLE `we``ird`", "Create Table", "CREATE TABLE `we``ird` (\n  `a``b` int"},
      {"get_lock", ObjectKind::Table, "SHOW CREATE TABLE `get_lock`", "Create Table", "CREATE TABLE `get_lock`"},
  };
  for (const auto& c : cases) {
    const std::string want = server_text(c.show, c.column);
    sent();
    auto d = run(access->get_object_definition(*conn, db, c.name));
    ASSERT_TRUE(d) << c.name << ": " << d.error().display();
    // One statement finds the object and its kind, the second is the SHOW CREATE. The missing
    // names below stop after the first.
    EXPECT_EQ(sent().size(), 2u) << c.name;
    EXPECT_EQ(d->schema, db);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->object_kind, c.kind) << c.name;
    EXPECT_TRUE(d->is_populated);
    EXPECT_EQ(d->definition, want) << c.name;
    EXPECT_NE(d->definition.find(c.contains), std::string::npos) << d->definition;
  }

  // The second name holds a backtick and statement text, yet it's only looked up as a value. "V"
  // isn't found although a view v exists, so the match regards case.
  for (const std::string name : {"no_such", "x` FROM t; --", "V"}) {
    sent();
    auto missing = run(access->get_object_definition(*conn, db, name));
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().display(), "Invalid parameter: Object not found: " + db + "." + name);
    EXPECT_EQ(sent().size(), 1u) << "no SHOW CREATE for " << name;
    EXPECT_FALSE(run(cache->get_definition(conn->cache_key(db, name))));
  }
}

TEST_F(StatsDefinitionMysql, FailedReadsCacheNothing) {
  DatabaseConnection closed = open(params);
  run(closed.close());
  // The key is taken from conn while the failing reads use closed, so the test relies on both
  // connections giving the same key for a table.
  const std::string key = conn->cache_key(db, "filled");
  EXPECT_FALSE(run(access->get_table_stats_inner(closed, db, "filled", true)));
  EXPECT_FALSE(run(access->get_object_definition(closed, db, "filled")));
  EXPECT_FALSE(run(cache->get_stats(key)));
  EXPECT_FALSE(run(cache->get_definition(key)));
  // The same access object reads the same table successfully afterwards, so a failure isn't
  // remembered either.
  EXPECT_TRUE(run(access->get_table_stats_inner(*conn, db, "filled", true)));
  EXPECT_TRUE(run(access->get_object_definition(*conn, db, "filled")));
}

TEST_F(StatsDefinitionMysql, OneFetchCachedUntilInvalidated) {
  const std::string key = conn->cache_key(db, "filled");
  // The counter reads the hook's total instead of calling sent(), which would move the mark each
  // time it's sampled. Two results with an equal collected_at are taken as one reading, since a
  // cached copy keeps its time. The last figure, 2, is the number of statements one fetch sends.
  CachedRead<TableStats> stats{
      [this] { return access->get_table_stats_inner(*conn, db, "filled", true); },
      [this] { return hook->seen().size(); },
      [](const TableStats& a, const TableStats& b) { return a.collected_at == b.collected_at; },
      2};
  expect_single_flight_and_cache(rt, *access, key, stats);
  // A definition carries no time, and a fresh read would give the same text, so here it's the
  // statement count that tells a cached answer from a new one.
  CachedRead<ObjectDefinition> definition{
      [this] { return access->get_object_definition(*conn, db, "v"); },
      [this] { return hook->seen().size(); },
      [](const ObjectDefinition& a, const ObjectDefinition& b) { return a.definition == b.definition; },
      2};
  expect_single_flight_and_cache(rt, *access, conn->cache_key(db, "v"), definition);
}

}  // namespace
}  // namespace vellumdock::db::test
