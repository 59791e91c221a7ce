// Table statistics on the test PostgreSQL, through the access layer: planner statistics after
// ANALYZE against pg_stats read straight from the server, min/max statements per range column,
// inheritance parents and partitioned tables, and the cache-aside behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/introspector/introspector_support.hpp"
#include "db/postgres/read_only.hpp"
#include "db/schema/access.hpp"
#include "db/schema/stats_support.hpp"

namespace vellumdock::db::test {
namespace {

using json = nlohmann::ordered_json;
using schema::SchemaAccess;
using schema::SchemaCache;
using types::ColumnStats;
using types::TableStats;

// Tables are created and analysed once per test in a scratch database, and tests compare what the
// access layer returns with arithmetic on the inserted rows or with pg_stats itself. The base
// class supplies the connection, the hook and statements(), which hands out the statements
// reported since its last call.
class StatsPg : public ScratchDatabase {
 protected:
  void SetUp() override {
    // The macro is needed because a fatal failure inside create() returns only from create(), and
    // SetUp would go on without tables. The n_distinct settings must come before ANALYZE facts,
    // since they take effect at the next ANALYZE. The label expression picks element 1 + i % 6, so
    // all six awkward texts occur over and over and become common values.
    ASSERT_NO_FATAL_FAILURE(create(
        "vd_stats",
        {
            "CREATE TABLE facts (id int PRIMARY KEY, quarter int, bucket int, third int, amount numeric(10,2), "
            "day date, at timestamp, label text, nothing int)",
            R"(INSERT INTO facts SELECT i, i % 250, i % 42, i % 333, (i % 100) + 0.5, DATE '2024-01-01' + (i % 30),
               TIMESTAMP '2024-01-01 00:00:00' + i * interval '1 minute',
               (ARRAY['a, b', 'say "hi"', ' two  words ', 'plain', 'back\slash', '{brace}'])[1 + i % 6], NULL
               FROM generate_series(1, 1000) i)",
            "ALTER TABLE facts ALTER COLUMN id SET (n_distinct = -1), ALTER COLUMN quarter SET (n_distinct = -0.25), "
            "ALTER COLUMN bucket SET (n_distinct = 42), ALTER COLUMN third SET (n_distinct = -0.3333)",
            "ANALYZE facts",
            R"(CREATE TABLE "delete" ("update" int, lo_import int, note text))",
            R"(INSERT INTO "delete" SELECT i, -i, 'n' FROM generate_series(1, 50) i)",
            R"(ANALYZE "delete")",
            "CREATE TABLE parent (id int, v int)",
            "CREATE TABLE child (extra int) INHERITS (parent)",
            "INSERT INTO parent SELECT i, 1 FROM generate_series(1, 100) i",
            "INSERT INTO child SELECT i, 2, 0 FROM generate_series(101, 200) i",
            "ANALYZE parent",
            "ANALYZE child",
            "CREATE TABLE measure (id int, region text) PARTITION BY LIST (region)",
            "CREATE TABLE measure_eu PARTITION OF measure FOR VALUES IN ('eu')",
            "CREATE TABLE measure_us PARTITION OF measure FOR VALUES IN ('us')",
            "INSERT INTO measure SELECT i, CASE WHEN i % 2 = 0 THEN 'eu' ELSE 'us' END FROM generate_series(1, 100) i",
            "ANALYZE measure",
            "CREATE TABLE fresh (a int)",
        }));
    cache = std::make_shared<SchemaCache>();
    access = std::make_unique<SchemaAccess>(cache, nullptr, frozen_limiter_clock());
  }

  // Clears the statement record first, so that a call to statements() afterwards yields just what
  // this read sent.
  Result<TableStats> stats(const std::string& table, bool min_max = true) {
    statements();
    return run(access->get_table_stats_inner(*conn, "public", table, min_max));
  }

  // The pointer refers into s.columns and is valid only as long as s is. Null means that the
  // column isn't listed, so callers assert on it before they dereference.
  static const ColumnStats* column(const TableStats& s, std::string_view name) {
    for (const auto& c : s.columns) {
      if (c.column == name) return &c;
    }
    return nullptr;
  }

  // Order and duplicates are kept on purpose: comparing with a full list also catches a column
  // that is listed twice or out of place.
  static std::vector<std::string> names(const TableStats& s) {
    std::vector<std::string> out;
    for (const auto& c : s.columns) out.push_back(c.column);
    return out;
  }

  // Picks the column out of each min/max statement as the first double-quoted name and skips the
  // others. In SELECT min("id") the quotes stand at 11 and 14, so substr(12, 2) gives id.
  static std::vector<std::string> min_max_columns(const std::vector<Recorded>& sent) {
    std::vector<std::string> out;
    for (const auto& r : sent) {
      if (!r.sql.starts_with("SELECT min(")) continue;
      const auto open = r.sql.find('"');
      out.push_back(r.sql.substr(open + 1, r.sql.find('"', open + 1) - open - 1));
    }
    return out;
  }

  std::shared_ptr<SchemaCache> cache;
  std::unique_ptr<SchemaAccess> access;
};

TEST_F(StatsPg, PlannerStatisticsMatchPgStats) {
  auto s = stats("facts");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->schema, "public");
  EXPECT_EQ(s->table, "facts");
  // The table is small enough for ANALYZE to read every row, which makes the stored row count
  // exact.
  EXPECT_EQ(s->row_count, 1000);
  EXPECT_EQ(names(*s), (Strings{"id", "quarter", "bucket", "third", "amount", "day", "at", "label", "nothing"}));

  // PostgreSQL stores a positive n_distinct as a count and a negative one as a share of the rows,
  // with the sign turned. With 1000 rows, -1 gives 1000, -0.25 gives 250 and -0.3333 gives 333.3,
  // expected as 333, while bucket's 42 is taken as it is.
  const std::pair<const char*, std::int64_t> distinct[] = {{"id", 1000}, {"quarter", 250}, {"bucket", 42}, {"third", 333}};
  for (const auto& [name, want] : distinct) {
    ASSERT_TRUE(column(*s, name));
    EXPECT_EQ(column(*s, name)->distinct_count, want) << name;
  }

  // pg_stats read straight from the server, with the server's own JSON of the arrays.
  const std::vector<types::DbValue> names_params = {types::DbValue::Text{"public"}, types::DbValue::Text{"facts"}};
  // The server turns its own arrays into JSON here, so the expected values don't depend on the
  // array text parser that the layer uses.
  auto truth = run(conn->fetch_named_with(
      "SELECT s.attname::text AS name, format_type(a.atttypid, a.atttypmod) AS type, null_frac::float8 AS nf, "
      "avg_width::float8 AS aw, array_to_json(most_common_vals)::text AS mcv, "
      "array_to_json(most_common_freqs)::text AS freqs, "
      "(SELECT reltuples::float8 FROM pg_class WHERE oid = 'public.facts'::regclass) AS rows "
      "FROM pg_stats s JOIN pg_attribute a ON a.attrelid = 'public.facts'::regclass AND a.attname = s.attname "
      "WHERE schemaname = $1 AND tablename = $2",
      names_params));
  ASSERT_TRUE(truth) << truth.error().display();
  // With equal sizes and each server row found by name below, neither side can hold a column that
  // the other lacks.
  ASSERT_EQ(truth->size(), s->columns.size());
  bool saw_text_values = false;
  for (const auto& row : *truth) {
    const std::string name = types::RowExt::get_str(row, "name");
    const ColumnStats* c = column(*s, name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->data_type, types::RowExt::get_str(row, "type")) << name;
    EXPECT_EQ(c->null_fraction, types::RowExt::get_f64(row, "nf")) << name;
    ASSERT_TRUE(c->avg_length) << name;
    EXPECT_EQ(*c->avg_length, types::RowExt::get_f64(row, "aw")) << name;
    const auto mcv = types::RowExt::get_optional_str(row, "mcv");
    // ANALYZE stores no common values for a column without repeats, such as id. The layer must
    // then leave top_values unset, not set to an empty list.
    if (!mcv) {
      EXPECT_FALSE(c->top_values) << name;
      continue;
    }
    // The two arrays run in parallel: freqs[i] is the share of rows that hold values[i].
    const json values = json::parse(*mcv), freqs = json::parse(types::RowExt::get_str(row, "freqs"));
    ASSERT_TRUE(c->top_values) << name;
    ASSERT_EQ(c->top_values->size(), values.size()) << name;
    const double rows = types::RowExt::get_f64(row, "rows");
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto& top = (*c->top_values)[i];
      json want = values[i];
      if (want.is_string()) {
        saw_text_values = true;
        // The parser trims each item; the server's array text quotes the white space.
        const std::string text = want.get<std::string>();
        // For ' two  words ' the first non-space is at 1 and the last at 10, so 10 characters are
        // kept from position 1. The two spaces in the middle remain.
        want = text.substr(text.find_first_not_of(' '), text.find_last_not_of(' ') - text.find_first_not_of(' ') + 1);
      }
      EXPECT_EQ(top.value, want) << name << " #" << i;
      // Frequencies are single-precision on the server, hence a tolerance instead of equality.
      EXPECT_NEAR(top.fraction, freqs[i].get<double>(), 1e-7) << name << " #" << i;
      // The count is derived from the share, not stored by the server. 'say "hi"' stands in 167 of
      // the 1000 rows, so 0.167 times 1000 rounds to 167.
      EXPECT_EQ(top.count, static_cast<std::int64_t>(std::llround(top.fraction * rows))) << name << " #" << i;
    }
  }
  // Without this the string branch could go unused and the test would still pass. Dates count as
  // strings too, so the label values are then looked up one by one: commas, quotes, backslashes
  // and braces all need quoting in the server's array text.
  EXPECT_TRUE(saw_text_values);
  ASSERT_TRUE(column(*s, "label")->top_values);
  std::vector<json> labels;
  for (const auto& top : *column(*s, "label")->top_values) labels.push_back(top.value);
  for (const char* want : {"a, b", "say \"hi\"", "two  words", "back\\slash", "{brace}", "plain"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), json(want)), labels.end()) << want;
  }
}

TEST_F(StatsPg, RangeColumnsGetMinAndMaxOneStatementEach) {
  auto s = stats("facts");
  ASSERT_TRUE(s) << s.error().display();
  const auto sent = statements();
  // Two statements read the statistics, then one follows for each of the nine columns except
  // label.
  EXPECT_EQ(sent.size(), 2u + 8u);
  EXPECT_EQ(min_max_columns(sent), (Strings{"id", "quarter", "bucket", "third", "amount", "day", "at", "nothing"}))
      << "a text column gets no min/max statement";

  // The bounds follow from i running from 1 to 1000: i % 250 spans 0 to 249, (i % 100) + 0.5 spans
  // 0.5 to 99.5, and i % 30 reaches 29 days after 1 January. The last timestamp is 1000 minutes
  // after midnight, which is 16:40.
  const std::tuple<const char*, json, json> ranges[] = {
      {"id", 1, 1000},
      {"quarter", 0, 249},
      {"amount", 0.5, 99.5},
      {"day", "2024-01-01", "2024-01-30"},
      {"at", "2024-01-01 00:01:00", "2024-01-01 16:40:00"},
  };
  for (const auto& [name, lo, hi] : ranges) {
    const ColumnStats* c = column(*s, name);
    ASSERT_TRUE(c && c->min && c->max) << name;
    EXPECT_EQ(*c->min, lo) << name;
    // JSON equality treats 1 and 1.0 as equal, so the type is compared as well to tell an integer
    // from a floating-point number.
    EXPECT_EQ(c->min->type(), lo.type()) << name;
    EXPECT_EQ(*c->max, hi) << name;
    EXPECT_EQ(c->max->type(), hi.type()) << name;
  }
  EXPECT_FALSE(column(*s, "label")->min);
  EXPECT_FALSE(column(*s, "label")->max);
  // This column does get its statement, as the list above shows, but min over nothing but NULL is
  // NULL and must leave the field unset.
  EXPECT_FALSE(column(*s, "nothing")->min) << "all NULL";
  EXPECT_FALSE(column(*s, "nothing")->max) << "all NULL";
  EXPECT_EQ(column(*s, "nothing")->null_fraction, 1.0);

  // Without min/max: the two statistics statements alone.
  auto plain = run(SchemaIntrospector::get_table_stats(*conn, "public", "facts", false));
  ASSERT_TRUE(plain) << plain.error().display();
  // The read goes straight to the introspector, so the entry that access cached above can't stand
  // in for it. The earlier statements() call already took that read's ten statements.
  EXPECT_EQ(statements().size(), 2u);
  for (const auto& c : plain->columns) {
    EXPECT_FALSE(c.min) << c.column;
    EXPECT_FALSE(c.max) << c.column;
  }
}

TEST_F(StatsPg, NamesLikeReadOnlyWordsStillGetMinAndMax) {
  // The names are only names: the read path's text scan passes such a text too.
  EXPECT_TRUE(postgres::validate_read_only_sql(postgres::min_max_sql("lo_import", "public", "delete")));
  auto s = stats("delete");
  ASSERT_TRUE(s) << s.error().display();
  // The third column, note, is text and so gets no statement. These names work as identifiers only
  // because the statement quotes them.
  EXPECT_EQ(min_max_columns(statements()), (Strings{"update", "lo_import"}));
  const ColumnStats* update = column(*s, "update");
  const ColumnStats* lo = column(*s, "lo_import");
  ASSERT_TRUE(update && update->min && update->max);
  EXPECT_EQ(*update->min, 1);
  EXPECT_EQ(*update->max, 50);
  ASSERT_TRUE(lo && lo->min && lo->max);
  // lo_import holds -i for i from 1 to 50, so its smallest value belongs to the largest i.
  EXPECT_EQ(*lo->min, -50);
  EXPECT_EQ(*lo->max, -1);
}

TEST_F(StatsPg, InheritanceParentAndPartitionedTableListEachColumnOnce) {
  auto parent = stats("parent");
  ASSERT_TRUE(parent) << parent.error().display();
  // After ANALYZE, pg_stats has two rows for each column of an inheritance parent: one for its own
  // rows and one that includes the children. Taking both would list id and v twice.
  EXPECT_EQ(names(*parent), (Strings{"id", "v"}));
  // The parent's own row: its rows all hold v = 1 (the row over its children holds 1 and 2).
  const ColumnStats* v = column(*parent, "v");
  ASSERT_TRUE(v && v->top_values);
  ASSERT_EQ(v->top_values->size(), 1u);
  EXPECT_EQ(v->top_values->front().value, 1);
  EXPECT_EQ(v->top_values->front().fraction, 1.0);

  auto measure = stats("measure");
  ASSERT_TRUE(measure) << measure.error().display();
  // A partitioned table holds no rows itself, so its statistics exist only in the form that
  // includes its partitions. Always asking for a table's own statistics would leave this list
  // empty.
  EXPECT_EQ(names(*measure), (Strings{"id", "region"}));
  const ColumnStats* id = column(*measure, "id");
  ASSERT_TRUE(id && id->min && id->max);
  // The partitions split the ids into even and odd, so the range 1 to 100 needs both of them to be
  // read.
  EXPECT_EQ(*id->min, 1);
  EXPECT_EQ(*id->max, 100);
}

TEST_F(StatsPg, NoStatisticsNoColumnsAndAMissingTableCountsZero) {
  auto fresh = stats("fresh");
  ASSERT_TRUE(fresh) << fresh.error().display();
  // The table was never analysed, so pg_stats has nothing on it, and its column is missing from
  // the result instead of appearing with zeros.
  EXPECT_TRUE(fresh->columns.empty());

  auto missing = stats("no_such_table");
  ASSERT_TRUE(missing) << missing.error().display();
  // A missing table is a success with count 0 on this engine, where the MySQL and SQLite tests
  // expect -1.
  EXPECT_EQ(missing->row_count, 0);
  EXPECT_TRUE(missing->columns.empty());
}

TEST_F(StatsPg, BadNamesAndFailedReadsCacheNothing) {
  for (const auto& [schema_name, table] : std::vector<std::pair<std::string, std::string>>{
           {"public", "order items"}, {"pub lic", "facts"}, {"public", "fa\"cts"}, {"public", "x;DROP"}}) {
    statements();
    // Both the schema and the table name are checked, and the error quotes the one that was
    // refused: for "pub lic" and facts it names the schema. The check comes before the first
    // statement, so the connection isn't used.
    auto s = run(access->get_table_stats_inner(*conn, schema_name, table, true));
    ASSERT_FALSE(s) << table;
    EXPECT_EQ(s.error().display(),
              "Invalid parameter: Invalid identifier: " + (schema_name == "public" ? table : schema_name));
    EXPECT_TRUE(statements().empty()) << "no statement for " << table;
    EXPECT_FALSE(run(cache->get_stats(conn->cache_key(schema_name, table))));
  }

  // A statement that fails: nothing stored, and the next call reads.
  DatabaseConnection closed = open(params);
  run(closed.close());
  auto failed = run(access->get_table_stats_inner(closed, "public", "facts", true));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(run(cache->get_stats(conn->cache_key("public", "facts"))));
  // A failed read must not leave its flight behind, or a later call for this key could wait on a
  // read that is already over.
  EXPECT_EQ(access->waiters(SchemaAccess::Flight::Stats, conn->cache_key("public", "facts")), 0u);
  ASSERT_TRUE(stats("facts"));
  // All ten statements, two for the statistics and eight for min and max, show that this call read
  // from the server.
  EXPECT_EQ(statements().size(), 10u);
}

TEST_F(StatsPg, OneFetchCachedUntilInvalidated) {
  // Ten is the full cost of one fetch of facts, two statistics statements and eight for min and
  // max. The counter takes the recorder's running total, which sampling doesn't change.
  CachedRead<TableStats> read{
      [this] { return access->get_table_stats_inner(*conn, "public", "facts", true); },
      [this] { return hook->recorder.seen().size(); },
      [](const TableStats& a, const TableStats& b) { return a.collected_at == b.collected_at && a.row_count == b.row_count; },
      10};
  expect_single_flight_and_cache(rt, *access, conn->cache_key("public", "facts"), read);
}

}  // namespace
}  // namespace vellumdock::db::test
