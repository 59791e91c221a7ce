// Table statistics and object definitions on SQLite files, through the access layer: exact
// counts and declared types, refused names, the stored CREATE texts, failures and the cache-aside
// behaviour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/introspector/sqlite_support.hpp"
#include "db/schema/access.hpp"
#include "db/schema/stats_support.hpp"
#include "db/sqlite/read_only.hpp"
#include "db/types/log_event.hpp"

namespace vellumdock::db::test {
namespace {

using schema::SchemaAccess;
using types::ObjectDefinition;
using types::ObjectKind;
using types::TableStats;

// The shop file, with a table named after the function the read path's text scan refuses, one
// named with non-ASCII letters, an index and a trigger.
Strings stats_setup() {
  // Works on a copy, so the shared shop setup stays as it is for other fixtures.
  Strings setup = sqlite_shop_setup;
  // The column y has no declared type, which the statistics report as an empty text. The index and
  // the trigger are there to be looked up by name and refused as definitions.
  for (const char* sql : {
           "CREATE TABLE load_extension (x REAL, y)",
           "INSERT INTO load_extension VALUES (1.5, 'a'), (2.5, NULL)",
           "CREATE TABLE straße (nr INT)",
           "INSERT INTO straße VALUES (1)",
           "CREATE INDEX idx_x ON customers (name)",
           "CREATE TRIGGER orders_touch AFTER INSERT ON orders BEGIN SELECT 1; END",
       }) {
    setup.emplace_back(sql);
  }
  return setup;
}

// Each test works on its own set-up file through conn, with the cache, the hook and the file's
// path coming from the base class. SetUp must create the file before it builds the access layer on
// that cache.
class StatsSqlite : public SqliteFile {
 protected:
  void SetUp() override {
    create(stats_setup());
    access = std::make_unique<SchemaAccess>(cache, nullptr, frozen_limiter_clock());
  }

  // The sql column of sqlite_master for a name, read past the layer under test.
  std::string stored_sql(const std::string& name) {
    const std::vector<types::DbValue> params{types::DbValue::Text{name}};
    // The match is exact, with regard to case, so callers must give the name as it's stored. The
    // query goes through conn, so tests drop it from the record with statements() before they
    // count.
    auto row = run(conn->fetch_named_optional("SELECT sql FROM sqlite_master WHERE name = ?", params));
    EXPECT_TRUE(row && *row) << name;
    return row && *row ? types::RowExt::get_str(**row, "sql") : std::string();
  }

  std::unique_ptr<SchemaAccess> access;
};

TEST_F(StatsSqlite, ExactCountsAndDeclaredTypes) {
  // A table named load_extension is only a name: the read path's scan passes its count text too.
  ASSERT_TRUE(sqlite::validate_sqlite_read_only(sqlite::row_count_sql("load_extension")));
  struct Case {
    std::string table;
    std::int64_t rows;
    std::vector<std::pair<std::string, std::string>> columns;
  };
  const Case cases[] = {
      {"customers", 2, {{"id", "INTEGER"}, {"name", "TEXT"}, {"email", "VARCHAR(80)"}}},
      {"orders", 3, {{"id", "INTEGER"}, {"customer_id", "INTEGER"}, {"placed_at", "DATETIME"}, {"note", ""}}},
      {"products", 1, {{"id", "INTEGER"}, {"variant", "TEXT"}, {"price", "NUMERIC(10,2)"}}},
      {"empty_table", 0, {{"a", "INTEGER"}, {"b", ""}}},
      {"CUSTOMERS", 2, {{"id", "INTEGER"}, {"name", "TEXT"}, {"email", "VARCHAR(80)"}}},  // as SQLite finds it
      {"order_totals", 3, {{"id", "INTEGER"}, {"items", ""}}},                             // a view counts its rows
      {"update", 3, {{"id", "INTEGER"}}},  // named like words the read-only check refuses
      {"delete", 2, {{"id", "INTEGER"}}},
      {"load_extension", 2, {{"x", "REAL"}, {"y", ""}}},
      {"straße", 1, {{"nr", "INT"}}},
      {"nothing_here", -1, {}},  // the count fails, the column list is empty
      {"", -1, {}},              // the empty name passes the check and matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    statements();
    // Taken from the same millisecond clock as the check after the call, so collected_at has to
    // fall between the two readings.
    const std::uint64_t before = types::log_event_now_ms();
    auto s = run(access->get_table_stats_inner(*conn, "main", c.table, true));
    ASSERT_TRUE(s) << s.error().display();
    const auto sent = statements();
    // Both texts hold the name exactly as asked, in double quotes. Without the quotes, names such
    // as update and delete would be syntax errors. The column read is sent even after a count that
    // fails.
    EXPECT_EQ(sql_of(sent), (Strings{"SELECT COUNT(*) AS cnt FROM \"" + c.table + "\"",
                                     "PRAGMA table_info(\"" + c.table + "\")"}));
    EXPECT_EQ(s->schema, "main");
    EXPECT_EQ(s->table, c.table);
    EXPECT_EQ(s->row_count, c.rows);
    EXPECT_GE(s->collected_at, before);
    EXPECT_LE(s->collected_at, types::log_event_now_ms());
    ASSERT_EQ(s->columns.size(), c.columns.size());
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const auto& col = s->columns[i];
      EXPECT_EQ(col.column, c.columns[i].first);
      EXPECT_EQ(col.data_type, c.columns[i].second) << col.column;
      // Distinct values and NULLs aren't measured on SQLite, so these stay at zero and the
      // optional fields stay empty, although the call passes true for min and max.
      EXPECT_EQ(col.distinct_count, 0);
      EXPECT_EQ(col.null_fraction, 0.0);
      EXPECT_FALSE(col.top_values || col.min || col.max || col.avg_length) << col.column;
    }
  }
  // The schema is only copied: any name reads the one file.
  auto other = run(access->get_table_stats_inner(*conn, "elsewhere", "customers", true));
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(other->schema, "elsewhere");
  EXPECT_EQ(other->row_count, 2);
}

TEST_F(StatsSqlite, NamesThatAreNoIdentifiersRunNothingAndCacheNothing) {
  // The statistics put the name into the statement text, so anything that isn't a plain identifier
  // is refused. That includes "order items", which is a real table in this file and whose
  // definition can be read, because that lookup binds the name.
  for (const std::string name : {"order items", "customers\"; DROP TABLE customers; --", "a\"b", "main.customers",
                                 "customers--", "x'", "t\n", "sqlite_master)"}) {
    SCOPED_TRACE(name);
    // Empties the record, so that the check for no statements below covers this name alone.
    statements();
    auto s = run(access->get_table_stats_inner(*conn, "main", name, true));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AppError::Kind::InvalidParameter);
    EXPECT_EQ(s.error().display(), "Invalid parameter: Invalid identifier: " + name);
    EXPECT_TRUE(statements().empty()) << "no statement";
    EXPECT_FALSE(run(cache->get_stats(conn->cache_key("main", name)))) << "nothing cached";
  }
  auto customers = run(access->get_table_stats_inner(*conn, "main", "customers", true));
  ASSERT_TRUE(customers) << customers.error().display();
  EXPECT_EQ(customers->row_count, 2) << "the table is untouched";
}

TEST_F(StatsSqlite, DefinitionsAreTheStoredSql) {
  struct Case {
    std::string schema;
    std::string name;
    std::string stored_as;  // the name in sqlite_master
    ObjectKind kind;
  };
  const Case cases[] = {
      {"main", "customers", "customers", ObjectKind::Table},
      {"main", "order_totals", "order_totals", ObjectKind::View},
      {"main", "ORDER_TOTALS", "order_totals", ObjectKind::View},  // names match without regard to ASCII case
      {"main", "Customers", "customers", ObjectKind::Table},
      {"main", "order items", "order items", ObjectKind::Table},  // bound, so never checked
      {"main", "update", "update", ObjectKind::Table},
      {"main", "load_extension", "load_extension", ObjectKind::Table},
      {"main", "straße", "straße", ObjectKind::Table},
      {"elsewhere", "orders", "orders", ObjectKind::Table},  // the schema is only copied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be read before the record is emptied on the next line, or this query would count as a
    // second statement.
    const std::string want = stored_sql(c.stored_as);
    statements();
    auto d = run(access->get_object_definition(*conn, c.schema, c.name));
    ASSERT_TRUE(d) << d.error().display();
    const auto sent = statements();
    // One statement is enough because sqlite_master holds the kind and the CREATE text in the same
    // row.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sql,
              "SELECT type, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE AND type IN ('table', 'view')");
    EXPECT_EQ(d->schema, c.schema);
    // The result repeats the caller's spelling, not the stored one: asking for ORDER_TOTALS
    // returns that name with the definition of order_totals.
    EXPECT_EQ(d->name, c.name) << "the name as asked";
    EXPECT_EQ(d->object_kind, c.kind);
    EXPECT_TRUE(d->is_populated);
    EXPECT_EQ(d->definition, want);
  }
  auto view = run(access->get_object_definition(*conn, "main", "order_totals"));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->definition.starts_with("CREATE VIEW order_totals AS SELECT")) << view->definition;

  // Several of these exist in the file but are indexes or a trigger, such as idx_x and
  // orders_touch, and the filter on type leaves them out. The names with quotes or a percent sign
  // are compared as whole values, since the name is bound and the test is equality, not LIKE.
  for (const std::string name :
       {"orders_placed_idx", "orders-note-idx", "sqlite_autoindex_customers_1", "orders_touch", "nothing_here",
        "customers' OR '1'='1", "customers%", "", "idx_x"}) {
    SCOPED_TRACE(name);
    statements();
    auto missing = run(access->get_object_definition(*conn, "main", name));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::InvalidParameter);
    EXPECT_EQ(missing.error().display(), "Invalid parameter: Object not found: main." + name);
    // No name is refused up front here, not even the empty one: the single lookup runs and finds
    // nothing.
    EXPECT_EQ(statements().size(), 1u);
    EXPECT_FALSE(run(cache->get_definition(conn->cache_key("main", name)))) << "nothing cached";
  }
}

// A count that fails is -1 and the statistics stand (and are kept); a column read that fails ends
// the call and nothing is kept; a closed pool fails both operations, keeping nothing.
TEST_F(StatsSqlite, FailuresAndWhatIsKept) {
  ExclusiveLock lock(path);
  const std::string key = conn->cache_key("main", "orders");

  // The number says how many statements may pass before one fails. With 0 the count fails, and
  // with 1, further down, the count passes and the column read fails.
  fail_statement_after(lock, 0);
  auto counted = run(access->get_table_stats_inner(*conn, "main", "orders", true));
  // The hook's action is cleared and the lock released before anything is checked, so the next
  // step starts on a readable file even if a check fails.
  hook->then = nullptr;
  lock.release();
  ASSERT_TRUE(counted) << counted.error().display();
  auto sent = statements();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].error.has_value()) << "the count failed";
  EXPECT_EQ(counted->row_count, -1);
  EXPECT_EQ(counted->columns.size(), 4u);
  EXPECT_TRUE(run(cache->get_stats(key))) << "a count failure is no failure of the statistics";

  // The first step left an entry for orders. Without this the next call would be answered from the
  // cache, and no statement would run that could fail.
  run(cache->invalidate_table(key));
  fail_statement_after(lock, 1);
  auto columns_failed = run(access->get_table_stats_inner(*conn, "main", "orders", true));
  hook->then = nullptr;
  lock.release();
  ASSERT_FALSE(columns_failed);
  EXPECT_EQ(columns_failed.error().kind(), AppError::Kind::Database);
  sent = statements();
  ASSERT_EQ(sent.size(), 2u);
  // The caller gets the same error text that the hook recorded for the statement, with nothing
  // added on the way.
  EXPECT_EQ(*sent[1].error, columns_failed.error().display());
  EXPECT_FALSE(run(cache->get_stats(key))) << "nothing cached";

  // Definitions are looked up in the cache separately from statistics, and none has been read for
  // orders yet, so no invalidation is needed. The lookup is a single statement, so 0 makes it
  // fail.
  fail_statement_after(lock, 0);
  auto definition_failed = run(access->get_object_definition(*conn, "main", "orders"));
  hook->then = nullptr;
  lock.release();
  ASSERT_FALSE(definition_failed);
  EXPECT_EQ(definition_failed.error().kind(), AppError::Kind::Database);
  EXPECT_FALSE(run(cache->get_definition(key)));

  // Uses customers, which this test hasn't read before, so no earlier entry can hide a wrongly
  // kept result.
  DatabaseConnection closed = open();
  run(closed.close());
  EXPECT_FALSE(run(access->get_table_stats_inner(closed, "main", "customers", true)));
  EXPECT_FALSE(run(access->get_object_definition(closed, "main", "customers")));
  EXPECT_FALSE(run(cache->get_stats(conn->cache_key("main", "customers"))));
  EXPECT_FALSE(run(cache->get_definition(conn->cache_key("main", "customers"))));

  // After all these failures the same access object reads orders again, now with the real count of
  // 3 in place of -1.
  auto again = run(access->get_table_stats_inner(*conn, "main", "orders", true));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->row_count, 3);
  EXPECT_TRUE(run(access->get_object_definition(*conn, "main", "orders")));
}

TEST_F(StatsSqlite, OneFetchCachedUntilInvalidated) {
  // One fetch costs 2 statements, the count and the column list. Equal collected_at and row_count
  // mark two results as the same reading.
  CachedRead<TableStats> stats{
      [this] { return access->get_table_stats_inner(*conn, "main", "orders", true); },
      [this] { return hook->recorder.seen().size(); },
      [](const TableStats& a, const TableStats& b) { return a.collected_at == b.collected_at && a.row_count == b.row_count; },
      2};
  expect_single_flight_and_cache(rt, *access, conn->cache_key("main", "orders"), stats);
  // One statement is the whole cost of a definition here. The text of an unchanged view is the
  // same on every read, so the statement count is what shows a cached answer.
  CachedRead<ObjectDefinition> definition{
      [this] { return access->get_object_definition(*conn, "main", "order_totals"); },
      [this] { return hook->recorder.seen().size(); },
      [](const ObjectDefinition& a, const ObjectDefinition& b) { return a.definition == b.definition; },
      1};
  expect_single_flight_and_cache(rt, *access, conn->cache_key("main", "order_totals"), definition);
}

}  // namespace
}  // namespace vellumdock::db::test
