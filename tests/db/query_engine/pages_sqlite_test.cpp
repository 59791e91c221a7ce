// Pages of SQLite tables through the query engine: the statement text, previews counted in
// characters, a declared vector read whole, awkward names.
#include <gtest/gtest.h>

#include "db/introspector/sqlite_support.hpp"
#include "db/query_engine/page_support.hpp"

namespace vellumdock::db::test {
namespace {

class SqlitePages : public PageTest<SqliteFile> {
 protected:
  void SetUp() override {
    create({
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, meta JSON, v vector(3))",
        "WITH RECURSIVE r(n, s) AS (SELECT 1, 'é' UNION ALL SELECT n + 1, s || 'é' FROM r WHERE n < 4097) "
        "INSERT INTO notes SELECT n - 4095, s, CASE n WHEN 4096 THEN '{\"a\": 1}' END, '[1,2,3]' FROM r "
        "WHERE n >= 4096",
        "INSERT INTO notes VALUES (3, NULL, NULL, NULL)",
        "CREATE TABLE \"we\"\"ird\" (id INTEGER PRIMARY KEY, \"na\"\"me\" TEXT)",
        "INSERT INTO \"we\"\"ird\" VALUES (1, 'x')",
        "CREATE TABLE \"grant\" (\"create\" INTEGER PRIMARY KEY, \"update\" TEXT, \"delete\" TEXT)",
        "INSERT INTO \"grant\" VALUES (1, 'u', 'd')",
    });
  }
};

TEST_F(SqlitePages, StatementAndLongCells) {
  const auto notes = resolve_into_cache(*conn, "main", "notes");
  auto page = read_page(*conn, {{"table", "notes"}}, notes);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(page->sql, R"(SELECT "id", substr("body", 1, 4096) AS "body", substr("meta", 1, 4096) AS "meta", "v", )"
                       R"(length("body") AS "__vd_size_0", length("meta") AS "__vd_size_1" FROM "main"."notes"  )"
                       R"(ORDER BY "id" ASC LIMIT 100 OFFSET 0)");
  EXPECT_EQ(codec::to_json(page->truncated_cells), R"([{"row":1,"column":"body","full_size":4097,"kind":"text"}])");
  ASSERT_EQ(page->rows.size(), 3U);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(keys_of(*page, r), "id,body,meta,v,");
  EXPECT_EQ(page->rows.row(0)["body"].get<std::string>().size(), 4096U * 2);
  EXPECT_EQ(page->rows.row(1)["body"].get<std::string>().size(), 4096U * 2);
  EXPECT_TRUE(page->rows.row(2)["body"].is_null());
  EXPECT_EQ(page->rows.row(0)["v"], "[1,2,3]");
  ASSERT_EQ(page->columns.size(), 4U);
  EXPECT_EQ(page->columns[2].column_kind, types::ColumnKind::Json);
  EXPECT_EQ(page->columns[3].data_type, "vector(3)");
  const auto seen = statements();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].sql, *page->sql);

  auto refused = read_page(*conn, {{"table", "notes"}, {"sort", {{{"column", "na me"}, {"direction", "Asc"}}}}}, notes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid parameter: Invalid identifier: na me");
  EXPECT_TRUE(statements().empty());
}

TEST_F(SqlitePages, NamesThatNeedQuotingPage) {
  // the catalogue reader takes identifiers only; the page itself quotes any name
  ResolvedColumns weird;
  weird.column_names = {"id", "na\"me"};
  weird.column_kinds = {{"id", types::ColumnKind::Integer}, {"na\"me", types::ColumnKind::Text}};
  auto page = read_page(*conn, {{"table", "we\"ird"}}, weird);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(page->rows.row(0).dump(), R"({"id":1,"na\"me":"x"})");
  const auto grant = resolve_into_cache(*conn, "main", "grant");
  auto words = read_page(*conn,
                         {{"table", "grant"},
                          {"filters", {{"type", "clause"}, {"filter", {{"column", "delete"}, {"operator", "Eq"}, {"value", "d"}}}}},
                          {"sort", {{{"column", "update"}, {"direction", "Desc"}}}}},
                         grant);
  ASSERT_TRUE(words.has_value()) << words.error().display();
  EXPECT_EQ(words->rows.row(0).dump(), R"({"create":1,"update":"u","delete":"d"})");
}

TEST_F(SqlitePages, WrittenPagesMatchTheirCells) {
  const auto notes = resolve_into_cache(*conn, "main", "notes");
  const auto grant = resolve_into_cache(*conn, "main", "grant");
  for (const json& params : {json{{"table", "notes"}}, json{{"table", "notes"}, {"offset", 1}},
                             json{{"table", "notes"}, {"limit", 0}}, json{{"table", "grant"}}}) {
    SCOPED_TRACE(params.dump());
    auto page = expect_written_page_matches(*conn, params, params["table"] == "notes" ? notes : grant);
    if (page) {
      EXPECT_EQ(page->sql->find("CASE"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vellumdock::db::test
