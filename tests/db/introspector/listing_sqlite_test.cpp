// Catalogue listings and column typing on SQLite: the one schema, the tables with the reader's
// join verdicts, the names SQLite reserves (and the user names that only look like them), an empty
// file, and column typing with its cache use and its race with invalidation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/introspector/resolution_race.hpp"
#include "db/introspector/sqlite_support.hpp"
#include "db/sqlite/listing.hpp"

namespace vellumdock::db::test {
namespace {

using types::ColumnKind;

const Strings listing_setup = {
    "CREATE TABLE a (id INTEGER PRIMARY KEY)",
    "CREATE TABLE b (id INTEGER PRIMARY KEY)",
    "CREATE TABLE a_b (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id), PRIMARY KEY (a_id, b_id))",
    "CREATE TABLE a_b_stamped (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id), added TEXT, "
    "PRIMARY KEY (a_id, b_id))",
    "CREATE TABLE one_fk (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a (id))",
    // Two foreign-key rows from one column: a join table by the reader's count.
    "CREATE TABLE twice (id INTEGER PRIMARY KEY, x INTEGER REFERENCES a (id) REFERENCES b (id))",
    "CREATE TABLE \"bad-name\" (a_id INTEGER REFERENCES a (id), b_id INTEGER REFERENCES b (id))",
    "CREATE TABLE sqlitedata (id INTEGER PRIMARY KEY AUTOINCREMENT)",  // also makes sqlite_sequence
    "CREATE TABLE SQLiteLog (line)",
    "CREATE TABLE typed (b INTEGER, a TEXT, untyped, amount NUMERIC(10,2), PRIMARY KEY (b, a))",
    "CREATE TABLE keyed (id INTEGER PRIMARY KEY, label VARCHAR(20))",
    "CREATE VIEW accounts AS SELECT 1 AS id",
    "ANALYZE",  // makes sqlite_stat1
};

class SqliteListing : public SqliteFile {
 protected:
  void SetUp() override { create(listing_setup); }
};

TEST_F(SqliteListing, WhatEachListingShows) {
  statements();
  EXPECT_TRUE(value(SchemaIntrospector::list_databases(*conn)).empty());
  EXPECT_TRUE(statements().empty());  // no statement at all
  EXPECT_EQ(codec::to_json(value(SchemaIntrospector::list_schemas(*conn))),
            R"([{"name":"main","table_count":11,"view_count":1}])");

  struct Case {
    std::string name;
    types::ObjectKind kind;
    bool join;
  };
  using types::ObjectKind;
  const std::vector<Case> cases = {
      {"SQLiteLog", ObjectKind::Table, false}, {"a", ObjectKind::Table, false},
      {"a_b", ObjectKind::Table, true},        {"a_b_stamped", ObjectKind::Table, false},
      {"accounts", ObjectKind::View, false},   {"b", ObjectKind::Table, false},
      {"bad-name", ObjectKind::Table, false},  // refused by the join test's name check
      {"keyed", ObjectKind::Table, false},     {"one_fk", ObjectKind::Table, false},
      {"sqlitedata", ObjectKind::Table, false}, {"twice", ObjectKind::Table, true},
      {"typed", ObjectKind::Table, false},
  };
  // Any schema argument lists the one database, each entry "main" and -1, in one statement.
  statements();
  for (const std::string schema : {"main", "", "other"}) {
    SCOPED_TRACE(schema);
    const auto tables = value(SchemaIntrospector::list_tables(*conn, schema));
    EXPECT_EQ(statements().size(), 1u);
    ASSERT_EQ(tables.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(tables[i].schema, "main");
      EXPECT_EQ(tables[i].name, cases[i].name);
      EXPECT_EQ(tables[i].object_kind, cases[i].kind);
      EXPECT_EQ(tables[i].estimated_row_count, -1);
      EXPECT_EQ(tables[i].is_join_table, cases[i].join);
    }
  }
}

// What a listing may meet in a real file: a view whose table was dropped (pragma_table_info on it
// fails) and a virtual table whose module this build lacks (every PRAGMA on it fails). Neither
// fails the listing nor changes the other verdicts.
TEST_F(SqliteListing, BrokenViewsAndUnknownModulesAreListed) {
  for (const char* sql : {"CREATE TABLE gone (x)", "CREATE VIEW stale AS SELECT x FROM gone", "DROP TABLE gone"}) {
    ASSERT_TRUE(ok(conn->execute_raw(sql))) << sql;
  }
  statements();
  auto joins = [](const std::vector<types::TableInfo>& tables) {
    std::vector<std::string> out;
    for (const auto& t : tables) {
      if (t.is_join_table) out.push_back(t.name);
    }
    return out;
  };
  auto tables = value(SchemaIntrospector::list_tables(*conn, "main"));
  EXPECT_EQ(statements().size(), 1u);
  ASSERT_EQ(tables.size(), 13u);
  EXPECT_EQ(tables[5].name, "b");
  EXPECT_EQ(tables[10].name, "stale");
  EXPECT_EQ(tables[10].object_kind, types::ObjectKind::View);
  EXPECT_EQ(joins(tables), (Strings{"a_b", "twice"}));

  // Our connections are defensive and cannot write the schema table; another program can.
  run(conn->close());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    const int rc = sqlite3_exec(raw,
                                "PRAGMA writable_schema = ON; INSERT INTO sqlite_master VALUES "
                                "('table', 'vt', 'vt', 0, 'CREATE VIRTUAL TABLE vt USING nosuchmodule()')",
                                nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  conn.emplace(open());  // the new schema row is read on open
  statements();
  tables = value(SchemaIntrospector::list_tables(*conn, "main"));
  EXPECT_GT(statements().size(), 2u);  // the folded statement failed: one by one
  ASSERT_EQ(tables.size(), 14u);
  EXPECT_EQ(tables[13].name, "vt");
  EXPECT_FALSE(tables[13].is_join_table);
  EXPECT_EQ(joins(tables), (Strings{"a_b", "twice"}));
}

TEST_F(SqliteListing, AnEmptyFileHasOneEmptySchema) {
  run(conn->close());
  conn.reset();
  path = (dir.path() / "empty.sqlite").string();
  std::ofstream(path).flush();
  conn.emplace(open());
  EXPECT_EQ(codec::to_json(value(SchemaIntrospector::list_schemas(*conn))),
            R"([{"name":"main","table_count":0,"view_count":0}])");
  EXPECT_TRUE(value(SchemaIntrospector::list_tables(*conn, "main")).empty());
}

TEST_F(SqliteListing, ColumnTypingAndItsStatements) {
  statements();
  const auto r = value(SchemaIntrospector::resolve_columns(*conn, "main", "typed"));
  EXPECT_EQ(r.column_names, (Strings{"b", "a", "untyped", "amount"}));
  EXPECT_EQ(r.primary_key, (Strings{"b", "a"}));
  EXPECT_EQ(r.column_data_types.at("untyped"), "");
  EXPECT_EQ(r.column_data_types.at("amount"), "NUMERIC(10,2)");
  const auto keyed = value(SchemaIntrospector::resolve_columns(*conn, "main", "keyed"));
  EXPECT_EQ(keyed.primary_key, (Strings{"id"}));  // INTEGER PRIMARY KEY
  EXPECT_EQ(keyed.column_kinds.at("id"), ColumnKind::Integer);
  EXPECT_EQ(statements().size(), 2u);
  EXPECT_EQ(value(SchemaIntrospector::resolve_column_types(*conn, "main", "typed")), r.column_kinds);
  EXPECT_EQ(value(SchemaIntrospector::resolve_column_data_types(*conn, "main", "typed")), r.column_data_types);
  EXPECT_EQ(statements().size(), 0u);
  run(cache->invalidate_table(conn->cache_key("main", "typed")));
  EXPECT_EQ(value(SchemaIntrospector::resolve_column_data_types(*conn, "main", "typed")), r.column_data_types);
  EXPECT_EQ(statements().size(), 1u);
  // A name the reader refuses stores nothing.
  EXPECT_FALSE(run(SchemaIntrospector::resolve_columns(*conn, "main", "bad-name")));
  EXPECT_FALSE(run(cache->get_resolved_columns(conn->cache_key("main", "bad-name"))));
}

TEST_F(SqliteListing, ResolutionRacingInvalidationNeverFailsNorAnswersEmpty) {
  runtime::Runtime pool_rt{{.worker_threads = 4}};
  types::ConnectParams p;
  p.driver = schema::DatabaseEngine::Sqlite;
  p.filePath = path;
  auto driver = runtime::block_on(pool_rt, manager::ConnectionManager::open_driver(p, cache));
  ASSERT_TRUE(driver) << driver.error().display();
  DatabaseConnection c(std::move(*driver), "race", nullptr);
  const RaceOutcome outcome = race_resolution_with_invalidation(pool_rt, c, "main", "typed", 4);
  EXPECT_EQ(outcome.calls, 1000);
  EXPECT_EQ(outcome.failures, 0);
  EXPECT_EQ(outcome.short_answers, 0);
  runtime::block_on(pool_rt, c.close());
}

}  // namespace
}  // namespace vellumdock::db::test
