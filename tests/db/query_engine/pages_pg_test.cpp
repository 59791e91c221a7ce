// Pages of PostgreSQL tables through the query engine: statement texts, limits, previews of long
// cells, refusals that send nothing, filters on the server's own types, awkward names.
#include <gtest/gtest.h>

#include <map>

#include "db/query_engine/page_support.hpp"
#include "support/pgvector_standin.hpp"

namespace vellumdock::db::test {
namespace {

// Only text that stands before a ';' is kept, so "a;b;" gives "a" and "b" while "a;b" loses its
// "b". The joined text must end with a semicolon, and a ';' inside a literal would split it too.
Strings split(const std::string& joined) {
  Strings out;
  std::size_t start = 0;
  for (std::size_t semi; (semi = joined.find(';', start)) != std::string::npos; start = semi + 1) {
    out.push_back(joined.substr(start, semi - start));
  }
  return out;
}

// n counts copies, not bytes: repeat("é", 4096) is 8192 bytes long. Zero or a negative n gives an
// empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class PgPages : public PageTest<ScratchDatabase> {
 protected:
  void SetUp() override {
    Strings setup = split(::vellumdock::testing::pgvector_standin_sql("public"));
    // users has 12000 rows, more than the largest page of 10000, and g % 50 gives each age from 0
    // to 49 to 240 of them. The key of lines names its columns in the opposite order to the table,
    // events has no key, and docs has bodies of 4096 and 4097 characters, at the preview limit and
    // one over it.
    const Strings tables = {
        "CREATE TABLE users (id int PRIMARY KEY, age int, created_at timestamp)",
        "INSERT INTO users SELECT g, g % 50, timestamp '2024-01-01' + g * interval '1 minute' "
        "FROM generate_series(1, 12000) g",
        "CREATE TABLE lines (position int, account_id int, note text, PRIMARY KEY (account_id, position))",
        "INSERT INTO lines VALUES (2, 1, 'b'), (1, 2, 'c'), (1, 1, 'a')",
        "CREATE TABLE events (id int, age int)",
        "INSERT INTO events VALUES (3, 1), (1, 2)",
        "CREATE TABLE docs (id int PRIMARY KEY, body text, j json, jb jsonb, span interval, v public.vector)",
        "INSERT INTO docs VALUES (1, repeat('é', 4096), '{\"a\": 1}', '{\"b\": 2}', interval '1 day', '[1,2,3]'), "
        "(2, repeat('é', 4097), NULL, NULL, NULL, NULL), (3, NULL, NULL, NULL, NULL, NULL)",
        "CREATE TYPE mood AS ENUM ('happy', 'sad')",
        "CREATE TABLE typed (id int PRIMARY KEY, u uuid, d date, tz timestamptz, n numeric(10,2), b boolean, "
        "m mood, ip inet, net cidr, jb jsonb, arr int[])",
        "INSERT INTO typed VALUES "
        "(1, '00000000-0000-4000-8000-000000000001', '2024-01-01', '2024-01-01 10:00:00+00', 1.50, true, "
        "'happy', '10.0.0.1', '10.0.0.0/8', '{\"k\": 1}', '{1,2}'), "
        "(2, '00000000-0000-4000-8000-000000000002', '2024-02-01', '2024-02-01 10:00:00+00', 2.25, false, "
        "'sad', '10.0.0.2', '192.168.0.0/16', '{\"k\": 2}', '{3}'), "
        "(3, '00000000-0000-4000-8000-000000000003', '2024-03-01', '2024-03-01 10:00:00+00', 3.00, NULL, "
        "'happy', '192.168.1.1', '172.16.0.0/12', '\"s\"', '{}')",
        // around the reader's cut: 4096 characters in 4096 to 16384 bytes, and past 16384 bytes
        "CREATE TABLE wide (id int PRIMARY KEY, body text, j jsonb, span interval, code varchar(10000))",
        "INSERT INTO wide VALUES (1, repeat('é', 4097), jsonb_build_array(repeat('a', 5000)), interval '1 day', "
        "repeat('x', 4097)), (2, repeat('€', 6000), NULL, NULL, repeat('x', 4096)), "
        "(3, repeat('😀', 4096), '[]', NULL, ''), (4, repeat('😀', 4097), NULL, NULL, 'a' || repeat('é', 4096)), "
        "(5, 'a' || repeat('😀', 4095) || 'é', NULL, NULL, NULL), (6, '', NULL, NULL, repeat('é', 8192))",
        "CREATE TABLE \"we\"\"ird\" (id int PRIMARY KEY, \"na\"\"me\" text)",
        "INSERT INTO \"we\"\"ird\" VALUES (1, 'x')",
        "CREATE TABLE \"grant\" (\"create\" int PRIMARY KEY, \"update\" text, \"delete\" text)",
        "INSERT INTO \"grant\" VALUES (1, 'u', 'd')",
    };
    setup.insert(setup.end(), tables.begin(), tables.end());
    create("vd_pages", setup);
    // A fatal failure or a skip inside create() only leaves create() itself, so SetUp has to stop
    // here before it touches conn.
    if (IsSkipped() || HasFailure()) return;
    // the page's default order reads the handle's schema cache
    run(conn->close());
    // Replaces the closed handle by one opened with this fixture's cache, so that columns resolved
    // in a test are there when the page looks for its key order.
    conn.emplace(open(params, cache));
    // Called for its side effect: reading the log also empties it, so a test counts only its own
    // statements.
    statements();
  }
  std::shared_ptr<schema::SchemaCache> cache = std::make_shared<schema::SchemaCache>();
};

TEST_F(PgPages, StatementTextsOrderAndLimits) {
  const auto users = resolve_into_cache(*conn, "public", "users");
  auto page = read_page(*conn, {{"table", "users"}}, users);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  const std::string first =
      R"(SELECT "id", "age", "created_at" FROM "public"."users"  ORDER BY "id" ASC LIMIT 100 OFFSET 0)";
  EXPECT_EQ(page->sql, first);
  EXPECT_EQ(page->rows.size(), 100U);
  EXPECT_EQ(page->rows.row(0).dump(), R"({"id":1,"age":1,"created_at":"2024-01-01T00:01:00.000000"})");
  const auto seen = statements();
  // One entry means that neither the column lookup above nor the search for the key order shows up
  // here as a statement.
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].sql, first);
  EXPECT_EQ(seen[0].row_count, 100);

  // the read keeps the handle's table list and category for its one report
  auto listed = read_page(conn->with_tables({"public.users"}), {{"table", "users"}, {"limit", 1}}, users);
  ASSERT_TRUE(listed.has_value());
  const auto reported = statements();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].tables, Strings{"public.users"});
  EXPECT_EQ(reported[0].category, types::SqlLogCategory::SystemQuery);

  auto sorted = read_page(*conn,
                          {{"table", "users"}, {"schema", "public"}, {"limit", 3}, {"offset", 100},
                           {"sort", {{{"column", "age"}, {"direction", "Desc"}}, {{"column", "id"}, {"direction", "Asc"}}}}},
                          users);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(sorted->sql,
            R"(SELECT "id", "age", "created_at" FROM "public"."users"  ORDER BY "age" DESC, "id" ASC LIMIT 3 OFFSET 100)");
  // Age 49 comes first and belongs to ids 49, 99, 149 and so on, 240 rows in all. Offset 100 skips
  // the first hundred of them, so the page starts at 49 + 100 * 50 = 5049.
  EXPECT_EQ(ids(sorted), (std::vector<std::int64_t>{5049, 5099, 5149}));

  auto capped = read_page(*conn, {{"table", "users"}, {"limit", 50000}}, users);
  ASSERT_TRUE(capped.has_value());
  // The table holds 12000 rows, so 10000 shows the cap at work and not the table's end. A limit
  // that is too high is lowered, not refused.
  EXPECT_EQ(capped->rows.size(), 10000U);
  EXPECT_TRUE(capped->sql->ends_with("LIMIT 10000 OFFSET 0"));

  // Zero is a real limit and doesn't fall back to the default of 100; the columns are still
  // described although no row arrives.
  auto none = read_page(*conn, {{"table", "users"}, {"limit", 0}}, users);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(codec::to_json(none->columns),
            R"([{"name":"id","data_type":"integer","column_kind":"integer"},)"
            R"({"name":"age","data_type":"integer","column_kind":"integer"},)"
            R"({"name":"created_at","data_type":"timestamp without time zone","column_kind":"timestamp"}])");
  // Drops the entries of the pages above, so that the empty log asserted below speaks for the
  // refused calls alone.
  statements();

  for (const json& bad : {json{{"table", "users"}, {"limit", -1}}, json{{"table", "users"}, {"offset", -1}}}) {
    auto refused = read_page(*conn, bad, users);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidParameter);
  }
  EXPECT_TRUE(statements().empty());

  // a composite key orders by its columns in column order, not in the key's own order
  const auto lines = resolve_into_cache(*conn, "public", "lines");
  auto composite = read_page(*conn, {{"table", "lines"}}, lines);
  ASSERT_TRUE(composite.has_value());
  // The server cuts the text column and sends its full length beside it as __vd_size_0. The rows
  // below no longer hold that helper column.
  EXPECT_EQ(composite->sql,
            R"(SELECT "position", "account_id", substring(("note")::text FROM 1 FOR 4096) AS "note", )"
            R"(length(("note")::text) AS "__vd_size_0" FROM "public"."lines"  ORDER BY "position" ASC, )"
            R"("account_id" ASC LIMIT 100 OFFSET 0)");
  // In the key's own order, account first, position 2 of account 1 would come second; here it
  // comes last because position leads.
  EXPECT_EQ(composite->rows.json_values(),
            (std::vector<json>{json::parse(R"({"position":1,"account_id":1,"note":"a"})"),
                               json::parse(R"({"position":1,"account_id":2,"note":"c"})"),
                               json::parse(R"({"position":2,"account_id":1,"note":"b"})")}));

  const auto events = resolve_into_cache(*conn, "public", "events");
  auto keyless = read_page(*conn, {{"table", "events"}}, events);
  ASSERT_TRUE(keyless.has_value());
  EXPECT_EQ(keyless->sql, R"(SELECT "id", "age" FROM "public"."events"   LIMIT 100 OFFSET 0)");
  // With no resolved columns the statement falls back to a star. Only the row count is checked,
  // since no order is asked for.
  auto star = read_page(*conn, {{"table", "events"}}, ResolvedColumns{});
  ASSERT_TRUE(star.has_value());
  EXPECT_EQ(star->sql, R"(SELECT * FROM "public"."events"   LIMIT 100 OFFSET 0)");
  EXPECT_EQ(star->rows.size(), 2U);

  // the key order comes from the cache as it is now
  run(conn->schema_cache()->invalidate_table(conn->cache_key("public", "users")));
  auto uncached = read_page(*conn, {{"table", "users"}, {"limit", 1}}, users);
  ASSERT_TRUE(uncached.has_value());
  // users still carries the column names, so the select list stays, but without the cache entry
  // the page has no key to order by and goes on without ORDER BY.
  EXPECT_EQ(uncached->sql, R"(SELECT "id", "age", "created_at" FROM "public"."users"   LIMIT 1 OFFSET 0)");
}

TEST_F(PgPages, LongCellsArriveCutAndNamed) {
  const auto docs = resolve_into_cache(*conn, "public", "docs");
  auto page = read_page(*conn, {{"table", "docs"}}, docs);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(codec::to_json(page->columns),
            R"([{"name":"id","data_type":"integer","column_kind":"integer"},)"
            R"({"name":"body","data_type":"text","column_kind":"text"},)"
            R"({"name":"j","data_type":"json","column_kind":"json"},)"
            R"({"name":"jb","data_type":"jsonb","column_kind":"json"},)"
            R"({"name":"span","data_type":"interval","column_kind":"interval"},)"
            R"({"name":"v","data_type":"vector","column_kind":"vector"}])");
  // Sizes count characters: row 1 holds 4097 'é', which is 8194 bytes. Row 0 has exactly 4096 and
  // isn't listed, so a value at the limit still counts as whole.
  EXPECT_EQ(codec::to_json(page->truncated_cells), R"([{"row":1,"column":"body","full_size":4097,"kind":"text"}])");
  ASSERT_EQ(page->rows.size(), 3U);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(keys_of(*page, r), "id,body,j,jb,span,v,");
  EXPECT_EQ(page->rows.row(0)["body"], repeat("é", 4096));
  EXPECT_EQ(page->rows.row(1)["body"], repeat("é", 4096));
  EXPECT_TRUE(page->rows.row(2)["body"].is_null());
  // jsonb arrives as text in PostgreSQL's own spelling, with a space after the colon, so it is
  // compared with a string and not with a JSON object.
  EXPECT_EQ(page->rows.row(0)["jb"], R"({"b": 2})");
  EXPECT_EQ(page->rows.row(0)["span"], "1 day");
  // A vector is neither cut nor measured. The four columns body, j, jb and span can take size
  // indexes 0 to 3 at most, so an index 4 would mean that v was measured too.
  EXPECT_EQ(page->sql->find(R"(length(("v"))"), std::string::npos);
  EXPECT_NE(page->sql->find(R"(, "v", )"), std::string::npos);
  EXPECT_EQ(page->sql->find("__vd_size_4"), std::string::npos);
  // This flag stays false although a cell was cut; cut cells are reported through truncated_cells.
  EXPECT_FALSE(page->truncated);

  // the row of a cut cell counts within the page
  auto second = read_page(*conn, {{"table", "docs"}, {"offset", 1}, {"limit", 1}}, docs);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(codec::to_json(second->truncated_cells), R"([{"row":0,"column":"body","full_size":4097,"kind":"text"}])");
}

TEST_F(PgPages, BadInputSendsNothing) {
  const auto users = resolve_into_cache(*conn, "public", "users");
  const json bad_sort = {{"table", "users"}, {"sort", {{{"column", "na me"}, {"direction", "Asc"}}}}};
  auto refused = read_page(*conn, bad_sort, users);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().wire_json(),
            R"({"kind":"InvalidParameter","message":"Invalid parameter: Invalid identifier: na me"})");
  json both = bad_sort;
  both["filters"] = {{"type", "clause"}, {"filter", {{"column", "age"}, {"operator", "Eq"}, {"value", "abc"}}}};
  // Both the sort and the filter are wrong here, and the filter's error comes back, so filters are
  // checked before the sort.
  auto filter_first = read_page(*conn, both, users);
  ASSERT_FALSE(filter_first.has_value());
  EXPECT_EQ(filter_first.error().display(), R"(Invalid parameter: cannot parse "abc" as Integer)");
  EXPECT_TRUE(statements().empty());

  // nosuch is a well-formed identifier, so it passes the check and PostgreSQL itself rejects it.
  // The failed statement is still logged, hence the count of one.
  auto no_column = read_page(*conn, {{"table", "users"}, {"sort", {{{"column", "nosuch"}, {"direction", "Asc"}}}}}, users);
  ASSERT_FALSE(no_column.has_value());
  EXPECT_EQ(no_column.error().kind(), AppError::Kind::Database);
  EXPECT_EQ(no_column.error().user_message(), R"(column "nosuch" does not exist)");
  EXPECT_EQ(statements().size(), 1U);

  // a raw condition is the user's own SQL: it runs inside the read-only check
  auto raw_write = read_page(*conn,
                             {{"table", "users"}, {"filters", {{"type", "raw"}, {"sql", "id IN (SELECT 1) OR EXISTS (DELETE FROM users)"}}}},
                             users);
  ASSERT_FALSE(raw_write.has_value());
  // The kind tells who refused: QueryNotAllowed comes from the read-only check, whereas an error
  // from the server would be Database, as for nosuch above.
  EXPECT_EQ(raw_write.error().kind(), AppError::Kind::QueryNotAllowed);
  auto raw_ok = read_page(*conn, {{"table", "users"}, {"filters", {{"type", "raw"}, {"sql", " id < 3 "}}}}, users);
  EXPECT_EQ(ids(raw_ok), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(PgPages, NamesThatNeedQuotingPage) {
  const auto weird = resolve_into_cache(*conn, "public", "we\"ird");
  auto page = read_page(*conn, {{"table", "we\"ird"}}, weird);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(page->rows.row(0).dump(), R"({"id":1,"na\"me":"x"})");
  // The table and its columns are named after SQL commands. Quoted, they must neither break the
  // parse nor make the page look like a write.
  const auto grant = resolve_into_cache(*conn, "public", "grant");
  auto words = read_page(*conn,
                         {{"table", "grant"},
                          {"sort", {{{"column", "update"}, {"direction", "Desc"}}}},
                          {"filters", {{"type", "clause"}, {"filter", {{"column", "delete"}, {"operator", "Eq"}, {"value", "d"}}}}}},
                         grant);
  ASSERT_TRUE(words.has_value()) << words.error().display();
  EXPECT_EQ(words->rows.row(0).dump(), R"({"create":1,"update":"u","delete":"d"})");
  auto keyed = read_page(*conn, {{"table", "grant"}}, grant);
  ASSERT_TRUE(keyed.has_value()) << keyed.error().display();
  EXPECT_NE(keyed->sql->find(R"(ORDER BY "create" ASC)"), std::string::npos);
}

json eq(std::string column, json value) {
  return {{"type", "clause"}, {"filter", {{"column", std::move(column)}, {"operator", "Eq"}, {"value", std::move(value)}}}};
}
// values must be a JSON array. A braced list such as {"happy"} becomes an array of one element,
// not a plain string.
json in(std::string column, json values) {
  return {{"type", "clause"}, {"filter", {{"column", std::move(column)}, {"operator", "In"}, {"value", std::move(values)}}}};
}
// Both ends belong to the range: 1.5 to 2.5 finds the row with n = 1.50, and a date range that
// ends on 2024-03-01 finds that day.
json between(std::string column, json a, json b) {
  return {{"type", "clause"},
          {"filter", {{"column", std::move(column)}, {"operator", "Between"}, {"value", json::array({a, b})}}}};
}

TEST_F(PgPages, FiltersFindRowsOnTheServersTypes) {
  const auto typed = resolve_into_cache(*conn, "public", "typed");
  struct Case {
    json filter;
    std::vector<std::int64_t> ids;
  };
  // The third uuid is written without hyphens and still finds row 3. For tz, 12:00 at +02:00 is
  // 10:00 UTC, the instant stored in row 3, and midnight of 2 February at +02:00 is 22:00 UTC on
  // the 1st, still later than row 2. The number 3 equals the stored 3.00, and row 3 with its NULL
  // b matches neither boolean. A jsonb value is given as JSON text, so the string s needs its own
  // quotes.
  const std::vector<Case> cases = {
      {eq("u", "00000000-0000-4000-8000-000000000002"), {2}},
      {in("u", {"00000000-0000-4000-8000-000000000001", "00000000000040008000000000000003"}), {1, 3}},
      {eq("d", "2024-02-01"), {2}},
      {between("d", "2024-01-15", "2024-03-01"), {2, 3}},
      {between("tz", "2024-01-31T00:00:00Z", "2024-02-02T00:00:00+02:00"), {2}},
      {in("tz", {"2024-03-01T12:00:00+02:00"}), {3}},
      {eq("n", "2.25"), {2}},
      {between("n", 1.5, 2.5), {1, 2}},
      {in("n", {3, "1.50"}), {1, 3}},
      {eq("b", true), {1}},
      {in("b", {false, "t"}), {1, 2}},
      {eq("m", "sad"), {2}},
      {in("m", {"happy"}), {1, 3}},
      {eq("ip", "10.0.0.2"), {2}},
      {in("ip", {"10.0.0.1", "192.168.1.1"}), {1, 3}},
      {between("ip", "10.0.0.0", "10.255.255.255"), {1, 2}},
      {eq("net", "192.168.0.0/16"), {2}},
      {eq("jb", R"({"k": 2})"), {2}},
      {in("jb", {R"("s")", R"({"k": 1})"}), {1, 3}},
      {eq("arr", "{1,2}"), {1}},
      {in("arr", {"{}", "{3}"}), {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    auto page = read_page(*conn, {{"table", "typed"}, {"filters", c.filter}}, typed);
    EXPECT_EQ(ids(page), c.ids);
  }
}

TEST_F(PgPages, WrittenPagesMatchTheirCellsAcrossTheReadersCut) {
  const Strings tables = {"wide", "docs", "typed", "lines", "events", "grant", "we\"ird", "users"};
  std::map<std::string, ResolvedColumns> resolved;
  for (const auto& t : tables) resolved[t] = resolve_into_cache(*conn, "public", t);
  const std::vector<std::pair<std::string, json>> cases = {
      {"wide", {}},
      {"wide", {{"offset", 3}, {"limit", 2}}},
      {"wide", {{"limit", 0}}},
      {"wide", {{"filters", eq("id", 4)}}},
      {"docs", {}},
      {"typed", {}},
      {"lines", {}},
      {"events", {}},
      {"grant", {}},
      {"we\"ird", {}},
      {"users", {{"limit", 2000}, {"offset", 7}}},
  };
  for (const auto& [table, extra] : cases) {
    // An empty case is a null json, which the assignment by key below turns into an object.
    json params = extra;
    params["table"] = table;
    SCOPED_TRACE(params.dump());
    (void)expect_written_page_matches(*conn, params, resolved[table]);
  }

  // the cut cells of the page, whichever side of 16384 bytes each value was cut on
  auto wide = expect_written_page_matches(*conn, {{"table", "wide"}}, resolved["wide"]);
  ASSERT_TRUE(wide.has_value());
  // full_size counts characters, while the 16384 bound counts bytes. 4097 'é' are 8194 bytes and
  // arrive whole for the reader to cut; 6000 '€' are 18000 bytes and 4097 '😀' are 16388, so the
  // database cuts those. The body of row 4 has 4097 characters in 16383 bytes, and the code of row
  // 5 sits on the bound with 8192 * 2 bytes, still sent whole. j has 5000 letters plus two
  // brackets and two quotes.
  EXPECT_EQ(codec::to_json(wide->truncated_cells),
            R"([{"row":0,"column":"body","full_size":4097,"kind":"text"},)"
            R"({"row":0,"column":"j","full_size":5004,"kind":"json"},)"
            R"({"row":0,"column":"code","full_size":4097,"kind":"text"},)"
            R"({"row":1,"column":"body","full_size":6000,"kind":"text"},)"
            R"({"row":3,"column":"body","full_size":4097,"kind":"text"},)"
            R"({"row":3,"column":"code","full_size":4097,"kind":"text"},)"
            R"({"row":4,"column":"body","full_size":4097,"kind":"text"},)"
            R"({"row":5,"column":"code","full_size":8192,"kind":"text"}])");
  EXPECT_EQ(wide->rows.row(2)["body"], repeat("😀", 4096));
  EXPECT_EQ(wide->rows.row(3)["body"], repeat("😀", 4096));
  EXPECT_EQ(wide->rows.row(3)["code"], "a" + repeat("é", 4095));
  EXPECT_EQ(wide->rows.row(4)["body"], "a" + repeat("😀", 4095));
  // The bracket and the quote take two of the 4096 characters, leaving 4094 letters. The preview
  // is no longer valid JSON, so it is kept as a string.
  EXPECT_EQ(wide->rows.row(0)["j"].get<std::string>(), "[\"" + repeat("a", 4094));

  // short values come whole and are cut by the reader; long ones still in the database
  const auto lines = resolve_into_cache(*conn, "public", "lines");
  auto page = expect_written_page_matches(*conn, {{"table", "lines"}}, lines);
  ASSERT_TRUE(page.has_value());
  // A UTF-8 character takes at most 4 bytes, so a value past 16384 bytes is sure to have more than
  // 4096 characters and the database can cut it on the byte test alone. Up to the bound
  // __vd_size_0 is NULL and the reader counts for itself.
  EXPECT_EQ(*page->sql,
            R"(SELECT "position", "account_id", CASE WHEN octet_length(("note")::text) > 16384 THEN )"
            R"(substring(("note")::text FROM 1 FOR 4096) ELSE ("note")::text END AS "note", )"
            R"(CASE WHEN octet_length(("note")::text) > 16384 THEN length(("note")::text) END AS "__vd_size_0" )"
            R"(FROM "public"."lines"  ORDER BY "position" ASC, "account_id" ASC LIMIT 100 OFFSET 0)");
}

}  // namespace
}  // namespace vellumdock::db::test
