// Catalogue listings and column typing on PostgreSQL: the listings against their golden, join
// flags, statement counts and failures; the catalogue statement against the information_schema
// one it replaced, for the owner and for a role with partial grants; column typing as one table of cases, its cache use and
// its race with invalidation.
#include <gtest/gtest.h>


#include "codec/json_writer.hpp"
#include "db/introspector/introspector_support.hpp"
#include "db/introspector/listing_fixture.hpp"
#include "db/introspector/resolution_race.hpp"
#include "db/manager.hpp"
#include "db/postgres/listing.hpp"
#include "db/schema/cache.hpp"
#include "db/schema/schema_support.hpp"

namespace vellumdock::db::test {
namespace {

namespace asio = boost::asio;
using schema::SchemaCache;
using types::ColumnKind;
using types::ResolvedColumns;
using types::TableInfo;

class Listing : public ScratchDatabase {
 protected:
  void SetUp() override { create("vd_listing", listing_setup()); }

  // A handle on the scratch database with `c` as its schema cache, counted by the shared hook.
  DatabaseConnection open_cached(const std::shared_ptr<SchemaCache>& c) { return open(params, c); }
};

// The schema list and the table lists of every schema, as one indented JSON document.
TEST_F(Listing, SchemasAndTablesEqualTheirGolden) {
  nlohmann::ordered_json doc;
  doc["schemas"] = nlohmann::ordered_json::parse(codec::to_json(value(SchemaIntrospector::list_schemas(*conn))));
  for (const std::string schema : {"shop", "ledger", "links", "sorting", "empty_one", "we'ird\"s", "nowhere", ""}) {
    doc["tables"][schema] =
        nlohmann::ordered_json::parse(codec::to_json(value(SchemaIntrospector::list_tables(*conn, schema))));
  }
  expect_golden_text(doc.dump(2) + "\n", "listing_pg");
}

TEST_F(Listing, WhatEachListingShows) {
  const auto schemas = value(SchemaIntrospector::list_schemas(*conn));
  Strings names;
  for (const auto& s : schemas) names.push_back(s.name);
  EXPECT_EQ(names, (Strings{"empty_one", "ledger", "links", "public", "res", "shop", "sorting", "we'ird\"s"}));
  const auto count_of = [&](const std::string& name) {
    for (const auto& s : schemas) {
      if (s.name == name) return std::pair{s.table_count, s.view_count};
    }
    return std::pair<std::int64_t, std::int64_t>{-9, -9};
  };
  EXPECT_EQ(count_of("empty_one"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // shop: the partition counts as a table, the partitioned table and the foreign table in
  // neither count; the materialized view is a view.
  EXPECT_EQ(count_of("shop"), (std::pair<std::int64_t, std::int64_t>{9, 2}));

  struct Case {
    std::string schema, table;
    types::ObjectKind kind;
    std::int64_t estimate;
    bool join;
  };
  using types::ObjectKind;
  const std::vector<Case> cases = {
      {"links", "a_b", ObjectKind::Table, -1, true},            // two key columns forming the key
      {"links", "a_b_stamped", ObjectKind::Table, -1, false},   // plus a column in no key
      {"links", "one_fk", ObjectKind::Table, -1, false},        // one foreign-key column
      {"links", "owner", ObjectKind::Table, -1, false},         // borrower's key of the same name
      {"links", "borrower", ObjectKind::Table, -1, false},
      {"links", "a", ObjectKind::Table, 5, false},              // analysed
      {"links", "a_copy", ObjectKind::MaterializedView, 5, false},
      {"shop", "order_tags", ObjectKind::Table, -1, true},
      {"shop", "events", ObjectKind::Table, -1, false},         // partitioned: listed as a table
      {"shop", "order_totals", ObjectKind::View, 0, false},
      {"sorting", "accounts", ObjectKind::View, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + "." + c.table);
    const auto tables = value(SchemaIntrospector::list_tables(*conn, c.schema));
    const auto it = std::find_if(tables.begin(), tables.end(), [&](const TableInfo& t) { return t.name == c.table; });
    ASSERT_NE(it, tables.end());
    EXPECT_EQ(it->schema, c.schema);
    EXPECT_EQ(it->object_kind, c.kind);
    EXPECT_EQ(it->estimated_row_count, c.estimate);
    EXPECT_EQ(it->is_join_table, c.join);
  }
  const auto sorting = value(SchemaIntrospector::list_tables(*conn, "sorting"));
  ASSERT_EQ(sorting.size(), 2u);
  EXPECT_EQ(sorting[0].name, "accounts");  // the view sorts with the tables
  EXPECT_EQ(sorting[1].name, "orders");
  // Exact names: no folding, no patterns, no identifier check.
  for (const std::string schema : {"SHOP", "sho%", "nowhere", "", "we'ird\"s\"; DROP SCHEMA shop; --"}) {
    EXPECT_TRUE(value(SchemaIntrospector::list_tables(*conn, schema)).empty()) << schema;
  }
  EXPECT_EQ(value(SchemaIntrospector::list_tables(*conn, "we'ird\"s")).size(), 1u);
}

// The information_schema statement the table listing used to run: its answers are the reference
// for the catalogue statement that replaced it.
constexpr std::string_view information_schema_list_tables_sql =
    "WITH fk_cols AS (\n"
    "  SELECT DISTINCT kcu.table_schema, kcu.table_name, kcu.column_name\n"
    "  FROM information_schema.table_constraints tc\n"
    "  JOIN information_schema.key_column_usage kcu\n"
    "    ON tc.constraint_name = kcu.constraint_name\n"
    "    AND tc.table_schema = kcu.table_schema\n"
    "    AND tc.table_name = kcu.table_name\n"
    "  WHERE tc.constraint_type = 'FOREIGN KEY'\n"
    "    AND tc.table_schema = $1\n"
    "),\n"
    "pk_cols AS (\n"
    "  SELECT DISTINCT kcu.table_schema, kcu.table_name, kcu.column_name\n"
    "  FROM information_schema.table_constraints tc\n"
    "  JOIN information_schema.key_column_usage kcu\n"
    "    ON tc.constraint_name = kcu.constraint_name\n"
    "    AND tc.table_schema = kcu.table_schema\n"
    "    AND tc.table_name = kcu.table_name\n"
    "  WHERE tc.constraint_type = 'PRIMARY KEY'\n"
    "    AND tc.table_schema = $1\n"
    "),\n"
    "all_cols AS (\n"
    "  SELECT table_schema, table_name, column_name\n"
    "  FROM information_schema.columns\n"
    "  WHERE table_schema = $1\n"
    "),\n"
    "join_eval AS (\n"
    "  SELECT\n"
    "    a.table_schema,\n"
    "    a.table_name,\n"
    "    COUNT(*) FILTER (WHERE f.column_name IS NOT NULL) AS fk_col_count,\n"
    "    COUNT(*) FILTER (WHERE f.column_name IS NULL AND p.column_name IS NULL) AS non_keyed_count\n"
    "  FROM all_cols a\n"
    "  LEFT JOIN fk_cols f USING (table_schema, table_name, column_name)\n"
    "  LEFT JOIN pk_cols p USING (table_schema, table_name, column_name)\n"
    "  GROUP BY a.table_schema, a.table_name\n"
    ")\n"
    "SELECT t.table_schema, t.table_name, 'table' AS object_kind,\n"
    "       COALESCE(c.reltuples, 0)::bigint AS estimated_row_count,\n"
    "       COALESCE(je.fk_col_count >= 2 AND je.non_keyed_count = 0, false) AS is_join_table\n"
    "FROM information_schema.tables t\n"
    "LEFT JOIN pg_class c\n"
    "  ON c.relname = t.table_name\n"
    "  AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = t.table_schema)\n"
    "LEFT JOIN join_eval je\n"
    "  ON je.table_schema = t.table_schema AND je.table_name = t.table_name\n"
    "WHERE t.table_schema = $1 AND t.table_type = 'BASE TABLE'\n"
    "\n"
    "UNION ALL\n"
    "\n"
    "SELECT table_schema, table_name, 'view' AS object_kind, 0::bigint, false\n"
    "FROM information_schema.views\n"
    "WHERE table_schema = $1\n"
    "\n"
    "UNION ALL\n"
    "\n"
    "SELECT n.nspname, c.relname, 'materialized_view' AS object_kind,\n"
    "       COALESCE(c.reltuples, 0)::bigint, false\n"
    "FROM pg_class c\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname = $1 AND c.relkind = 'm'\n"
    "\n"
    "ORDER BY table_name";

// Every row of both statements, in order, for every schema of the database (the system ones
// included), read as the owner and as a role that sees only part of the tables and columns.
TEST_F(Listing, CatalogueStatementAnswersWhatTheInformationSchemaOneDid) {
  const std::string role = "vd_listing_part_" + std::to_string(::getpid());
  roles.push_back(role);
  (void)run(admin->execute_raw("DROP ROLE IF EXISTS " + role));
  ASSERT_TRUE(ok(admin->execute_raw("CREATE ROLE " + role + " LOGIN PASSWORD 'part-pw'")));
  const Strings grants = {
      "GRANT USAGE ON SCHEMA links, shop, sorting TO " + role,
      "GRANT SELECT ON links.a_b TO " + role,                        // columns, but not its keys
      "GRANT INSERT (a_id, b_id) ON links.a_b_stamped TO " + role,   // keys and two of three columns
      "GRANT SELECT (a_id) ON links.one_fk TO " + role,              // one column of a table
      "GRANT REFERENCES ON links.owner TO " + role,                  // keys and columns, no SELECT
      "GRANT TRIGGER ON shop.order_tags TO " + role,                 // the table and keys, no column
      "GRANT SELECT ON shop.order_totals, shop.events, shop.events_2026 TO " + role,
      "CREATE TABLE links.c (id int PRIMARY KEY)",
      "CREATE TABLE links.a_c (a_id int, c_id int REFERENCES links.c, PRIMARY KEY (a_id, c_id), "
      "FOREIGN KEY (a_id) REFERENCES links.a, FOREIGN KEY (a_id, c_id) REFERENCES links.a_c)",  // a column in two keys
      "CREATE TABLE shop.event_tags (event_id int, happened date, tag_id int REFERENCES shop.tags, "
      "PRIMARY KEY (event_id, happened, tag_id), FOREIGN KEY (event_id, happened) REFERENCES shop.events)",
      "CREATE TABLE shop.events_2027 PARTITION OF shop.events FOR VALUES FROM ('2027-01-01') TO ('2028-01-01')",
      "CREATE VIEW links.a_b_names AS SELECT a_id FROM links.a_b",
      "ALTER TABLE links.a_b_stamped DROP COLUMN added",
      "ALTER TABLE links.a_b_stamped ADD COLUMN added timestamptz",
      "ANALYZE",
  };
  for (const auto& sql : grants) ASSERT_TRUE(ok(conn->execute_raw(sql))) << sql;
  auto p = params;
  p.user = role;
  p.password = "part-pw";
  auto limited = open(p);
  extra.push_back(limited);

  const auto lines = [&](const DatabaseConnection& c, std::string_view sql, const std::string& schema) {
    const std::vector<types::DbValue> bound = {types::DbValue::Text{schema}};
    Strings out;
    for (const auto& row : value(c.fetch_named_with(sql, bound))) {
      std::string line;
      for (const char* column : {"table_schema", "table_name", "object_kind", "estimated_row_count", "is_join_table"}) {
        const auto cell = row.find(column);
        line += (cell == row.end() ? std::string("missing") : cell->second.to_json().dump()) + " ";
      }
      out.push_back(line);
    }
    return out;
  };
  Strings schemas;
  for (const auto& row : value(conn->fetch_named("SELECT nspname FROM pg_namespace ORDER BY nspname"))) {
    schemas.push_back(types::RowExt::get_str(row, "nspname"));
  }
  schemas.push_back("nowhere");
  std::size_t join_tables = 0, rows = 0;
  for (const auto* c : {&*conn, &limited}) {
    for (const auto& schema : schemas) {
      SCOPED_TRACE((c == &limited ? "limited role, " : "owner, ") + schema);
      const Strings before = lines(*c, information_schema_list_tables_sql, schema);
      const Strings now = lines(*c, postgres::list_tables_sql, schema);
      EXPECT_EQ(now, before);
      rows += now.size();
      for (const auto& line : now) join_tables += line.ends_with("true ");
    }
  }
  // The fixture holds what the comparison is about: join tables on both sides.
  EXPECT_GT(join_tables, 4u);
  EXPECT_GT(rows, 100u);
  const auto limited_links = lines(limited, postgres::list_tables_sql, "links");
  EXPECT_EQ(limited_links, (Strings{
                               "\"links\" \"a_b\" \"table\" 0 false ",
                               "\"links\" \"a_b_stamped\" \"table\" 0 true ",
                               "\"links\" \"a_copy\" \"materialized_view\" 5 false ",
                               "\"links\" \"one_fk\" \"table\" 0 false ",
                               "\"links\" \"owner\" \"table\" 0 false ",
                           }));
}

TEST_F(Listing, DatabasesWithoutTemplatesByName) {
  statements();
  const auto names = value(SchemaIntrospector::list_databases(*conn));
  EXPECT_EQ(statements().size(), 1u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "postgres"), names.end());
  for (const std::string t : {"template0", "template1"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), t), names.end()) << t;
  }
}

TEST_F(Listing, OneStatementEachAndAFailureComesBackWhole) {
  statements();
  value(SchemaIntrospector::list_schemas(*conn));
  value(SchemaIntrospector::list_tables(*conn, "shop"));
  const auto sent = statements();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].sql.find("$1"), std::string::npos);  // the schema travels as a parameter
  EXPECT_EQ(sent[1].sql.find("shop"), std::string::npos);

  auto closed = open(params);
  run(closed.close());
  const auto schemas = run(SchemaIntrospector::list_schemas(closed));
  const auto tables = run(SchemaIntrospector::list_tables(closed, "shop"));
  const auto databases = run(SchemaIntrospector::list_databases(closed));
  ASSERT_FALSE(schemas);
  ASSERT_FALSE(tables);
  ASSERT_FALSE(databases);
  EXPECT_EQ(tables.error().kind_name(), "Database") << tables.error().display();
}

// ── Column typing ──

using Kinds = std::map<std::string, ColumnKind, std::less<>>;
using Types = std::map<std::string, std::string, std::less<>>;

TEST_F(Listing, ColumnTypingAsOneTable) {
  struct Case {
    std::string schema, table;
    Strings columns, key;
    Types types;
    Kinds kinds;
  };
  const std::vector<Case> cases = {
      {"res", "typed", {"a", "b", "c", "d", "e", "f"}, {},
       {{"a", "integer"}, {"b", "integer"}, {"c", "numeric(10,2)"}, {"d", "integer[]"}, {"e", "res.mood"},
        {"f", "character varying(12)"}},
       {{"a", ColumnKind::Integer}, {"b", ColumnKind::Integer}, {"c", ColumnKind::Numeric}, {"d", ColumnKind::Array},
        {"e", ColumnKind::Unknown}, {"f", ColumnKind::Text}}},
      {"res", "keyed", {"a", "b", "c"}, {"a", "b"},  // declared (b, a): column order
       {{"a", "integer"}, {"b", "integer"}, {"c", "text"}},
       {{"a", ColumnKind::Integer}, {"b", ColumnKind::Integer}, {"c", ColumnKind::Text}}},
      {"shop", "legacy", {"a", "c"}, {},  // b was dropped
       {{"a", "integer"}, {"c", "text"}}, {{"a", ColumnKind::Integer}, {"c", ColumnKind::Text}}},
      {"shop", "tags", {"id", "label"}, {"id"},  // label is an INCLUDE column of the key's index
       {{"id", "integer"}, {"label", "text"}}, {{"id", ColumnKind::Integer}, {"label", ColumnKind::Text}}},
      {"shop", "order_totals", {"id", "customer_id", "total"}, {},  // a view has no key
       {{"id", "bigint"}, {"customer_id", "integer"}, {"total", "numeric"}},
       {{"id", ColumnKind::Integer}, {"customer_id", ColumnKind::Integer}, {"total", ColumnKind::Numeric}}},
      {"shop", "nothing_here", {}, {}, {}, {}},
      {"Shop", "tags", {}, {}, {}, {}},  // exact names
  };
  auto cache = std::make_shared<SchemaCache>();
  auto c = open_cached(cache);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.schema + "." + k.table);
    const ResolvedColumns r = value(SchemaIntrospector::resolve_columns(c, k.schema, k.table));
    EXPECT_EQ(r.column_names, k.columns);
    EXPECT_EQ(r.primary_key, k.key);
    EXPECT_EQ(r.column_data_types, k.types);
    EXPECT_EQ(r.column_kinds, k.kinds);
    // The other two answer the same record, from the cache now.
    statements();
    EXPECT_EQ(value(SchemaIntrospector::resolve_column_types(c, k.schema, k.table)), k.kinds);
    EXPECT_EQ(value(SchemaIntrospector::resolve_column_data_types(c, k.schema, k.table)), k.types);
    EXPECT_EQ(value(SchemaIntrospector::resolve_columns(c, k.schema, k.table)).column_names, k.columns);
    EXPECT_EQ(statements().size(), 0u);
    // And the description's columns agree with it.
    const auto d = describe(c, k.schema, k.table);
    ASSERT_TRUE(d) << d.error().display();
    const auto derived = ResolvedColumns::from_columns(d->columns);
    EXPECT_EQ(derived.primary_key, r.primary_key);
    EXPECT_EQ(derived.column_data_types, r.column_data_types);
  }
  run(c.close());
}

TEST_F(Listing, ColumnTypingStatements) {
  schema::test::ManualClocks clocks;
  auto cache = std::make_shared<SchemaCache>(schema::SchemaCacheConfig{}, clocks.cache_clocks());
  auto c = open_cached(cache);
  const std::string key = c.cache_key("res", "keyed");
  using Step = std::function<std::size_t()>;
  const auto resolve_each = [&] {
    statements();
    value(SchemaIntrospector::resolve_column_types(c, "res", "keyed"));
    value(SchemaIntrospector::resolve_column_data_types(c, "res", "keyed"));
    value(SchemaIntrospector::resolve_columns(c, "res", "keyed"));
    return statements().size();
  };
  const std::vector<std::pair<std::string, Step>> steps = {
      {"first", [&] { return resolve_each(); }},
      {"again", [&] { return resolve_each(); }},
      {"after invalidate_table", [&] {
         run(cache->invalidate_table(key));
         return resolve_each();
       }},
      {"at 600 s", [&] {
         clocks.advance(std::chrono::seconds(600));
         return resolve_each();
       }},
      {"past 600 s", [&] {
         clocks.advance(std::chrono::seconds(1));
         return resolve_each();
       }},
      {"after a stored description", [&] {
         run(cache->invalidate_table(key));
         auto d = run(SchemaIntrospector::describe_table(c, "res", "keyed"));
         EXPECT_TRUE(d);
         run(cache->put_description(key, std::move(*d)));
         return resolve_each();
       }},
  };
  const std::vector<std::size_t> expected = {1, 0, 1, 0, 1, 0};
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].second(), expected[i]) << steps[i].first;

  // A missing table is an empty record, cached like any other.
  statements();
  EXPECT_TRUE(value(SchemaIntrospector::resolve_columns(c, "res", "missing")).column_names.empty());
  EXPECT_TRUE(value(SchemaIntrospector::resolve_column_types(c, "res", "missing")).empty());
  EXPECT_EQ(statements().size(), 1u);

  // A failed read stores nothing: a closed pool sharing the cache.
  auto closed = open_cached(cache);
  run(closed.close());
  const std::string other = c.cache_key("res", "typed");
  EXPECT_FALSE(run(SchemaIntrospector::resolve_columns(closed, "res", "typed")));
  EXPECT_FALSE(run(SchemaIntrospector::resolve_column_types(closed, "res", "typed")));
  EXPECT_FALSE(run(SchemaIntrospector::resolve_column_data_types(closed, "res", "typed")));
  EXPECT_FALSE(run(cache->get_resolved_columns(other)));

  // Without a cache every call reads.
  auto uncached = open(params);
  statements();
  value(SchemaIntrospector::resolve_columns(uncached, "res", "keyed"));
  value(SchemaIntrospector::resolve_columns(uncached, "res", "keyed"));
  EXPECT_EQ(statements().size(), 2u);
  run(uncached.close());
  run(c.close());
}

// Tasks resolving while others invalidate the same table: no call fails and none answers an
// empty map, whichever store or flag comes between the fill and the answer.
TEST_F(Listing, ResolutionRacingInvalidationNeverFailsNorAnswersEmpty) {
  runtime::Runtime pool_rt{{.worker_threads = 4}};
  auto driver = runtime::block_on(pool_rt, manager::ConnectionManager::open_driver(params, std::make_shared<SchemaCache>()));
  ASSERT_TRUE(driver) << driver.error().display();
  DatabaseConnection c(std::move(*driver), "race", nullptr);
  const RaceOutcome outcome = race_resolution_with_invalidation(pool_rt, c, "res", "typed", 6);
  EXPECT_EQ(outcome.calls, 1000);
  EXPECT_EQ(outcome.failures, 0);
  EXPECT_EQ(outcome.short_answers, 0);
  runtime::block_on(pool_rt, c.close());
}

}  // namespace
}  // namespace vellumdock::db::test
