// Look-ups by key on SQLite: whole cells, rows by key, relationships followed by every column
// pair of their keys, counts of referencing rows; quotes in names, a negative limit refused
// (SQLite would read LIMIT -1 as no limit).
#include <gtest/gtest.h>

#include <mutex>

#include "db/introspector/sqlite_support.hpp"
#include "db/query_engine/lookup_support.hpp"
#include "db/sqlite/catalog_session.hpp"

namespace vellumdock::db::test {
namespace {

// Fills a small SQLite database before each test, then looks rows up in it by key and compares
// both the answers and the SQL that was sent. A test calls a helper such as cell, record, related
// or counts, checks the value or the text of the error, and then reads the recorded statements.
// Reading them with statements() also empties the record, so a bare call marks the point from
// which the next check counts. One test drives the catalogue session directly, and the last one
// watches the connection pool while the statements are being reported.
class SqliteLookups : public LookupTest<SqliteFile> {
 protected:
  void SetUp() override {
    // The numbers are chosen so that a wrong look-up shows. Customer 1 has 150 orders, more than
    // the default limit of 100, and customer 3 has none. Sites 1 and 2 share a region while sites
    // 1 and 3 share a code, so a join on one column of the pair brings in extra rows. Invoices and
    // badges are referenced by a unique text column instead of the primary key. The docs body
    // holds 100000 characters and the first person's name 5000, both longer than a preview of
    // 4096.
    create({
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, name TEXT)",
        "INSERT INTO customers VALUES (1, 'C-A', 'Ann'), (2, 'C-B', 'Bob'), (3, 'C-C', 'Cy')",
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers (id))",
        "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 150) "
        "INSERT INTO orders SELECT n, 1 FROM g",
        "INSERT INTO orders VALUES (151, 2), (152, 2)",
        "CREATE TABLE invoices (id INTEGER PRIMARY KEY, customer_code TEXT REFERENCES customers (code))",
        "INSERT INTO invoices VALUES (1, 'C-B'), (2, 'C-B'), (3, 'C-A')",
        "CREATE TABLE badges (id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE)",
        "INSERT INTO badges VALUES (1, 'gold'), (2, 'silver'), (3, 'bronze')",
        "CREATE TABLE customer_badges (customer_code TEXT REFERENCES customers (code), "
        "badge_slug TEXT REFERENCES badges (slug), PRIMARY KEY (customer_code, badge_slug))",
        "INSERT INTO customer_badges VALUES ('C-A', 'silver'), ('C-A', 'bronze'), ('C-B', 'gold')",
        "CREATE TABLE users (id INTEGER PRIMARY KEY, login TEXT)",
        "INSERT INTO users VALUES (1, 'u1'), (2, 'u2'), (3, 'u3')",
        "CREATE TABLE roles (id INTEGER PRIMARY KEY, name TEXT)",
        "INSERT INTO roles VALUES (10, 'admin'), (11, 'dev'), (12, 'ops')",
        "CREATE TABLE user_roles (user_id INTEGER REFERENCES users (id), role_id INTEGER REFERENCES roles (id), "
        "PRIMARY KEY (user_id, role_id))",
        "INSERT INTO user_roles VALUES (1, 10), (1, 11), (2, 11)",
        "CREATE TABLE sites (id INTEGER PRIMARY KEY, region INTEGER, code INTEGER, UNIQUE (region, code))",
        "INSERT INTO sites VALUES (1, 1, 2), (2, 1, 3), (3, 2, 2)",
        "CREATE TABLE machines (id INTEGER PRIMARY KEY, region INTEGER, code INTEGER, label TEXT, "
        "FOREIGN KEY (region, code) REFERENCES sites (region, code))",
        "INSERT INTO machines VALUES (10, 1, 2, 'a'), (11, 1, 3, 'b'), (12, 2, 2, 'c'), (13, 1, 2, 'd')",
        "CREATE TABLE tools (id INTEGER PRIMARY KEY, name TEXT)",
        "INSERT INTO tools VALUES (100, 'saw'), (101, 'drill'), (102, 'lathe')",
        "CREATE TABLE site_tools (region INTEGER, code INTEGER, tool_id INTEGER REFERENCES tools (id), "
        "PRIMARY KEY (region, code, tool_id), FOREIGN KEY (region, code) REFERENCES sites (region, code))",
        "INSERT INTO site_tools VALUES (1, 2, 100), (1, 3, 101), (2, 2, 102), (1, 2, 102)",
        "CREATE TABLE docs (project_id TEXT, id INTEGER, k TEXT, body TEXT, PRIMARY KEY (project_id, id, k))",
        "WITH RECURSIVE r(n, s) AS (SELECT 1, 'é' UNION ALL SELECT n + 1, s || 'é' FROM r WHERE n < 100000) "
        "INSERT INTO docs SELECT 'p', 42, 'a', s FROM r WHERE n = 100000",
        "INSERT INTO docs VALUES ('p', 43, 'b', NULL)",
        "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT, meta JSON, active BOOLEAN)",
        "INSERT INTO people VALUES (42, printf('%.5000c', 'x'), '{\"k\": 1}', 1), (7, NULL, NULL, NULL)",
        "CREATE TABLE loose (a INTEGER, customer_id INTEGER REFERENCES customers (id))",
        "CREATE TABLE \"we\"\"ird\" (id INTEGER PRIMARY KEY, note TEXT)",
        "INSERT INTO \"we\"\"ird\" VALUES (1, 'w')",
        "CREATE TABLE \"ch\"\"ild\" (id INTEGER PRIMARY KEY, p INTEGER REFERENCES \"we\"\"ird\" (id))",
        "INSERT INTO \"ch\"\"ild\" VALUES (5, 1), (6, 1)",
        // a JSON column is compared through its text; a blob keeps its storage class, so 1 and
        // x'31' are two groups that both read "1"
        "CREATE TABLE tagged (id INTEGER PRIMARY KEY, ref JSON)",
        "INSERT INTO tagged (ref) VALUES (1), (1), (x'31'), (2), ('x'), ('x'), ('x'), (x'79')",
    });
  }
};

TEST_F(SqliteLookups, CellsAndRecords) {
  const QueryEngine::KeyPairs key = {{"project_id", "p"}, {"id", 42}, {"k", "a"}};
  auto body = cell(*conn, "main", "docs", key, "body");
  ASSERT_TRUE(body.has_value()) << body.error().display();
  // A single cell comes back whole, all 100000 characters, while the record read further down cuts
  // its long text.
  EXPECT_EQ(body->get<std::string>(), repeat("é", 100000));
  // The three key pairs become conditions in the order given, with their values as markers and not
  // in the text.
  EXPECT_EQ(statements().back().sql,
            R"(SELECT "body" FROM "main"."docs" WHERE "project_id" = ? AND "id" = ? AND "k" = ? LIMIT 1)");
  // Four keys that end in null and not in an error: a row whose body is NULL, an id that no row
  // has, a null key value, and a text with quotes that is compared as one value.
  for (const auto& k : {QueryEngine::KeyPairs{{"project_id", "p"}, {"id", 43}, {"k", "b"}},
                        QueryEngine::KeyPairs{{"id", 44}}, QueryEngine::KeyPairs{{"id", nullptr}},
                        QueryEngine::KeyPairs{{"k", "a\" OR \"1\"=\"1"}}}) {
    // The fallback of 1 matters: a look-up that failed would turn into 1, which is not null, so an
    // error cannot pass for an empty answer.
    EXPECT_TRUE(cell(*conn, "main", "docs", k, "body").value_or(json(1)).is_null());
  }
  // The error is about the missing key, although the table has no column "a b" either.
  auto empty = cell(*conn, "main", "docs", {}, "a b");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "Invalid parameter: get_cell_value requires at least one primary key pair");

  // The key arrives as the text "42" and still finds the row, because it is read as the integer
  // the column holds.
  auto row = record(*conn, "main", "people", "id", "42");
  ASSERT_TRUE(row.has_value()) << row.error().display();
  std::string keys;
  // Joins the member names in the order they come, so the check covers the order of the table's
  // columns as well as their presence.
  for (const auto& [k, v] : row->items()) keys += k + ",";
  EXPECT_EQ(keys, "id,name,meta,active,");
  // Of the 5000 characters stored, the record keeps the first 4096.
  EXPECT_EQ((*row)["name"], repeat("x", 4096));
  EXPECT_EQ(record(*conn, "main", "people", "id", 7).value_or(json()),
            json::parse(R"({"id":7,"name":null,"meta":null,"active":null})"));
  // An absent row is a null answer, not an error; as above, the fallback of 1 keeps a failure from
  // looking the same.
  EXPECT_TRUE(record(*conn, "main", "people", "id", 8).value_or(json(1)).is_null());
  // Drops what was recorded so far, so that the check on "people" below sees just the look-up of
  // "abc".
  statements();
  auto abc = record(*conn, "main", "people", "id", "abc");
  ASSERT_FALSE(abc.has_value());
  EXPECT_EQ(abc.error().display(), R"(Invalid parameter: cannot parse "abc" as Integer)");
  // Looks for the row read alone and not for an empty record, so a catalogue statement sent to
  // learn the column's type would not fail the test.
  EXPECT_TRUE(holding(statements(), "\"people\" WHERE").empty());
  // A column name with a dot is refused before anything is sent, which the next check confirms
  // with an empty record.
  EXPECT_EQ(record(*conn, "main", "people", "a.b", 1).error().display(), "Invalid parameter: Invalid identifier: a.b");
  EXPECT_TRUE(statements().empty());
}

TEST_F(SqliteLookups, RelatedRowsAlongEveryKindAndPair) {
  // Each entry gives the start table, the key of its row, the label of the relationship and the
  // ids expected. The arrow shows the direction: ← lists rows that reference this one, → the row
  // it references, ↔ the rows reached through a link table. Site 1 is the pair (1, 2), so it gets
  // machines 10 and 13; machine 11 shares just the region and machine 12 just the code. Customer 1
  // gets invoice 3 because both carry the code C-A, not because of an id.
  expect_related(*conn, "main",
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
                 });
  struct Limit {
    std::optional<std::int64_t> limit;
    // How the statement must end, which shows the limit really applied and not just the one asked
    // for.
    std::string tail;
    std::size_t rows;
  };
  // With no limit, 100 of the 150 orders come back. A limit of 50000 is lowered to 10000, which
  // still covers the 150. Zero is kept as a limit of its own and gives no rows, so it is not taken
  // for a missing one.
  for (const auto& l : std::vector<Limit>{{std::nullopt, "LIMIT 100", 100}, {50000, "LIMIT 10000", 150}, {0, "LIMIT 0", 0}}) {
    auto r = related(*conn, "main", "customers", 1, "customers ← orders", l.limit);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->sql->ends_with(l.tail)) << *r->sql;
    EXPECT_EQ(r->rows.size(), l.rows);
  }
  statements();
  for (const std::int64_t negative : {-1, -100}) {
    auto r = related(*conn, "main", "customers", 1, "customers ← orders", negative);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Invalid parameter: limit must not be negative, got " + std::to_string(negative));
  }
  // Both negative limits were refused before any statement went out, catalogue reads included.
  EXPECT_TRUE(statements().empty());
  // The key value 1 picks the source row by its primary key, and loose has none to compare it
  // with.
  EXPECT_EQ(related(*conn, "main", "loose", 1, "loose → customers").error().display(),
            "Invalid parameter: Source table has no PK");
  // Labels are matched with their exact case, so the same words with capitals name no
  // relationship.
  EXPECT_EQ(related(*conn, "main", "customers", 1, "Customers ← Orders").error().display(),
            "Invalid parameter: Relationship not found: Customers ← Orders");
  statements();
  EXPECT_EQ(related(*conn, "main", "customers", "abc", "customers ← orders").error().display(),
            R"(Invalid parameter: cannot parse "abc" as Integer)");
  // LIMIT 100 is the end of the read of related rows when no limit is given; its absence shows
  // that the bad key stopped the look-up before that read.
  EXPECT_TRUE(holding(statements(), "LIMIT 100").empty());
}

TEST_F(SqliteLookups, RelationCounts) {
  // The null is dropped, which leaves four markers for five values. The number 1 and the text "1"
  // are both sent, yet the group of customer 1 is counted once, as 150. Customer 3 has no orders
  // and so gets no member in the answer, not a zero.
  auto c = counts(*conn, "main", "orders", "customer_id", {1, nullptr, "1", 2, 3});
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(*c, json::parse(R"({"1":150,"2":2})"));
  EXPECT_EQ(statements().back().sql, R"(SELECT CAST("customer_id" AS TEXT) AS fk_val, COUNT(*) AS cnt FROM )"
                                     R"("main"."orders" WHERE "customer_id" IN (?, ?, ?, ?) GROUP BY "customer_id")");
  // With no values, or nothing but nulls, the answer is an empty object. The fallback is a null,
  // which differs from it, so a failure would be noticed.
  EXPECT_EQ(counts(*conn, "main", "orders", "customer_id", {}).value_or(json()), json::object());
  EXPECT_EQ(counts(*conn, "main", "orders", "customer_id", {nullptr}).value_or(json()), json::object());
  EXPECT_FALSE(counts(*conn, "main", "orders", "customer id", {1}).has_value());
  // Covers the three calls above together: the two with nothing to count and the one with a space
  // in the column name sent no statement.
  EXPECT_TRUE(statements().empty());
  // the SQLite catalogue reader takes plain table names only; the statement itself would quote
  auto quoted = counts(*conn, "main", "ch\"ild", "p", {1});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().display(), "Invalid parameter: Invalid identifier: ch\"ild");
  EXPECT_EQ(related(*conn, "main", "we\"ird", 1, "we\"ird ← ch\"ild").error().display(),
            "Invalid parameter: Invalid identifier: we\"ird");
}

// Groups whose keys read as one text (the number 1 and the blob x'31' in a column compared
// through its text) fold into one member: the later group's count in the first one's place. The
// report counts every row read, the repeats among them.
TEST_F(SqliteLookups, RelationCountsFoldRepeatedTexts) {
  // Five texts are asked for, but "z" matches no row and leaves no member.
  auto c = counts(*conn, "main", "tagged", "ref", {"1", "2", "x", "y", "z"});
  // The member "1" keeps its first place but shows 1, the count of the blob's group, instead of
  // the 2 of the numbers' group. The counts are not added up.
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // SQLite orders groups numbers first, then texts, then blobs: ("1",2) ("2",1) ("x",3) ("1",1) ("y",1)
  EXPECT_EQ(c->dump(), R"({"1":1,"2":1,"x":3,"y":1})");
  const auto seen = statements();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().sql, R"(SELECT CAST("ref" AS TEXT) AS fk_val, COUNT(*) AS cnt FROM "main"."tagged" )"
                             R"(WHERE CAST("ref" AS TEXT) IN (?, ?, ?, ?, ?) GROUP BY "ref")");
  // One more than the four members of the answer, because both groups that read "1" were rows of
  // the result.
  EXPECT_EQ(seen.back().row_count, 5);
}

// The counts' read: each row handed on as it is read, the texts bound in order, one report per
// statement with the rows read or the error, also when the statement fails after some rows.
TEST_F(SqliteLookups, TextBoundRowsAreHandedOnAndReported) {
  struct Case {
    std::string what, sql;
    Strings texts;
    Strings rows;                       // the first cell of each row handed on
    std::optional<std::string> error;   // the display of the failure; none: it reads every row
  };
  // An empty error text means that the read must fail but its wording is left open. Binding counts
  // from 1, so the second text for a single marker fails as parameter 2, before any row is read.
  // The length passed with the NUL case keeps the part after the NUL in the string. In the last
  // case the first half of the union yields "a" before json() rejects "{", so one row has been
  // handed on when the error comes.
  const std::vector<Case> cases = {
      {"every row, texts in order", "SELECT ? UNION ALL SELECT ?", {"a", "é"}, {"a", "é"}, std::nullopt},
      {"a text past the markers", "SELECT ?", {"a", "b"}, {},
       "Invalid parameter: encode error: parameter 2: column index out of range"},
      {"a NUL in the text is refused unsent", std::string("SELECT ?\0 -- x", 15), {"a"}, {}, ""},
      {"a table that is not there", "SELECT x FROM nowhere WHERE x = ?", {"a"}, {}, ""},
      {"a failure after the first row", "SELECT ? UNION ALL SELECT json(?)", {"a", "{"}, {"a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    statements();
    Strings handed;
    // The callbacks hold references to c and handed, which is fine because the operation is run to
    // its end within the same turn of the loop.
    auto op = sqlite::run_catalog_session<std::size_t>(*conn, [&c, &handed](sqlite::CatalogSession& s) {
      return sqlite::each_text_bound_row(s, c.sql, c.texts, [&handed](std::span<types::DbValue> cells) {
        // A failed assertion here leaves just the callback, not the test, so the read goes on to
        // the next row.
        ASSERT_EQ(cells.size(), 1u);
        handed.push_back(cells[0].to_text().value_or("<null>"));
      });
    });
    auto read = run(std::move(op));
    // Checked before success or failure is told apart, since rows handed on ahead of an error are
    // not taken back.
    EXPECT_EQ(handed, c.rows);
    const auto seen = statements();
    // Holds for the failing cases too: even the statement with a NUL, which is refused, leaves one
    // report with its text.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sql, c.sql);
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << read.error().display();
      EXPECT_EQ(*read, c.rows.size());
      EXPECT_EQ(seen[0].row_count, static_cast<std::int64_t>(c.rows.size()));
      EXPECT_FALSE(seen[0].error.has_value());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    if (!c.error->empty()) {
      EXPECT_EQ(read.error().display(), *c.error);
    }
    EXPECT_EQ(seen[0].error, read.error().display());
    // A failed read reports no row count, even where a row had already been handed on.
    EXPECT_FALSE(seen[0].row_count.has_value());
  }
}

// The column kinds (when the schema cache has none) and the count go in one blocking call on one
// connection: each statement is reported while that call runs, its connection lent out. A miss
// stores the kinds, so the next call sends the count alone, also when the count itself failed.
TEST_F(SqliteLookups, RelationCountsTakeOneBlockingCall) {
  // Guards during, which the hook fills while a count is running and the test clears and reads
  // between counts.
  std::mutex guard;
  std::vector<pool::PoolStatus> during;
  hook->then = [&](std::size_t) {
    // The pool is asked at the moment of the report, because its state afterwards would no longer
    // show the lent connection.
    const auto status = conn->pool_status();
    std::lock_guard lock(guard);
    during.push_back(status);
  };
  // A column of no known kind is compared through its text.
  const auto count_sql = [](const std::string& table, const std::string& column, bool typed) {
    // The kind changes the comparison alone; the selected text and the grouping stay the same. For
    // customer_id a known kind gives "customer_id" IN (?, ?), an unknown one CAST("customer_id" AS
    // TEXT) IN (?, ?).
    const std::string compared = typed ? "\"" + column + "\"" : "CAST(\"" + column + "\" AS TEXT)";
    return "SELECT CAST(\"" + column + "\" AS TEXT) AS fk_val, COUNT(*) AS cnt FROM \"main\".\"" + table +
           "\" WHERE " + compared + " IN (?, ?) GROUP BY \"" + column + "\"";
  };
  struct Case {
    std::string what, table, column;
    std::optional<json> answer;  // none: the count fails
    Strings sent;
  };
  const std::vector<Case> cases = {
      {"a miss reads the kinds first", "orders", "customer_id", json::parse(R"({"1":150,"2":2})"),
       {"PRAGMA table_info(\"orders\")", count_sql("orders", "customer_id", true)}},
      {"a hit sends the count alone", "orders", "customer_id", json::parse(R"({"1":150,"2":2})"),
       {count_sql("orders", "customer_id", true)}},
      // no such table: its empty record is read and kept, and the count fails
      {"a failing count after a miss", "missing", "customer_id", std::nullopt,
       {"PRAGMA table_info(\"missing\")", count_sql("missing", "customer_id", false)}},
      {"the kinds it read were kept", "missing", "customer_id", std::nullopt,
       {count_sql("missing", "customer_id", false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    statements();
    {
      // The lock lives in a block of its own so that it is released before the count runs;
      // otherwise the hook would wait for a mutex the test still holds.
      std::lock_guard lock(guard);
      during.clear();
    }
    auto got = counts(*conn, "main", c.table, c.column, {1, 2});
    const auto seen_now = statements();
    EXPECT_EQ(sql_of(seen_now), c.sent);
    if (c.answer) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.answer);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), AppError::Kind::Database);
      ASSERT_FALSE(seen_now.empty());
      EXPECT_EQ(seen_now.back().error, got.error().display());
    }
    std::lock_guard lock(guard);
    // One pool state for each statement expected, so a hit must have been reported once and a miss
    // twice.
    ASSERT_EQ(during.size(), c.sent.size());
    for (const auto& status : during) {
      EXPECT_GE(status.blocking, 1u) << "reported inside a blocking call";
      EXPECT_LT(status.idle, status.size) << "its connection still lent out";
    }
  }
  // The hook refers to guard and during, locals of this test, so it is removed before they go out
  // of scope.
  hook->then = nullptr;
}

}  // namespace
}  // namespace vellumdock::db::test
