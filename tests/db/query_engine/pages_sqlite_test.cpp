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
    // The recursive query grows s by one 'é' per step and keeps only steps 4096 and 4097, which
    // become ids 1 and 2: a body at the limit and one a character over it. Only id 1 gets a meta
    // value.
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
  // The lengths of the measured columns stand at the end of the list, after the table's own
  // columns. v, declared as a vector, is read as it stands and has no length.
  EXPECT_EQ(page->sql, R"(SELECT "id", substr("body", 1, 4096) AS "body", substr("meta", 1, 4096) AS "meta", "v", )"
                       R"(length("body") AS "__vd_size_0", length("meta") AS "__vd_size_1" FROM "main"."notes"  )"
                       R"(ORDER BY "id" ASC LIMIT 100 OFFSET 0)");
  EXPECT_EQ(codec::to_json(page->truncated_cells), R"([{"row":1,"column":"body","full_size":4097,"kind":"text"}])");
  ASSERT_EQ(page->rows.size(), 3U);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(keys_of(*page, r), "id,body,meta,v,");
  // size() counts bytes, and 'é' has two, so 4096 characters make 8192.
  EXPECT_EQ(page->rows.row(0)["body"].get<std::string>().size(), 4096U * 2);
  EXPECT_EQ(page->rows.row(1)["body"].get<std::string>().size(), 4096U * 2);
  EXPECT_TRUE(page->rows.row(2)["body"].is_null());
  EXPECT_EQ(page->rows.row(0)["v"], "[1,2,3]");
  ASSERT_EQ(page->columns.size(), 4U);
  EXPECT_EQ(page->columns[2].column_kind, types::ColumnKind::Json);
  // The type is reported as the table declared it, so the dimension stays in the name.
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
  // The table was not resolved into the cache in this test, and the page works without that; its
  // single row needs no order.
  auto page = read_page(*conn, {{"table", "we\"ird"}}, weird);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(page->rows.row(0).dump(), R"({"id":1,"na\"me":"x"})");
  const auto grant = resolve_into_cache(*conn, "main", "grant");
  // Filter and sort both use columns named after SQL commands, which only their quotes keep from
  // being read as such.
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
      // short text values come whole, and the reader cuts them
      EXPECT_NE(page->sql->find("CASE WHEN typeof("), std::string::npos) << *page->sql;
    }
  }
}

// `n` copies of `piece` as an SQLite expression.
std::string times(std::size_t n, const std::string& piece) {
  // hex() writes each zero byte of the blob as '00', and replace() turns each such pair into one
  // piece: n = 3 gives '000000' and then three pieces. The piece is pasted between single quotes,
  // so it can't contain one.
  return "replace(hex(zeroblob(" + std::to_string(n) + ")), '00', '" + piece + "')";
}

TEST_F(SqlitePages, WrittenPagesCutStoredValuesAsTheEngineDoes) {
  // Each value as SQLite stores it; the page of cells (substr and length in the engine) is the
  // truth that the reader's own cut must give byte for byte.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"ASCII, short", "'a'"},
      {"empty", "''"},
      {"NULL", "NULL"},
      {"ASCII at the limit", times(4096, "x")},
      {"ASCII one over", times(4097, "x")},
      {"ASCII of 5000", times(5000, "x")},
      {"ASCII at the byte bound", times(16384, "x")},
      {"ASCII past the byte bound", times(16385, "x")},
      {"2-byte at the limit", times(4096, "é")},
      {"2-byte one over", times(4097, "é")},
      {"2-byte over the cut", "'a' || " + times(4096, "é")},
      {"3-byte one over", times(4097, "€")},
      {"4-byte at the limit and byte bound", times(4096, "😀")},
      {"4-byte one over, past the byte bound", times(4097, "😀")},
      {"4-byte over the cut, past the byte bound", "'a' || " + times(4096, "😀")},
      {"4-byte over the cut", times(4095, "x") + " || '😀😀'"},
      {"number stored as text", "12345"},
      {"NUL inside", "'ab' || CAST(X'00' AS TEXT) || 'cd'"},
      {"NUL past the limit", times(4100, "x") + " || CAST(X'00' AS TEXT) || " + times(900, "y")},
      {"NUL first", "CAST(X'00' AS TEXT) || " + times(5000, "y")},
      {"invalid: stray continuation bytes", "CAST(X'8080' AS TEXT) || " + times(4095, "x")},
      {"invalid: a lead byte eating continuations", "CAST(X'FF80808080' AS TEXT) || " + times(4096, "x")},
      {"invalid: cut inside a broken sequence", times(4095, "x") + " || CAST(X'E282' AS TEXT) || 'q'"},
      {"invalid: overlong", "CAST(X'C0AF' AS TEXT)"},
      {"invalid: lone high bytes over the limit", "CAST(X'F8F9FAFB' AS TEXT) || " + times(4095, "x")},
      {"invalid, past the byte bound", "CAST(X'FF' AS TEXT) || " + times(17000, "x")},
      {"invalid at the cut, past the byte bound", times(4095, "x") + " || CAST(X'F09F98' AS TEXT) || " + times(13000, "y")},
      {"blob, short", "X'00FF41'"},
      {"blob of zeros", "zeroblob(5000)"},
      {"blob of 2-byte characters", "CAST(" + times(4097, "é") + " AS BLOB)"},
      {"blob past the byte bound", "CAST(" + times(17000, "x") + " AS BLOB)"},
  };
  // Each value goes in three times, because SQLite converts by the column's declared type: body
  // TEXT stores the number 12345 as text, while loose, with no type, keeps it as an integer. Blobs
  // stay blobs in all three.
  Strings setup = {"CREATE TABLE stored (id INTEGER PRIMARY KEY, body TEXT, loose, meta JSON)"};
  // The id is the index in values and the page is ordered by id, so row k of the page is
  // values[k]. The rows read by number below depend on that: a value inserted in the middle of the
  // list shifts them. Ids 100 and 101 need the list to stay at 100 entries or fewer.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string v = values[i].second;
    setup.push_back("INSERT INTO stored VALUES (" + std::to_string(i) + ", " + v + ", " + v + ", " + v + ")");
  }
  // what an untyped column keeps as it was given
  setup.push_back("INSERT INTO stored VALUES (100, 1, 42, 1.5)");
  setup.push_back("INSERT INTO stored VALUES (101, 2, 2.5e300, -7)");
  for (const auto& sql : setup) ASSERT_TRUE(ok(conn->execute_raw(sql))) << sql;
  statements();
  // Resolved only now, since the table was created by the loop above.
  const auto stored = resolve_into_cache(*conn, "main", "stored");

  auto page = expect_written_page_matches(*conn, {{"table", "stored"}, {"limit", 1000}}, stored);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->rows.size(), values.size() + 2);
  // In SQLite length() of a text counts characters up to the first NUL, so the value is cast to a
  // blob to get its bytes. Only text within 16384 bytes is sent whole; blobs, numbers and longer
  // text take the substr branch in the engine.
  EXPECT_NE(page->sql->find(R"(CASE WHEN typeof("body") = 'text' AND length(CAST("body" AS BLOB)) <= 16384 )"
                            R"(THEN "body" ELSE substr("body", 1, 4096) END AS "body")"),
            std::string::npos)
      << *page->sql;
  // a few of the engine's own answers, so that the match above is not between two wrong pages
  const auto body = [&](std::size_t row) { return page->rows.row(row)["body"]; };
  // Row 17 holds 'ab', a NUL and 'cd', and the cell ends at the NUL. Row 19 starts with a NUL and
  // so comes back empty, though 5000 letters follow.
  EXPECT_EQ(body(17), "ab");
  EXPECT_EQ(body(19), "");
  // Row 5 has 5000 letters, within the byte bound, so the statement sends them whole and the 4096
  // come from the reader's cut.
  EXPECT_EQ(body(5), std::string(4096, 'x'));
  // The later two windows, rows 9 to 15 and 18 to 24, put the same cells at other row numbers in
  // the page than the full read did.
  for (std::size_t offset : {0, 9, 18}) {
    SCOPED_TRACE(offset);
    json params = {{"table", "stored"}, {"offset", offset}, {"limit", 7}};
    (void)expect_written_page_matches(*conn, params, stored);
  }
}

}  // namespace
}  // namespace vellumdock::db::test
