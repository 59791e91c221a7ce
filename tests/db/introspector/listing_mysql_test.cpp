// Catalogue listings and column typing on MariaDB: the listings against their golden, the one
// schema of a database with and without tables, estimates and join flags, and column typing with
// its cache use and its race with invalidation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "db/introspector/mysql_support.hpp"
#include "db/introspector/resolution_race.hpp"

namespace vellumdock::db::test {
namespace {

using types::ColumnKind;
using types::ObjectKind;
using types::TableInfo;

// Both names match the pattern vd_listing_%, which the table listing is later given as a schema
// name, so a listing that treated its argument as a pattern would return rows.
const std::string db_main = "vd_listing_my";
const std::string db_empty = "vd_listing_my_empty";

// Order matters: a and b come before the tables whose foreign keys point at them, and the rows go
// into a before ANALYZE reads it. The list makes six tables and one view, the counts the schema
// listing must report.
const Strings listing_statements = {
    "CREATE TABLE a (id INT PRIMARY KEY)",
    "CREATE TABLE b (id INT PRIMARY KEY)",
    "CREATE TABLE a_b (a_id INT, b_id INT, PRIMARY KEY (a_id, b_id), FOREIGN KEY (a_id) REFERENCES a (id), "
    "FOREIGN KEY (b_id) REFERENCES b (id))",
    "CREATE TABLE a_b_stamped (a_id INT, b_id INT, added TIMESTAMP NULL, PRIMARY KEY (a_id, b_id), "
    "FOREIGN KEY (a_id) REFERENCES a (id), FOREIGN KEY (b_id) REFERENCES b (id))",
    "CREATE TABLE one_fk (a_id INT PRIMARY KEY, FOREIGN KEY (a_id) REFERENCES a (id))",
    "CREATE TABLE typed (name VARCHAR(255), b INT, a INT, amount DECIMAL(10,2), PRIMARY KEY (b, a))",
    "CREATE VIEW accounts AS SELECT 1 AS id",
    "INSERT INTO a VALUES (1), (2), (3), (4), (5)",
    "ANALYZE TABLE a",
};

class MysqlListing : public MysqlScratch {
 protected:
  void SetUp() override { create({db_main, db_empty}, listing_statements); }
};

TEST_F(MysqlListing, WhatEachListingShows) {
  EXPECT_EQ(codec::to_json(value(SchemaIntrospector::list_schemas(*conn))),
            R"([{"name":"vd_listing_my","table_count":6,"view_count":1}])");
  // list_schemas takes no database name, so its answer follows the handle's own database. Seeing
  // the empty one needs a second handle that differs only in that field.
  auto empty_params = params;
  empty_params.database = db_empty;
  auto empty = open(empty_params);
  // A database without tables still gives one row with zero counts, not an empty list.
  EXPECT_EQ(codec::to_json(value(SchemaIntrospector::list_schemas(empty))),
            R"([{"name":"vd_listing_my_empty","table_count":0,"view_count":0}])");
  EXPECT_TRUE(value(SchemaIntrospector::list_tables(empty, db_empty)).empty());
  run(empty.close());

  const auto names = value(SchemaIntrospector::list_databases(*conn));
  // the server orders by its catalogue's collation (general_ci): a letter weighs as its capital,
  // so "_" sorts after letters, unlike in byte order; other tests' scratch databases are listed too
  const auto folded = [](std::string t) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // Folded, a_b becomes A_B and follows ACCOUNTS, since "_" (95) is above "C" (67); unfolded it
    // would come first, as "c" is 99.
    for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  };
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                             [&](const std::string& a, const std::string& b) { return folded(a) < folded(b); }));
  // The server may hold further databases, so the test checks for membership and not for an exact
  // list.
  for (const auto& n : {db_main, db_empty}) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  for (const std::string n : {"information_schema", "performance_schema", "mysql", "sys"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), n), names.end()) << n;
  }

  struct Case {
    std::string table;
    ObjectKind kind;
    // True only for a_b, where two foreign-key columns make up the whole table. a_b_stamped has a
    // column outside the keys, and one_fk has a single foreign-key column.
    bool join;
  };
  const std::vector<Case> cases = {
      // In the server's collation order: "_" sorts after the letters.
      {"a", ObjectKind::Table, false},           {"accounts", ObjectKind::View, false},
      {"a_b", ObjectKind::Table, true},          {"a_b_stamped", ObjectKind::Table, false},
      {"b", ObjectKind::Table, false},           {"one_fk", ObjectKind::Table, false},
      {"typed", ObjectKind::Table, false},
  };
  const auto tables = value(SchemaIntrospector::list_tables(*conn, db_main));
  // This has to stop the test on a mismatch, because the loop indexes tables by the position in
  // cases.
  ASSERT_EQ(tables.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].table);
    EXPECT_EQ(tables[i].schema, db_main);
    EXPECT_EQ(tables[i].name, cases[i].table);
    EXPECT_EQ(tables[i].object_kind, cases[i].kind);
    EXPECT_EQ(tables[i].is_join_table, cases[i].join);
    // Only the analysed table with rows has an estimate; TABLE_ROWS 0 and views give -1.
    if (cases[i].table == "a") {
      // Five rows were inserted, but TABLE_ROWS can be approximate, so only the sign is checked.
      EXPECT_GT(tables[i].estimated_row_count, 0);
    } else {
      EXPECT_EQ(tables[i].estimated_row_count, -1);
    }
  }
  // The last name would make a condition true for every row if it were pasted into the SQL text;
  // as a plain value it matches no schema.
  for (const std::string schema : {"", "nowhere", "vd_listing_%", "x' OR '1'='1"}) {
    EXPECT_TRUE(value(SchemaIntrospector::list_tables(*conn, schema)).empty()) << schema;
  }
}

TEST_F(MysqlListing, ColumnTypingAndItsStatements) {
  // Each call returns the statements recorded since the previous one and starts afresh; this one
  // discards what the setup left.
  statements();
  const auto r = value(SchemaIntrospector::resolve_columns(*conn, db_main, "typed"));
  EXPECT_EQ(statements().size(), 1u);
  EXPECT_EQ(r.column_names, (Strings{"name", "b", "a", "amount"}));
  EXPECT_EQ(r.primary_key, (Strings{"b", "a"}));  // column order: b comes first here
  // The type names come without length or precision: VARCHAR(255) reads varchar and DECIMAL(10,2)
  // reads decimal.
  EXPECT_EQ(r.column_data_types.at("name"), "varchar");
  EXPECT_EQ(r.column_data_types.at("amount"), "decimal");
  EXPECT_EQ(r.column_kinds.at("name"), ColumnKind::Text);
  EXPECT_EQ(r.column_kinds.at("a"), ColumnKind::Integer);
  // Both calls are answered from the record that resolve_columns cached, hence zero statements
  // below.
  EXPECT_EQ(value(SchemaIntrospector::resolve_column_types(*conn, db_main, "typed")), r.column_kinds);
  EXPECT_EQ(value(SchemaIntrospector::resolve_column_data_types(*conn, db_main, "typed")), r.column_data_types);
  EXPECT_EQ(statements().size(), 0u);
  run(cache->invalidate_table(conn->cache_key(db_main, "typed")));
  EXPECT_EQ(value(SchemaIntrospector::resolve_column_data_types(*conn, db_main, "typed")), r.column_data_types);
  EXPECT_EQ(statements().size(), 1u);
  // A missing table resolves to an empty record, not an error, and that record is cached too: two
  // calls, one statement.
  EXPECT_TRUE(value(SchemaIntrospector::resolve_columns(*conn, db_main, "nothing_here")).column_names.empty());
  EXPECT_TRUE(value(SchemaIntrospector::resolve_column_types(*conn, db_main, "nothing_here")).empty());
  EXPECT_EQ(statements().size(), 1u);

  auto closed = open(params);
  run(closed.close());
  // Table a has not been resolved in this test, so no cached record can hide the failed read. The
  // lookup after it shows that the failure stored nothing.
  EXPECT_FALSE(run(SchemaIntrospector::resolve_column_data_types(closed, db_main, "a")));
  EXPECT_FALSE(run(cache->get_resolved_columns(conn->cache_key(db_main, "a"))));
}

TEST_F(MysqlListing, ResolutionRacingInvalidationNeverFailsNorAnswersEmpty) {
  runtime::Runtime pool_rt{{.worker_threads = 4}};
  auto driver = runtime::block_on(pool_rt, manager::ConnectionManager::open_driver(params, cache));
  ASSERT_TRUE(driver) << driver.error().display();
  DatabaseConnection c(std::move(*driver), "race", nullptr);
  // The 4 equals the number of columns in typed: name, b, a and amount.
  const RaceOutcome outcome = race_resolution_with_invalidation(pool_rt, c, db_main, "typed", 4);
  EXPECT_EQ(outcome.calls, 1000);
  EXPECT_EQ(outcome.failures, 0);
  EXPECT_EQ(outcome.short_answers, 0);
  runtime::block_on(pool_rt, c.close());
}

}  // namespace
}  // namespace vellumdock::db::test
