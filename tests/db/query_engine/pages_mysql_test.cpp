// Pages of MariaDB tables through the query engine: default schema, previews counted in
// characters, filters on the server's own types, awkward names.
#include <gtest/gtest.h>

#include "db/introspector/mysql_support.hpp"
#include "db/query_engine/page_support.hpp"

namespace vellumdock::db::test {
namespace {

json clause(std::string column, std::string op, json value) {
  return {{"type", "clause"}, {"filter", {{"column", std::move(column)}, {"operator", std::move(op)}, {"value", std::move(value)}}}};
}

class MysqlPages : public PageTest<MysqlScratch> {
 protected:
  void SetUp() override {
    db = "vd_pages_" + std::to_string(::getpid());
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
  auto page = read_page(*conn, {{"table", "docs"}}, docs);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  // MariaDB's JSON is a text column with a check, TIME a time of day: neither is cast or cut as such
  EXPECT_EQ(page->sql, "SELECT `id`, SUBSTRING(`body`, 1, 4096) AS `body`, SUBSTRING(`j`, 1, 4096) AS `j`, `span`, "
                       "SUBSTRING(`note`, 1, 4096) AS `note`, CHAR_LENGTH(`body`) AS `__vd_size_0`, "
                       "CHAR_LENGTH(`j`) AS `__vd_size_1`, CHAR_LENGTH(`note`) AS `__vd_size_2` FROM `" +
                           db + "`.`docs`  ORDER BY `id` ASC LIMIT 100 OFFSET 0");
  EXPECT_EQ(codec::to_json(page->truncated_cells), R"([{"row":1,"column":"body","full_size":4097,"kind":"text"}])");
  ASSERT_EQ(page->rows.size(), 3U);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(keys_of(*page, r), "id,body,j,span,note,");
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
  auto refused = read_page(*conn, {{"table", "typed"}, {"filters", clause("id", "Eq", "abc")},
                                   {"sort", {{{"column", "na me"}, {"direction", "Asc"}}}}},
                           typed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), R"(Invalid parameter: cannot parse "abc" as Integer)");
  EXPECT_TRUE(statements().size() == 10U);
}

TEST_F(MysqlPages, NamesThatNeedQuotingPage) {
  const auto weird = resolve_into_cache(*conn, db, "we`ird");
  auto page = read_page(*conn, {{"table", "we`ird"}}, weird);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  EXPECT_EQ(page->rows.row(0).dump(), R"({"id":1,"na`me":"x"})");
  const auto grant = resolve_into_cache(*conn, db, "grant");
  auto words = read_page(*conn, {{"table", "grant"}, {"filters", clause("delete", "Eq", "d")},
                                 {"sort", {{{"column", "update"}, {"direction", "Desc"}}}}},
                         grant);
  ASSERT_TRUE(words.has_value()) << words.error().display();
  EXPECT_EQ(words->rows.row(0).dump(), R"({"create":1,"update":"u","delete":"d"})");
  auto keyed = read_page(*conn, {{"table", "grant"}}, grant);
  ASSERT_TRUE(keyed.has_value()) << keyed.error().display();
}

}  // namespace
}  // namespace vellumdock::db::test
