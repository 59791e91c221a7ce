// Foreign keys, join tables and relationships on SQLite, and the cached column typing.
#include <gtest/gtest.h>

#include <filesystem>

#include "codec/json_writer.hpp"
#include "db/introspector/join_table_cases.hpp"
#include "db/introspector/sqlite_support.hpp"

namespace vellumdock::db::test {
namespace {

using types::ColumnKind;
using types::ForeignKeyInfo;
using types::Relationship;
using types::RelationshipType;

// Renders a whole key as one string, so one comparison covers names, schemas, tables and column
// pairing. The comma after every column is deliberate: it keeps empty names visible, so two
// unknown parent columns read as (,,) and one as (,).
std::string key_text(const ForeignKeyInfo& k) {
  std::string out = k.constraint_name + ": " + k.from_schema + "." + k.from_table + " (";
  for (const auto& c : k.from_columns) out += c + ",";
  out += ") -> " + k.to_schema + "." + k.to_table + " (";
  for (const auto& c : k.to_columns) out += c + ",";
  return out + ")";
}

// Keeps the input order, so comparing the texts checks the sorting as well.
Strings keys_text(const std::vector<ForeignKeyInfo>& keys) {
  Strings out;
  for (const auto& k : keys) out.push_back(key_text(k));
  return out;
}

// The helpers return text instead of records, and on failure they record the error and give an
// empty list. None of them empties the statement log, so a test that counts statements must take
// the log itself before the call it measures.
class KeysSqlite : public SqliteFile {
 protected:
  void SetUp() override { create(sqlite_shop_setup); }
  // The schema is passed on as given and comes back in the results; the test with "any schema"
  // relies on that.
  Strings outgoing(const std::string& table, const std::string& schema = "main") {
    auto keys = run(SqliteIntrospector::get_foreign_keys(*conn, schema, table));
    EXPECT_TRUE(keys.has_value()) << keys.error().display();
    return keys ? keys_text(*keys) : Strings{};
  }
  Strings incoming(const std::string& table, const std::string& schema = "main") {
    auto keys = run(SqliteIntrospector::get_inverse_foreign_keys(*conn, schema, table));
    EXPECT_TRUE(keys.has_value()) << keys.error().display();
    return keys ? keys_text(*keys) : Strings{};
  }
  Strings relationships(const std::string& table) {
    auto rels = run(SqliteIntrospector::get_relationships(*conn, "main", table, {}));
    EXPECT_TRUE(rels.has_value()) << rels.error().display();
    return rels ? names_of(*rels) : Strings{};
  }
};

// A parent named without columns is read once for its primary key, which fills the columns in key
// order.
TEST_F(KeysSqlite, OutgoingKeysByKeyNumber) {
  EXPECT_EQ(outgoing("order_items"),
            (Strings{"fk_order_items_0: main.order_items (product_id,variant,) -> main.products (id,variant,)",
                     "fk_order_items_1: main.order_items (order_id,) -> main.orders (id,)"}));
  // Key 0 names products without columns, which costs the extra table_info read. Key 1 spells out
  // orders (id), so orders is not read.
  EXPECT_EQ(sql_of(statements()),
            (Strings{"PRAGMA foreign_key_list(\"order_items\")", "PRAGMA table_info(\"products\")"}));
  EXPECT_EQ(outgoing("sqlite3_cache"), (Strings{"fk_sqlite3_cache_0: main.sqlite3_cache (user_id,) -> main.users (id,)"}));
  EXPECT_EQ(outgoing("sessions"), (Strings{"fk_sessions_0: main.sessions (user_id,) -> main.Users (id,)"}))
      << "the parent as written";
  EXPECT_EQ(outgoing("employees", "any schema"),
            (Strings{"fk_employees_0: any schema.employees (manager_id,) -> any schema.employees (id,)"}));
  EXPECT_TRUE(outgoing("customers").empty());
  EXPECT_TRUE(outgoing("order_totals").empty()) << "a view has no keys";
  EXPECT_TRUE(outgoing("nothing_here").empty());
  EXPECT_TRUE(outgoing("").empty()) << "the empty name passes the check and names nothing";
  // Seven calls since the log was last taken: one foreign_key_list each, plus the table_info of
  // users, makes eight.
  EXPECT_EQ(sql_of(statements()).size(), 8u) << "one statement each, and users read for sqlite3_cache's key";
}

TEST_F(KeysSqlite, IncomingKeysScanEveryUserTable) {
  // SQLite reserves names that start with sqlite_, and neither sqlite3_cache nor SQLiteLog does. A
  // filter such as LIKE 'sqlite_%' would still hide both, since the underscore there matches any
  // character and LIKE ignores ASCII case.
  EXPECT_EQ(incoming("users"),
            (Strings{"fk_sessions_0: main.sessions (user_id,) -> main.users (id,)",
                     "fk_sqlite3_cache_0: main.sqlite3_cache (user_id,) -> main.users (id,)",
                     "fk_SQLiteLog_0: main.SQLiteLog (user_id,) -> main.users (id,)",
                     "fk_follows_0: main.follows (followed_id,) -> main.users (id,)",
                     "fk_follows_1: main.follows (follower_id,) -> main.users (id,)"}))
      << "REFERENCES Users is a key to users; sqlite3_cache and SQLiteLog are user tables";
  const auto scan = sql_of(statements());
  // The parent's primary key is read after the scan of the referencing tables, not for each key
  // found.
  EXPECT_EQ(scan.back(), "PRAGMA table_info(\"users\")") << "for the key named without columns, once";
  EXPECT_EQ(std::ranges::count(scan, std::string("PRAGMA table_info(\"users\")")), 1);
  EXPECT_EQ(incoming("USERS").size(), 5u) << "the table argument in any case";
  EXPECT_EQ(incoming("employees"),
            (Strings{"fk_employees_0: main.employees (manager_id,) -> main.employees (id,)"}))
      << "a table's keys to itself are incoming keys too";
  EXPECT_EQ(incoming("orders"),
            (Strings{"fk_order_items_1: main.order_items (order_id,) -> main.orders (id,)",
                     "fk_order_tags_1: main.order_tags (order_id,) -> main.orders (id,)"}))
      << "the table named order items gives none";
  // The schema argument lands on both sides of the key, from_schema and to_schema.
  EXPECT_EQ(incoming("products", "s"),
            (Strings{"fk_order_items_0: s.order_items (product_id,variant,) -> s.products (id,variant,)"}));
  EXPECT_TRUE(incoming("order_items").empty());
  // Here the name is the target and does not go into a statement of its own. Where a read needs
  // the table's own statement, as in resolve_columns below, the same name is refused.
  EXPECT_TRUE(incoming("order items").empty()) << "only compared: no error";
}

TEST_F(KeysSqlite, ParentsMissingOrWithoutAPrimaryKeyLeaveTheColumnsEmpty) {
  ASSERT_TRUE(ok(conn->execute_raw("CREATE TABLE loose (a INTEGER)")));
  // SQLite accepts a key to a table that does not exist, so the missing parent first shows when
  // the key is read.
  ASSERT_TRUE(ok(conn->execute_raw(
      "CREATE TABLE dangling (x INTEGER REFERENCES gone, y INTEGER, z INTEGER REFERENCES loose, "
      "FOREIGN KEY (x, y) REFERENCES gone)")));
  // SQLite numbers keys from the last declared to the first: the composite key at the end is 0, z
  // is 1 and x is 2. Each child column still gets an entry on the parent side, an empty one, so
  // both column lists stay equally long.
  EXPECT_EQ(outgoing("dangling"), (Strings{"fk_dangling_0: main.dangling (x,y,) -> main.gone (,,)",
                                           "fk_dangling_1: main.dangling (z,) -> main.loose (,)",
                                           "fk_dangling_2: main.dangling (x,) -> main.gone (,)"}));
  EXPECT_EQ(incoming("gone").size(), 2u) << "keys to a missing parent are still incoming keys";
}

// The join-table rule on SQLite: foreign-key rows are counted (a column in two keys counts
// twice), and no column may be outside every key and the primary key. `statements`: what the
// test sends.
struct JoinCase {
  std::string name;
  // May be empty: the cases for a missing table and for a refused name create nothing.
  Strings setup;
  std::string table;
  bool verdict;
  // 0 when the name is refused before anything is sent, 1 when the foreign-key rows already number
  // fewer than two, 2 when the table's columns are read as well.
  std::size_t statements;
};

// Created once before all the cases. jpair has a two-column primary key so that j5 and j11 can
// point a composite key at it.
const Strings join_parents = {
    "CREATE TABLE ja (id INTEGER PRIMARY KEY)",
    "CREATE TABLE jb (id INTEGER PRIMARY KEY)",
    "CREATE TABLE jc (id INTEGER PRIMARY KEY)",
    "CREATE TABLE jpair (x INTEGER, y INTEGER, PRIMARY KEY (x, y))",
};

// Rows are counted per column of a key. j5 has one key over x and y, so two rows, and passes; j7
// has two keys over a_id, also two rows, and passes too; j8 has one row and stops there. j3 and
// j12 have rows enough but fail on created_at and note, which lie outside every key.
const std::vector<JoinCase> join_cases = {
    {"two_keys_primary_key_of_both",
     {"CREATE TABLE j1 (a_id INTEGER REFERENCES ja (id), b_id INTEGER REFERENCES jb (id), PRIMARY KEY (a_id, b_id))"},
     "j1", true, 2},
    {"surrogate_key_and_two_keys",
     {"CREATE TABLE j2 (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES ja (id), b_id INTEGER REFERENCES jb (id))"},
     "j2", true, 2},
    {"surrogate_key_two_keys_and_created_at",
     {"CREATE TABLE j3 (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES ja (id), b_id INTEGER REFERENCES jb (id), "
      "created_at TIMESTAMP)"},
     "j3", false, 2},
    {"two_keys_no_primary_key",
     {"CREATE TABLE j4 (a_id INTEGER REFERENCES ja (id), b_id INTEGER REFERENCES jb (id))"}, "j4", true, 2},
    {"one_composite_key_of_two_columns",
     {"CREATE TABLE j5 (x INTEGER, y INTEGER, PRIMARY KEY (x, y), FOREIGN KEY (x, y) REFERENCES jpair (x, y))"},
     "j5", true, 2},
    {"three_keys",
     {"CREATE TABLE j6 (a_id INTEGER REFERENCES ja (id), b_id INTEGER REFERENCES jb (id), "
      "c_id INTEGER REFERENCES jc (id))"},
     "j6", true, 2},
    // Here SQLite parts from the other engines, which count the column once.
    {"one_column_in_two_keys",
     {"CREATE TABLE j7 (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES ja (id), FOREIGN KEY (a_id) REFERENCES jb (id))"},
     "j7", true, 2},
    {"one_key_column", {"CREATE TABLE j8 (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES ja (id))"}, "j8", false, 1},
    {"a_view", {"CREATE VIEW j9 AS SELECT id AS a_id, id AS b_id FROM ja"}, "j9", false, 1},
    {"no_constraints", {"CREATE TABLE j10 (a INTEGER, b INTEGER)"}, "j10", false, 1},
    {"composite_key_join_table",
     {"CREATE TABLE j11 (x INTEGER, y INTEGER, c_id INTEGER REFERENCES jc (id), PRIMARY KEY (x, y, c_id), "
      "FOREIGN KEY (x, y) REFERENCES jpair (x, y))"},
     "j11", true, 2},
    {"extra_payload_column_without_primary_key",
     {"CREATE TABLE j12 (a_id INTEGER REFERENCES ja (id), b_id INTEGER REFERENCES jb (id), note TEXT)"},
     "j12", false, 2},
    {"missing_table", {}, "j_missing", false, 1},
    {"hyphenated_name", {}, "j-13", false, 0},
};

TEST_F(KeysSqlite, JoinTableCases) {
  for (const auto& sql : join_parents) ASSERT_TRUE(ok(conn->execute_raw(sql)));
  for (const auto& c : join_cases) {
    // All tables are created before the first verdict is asked for, because the relationships read
    // after the loop needs them side by side in one file.
    for (const auto& sql : c.setup) ASSERT_TRUE(ok(conn->execute_raw(sql))) << sql;
  }
  statements();
  for (const auto& c : join_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(SqliteIntrospector::detect_join_table(*conn, c.table)), c.verdict);
    EXPECT_EQ(statements().size(), c.statements);
    EXPECT_EQ(run(SchemaIntrospector::detect_join_table(*conn, "main", c.table)), c.verdict) << "through the dispatch";
    // Drops what the dispatch call sent, so the next case's count starts at zero.
    statements();
  }
  // The verdicts that come with the incoming keys follow the same rule: read from ja, a join
  // table leads on to its other parents, any other table is one-to-many.
  auto rels = run(SqliteIntrospector::get_relationships(*conn, "main", "ja", {}));
  ASSERT_TRUE(rels.has_value()) << rels.error().display();
  std::size_t referencing = 0;
  for (const auto& c : join_cases) {
    // Whether a case references ja is read from its own DDL, so a new case joins the check without
    // being listed here. The view j9 selects from ja but has no REFERENCES and is left out.
    const bool to_ja = std::ranges::any_of(c.setup, [](const std::string& sql) { return sql.find("REFERENCES ja") != std::string::npos; });
    if (!to_ja) continue;
    SCOPED_TRACE(c.name);
    ++referencing;
    // join_table is optional, and an empty optional equals no string, so one-to-many entries
    // cannot match here.
    const bool via = std::ranges::any_of(*rels, [&](const Relationship& r) { return r.join_table == c.table; });
    const bool one_to_many = std::ranges::any_of(*rels, [&](const Relationship& r) {
      return r.relationship_type == RelationshipType::OneToMany && r.to_table == c.table;
    });
    // The two checks together demand exactly one form: a join table shows up as a way through and
    // not as one-to-many, any other table the reverse.
    EXPECT_EQ(via, c.verdict);
    EXPECT_EQ(one_to_many, !c.verdict);
  }
  // Guards against a loop that skips everything: j1, j2, j3, j4, j6, j7, j8 and j12 reference ja.
  EXPECT_EQ(referencing, 8u);
}

// The cases every engine runs (join_table_cases.hpp), each in a file of its own. A case whose
// statements fail runs on a closed handle: false, like any failed test.
class SharedJoinCases : public SqliteFile {};

TEST_F(SharedJoinCases, EachCaseGivesTheSqliteVerdict) {
  for (const auto& c : join_table_cases) {
    SCOPED_TRACE(c.name);
    // The handle is closed and released before its file is deleted. The file has to go because
    // every case asks about a table named j, and a second CREATE TABLE j in the same file would
    // fail.
    if (conn) run(conn->close());
    conn.reset();
    std::filesystem::remove(dir.path() / "catalog.sqlite");
    Strings setup = join_base_sqlite;
    setup.push_back(c.sqlite_ddl);
    // A fatal assertion inside create only leaves create itself; the macro ends this test as well,
    // so no verdict is asked of a half-built file.
    ASSERT_NO_FATAL_FAILURE(create(setup));
    if (c.break_after) run(conn->close());
    // With break_after set the handle is closed by now, so false is expected whatever verdict the
    // case lists.
    EXPECT_EQ(run(SchemaIntrospector::detect_join_table(*conn, "main", "j")), c.break_after ? false : c.sqlite_verdict);
  }
}

TEST_F(KeysSqlite, AFailingJoinTestAnswersNo) {
  auto closed = open();
  run(closed.close());
  statements();
  // order_tags is a join table, as the last line of this test confirms, so false here stems from
  // the closed handle. The log shows one statement: the test gives up at the first error.
  EXPECT_FALSE(run(SqliteIntrospector::detect_join_table(closed, "order_tags")));
  const auto seen_now = statements();
  ASSERT_EQ(seen_now.size(), 1u);
  EXPECT_TRUE(seen_now[0].error.has_value());

  ExclusiveLock lock(path);
  // One statement, the key list, gets through and the next one fails. This covers the second point
  // at which the test can break off.
  fail_statement_after(lock, 1);  // the table's columns
  EXPECT_FALSE(run(SqliteIntrospector::detect_join_table(*conn, "order_tags")));
  hook->then = nullptr;
  const auto locked = statements();
  ASSERT_EQ(locked.size(), 2u);
  EXPECT_TRUE(locked[1].error.has_value());
  // The false given after a failure is not kept as a verdict: the next call tests the table
  // afresh.
  EXPECT_TRUE(run(SqliteIntrospector::detect_join_table(*conn, "order_tags"))) << "the same table, readable again";
}

TEST_F(KeysSqlite, Relationships) {
  auto orders = run(SqliteIntrospector::get_relationships(*conn, "main", "orders", {}));
  ASSERT_TRUE(orders.has_value()) << orders.error().display();
  // Fatal on purpose, since the lines below index into the list. Outgoing entries come before
  // incoming ones.
  ASSERT_EQ(names_of(*orders),
            (Strings{"orders → customers", "orders ← order_items", "orders ↔ tags (via order_tags)"}));
  EXPECT_EQ((*orders)[0].relationship_type, RelationshipType::ManyToOne);
  EXPECT_EQ((*orders)[0].to_table, "customers");
  EXPECT_EQ((*orders)[1].relationship_type, RelationshipType::OneToMany);
  EXPECT_EQ((*orders)[1].to_table, "order_items");
  EXPECT_EQ((*orders)[1].foreign_key.constraint_name, "fk_order_items_1");
  EXPECT_FALSE((*orders)[1].join_table.has_value());
  const auto& tags = (*orders)[2];
  EXPECT_EQ(tags.relationship_type, RelationshipType::ManyToMany);
  EXPECT_EQ(tags.join_table, std::optional<std::string>("order_tags"));
  // foreign_key is the join table's key back to orders, join_table_fk its key onward to tags. Both
  // start at order_tags, so the entry describes the whole path.
  EXPECT_EQ(key_text(tags.foreign_key), "fk_order_tags_1: main.order_tags (order_id,) -> main.orders (id,)");
  ASSERT_TRUE(tags.join_table_fk.has_value());
  EXPECT_EQ(key_text(*tags.join_table_fk), "fk_order_tags_0: main.order_tags (tag_id,) -> main.tags (id,)");

  EXPECT_EQ(relationships("tags"), (Strings{"tags ↔ orders (via order_tags)"}));
  // Asked about directly, a join table is listed by its plain outgoing keys, in key-number order:
  // 0 leads to tags, 1 to orders.
  EXPECT_EQ(relationships("order_tags"), (Strings{"order_tags → tags", "order_tags → orders"}));
  EXPECT_EQ(relationships("users"), (Strings{"users ← sessions", "users ← sqlite3_cache", "users ← SQLiteLog"}))
      << "follows has both keys to users and gives users nothing";
  // transfers has two keys to accounts and one to currencies. From accounts that is two incoming
  // keys with one way on each; from currencies it is one incoming key with two ways on. Both sides
  // therefore get two entries.
  EXPECT_EQ(relationships("accounts"),
            (Strings{"accounts ↔ currencies (via transfers)", "accounts ↔ currencies (via transfers)"}));
  EXPECT_EQ(relationships("currencies"),
            (Strings{"currencies ↔ accounts (via transfers)", "currencies ↔ accounts (via transfers)"}));
  EXPECT_EQ(relationships("employees"), (Strings{"employees → employees", "employees ← employees"}));
  EXPECT_EQ(relationships("products"), (Strings{"products ← order_items"}));
  EXPECT_TRUE(relationships("empty_table").empty());

  auto twice = run(SqliteIntrospector::get_relationships(*conn, "main", "accounts", {}));
  ASSERT_TRUE(twice.has_value());
  // The two entries read alike by name, so the differing incoming key is what tells them apart.
  EXPECT_NE(twice->at(0).foreign_key.constraint_name, twice->at(1).foreign_key.constraint_name);
  auto self = run(SqliteIntrospector::get_relationships(*conn, "main", "employees", {}));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(codec::to_json(self->at(0).foreign_key), codec::to_json(self->at(1).foreign_key)) << "one key, both ways";

  // Known verdicts decide without a test.
  statements();
  // order_tags passes the join test, so a false verdict that changes the result proves the map was
  // used.
  const JoinTableVerdicts not_join{{"main.order_tags", false}};
  auto known = run(SqliteIntrospector::get_relationships(*conn, "main", "tags", not_join));
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(names_of(*known), (Strings{"tags ← order_tags"}));
  // The scan for incoming keys reads key lists in any case, so the absence of a join test shows in
  // the column read, its second statement.
  for (const auto& s : statements()) EXPECT_NE(s.sql, "PRAGMA table_info(\"order_tags\")");

  auto via = run(SchemaIntrospector::get_relationships(*conn, "main", "orders", {}));
  ASSERT_TRUE(via.has_value());
  EXPECT_EQ(codec::to_json(*via), codec::to_json(*orders)) << "the dispatch gives the reader's answer";
}

// The cached column typing: the stored record is the one handed back, a second call reads
// nothing, a failure stores nothing.
TEST_F(KeysSqlite, ResolveColumnTypes) {
  // The cache is queried under the connection's own key, so the test sees the record the
  // introspector stored and not merely its answer.
  const std::string key = conn->cache_key("main", "orders");
  auto kinds = run(SqliteIntrospector::resolve_column_types(*conn, "main", "orders"));
  ASSERT_TRUE(kinds.has_value()) << kinds.error().display();
  EXPECT_EQ(sql_of(statements()), (Strings{"PRAGMA table_info(\"orders\")"}));
  // note has no declared type. Its expected kind is asked of the dialect instead of being written
  // out, so this test does not fix what an empty type maps to.
  const ColumnKinds expected_kinds = {{"customer_id", ColumnKind::Integer},
                                      {"id", ColumnKind::Integer},
                                      {"note", sqlite::SqliteDialect::column_kind_from_sqlite_type("")},
                                      {"placed_at", ColumnKind::Timestamp}};
  EXPECT_EQ(*kinds, expected_kinds);
  auto stored = run(cache->get_resolved_columns(key));
  ASSERT_TRUE(stored.has_value()) << "stored before the answer";
  // The record's names keep the table's column order, unlike the expected kinds above, which are
  // listed by name.
  EXPECT_EQ(stored->column_names, (Strings{"id", "customer_id", "placed_at", "note"}));
  EXPECT_EQ(stored->primary_key, (Strings{"id"}));
  // The declared text is kept beside the kind derived from it: DATETIME here, Timestamp among the
  // kinds.
  EXPECT_EQ(stored->column_data_types.at("placed_at"), "DATETIME") << "the declared type";
  EXPECT_EQ(stored->column_data_types.at("note"), "");

  auto again = run(SqliteIntrospector::resolve_column_types(*conn, "main", "orders"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *kinds);
  EXPECT_TRUE(statements().empty()) << "served from the cache";

  auto record = run(SqliteIntrospector::resolve_columns(*conn, "main", "products"));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(statements().size(), 1u);
  // The record returned and the record stored are compared field by field, so a difference between
  // the first answer and later cached ones would show.
  auto served = run(cache->get_resolved_columns(conn->cache_key("main", "products")));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->column_names, record->column_names);
  // Both columns of the composite key are kept, in key order.
  EXPECT_EQ(served->primary_key, (Strings{"id", "variant"}));
  EXPECT_EQ(served->primary_key, record->primary_key);
  EXPECT_EQ(served->column_kinds, record->column_kinds);
  EXPECT_EQ(served->column_data_types, record->column_data_types);
  EXPECT_EQ(record->column_data_types.at("price"), "NUMERIC(10,2)");
  auto hit = run(SqliteIntrospector::resolve_columns(*conn, "main", "products"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->column_names, record->column_names);
  EXPECT_TRUE(statements().empty());

  auto closed = open();
  run(closed.close());
  // customers has not been resolved earlier in this test, so no cached record can answer and the
  // closed handle has to be used.
  auto failed = run(SqliteIntrospector::resolve_column_types(closed, "main", "customers"));
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(statements().size(), 1u);
  EXPECT_FALSE(run(cache->get_resolved_columns(conn->cache_key("main", "customers"))).has_value())
      << "a failed read stores nothing";
  // The name with a space is refused before anything is sent, hence the empty log, and a refusal
  // leaves no cache entry either.
  auto refused = run(SqliteIntrospector::resolve_columns(*conn, "main", "order items"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(statements().empty());
  EXPECT_FALSE(run(cache->get_resolved_columns(conn->cache_key("main", "order items"))).has_value());
}

}  // namespace
}  // namespace vellumdock::db::test
