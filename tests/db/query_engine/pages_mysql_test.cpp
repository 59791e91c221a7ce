// Pages of MariaDB tables through the query engine: default schema, previews counted in
// characters, filters on the server's own types, awkward names.
#include <gtest/gtest.h>

#include <map>

#include "db/introspector/mysql_support.hpp"
#include "db/query_engine/page_support.hpp"

namespace vellumdock::db::test {
namespace {

// Reads pages of MariaDB tables through the query engine and checks the rows, the cut cells and
// the SQL. SetUp builds a database, and each test first resolves a table's columns with
// resolve_into_cache, since the page read takes them as an argument. That step also empties the
// statement record, so later counts cover the page reads alone. Filters are built here as request
// JSON, the form in which a page's parameters arrive, and the last test compares pages written as
// text with the same pages read as cells.
json clause(std::string column, std::string op, json value) {
  return {{"type", "clause"}, {"filter", {{"column", std::move(column)}, {"operator", std::move(op)}, {"value", std::move(value)}}}};
}

class MysqlPages : public PageTest<MysqlScratch> {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time on one server out
    // of each other's database.
    db = "vd_pages_" + std::to_string(::getpid());
    // The first two bodies sit on either side of the preview length: 4096 characters fit, 4097 are
    // cut. Each é takes two bytes, so a limit counted in bytes would cut both. The other tables
    // supply one column for each server type to filter on, names with a backtick, and names that
    // are SQL keywords.
    create({db}, {
        "CREATE TABLE docs (id INT PRIMARY KEY, body TEXT CHARACTER SET utf8mb4, j JSON, span TIME, "
        "note VARCHAR(10)) DEFAULT CHARSET=utf8mb4",
        "INSERT INTO docs VALUES (1, REPEAT('é', 4096), '{\"a\": 1}', '10:00:00', 'x'), "
        "(2, REPEAT('é', 4097), NULL, NULL, NULL), (3, NULL, NULL, NULL, NULL)",
        "CREATE TABLE typed (id INT PRIMARY KEY, d DATE, dt DATETIME, n DECIMAL(10,2), "
        "e ENUM('happy','sad'), j JSON)",
        "INSERT INTO typed VALUES (1, '2024-01-01', '2024-01-01 10:00:00', 1.50, 'happy', '{\"k\": 1}'), "
        "(2, '2024-02-01', '2024-02-01 10:00:00', 2.25, 'sad', '{\"k\": 2}'), "
        "(3, '2024-03-01', '2024-03-01 10:00:00', 3.00, 'happy', '\"s\"')",
        "CREATE TABLE `we``ird` (id INT PRIMARY KEY, `na``me` TEXT)",
        "INSERT INTO `we``ird` VALUES (1, 'x')",
        "CREATE TABLE `grant` (`create` INT PRIMARY KEY, `update` TEXT, `delete` TEXT)",
        "INSERT INTO `grant` VALUES (1, 'u', 'd')",
    });
  }
  std::string db;
};

TEST_F(MysqlPages, DefaultSchemaAndLongCellsInCharacters) {
  const auto docs = resolve_into_cache(*conn, db, "docs");
  // No schema is given, so the statement has to name the connection's own database. No sort is
  // given either, and the page is ordered by the primary key.
  auto page = read_page(*conn, {{"table", "docs"}}, docs);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  // MariaDB's JSON is a text column with a check, TIME a time of day: neither is cast or cut as such
  EXPECT_EQ(page->sql, "SELECT `id`, SUBSTRING(`body`, 1, 4096) AS `body`, SUBSTRING(`j`, 1, 4096) AS `j`, `span`, "
                       "SUBSTRING(`note`, 1, 4096) AS `note`, CHAR_LENGTH(`body`) AS `__vd_size_0`, "
                       "CHAR_LENGTH(`j`) AS `__vd_size_1`, CHAR_LENGTH(`note`) AS `__vd_size_2` FROM `" +
                           db + "`.`docs`  ORDER BY `id` ASC LIMIT 100 OFFSET 0");
  // Rows are counted from 0, so row 1 is the one with id 2. The body of 4096 characters in row 0
  // is not listed, as nothing was cut from it.
  EXPECT_EQ(codec::to_json(page->truncated_cells), R"([{"row":1,"column":"body","full_size":4097,"kind":"text"}])");
  ASSERT_EQ(page->rows.size(), 3U);
  // The __vd_size_ columns of the statement serve to find the full sizes and must not show up in
  // the rows.
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(keys_of(*page, r), "id,body,j,span,note,");
  // 4096 characters of two bytes each: the cut falls between characters, not at 4096 bytes.
  EXPECT_EQ(page->rows.row(1)["body"].get<std::string>().size(), 4096U * 2);
  EXPECT_TRUE(page->rows.row(2)["body"].is_null());
  ASSERT_EQ(page->columns.size(), 5U);
  EXPECT_EQ(page->columns[2].data_type, "longtext");
  const auto seen = statements();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].sql, *page->sql);
}

TEST_F(MysqlPages, FiltersFindRowsOnTheServersTypes) {
  const auto typed = resolve_into_cache(*conn, db, "typed");
  struct Case {
    json filter;
    std::vector<std::int64_t> ids;
  };
  // Between includes both ends, so the range up to 2024-03-01 still finds row 3. Date-times are
  // accepted with a space or a T and without seconds, and the decimal column takes a text or
  // numbers: 1.5 to 2.5 finds 1.50 and 2.25. A JSON text is compared with its quotes, which is why
  // "s" is written with them.
  const std::vector<Case> cases = {
      {clause("d", "Eq", "2024-02-01"), {2}},
      {clause("d", "Between", {"2024-01-15", "2024-03-01"}), {2, 3}},
      {clause("dt", "In", {"2024-01-01 10:00:00", "2024-03-01T10:00:00"}), {1, 3}},
      {clause("dt", "Gt", "2024-01-31 00:00"), {2, 3}},
      {clause("n", "Eq", "2.25"), {2}},
      {clause("n", "Between", {1.5, 2.5}), {1, 2}},
      {clause("e", "Eq", "sad"), {2}},
      {clause("e", "In", {"happy"}), {1, 3}},
      {clause("j", "Eq", R"({"k": 2})"), {2}},
      {clause("j", "In", {R"("s")"}), {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    EXPECT_EQ(ids(read_page(*conn, {{"table", "typed"}, {"filters", c.filter}}, typed)), c.ids);
  }
  // Both the filter value and the sort column are wrong here; the error names the value.
  auto refused = read_page(*conn, {{"table", "typed"}, {"filters", clause("id", "Eq", "abc")},
                                   {"sort", {{{"column", "na me"}, {"direction", "Asc"}}}}},
                           typed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), R"(Invalid parameter: cannot parse "abc" as Integer)");
  // The ten filters above sent one statement each, and the refused request added none.
  EXPECT_TRUE(statements().size() == 10U);
}

TEST_F(MysqlPages, HostileFilterInputIsBoundOrRefused) {
  const auto docs = resolve_into_cache(*conn, db, "docs");
  // values are bound, so quotes, backslashes, comments and NUL find nothing and break nothing
  for (const std::string& value : std::vector<std::string>{"x' OR '1'='1", "x\\' OR 1=1 -- ", "x/*! OR 1=1 */", std::string("x\0y", 3),
                                  "\xC3\xA9\xE2\x80\x94"}) {
    SCOPED_TRACE(value);
    // ids() records a test failure when the read failed, so an error cannot pass for an empty
    // page.
    EXPECT_EQ(ids(read_page(*conn, {{"table", "docs"}, {"filters", clause("note", "Eq", value)}}, docs)),
              std::vector<std::int64_t>{});
  }
  // The counterpart to the loop: a plain value on the same column does find its row, so the empty
  // pages above come from the values and not from a filter that matches nothing.
  EXPECT_EQ(ids(read_page(*conn, {{"table", "docs"}, {"filters", clause("note", "Eq", "x")}}, docs)),
            std::vector<std::int64_t>{1});
  statements();
  // a raw condition runs inside the statement's read-only check, executable comments included
  auto hidden = read_page(*conn, {{"table", "docs"}, {"filters", {{"type", "raw"}, {"sql", "1 /*! AND 0) UNION SELECT 1 INTO OUTFILE '/tmp/x' -- */"}}}}, docs);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().kind(), AppError::Kind::QueryNotAllowed);
  // The length of 7 counts the six characters of the condition and the NUL after them, which a
  // plain literal would drop.
  auto nul = read_page(*conn, {{"table", "docs"}, {"filters", {{"type", "raw"}, {"sql", std::string("id = 1\0", 7)}}}}, docs);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().display(), "Invalid parameter: statement text must not contain a NUL character");
  // both refusals are reported, neither ran
  const auto seen = statements();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_TRUE(seen[0].error.has_value());
  // a raw value never reaches the statement with a comment or a second statement in it
  auto raw_value = read_page(*conn, {{"table", "docs"}, {"filters", clause("id", "In", {1, {{"raw", "2 /*! OR 1=1 */"}}})}}, docs);
  ASSERT_FALSE(raw_value.has_value());
  EXPECT_EQ(raw_value.error().display(),
            "Invalid parameter: raw filter value cannot contain ';', '--', or '/*': 2 /*! OR 1=1 */");
  // Unlike the two raw conditions, a refused raw value leaves no report at all.
  EXPECT_TRUE(statements().empty());
}

TEST_F(MysqlPages, NamesThatNeedQuotingPage) {
  const auto weird = resolve_into_cache(*conn, db, "we`ird");
  auto page = read_page(*conn, {{"table", "we`ird"}}, weird);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  // The doubled backtick belongs to the SQL alone; the row carries the column's real name with a
  // single one.
  EXPECT_EQ(page->rows.row(0).dump(), R"({"id":1,"na`me":"x"})");
  const auto grant = resolve_into_cache(*conn, db, "grant");
  auto words = read_page(*conn, {{"table", "grant"}, {"filters", clause("delete", "Eq", "d")},
                                 {"sort", {{{"column", "update"}, {"direction", "Desc"}}}}},
                         grant);
  ASSERT_TRUE(words.has_value()) << words.error().display();
  EXPECT_EQ(words->rows.row(0).dump(), R"({"create":1,"update":"u","delete":"d"})");
  // Without a sort the page falls back on the primary key, so here the keyword create has to be
  // quoted in the ordering as well.
  auto keyed = read_page(*conn, {{"table", "grant"}}, grant);
  ASSERT_TRUE(keyed.has_value()) << keyed.error().display();
}

TEST_F(MysqlPages, WrittenPagesMatchTheirCells) {
  // Besides whole tables, the cases take a page that starts at the cut row, one with a filter, and
  // one with a limit of 0, where there are no rows and so no written text to hold.
  const std::vector<std::pair<std::string, json>> cases = {
      {"docs", {}},
      {"docs", {{"offset", 1}, {"limit", 1}}},
      {"docs", {{"limit", 0}}},
      {"typed", {{"filters", clause("id", "Gt", 1)}}},
      {"we`ird", {}},
      {"grant", {}},
  };
  std::map<std::string, ResolvedColumns> resolved;
  for (const auto& [table, extra] : cases) {
    // Three cases read docs, so its columns are resolved once and used again.
    if (!resolved.contains(table)) resolved[table] = resolve_into_cache(*conn, db, table);
    json params = extra;
    // An entry written as {} is a null JSON value; setting a member by name turns it into an
    // object.
    params["table"] = table;
    SCOPED_TRACE(params.dump());
    auto page = expect_written_page_matches(*conn, params, resolved[table]);
    // MariaDB cuts in the database: the statement is the one of the cells
    if (page) {
      EXPECT_EQ(page->sql->find("CASE"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vellumdock::db::test
