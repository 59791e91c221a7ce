// Look-ups by key on PostgreSQL: whole cells, rows by key, relationships followed by every column
// pair of their keys (unique non-key targets, two-column keys, join tables in other schemas),
// counts of referencing rows; enum, inet and cidr keys; hostile names and values.
#include <gtest/gtest.h>

#include "db/query_engine/lookup_support.hpp"
#include "support/pgvector_standin.hpp"

namespace vellumdock::db::test {
namespace {

// The setup inserts this value and the tests look it up, so both sides must use the same constant.
constexpr std::string_view project = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// Returns the pieces that end in a semicolon and drops what follows the last one: "a;b;c" gives
// "a" and "b". Quotes are not understood, so a semicolon inside a literal would also cut the
// statement.
Strings split(const std::string& joined) {
  Strings out;
  std::size_t start = 0;
  // semi is set by the condition before the body reads it, and the step moves start past the
  // semicolon just found. The loop ends when no further semicolon is found.
  for (std::size_t semi; (semi = joined.find(';', start)) != std::string::npos; start = semi + 1) {
    out.push_back(joined.substr(start, semi - start));
  }
  return out;
}

// Beyond plain integer and text keys, the tables cover an enum, an inet and a cidr key, two-column
// references and a join table whose schema differs from both ends. As rows with shared parts
// exist, such as sites (1, 2), (1, 3) and (2, 2), a join that used one column of a pair would
// reach too much.
class PgLookups : public LookupTest<ScratchDatabase> {
 protected:
  void SetUp() override {
    // These statements go first because docs has a column of type public.vector, which must exist
    // by then.
    Strings setup = split(::vellumdock::testing::pgvector_standin_sql("public"));
    // Order matters here: types and schemas precede the tables that use them, and referenced
    // tables precede those that refer to them. Customer 1 gets 150 orders so that the default
    // limit of 100 has something to cut.
    const Strings tables = {
        "CREATE TYPE mood AS ENUM ('happy', 'sad')",
        "CREATE TABLE customers (id int PRIMARY KEY, code text UNIQUE NOT NULL, name text)",
        "INSERT INTO customers VALUES (1, 'C-A', 'Ann'), (2, 'C-B', 'Bob'), (3, 'C-C', 'Cy')",
        "CREATE TABLE orders (id int PRIMARY KEY, customer_id int REFERENCES customers, tags jsonb)",
        "INSERT INTO orders SELECT g, 1, '[\"a\"]' FROM generate_series(1, 150) g",
        "INSERT INTO orders VALUES (151, 2, '{\"b\": 1}'), (152, 2, NULL)",
        // keys to a unique column that is not the key
        "CREATE TABLE invoices (id int PRIMARY KEY, customer_code text REFERENCES customers (code))",
        "INSERT INTO invoices VALUES (1, 'C-B'), (2, 'C-B'), (3, 'C-A')",
        "CREATE TABLE badges (id int PRIMARY KEY, slug text UNIQUE NOT NULL)",
        "INSERT INTO badges VALUES (1, 'gold'), (2, 'silver'), (3, 'bronze')",
        "CREATE TABLE customer_badges (customer_code text REFERENCES customers (code), "
        "badge_slug text REFERENCES badges (slug), PRIMARY KEY (customer_code, badge_slug))",
        "INSERT INTO customer_badges VALUES ('C-A', 'silver'), ('C-A', 'bronze'), ('C-B', 'gold')",
        "CREATE TABLE users (id int PRIMARY KEY, login text)",
        "INSERT INTO users VALUES (1, 'u1'), (2, 'u2'), (3, 'u3')",
        "CREATE TABLE roles (id int PRIMARY KEY, name text)",
        "INSERT INTO roles VALUES (10, 'admin'), (11, 'dev'), (12, 'ops')",
        "CREATE TABLE user_roles (user_id int REFERENCES users, role_id int REFERENCES roles, "
        "PRIMARY KEY (user_id, role_id))",
        "INSERT INTO user_roles VALUES (1, 10), (1, 11), (2, 11)",
        // two-column keys
        "CREATE TABLE sites (id int PRIMARY KEY, region int, code int, UNIQUE (region, code))",
        "INSERT INTO sites VALUES (1, 1, 2), (2, 1, 3), (3, 2, 2)",
        "CREATE TABLE machines (id int PRIMARY KEY, region int, code int, label text, "
        "FOREIGN KEY (region, code) REFERENCES sites (region, code))",
        "INSERT INTO machines VALUES (10, 1, 2, 'a'), (11, 1, 3, 'b'), (12, 2, 2, 'c'), (13, 1, 2, 'd')",
        "CREATE TABLE tools (id int PRIMARY KEY, name text)",
        "INSERT INTO tools VALUES (100, 'saw'), (101, 'drill'), (102, 'lathe')",
        "CREATE TABLE site_tools (region int, code int, tool_id int REFERENCES tools, "
        "PRIMARY KEY (region, code, tool_id), FOREIGN KEY (region, code) REFERENCES sites (region, code))",
        "INSERT INTO site_tools VALUES (1, 2, 100), (1, 3, 101), (2, 2, 102), (1, 2, 102)",
        // a join table and a far table in schemas of their own
        "CREATE SCHEMA link",
        "CREATE SCHEMA acl",
        "CREATE TABLE acl.groups (id int PRIMARY KEY, name text)",
        "INSERT INTO acl.groups VALUES (7, 'g7'), (8, 'g8')",
        "CREATE TABLE link.member_groups (user_id int REFERENCES public.users, group_id int REFERENCES acl.groups, "
        "PRIMARY KEY (user_id, group_id))",
        "INSERT INTO link.member_groups VALUES (1, 8), (2, 7), (2, 8)",
        // keys the binder's text does not compare with
        "CREATE TABLE moods (m mood PRIMARY KEY, note text)",
        "INSERT INTO moods VALUES ('happy', 'h'), ('sad', 's')",
        "CREATE TABLE feelings (id int PRIMARY KEY, m mood REFERENCES moods)",
        "INSERT INTO feelings VALUES (1, 'happy'), (2, 'happy'), (3, 'sad')",
        "CREATE TABLE hosts (ip inet PRIMARY KEY, note text)",
        "INSERT INTO hosts VALUES ('10.0.0.1', 'one'), ('10.0.0.2', 'two')",
        "CREATE TABLE pings (id int PRIMARY KEY, ip inet REFERENCES hosts)",
        "INSERT INTO pings VALUES (1, '10.0.0.1'), (2, '10.0.0.1'), (3, '10.0.0.2')",
        "CREATE TABLE nets (n cidr PRIMARY KEY, note text)",
        "INSERT INTO nets VALUES ('10.0.0.0/8', 'ten')",
        // cells and rows
        "CREATE TABLE docs (project_id uuid, id int, k text, body text, j json, span interval, v public.vector, "
        "PRIMARY KEY (project_id, id, k))",
        "INSERT INTO docs VALUES ('" + std::string(project) +
            "', 42, 'a', repeat('é', 100000), '{\"a\": [1, 2]}', interval '1 day', '[1,2,3]'), ('" +
            std::string(project) + "', 43, 'b', NULL, NULL, NULL, NULL)",
        "CREATE TABLE people (id int PRIMARY KEY, name text, meta json, active boolean)",
        "INSERT INTO people VALUES (42, repeat('x', 5000), '{\"k\": 1}', true), (7, NULL, NULL, NULL)",
        "CREATE TABLE flags (b boolean PRIMARY KEY, note text)",
        "INSERT INTO flags VALUES (true, 'yes'), (false, 'no')",
        "CREATE TABLE loose (a int, customer_id int REFERENCES customers)",
        "CREATE TABLE \"we\"\"ird\" (id int PRIMARY KEY, note text)",
        "INSERT INTO \"we\"\"ird\" VALUES (1, 'w')",
        "CREATE TABLE \"ch\"\"ild\" (id int PRIMARY KEY, p int REFERENCES \"we\"\"ird\")",
        "INSERT INTO \"ch\"\"ild\" VALUES (5, 1), (6, 1)",
    };
    setup.insert(setup.end(), tables.begin(), tables.end());
    // Everything goes to the server in one list, with the vector statements ahead of the tables.
    create("vd_lookups", setup);
  }
};

TEST_F(PgLookups, CellValuesWholeByEveryKeyPair) {
  // All three columns of the primary key are given; id 42 has the long body and id 43, used
  // further down, has NULL cells.
  const QueryEngine::KeyPairs key = {{"project_id", project}, {"id", 42}, {"k", "a"}};
  auto body = cell(*conn, "public", "docs", key, "body");
  ASSERT_TRUE(body.has_value()) << body.error().display();
  // A body of 100000 characters must come back whole, well past the 4096 at which a record cuts
  // text.
  EXPECT_EQ(body->get<std::string>(), repeat("é", 100000));
  // Stored in a variable because reading statements() empties the record, and two checks need the
  // list.
  auto seen = statements();
  // The filter picks out the read of the table itself, so other statements recorded during the
  // call do not count. One hit means the cell was read once.
  ASSERT_EQ(holding(seen, "FROM \"public\"").size(), 1U);
  EXPECT_EQ(holding(seen, "FROM \"public\"")[0].sql,
            R"(SELECT ("body")::text FROM "public"."docs" WHERE "project_id" = $1::uuid AND "id" = $2 AND "k" = $3 LIMIT 1)");

  // json as its text, interval as text, a vector by its name and whole
  EXPECT_EQ(cell(*conn, "public", "docs", key, "j").value_or(json()), R"({"a": [1, 2]})");
  // The json and interval cells compare equal to strings: the column's text comes back as it is
  // and is not parsed into an object.
  EXPECT_EQ(cell(*conn, "public", "docs", key, "span").value_or(json()), "1 day");
  statements();
  // Unlike the json cell, a vector comes back as an array of numbers. The json library compares
  // integers and floating-point numbers by value, so 1 and 1.0 are equal here.
  EXPECT_EQ(cell(*conn, "public", "docs", key, "v").value_or(json()), json::parse("[1, 2, 3]"));
  EXPECT_EQ(statements().back().sql,
            R"(SELECT "v" FROM "public"."docs" WHERE "project_id" = $1::uuid AND "id" = $2 AND "k" = $3 LIMIT 1)");

  // no row, a NULL cell, a null key value: null
  const QueryEngine::KeyPairs second = {{"project_id", project}, {"id", 43}, {"k", "b"}};
  const QueryEngine::KeyPairs none = {{"project_id", project}, {"id", 44}, {"k", "b"}};
  const QueryEngine::KeyPairs null_key = {{"project_id", project}, {"id", nullptr}, {"k", "a"}};
  // The three keys stand for a row with a NULL body, a missing row and a null key value. A caller
  // cannot tell them apart from the result, as each one is a null without an error.
  for (const auto& k : {second, none, null_key}) {
    auto v = cell(*conn, "public", "docs", k, "body");
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_TRUE(v->is_null()) << *v;
  }
  // values stay bound however they are written
  const QueryEngine::KeyPairs hostile = {{"project_id", project}, {"id", 42}, {"k", "a' OR '1'='1"}};
  // The fallback of 1 keeps an error from being taken for the expected null.
  EXPECT_TRUE(cell(*conn, "public", "docs", hostile, "body").value_or(json(1)).is_null());
  // For a text column an object is accepted as a value and simply matches no row; for an integer
  // key the same shape is refused, as the record test shows.
  const QueryEngine::KeyPairs raw = {{"project_id", project}, {"id", 42}, {"k", {{"raw", "k"}}}};
  EXPECT_TRUE(cell(*conn, "public", "docs", raw, "body").value_or(json(1)).is_null());
}

TEST_F(PgLookups, CellValueRefusalsComeBeforeTheCatalogue) {
  // Clears what was recorded before, so that the emptiness check below speaks for these cases
  // alone.
  statements();
  struct Case {
    QueryEngine::KeyPairs pk;
    std::string column;
    std::string message;
  };
  // The first two cases are wrong in two ways, and their messages fix the order of the checks:
  // first that there is a key pair, then the column's name, then the names in the pairs.
  const std::vector<Case> cases = {
      {{}, "a b", "Invalid parameter: get_cell_value requires at least one primary key pair"},
      {{{"c d", 1}}, "a b", "Invalid parameter: Invalid identifier: a b"},
      {{{"id\"; DROP TABLE docs; --", 1}}, "body", "Invalid parameter: Invalid identifier: id\"; DROP TABLE docs; --"},
      {{{"id", 1}}, "body`", "Invalid parameter: Invalid identifier: body`"},
  };
  for (const auto& c : cases) {
    auto r = cell(*conn, "public", "docs", c.pk, c.column);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.message);
  }
  // No statement at all was recorded, so these refusals need nothing from the database.
  EXPECT_TRUE(statements().empty());
  // Names are valid here but the value is no uuid. To know that, the engine needs the column's
  // type, so statements may have been recorded, and the check below only rules out a read of docs.
  auto bad = cell(*conn, "public", "docs", {{"project_id", "nope"}}, "body");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), R"(Invalid parameter: cannot parse "nope" as Uuid)");
  EXPECT_TRUE(holding(statements(), "FROM \"public\".\"docs\"").empty());
}

TEST_F(PgLookups, RecordsByKey) {
  // The key is given as a string although the column is an integer; it is parsed, and the record
  // then holds the number 42.
  auto row = record(*conn, "public", "people", "id", "42");
  ASSERT_TRUE(row.has_value()) << row.error().display();
  ASSERT_TRUE(row->is_object()) << *row;
  // Concatenating the names checks the order as well as the set, since ordered_json keeps members
  // as they were inserted.
  std::string keys;
  for (const auto& [k, v] : row->items()) keys += k + ",";
  EXPECT_EQ(keys, "id,name,meta,active,");
  EXPECT_EQ((*row)["id"], 42);
  // 5000 characters are stored and 4096 come back; the cut is made by substring in the SQL, before
  // the text leaves the server.
  EXPECT_EQ((*row)["name"], repeat("x", 4096));
  // The json column is a string here too, because it passes through the same text cut.
  EXPECT_EQ((*row)["meta"], R"({"k": 1})");
  // Text and json columns are cast and cut, and need the alias to keep their names, while the
  // integer and the boolean are selected as they are.
  EXPECT_EQ(statements().back().sql,
            R"(SELECT "id", substring(("name")::text FROM 1 FOR 4096) AS "name", substring(("meta")::text FROM 1 FOR 4096) )"
            R"(AS "meta", "active" FROM "public"."people" WHERE "id" = $1 LIMIT 1)");
  // The cut leaves NULL as NULL, so an empty cell does not turn into an empty string.
  EXPECT_EQ(record(*conn, "public", "people", "id", 7).value_or(json()),
            json::parse(R"({"id":7,"name":null,"meta":null,"active":null})"));
  EXPECT_TRUE(record(*conn, "public", "people", "id", 8).value_or(json(1)).is_null());
  // A null key is answered like a missing row, with null and no error.
  EXPECT_TRUE(record(*conn, "public", "people", "id", nullptr).value_or(json(1)).is_null());

  // A boolean key may be written as a word or digit in a string, in either case, or as a JSON
  // boolean. "T" finds the row noted yes and "0" the one noted no.
  for (const auto& [value, note] : std::vector<std::pair<json, std::string>>{
           {"T", "yes"}, {"yes", "yes"}, {"0", "no"}, {"FALSE", "no"}, {true, "yes"}}) {
    auto flag = record(*conn, "public", "flags", "b", value);
    ASSERT_TRUE(flag.has_value()) << value << ": " << flag.error().display();
    EXPECT_EQ((*flag)["note"], note) << value;
  }

  // Drops the successful reads of people above, which contain the very text searched for after the
  // loop.
  statements();
  // The value must parse as a whole: "42; DROP TABLE people" is refused and not read as 42, and
  // 12.5 is not rounded.
  for (const auto& [value, message] : std::vector<std::pair<json, std::string>>{
           {"abc", R"(Invalid parameter: cannot parse "abc" as Integer)"},
           {12.5, "Invalid parameter: cannot parse 12.5 as Integer"},
           {json{{"raw", "1 OR 1=1"}}, R"(Invalid parameter: cannot parse {"raw":"1 OR 1=1"} as Integer)"},
           {"42; DROP TABLE people", R"(Invalid parameter: cannot parse "42; DROP TABLE people" as Integer)"}}) {
    auto r = record(*conn, "public", "people", "id", value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), message);
  }
  // The pattern includes WHERE so that it matches the row's own query and not just a mention of
  // the table.
  EXPECT_TRUE(holding(statements(), "\"people\" WHERE").empty());
  // The number 1 is refused for a boolean column, although the string "0" was accepted above.
  EXPECT_FALSE(record(*conn, "public", "flags", "b", 1).has_value());
}

TEST_F(PgLookups, RecordKeyNamesAndSchemas) {
  statements();
  // A dot is refused along with spaces, quotes and semicolons, so a key column cannot be given in
  // qualified form.
  for (const std::string name : {"a.b", "a b", "id\"", "id`", "id;"}) {
    auto r = record(*conn, "public", "people", name, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Invalid parameter: Invalid identifier: " + name);
  }
  // All five names were turned down without a statement being sent.
  EXPECT_TRUE(statements().empty());
  // a given empty schema is used as is, and the server refuses it
  auto empty = record(*conn, "", "people", "id", 42);
  ASSERT_FALSE(empty.has_value());
  // The kind tells who refused: this error comes from the server, while the engine's own refusals
  // read "Invalid parameter".
  EXPECT_EQ(empty.error().kind_name(), "Database");
  // no columns resolved there: the key is of no known kind and compared as text
  EXPECT_EQ(statements().back().sql, R"(SELECT * FROM ""."people" WHERE "id"::text = $1 LIMIT 1)");
  // quotes in table names are doubled, not refused
  EXPECT_EQ(record(*conn, "public", "we\"ird", "id", 1).value_or(json()), json::parse(R"({"id":1,"note":"w"})"));
  // The table we"ird becomes "we""ird" in the statement, in contrast to a column name with a
  // quote, which is refused.
  EXPECT_EQ(statements().back().sql, R"(SELECT "id", substring(("note")::text FROM 1 FOR 4096) AS "note" FROM )"
                                     R"("public"."we""ird" WHERE "id" = $1 LIMIT 1)");
}

TEST_F(PgLookups, EnumInetAndCidrKeysMatch) {
  // The enum column is compared through its text, with the cast on the column and not on the
  // parameter.
  EXPECT_EQ(record(*conn, "public", "moods", "m", "happy").value_or(json()), json::parse(R"({"m":"happy","note":"h"})"));
  EXPECT_EQ(statements().back().sql,
            R"(SELECT substring(("m")::text FROM 1 FOR 4096) AS "m", substring(("note")::text FROM 1 FOR 4096) AS "note" )"
            R"(FROM "public"."moods" WHERE "m"::text = $1 LIMIT 1)");
  // If the call failed, indexing the null fallback would turn it into an object with a null note,
  // so the check fails without throwing.
  EXPECT_EQ(record(*conn, "public", "hosts", "ip", "10.0.0.2").value_or(json())["note"], "two");
  // For inet and cidr the cast is on the parameter, so the comparison is between addresses or
  // networks and not between their spellings.
  EXPECT_NE(statements().back().sql.find(R"(WHERE "ip" = $1::inet LIMIT 1)"), std::string::npos);
  EXPECT_EQ(cell(*conn, "public", "nets", {{"n", "10.0.0.0/8"}}, "note").value_or(json()), "ten");
  EXPECT_EQ(statements().back().sql, R"(SELECT ("note")::text FROM "public"."nets" WHERE "n" = $1::cidr LIMIT 1)");
  EXPECT_EQ(cell(*conn, "public", "moods", {{"m", "sad"}}, "note").value_or(json()), "s");
  // a value the type cannot read is the server's refusal
  auto bad = record(*conn, "public", "hosts", "ip", "not-an-address");
  // The engine lets the malformed address through to the server, unlike a malformed integer or
  // uuid, which it refuses itself.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind_name(), "Database");

  // Both source keys are of types other than number or text, and the rows they reach have integer
  // ids, as the shared check requires.
  expect_related(*conn, "public",
                 {
                     {"moods", "happy", "moods ← feelings", {1, 2}},
                     {"hosts", "10.0.0.1", "hosts ← pings", {1, 2}},
                 });
  // Followed by hand because moods has no integer id to compare. Feeling 3 holds 'sad', so exactly
  // that one row of moods must come back.
  auto mood = related(*conn, "public", "feelings", 3, "feelings → moods");
  ASSERT_TRUE(mood.has_value()) << mood.error().display();
  ASSERT_EQ(mood->rows.size(), 1U);
  EXPECT_EQ(mood->rows.row(0)["m"], "sad");
  auto host = related(*conn, "public", "pings", 3, "pings → hosts");
  ASSERT_TRUE(host.has_value()) << host.error().display();
  ASSERT_EQ(host->rows.size(), 1U);
  EXPECT_EQ(host->rows.row(0)["note"], "two");

  // "none" is not a label of the enum. PostgreSQL rejects a cast of an unknown label, so the call
  // succeeds only because the comparison goes through text; the value merely gets no entry.
  auto moods = counts(*conn, "public", "feelings", "m", {"happy", "sad", "none"});
  ASSERT_TRUE(moods.has_value()) << moods.error().display();
  EXPECT_EQ(moods->size(), 2U) << *moods;
  EXPECT_EQ((*moods)["happy"], 2);
  EXPECT_EQ((*moods)["sad"], 1);
  auto ips = counts(*conn, "public", "pings", "ip", {"10.0.0.1", "10.0.0.2", "10.9.9.9"});
  ASSERT_TRUE(ips.has_value()) << ips.error().display();
  EXPECT_EQ(statements().back().sql, R"(SELECT "ip"::text AS fk_val, COUNT(*)::bigint AS cnt FROM "public"."pings" )"
                                     R"(WHERE "ip" = ANY($1::inet[]) GROUP BY "ip")");
  EXPECT_EQ(ips->size(), 2U) << *ips;  // the server's text of an address carries its mask
  EXPECT_EQ((*ips)["10.0.0.1/32"], 2);
}

TEST_F(PgLookups, RelatedRowsAlongEveryKindAndPair) {
  // Traced through the join tables: customer 1 is C-A, whose badges silver and bronze are ids 2
  // and 3; site 1 is (1, 2), linked to tools 100 and 102. User 3 has no roles, and the expected
  // result is an empty set, not an error.
  expect_related(*conn, "public",
                 {
                     {"customers", 2, "customers ← orders", {151, 152}},
                     {"orders", 151, "orders → customers", {2}},
                     {"orders", "151", "orders → customers", {2}},
                     {"users", 1, "users ↔ roles (via user_roles)", {10, 11}},
                     {"roles", 11, "roles ↔ users (via user_roles)", {1, 2}},
                     {"users", 3, "users ↔ roles (via user_roles)", {}},
                     // a key to a unique column that is not the primary key
                     {"customers", 1, "customers ← invoices", {3}},
                     {"customers", 2, "customers ← invoices", {1, 2}},
                     {"invoices", 3, "invoices → customers", {1}},
                     {"customers", 1, "customers ↔ badges (via customer_badges)", {2, 3}},
                     {"badges", 1, "badges ↔ customers (via customer_badges)", {2}},
                     // two-column keys
                     {"sites", 1, "sites ← machines", {10, 13}},
                     {"machines", 11, "machines → sites", {2}},
                     {"sites", 1, "sites ↔ tools (via site_tools)", {100, 102}},
                     {"sites", 2, "sites ↔ tools (via site_tools)", {101}},
                     {"tools", 102, "tools ↔ sites (via site_tools)", {1, 3}},
                     // the join table and the far table in their own schemas
                     {"users", 1, "users ↔ groups (via member_groups)", {8}},
                     {"users", 2, "users ↔ groups (via member_groups)", {7, 8}},
                     // names with quotes
                     {"we\"ird", 1, "we\"ird ← ch\"ild", {5, 6}},
                     {"ch\"ild", 5, "ch\"ild → we\"ird", {1}},
                 });
  // The schema passed in is the one of the starting table, here acl, while the join table is in
  // link and the users reached are in public. Group 7 is held by user 2 alone.
  expect_related(*conn, "acl", {{"groups", 7, "groups ↔ users (via member_groups)", {2}}});

  // the plain one-column forms keep their templates
  statements();
  ASSERT_TRUE(related(*conn, "public", "customers", 2, "customers ← orders").has_value());
  // orders refers to the very column the key is given for, so the value is compared with
  // customer_id directly and customers is not read.
  EXPECT_EQ(statements().back().sql, R"(SELECT * FROM "public"."orders" WHERE "customer_id" = $1 LIMIT 100)");
  ASSERT_TRUE(related(*conn, "public", "orders", 1, "orders → customers").has_value());
  // Towards the parent, the starting row has to be read first to get its customer_id, hence the
  // inner select.
  EXPECT_EQ(statements().back().sql, R"(SELECT t.* FROM "public"."customers" t WHERE t."id" = (SELECT s."customer_id" )"
                                     R"(FROM "public"."orders" s WHERE s."id" = $1 LIMIT 1) LIMIT 100)");
  ASSERT_TRUE(related(*conn, "public", "users", 1, "users ↔ roles (via user_roles)").has_value());
  // Through a join table the given key is matched on one side of it and the far table is joined on
  // the other.
  EXPECT_EQ(statements().back().sql, R"(SELECT t.* FROM "public"."roles" t JOIN "public"."user_roles" j ON )"
                                     R"(j."role_id" = t."id" WHERE j."user_id" = $1 LIMIT 100)");
  ASSERT_TRUE(related(*conn, "public", "customers", 1, "customers ← invoices").has_value());
  // invoices refers to code while the key given is an id, so the short form would compare the
  // wrong values. The customer's row is looked up by id and its code is matched within EXISTS.
  EXPECT_EQ(statements().back().sql,
            R"(SELECT t.* FROM "public"."invoices" t WHERE EXISTS (SELECT 1 FROM "public"."customers" s WHERE )"
            R"(s."id" = $1 AND t."customer_code" = s."code") LIMIT 100)");
  ASSERT_TRUE(related(*conn, "public", "users", 1, "users ↔ groups (via member_groups)").has_value());
  // The same shape as for roles, with each table named in its own schema and not in the one passed
  // to the call.
  EXPECT_EQ(statements().back().sql, R"(SELECT t.* FROM "acl"."groups" t JOIN "link"."member_groups" j ON )"
                                     R"(j."group_id" = t."id" WHERE j."user_id" = $1 LIMIT 100)");
}

TEST_F(PgLookups, RelatedLimitsAndRefusals) {
  struct Limit {
    std::optional<std::int64_t> limit;
    std::string tail;
    std::size_t rows;
  };
  // 10000 is the cap itself and passes unchanged, while 50000 is lowered to it. 0 is a limit like
  // any other and returns no rows, so it is not taken for an absent one.
  for (const auto& l : std::vector<Limit>{{std::nullopt, "LIMIT 100", 100}, {50000, "LIMIT 10000", 150},
                                          {10000, "LIMIT 10000", 150}, {0, "LIMIT 0", 0}}) {
    auto r = related(*conn, "public", "customers", 1, "customers ← orders", l.limit);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // ends_with and not a search, because "LIMIT 100" also occurs inside "LIMIT 10000".
    EXPECT_TRUE(r->sql->ends_with(l.tail)) << *r->sql;
    EXPECT_EQ(r->rows.size(), l.rows);
  }
  // The loop above ran statements with LIMIT 100, which would otherwise fail the check after the
  // refusals.
  statements();
  struct Refusal {
    std::string table;
    json key;
    std::string relationship;
    std::optional<std::int64_t> limit;
    std::string message;
  };
  // Names must match exactly: another case or a trailing space is already a different
  // relationship. A key is parsed by the type of the source table's primary key even where the
  // relationship runs over a text column, as for invoices.
  const std::vector<Refusal> refusals = {
      {"customers", 1, "customers ← orders", -1, "Invalid parameter: limit must not be negative, got -1"},
      {"customers", 1, "customers ← nothing", std::nullopt, "Invalid parameter: Relationship not found: customers ← nothing"},
      {"customers", 1, "Customers ← Orders", std::nullopt, "Invalid parameter: Relationship not found: Customers ← Orders"},
      {"customers", 1, "customers ← orders ", std::nullopt, "Invalid parameter: Relationship not found: customers ← orders "},
      {"loose", 1, "loose → customers", std::nullopt, "Invalid parameter: Source table has no PK"},
      {"customers", "abc", "customers ← orders", std::nullopt, R"(Invalid parameter: cannot parse "abc" as Integer)"},
      {"customers", json{{"raw", "1) OR (1=1"}}, "customers ← invoices", std::nullopt,
       R"(Invalid parameter: cannot parse {"raw":"1) OR (1=1"} as Integer)"},
  };
  for (const auto& f : refusals) {
    auto r = related(*conn, "public", f.table, f.key, f.relationship, f.limit);
    ASSERT_FALSE(r.has_value()) << f.relationship;
    EXPECT_EQ(r.error().display(), f.message);
  }
  // Read once into a variable, since a second call would return an empty list and make its check
  // pass for nothing.
  const auto seen = statements();
  // The default limit would be in the statement of a call that gave none, so finding no LIMIT 100
  // shows that those calls did not reach the related table. The negative limit gets a check of its
  // own.
  EXPECT_TRUE(holding(seen, "LIMIT 100").empty());
  EXPECT_TRUE(holding(seen, "LIMIT -1").empty());
  // a null key reaches no row
  auto none = related(*conn, "public", "customers", nullptr, "customers ← orders");
  // A null key succeeds with zero rows, whereas a key of the wrong type is an error.
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(none->rows.size(), 0U);
}

TEST_F(PgLookups, RelationCounts) {
  // The null is left out, 1 and "1" name the same customer and are not counted twice, and customer
  // 3 has no orders. Only "1" and "2" remain.
  auto c = counts(*conn, "public", "orders", "customer_id", {1, nullptr, "1", 2, 3});
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // Without ORDER BY the server may return the groups in any order, so the entries are checked by
  // name and the size rules out extras.
  EXPECT_EQ(c->size(), 2U) << *c;
  EXPECT_EQ((*c)["1"], 150);
  EXPECT_EQ((*c)["2"], 2);
  auto seen = statements();
  ASSERT_EQ(holding(seen, "AS fk_val").size(), 1U);
  // The keys travel as a single array parameter, so the statement is the same for any number of
  // them.
  EXPECT_EQ(holding(seen, "AS fk_val")[0].sql,
            R"(SELECT "customer_id"::text AS fk_val, COUNT(*)::bigint AS cnt FROM "public"."orders" )"
            R"(WHERE "customer_id" = ANY($1::bigint[]) GROUP BY "customer_id")");

  // Customer 1's 150 orders hold ["a"] in tags, order 151 holds an object and order 152 holds
  // NULL. A jsonb column is compared through the server's text of it.
  auto tags = counts(*conn, "public", "orders", "tags", {json::array({"a"}), json{{"b", 1}}});
  ASSERT_TRUE(tags.has_value()) << tags.error().display();
  EXPECT_EQ(statements().back().sql,
            R"(SELECT format('%s', "tags") AS fk_val, COUNT(*)::bigint AS cnt FROM "public"."orders" )"
            R"(WHERE format('%s', "tags") = ANY($1::text[]) GROUP BY "tags")");
  // The array's text is the same on both sides and matches 150 rows. The object is sent without a
  // space after the colon and so misses the row that holds the same value.
  EXPECT_EQ(*tags, json::parse(R"({"[\"a\"]":150})")) << *tags;  // the server writes {"b": 1}
  // a json (not jsonb) column has no equality for its GROUP BY: the server refuses
  auto plain_json = counts(*conn, "public", "docs", "j", {"{}"});
  ASSERT_FALSE(plain_json.has_value());
  EXPECT_EQ(plain_json.error().kind_name(), "Database");
  // Empties the record so that the check below covers just the calls with nothing to count and the
  // one with an invalid name.
  statements();

  for (const auto& values : {std::vector<json>{}, std::vector<json>{nullptr}}) {
    EXPECT_EQ(counts(*conn, "public", "orders", "customer_id", values).value_or(json()), json::object());
  }
  auto spaced = counts(*conn, "public", "orders", "customer id", {1});
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error().display(), "Invalid parameter: Invalid identifier: customer id");
  EXPECT_TRUE(statements().empty());

  // Here the server refuses the value when it reads the array as bigint[]; a look-up by record
  // refuses the same string before querying the table.
  auto abc = counts(*conn, "public", "orders", "customer_id", {"abc"});
  ASSERT_FALSE(abc.has_value());
  EXPECT_EQ(abc.error().kind_name(), "Database");
  // a text key that tries to leave its array stays one element
  EXPECT_EQ(counts(*conn, "public", "customers", "code", {"C-A\",\"C-B", "C-C"}).value_or(json()),
            json::parse(R"({"C-C":1})"));
  // Rows 5 and 6 both refer to parent 1, and the quote in the table's name is handled as in the
  // other look-ups.
  EXPECT_EQ(counts(*conn, "public", "ch\"ild", "p", {1}).value_or(json()), json::parse(R"({"1":2})"));
  // a column the kinds do not hold is compared as text
  auto missing = counts(*conn, "public", "orders", "nope", {1});
  ASSERT_FALSE(missing.has_value());
  // The statement was sent and recorded although the call failed, so its text shows the fallback:
  // both the column and the array are text.
  EXPECT_NE(statements().back().sql.find(R"(WHERE format('%s', "nope") = ANY($1::text[]))"), std::string::npos);
}

}  // namespace
}  // namespace vellumdock::db::test
