// Look-ups by key on MariaDB: whole cells, rows by key, relationships followed by every column
// pair of their keys, counts of referencing rows; backticks in names, values that stay bound.
#include <gtest/gtest.h>

#include "db/introspector/mysql_support.hpp"
#include "db/query_engine/lookup_support.hpp"

namespace vellumdock::db::test {
namespace {

// The rows are chosen so that a wrong join shows. Machines 10 and 13 share the pair (1, 2) with
// site 1; matching on region alone would add machine 11, and on code alone machine 12. Invoices
// and customer_badges refer to customers by code, so a look-up that compared their column with the
// customer's id would find nothing.
class MysqlLookups : public LookupTest<MysqlScratch> {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's database.
    db = "vd_lookups_" + std::to_string(::getpid());
    // Order matters: a table is created and filled before the ones whose foreign keys refer to it.
    // seq_1_to_150 is MariaDB's built-in sequence table, which gives customer 1 its 150 orders,
    // more than the default limit of 100 lets through.
    create({db}, {
        "CREATE TABLE customers (id INT PRIMARY KEY, code VARCHAR(20) NOT NULL UNIQUE, name TEXT)",
        "INSERT INTO customers VALUES (1, 'C-A', 'Ann'), (2, 'C-B', 'Bob'), (3, 'C-C', 'Cy')",
        "CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT, FOREIGN KEY (customer_id) REFERENCES customers (id))",
        "INSERT INTO orders SELECT seq, 1 FROM seq_1_to_150",
        "INSERT INTO orders VALUES (151, 2), (152, 2)",
        "CREATE TABLE invoices (id INT PRIMARY KEY, customer_code VARCHAR(20), "
        "FOREIGN KEY (customer_code) REFERENCES customers (code))",
        "INSERT INTO invoices VALUES (1, 'C-B'), (2, 'C-B'), (3, 'C-A')",
        "CREATE TABLE badges (id INT PRIMARY KEY, slug VARCHAR(20) NOT NULL UNIQUE)",
        "INSERT INTO badges VALUES (1, 'gold'), (2, 'silver'), (3, 'bronze')",
        "CREATE TABLE customer_badges (customer_code VARCHAR(20), badge_slug VARCHAR(20), "
        "PRIMARY KEY (customer_code, badge_slug), FOREIGN KEY (customer_code) REFERENCES customers (code), "
        "FOREIGN KEY (badge_slug) REFERENCES badges (slug))",
        "INSERT INTO customer_badges VALUES ('C-A', 'silver'), ('C-A', 'bronze'), ('C-B', 'gold')",
        "CREATE TABLE users (id INT PRIMARY KEY, login TEXT)",
        "INSERT INTO users VALUES (1, 'u1'), (2, 'u2'), (3, 'u3')",
        "CREATE TABLE roles (id INT PRIMARY KEY, name TEXT)",
        "INSERT INTO roles VALUES (10, 'admin'), (11, 'dev'), (12, 'ops')",
        "CREATE TABLE user_roles (user_id INT, role_id INT, PRIMARY KEY (user_id, role_id), "
        "FOREIGN KEY (user_id) REFERENCES users (id), FOREIGN KEY (role_id) REFERENCES roles (id))",
        "INSERT INTO user_roles VALUES (1, 10), (1, 11), (2, 11)",
        "CREATE TABLE sites (id INT PRIMARY KEY, region INT, code INT, UNIQUE (region, code))",
        "INSERT INTO sites VALUES (1, 1, 2), (2, 1, 3), (3, 2, 2)",
        "CREATE TABLE machines (id INT PRIMARY KEY, region INT, code INT, label TEXT, "
        "FOREIGN KEY (region, code) REFERENCES sites (region, code))",
        "INSERT INTO machines VALUES (10, 1, 2, 'a'), (11, 1, 3, 'b'), (12, 2, 2, 'c'), (13, 1, 2, 'd')",
        "CREATE TABLE tools (id INT PRIMARY KEY, name TEXT)",
        "INSERT INTO tools VALUES (100, 'saw'), (101, 'drill'), (102, 'lathe')",
        "CREATE TABLE site_tools (region INT, code INT, tool_id INT, PRIMARY KEY (region, code, tool_id), "
        "FOREIGN KEY (region, code) REFERENCES sites (region, code), FOREIGN KEY (tool_id) REFERENCES tools (id))",
        "INSERT INTO site_tools VALUES (1, 2, 100), (1, 3, 101), (2, 2, 102), (1, 2, 102)",
        "CREATE TABLE docs (project_id CHAR(36), id INT, k VARCHAR(10), body LONGTEXT CHARACTER SET utf8mb4, "
        "d DATE, PRIMARY KEY (project_id, id, k)) DEFAULT CHARSET=utf8mb4",
        "INSERT INTO docs VALUES ('p', 42, 'a', REPEAT('é', 100000), '2024-01-02'), ('p', 43, 'b', NULL, NULL)",
        "CREATE TABLE people (id INT PRIMARY KEY, name TEXT, meta JSON, active BOOLEAN)",
        "INSERT INTO people VALUES (42, REPEAT('x', 5000), '{\"k\": 1}', TRUE), (7, NULL, NULL, NULL)",
        "CREATE TABLE loose (a INT, customer_id INT, FOREIGN KEY (customer_id) REFERENCES customers (id))",
        "CREATE TABLE `we``ird` (id INT PRIMARY KEY, note TEXT)",
        "INSERT INTO `we``ird` VALUES (1, 'w')",
        "CREATE TABLE `ch``ild` (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES `we``ird` (id))",
        "INSERT INTO `ch``ild` VALUES (5, 1), (6, 1)",
    });
  }
  // Kept as a member because the tests pass it as the schema and splice it into the SQL they
  // expect.
  std::string db;
};

TEST_F(MysqlLookups, CellsAndRecords) {
  const QueryEngine::KeyPairs key = {{"project_id", "p"}, {"id", 42}, {"k", "a"}};
  auto body = cell(*conn, db, "docs", key, "body");
  ASSERT_TRUE(body.has_value()) << body.error().display();
  // The cell arrives uncut, while a record shortens long text to 4096 characters.
  EXPECT_EQ(body->get<std::string>(), repeat("é", 100000));
  EXPECT_EQ(statements().back().sql,
            "SELECT `body` FROM `" + db + "`.`docs` WHERE `project_id` = ? AND `id` = ? AND `k` = ? LIMIT 1");
  // A pair may name a column outside the primary key. Falling back to a null json makes a failed
  // call miss the expected 42 instead of throwing.
  EXPECT_EQ(cell(*conn, db, "docs", {{"d", "2024-01-02"}}, "id").value_or(json()), 42);
  EXPECT_EQ(statements().back().sql, "SELECT `id` FROM `" + db + "`.`docs` WHERE `d` = CAST(? AS DATE) LIMIT 1");
  // In turn: a row whose body is NULL, an id with no row, a null key value, and a quoted string
  // that must be compared as plain text. Each gives null without an error.
  for (const auto& k : {QueryEngine::KeyPairs{{"project_id", "p"}, {"id", 43}, {"k", "b"}},
                        QueryEngine::KeyPairs{{"id", 44}}, QueryEngine::KeyPairs{{"id", nullptr}},
                        QueryEngine::KeyPairs{{"k", "a' OR '1'='1"}}}) {
    // The fallback is 1 and not null, so that an error cannot pass for the expected null.
    EXPECT_TRUE(cell(*conn, db, "docs", k, "body").value_or(json(1)).is_null());
  }
  // The column name is invalid too, so the message shows that the missing key pairs are noticed
  // first.
  auto empty = cell(*conn, db, "docs", {}, "a b");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "Invalid parameter: get_cell_value requires at least one primary key pair");
  auto name = cell(*conn, db, "docs", {{"id`", 1}}, "body");
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().display(), "Invalid parameter: Invalid identifier: id`");

  auto row = record(*conn, db, "people", "id", "42");
  ASSERT_TRUE(row.has_value()) << row.error().display();
  // ordered_json keeps insertion order, so joining the names checks that members follow the
  // table's column order.
  std::string keys;
  for (const auto& [k, v] : row->items()) keys += k + ",";
  EXPECT_EQ(keys, "id,name,meta,active,");
  // The stored name has 5000 characters and the record carries the first 4096.
  EXPECT_EQ((*row)["name"], repeat("x", 4096));
  EXPECT_EQ(record(*conn, db, "people", "id", 7).value_or(json()),
            json::parse(R"({"id":7,"name":null,"meta":null,"active":null})"));
  EXPECT_TRUE(record(*conn, db, "people", "id", 8).value_or(json(1)).is_null());
  // statements() hands over what was recorded since its last call, so a bare call clears the list.
  // Without it the successful reads of people above would fail the check below.
  statements();
  // Text that is no number, a fraction and an object all fail for the integer key, whereas the
  // numeric string "42" was accepted above.
  for (const json& bad : {json("abc"), json(12.5), json{{"raw", "1 OR 1=1"}}}) {
    EXPECT_FALSE(record(*conn, db, "people", "id", bad).has_value());
  }
  EXPECT_TRUE(holding(statements(), "`people` WHERE").empty());
  EXPECT_EQ(record(*conn, db, "we`ird", "id", 1).value_or(json()), json::parse(R"({"id":1,"note":"w"})"));
}

TEST_F(MysqlLookups, RelatedRowsAlongEveryKindAndPair) {
  // Traced for two-column keys: machine 11 holds (1, 3), which is site 2; tool 102 is linked to
  // (2, 2) and (1, 2), which are sites 3 and 1.
  expect_related(*conn, db,
                 {
                     {"customers", 2, "customers ← orders", {151, 152}},
                     {"orders", 151, "orders → customers", {2}},
                     {"users", 1, "users ↔ roles (via user_roles)", {10, 11}},
                     {"roles", 11, "roles ↔ users (via user_roles)", {1, 2}},
                     {"customers", 1, "customers ← invoices", {3}},
                     {"customers", 2, "customers ← invoices", {1, 2}},
                     {"invoices", 3, "invoices → customers", {1}},
                     {"customers", 1, "customers ↔ badges (via customer_badges)", {2, 3}},
                     {"badges", 1, "badges ↔ customers (via customer_badges)", {2}},
                     {"sites", 1, "sites ← machines", {10, 13}},
                     {"machines", 11, "machines → sites", {2}},
                     {"sites", 1, "sites ↔ tools (via site_tools)", {100, 102}},
                     {"tools", 102, "tools ↔ sites (via site_tools)", {1, 3}},
                     {"we`ird", 1, "we`ird ← ch`ild", {5, 6}},
                     {"ch`ild", 5, "ch`ild → we`ird", {1}},
                 });
  struct Limit {
    // An absent limit means the engine's default, which differs from an explicit 0.
    std::optional<std::int64_t> limit;
    std::string tail;
    std::size_t rows;
  };
  // Customer 1 has 150 orders: no limit gives 100 rows, 50000 is lowered to 10000 and gives all
  // 150, and 0 is kept and gives none.
  for (const auto& l : std::vector<Limit>{{std::nullopt, "LIMIT 100", 100}, {50000, "LIMIT 10000", 150}, {0, "LIMIT 0", 0}}) {
    auto r = related(*conn, db, "customers", 1, "customers ← orders", l.limit);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->sql->ends_with(l.tail)) << *r->sql;
    EXPECT_EQ(r->rows.size(), l.rows);
  }
  // The limit cases ran statements with LIMIT 100; they must be gone before the check at the end
  // that no refused call did.
  statements();
  // A negative limit is refused, not raised to 0; relationship names match by exact case; and the
  // key must parse as the type of the table's key column.
  for (const auto& [key, name, limit, message] :
       std::vector<std::tuple<json, std::string, std::optional<std::int64_t>, std::string>>{
           {1, "customers ← orders", -1, "Invalid parameter: limit must not be negative, got -1"},
           {1, "Customers ← Orders", std::nullopt, "Invalid parameter: Relationship not found: Customers ← Orders"},
           {"abc", "customers ← orders", std::nullopt, R"(Invalid parameter: cannot parse "abc" as Integer)"}}) {
    auto r = related(*conn, db, "customers", key, name, limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), message);
  }
  // The relationship itself exists, but loose has no primary key, so there is no column to compare
  // the given key with.
  auto loose = related(*conn, db, "loose", 1, "loose → customers");
  ASSERT_FALSE(loose.has_value());
  EXPECT_EQ(loose.error().display(), "Invalid parameter: Source table has no PK");
  EXPECT_TRUE(holding(statements(), "LIMIT 100").empty());
}

TEST_F(MysqlLookups, RelationCounts) {
  // Of the five values the null is dropped and the other four are bound. 1 and "1" are both sent,
  // yet IN matches a row once, so the count stays 150. Customer 3 has no orders and gets no entry,
  // not a zero.
  auto c = counts(*conn, db, "orders", "customer_id", {1, nullptr, "1", 2, 3});
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(*c, json::parse(R"({"1":150,"2":2})"));
  EXPECT_EQ(statements().back().sql, "SELECT CAST(`customer_id` AS CHAR) AS fk_val, COUNT(*) AS cnt FROM `" + db +
                                         "`.`orders` WHERE `customer_id` IN (?, ?, ?, ?) GROUP BY `customer_id`");
  // With no values, or only nulls, the answer is an empty object and no statement is sent.
  EXPECT_EQ(counts(*conn, db, "orders", "customer_id", {}).value_or(json()), json::object());
  EXPECT_EQ(counts(*conn, db, "orders", "customer_id", {nullptr}).value_or(json()), json::object());
  EXPECT_FALSE(counts(*conn, db, "orders", "customer id", {1}).has_value());
  // Covers the three calls since the last read: two with nothing to count and one with an invalid
  // column name.
  EXPECT_TRUE(statements().empty());
  EXPECT_EQ(counts(*conn, db, "customers", "code", {"C-A' OR '1'='1", "C-C"}).value_or(json()),
            json::parse(R"({"C-C":1})"));
  EXPECT_EQ(counts(*conn, db, "ch`ild", "p", {1}).value_or(json()), json::parse(R"({"1":2})"));
  // a column the kinds lack is compared through its text
  EXPECT_FALSE(counts(*conn, db, "orders", "nope", {1}).has_value());
  // The call fails, yet its statement is recorded, which lets the test see how the column was
  // compared.
  EXPECT_NE(statements().back().sql.find("WHERE CAST(`nope` AS CHAR) IN (?)"), std::string::npos);
}

}  // namespace
}  // namespace vellumdock::db::test
