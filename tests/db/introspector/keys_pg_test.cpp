// Foreign keys in both directions, the join-table test and relationships on PostgreSQL.
#include <gtest/gtest.h>

#include "db/introspector/introspector_support.hpp"
#include "support/tcp_proxy.hpp"

namespace vellumdock::db::test {
namespace {

using introspector::JoinTableVerdicts;
using types::ForeignKeyInfo;
using types::Relationship;
using types::RelationshipType;

// The statements build one set of tables that the tests below share. Parents stand before the
// tables that reference them, because PostgreSQL refuses a foreign key to a table that does not
// exist yet. Constraint names matter here: results are expected in constraint-name order, and
// where a key has no name PostgreSQL makes one, such as both_pk_ta_id_fkey. A new table with a key
// to k.ta or k.users therefore shifts lists, indexes and statement counts expected further down.
const std::vector<std::string> keys_setup = {
    "CREATE SCHEMA k",
    "CREATE SCHEMA other",
    // keys
    "CREATE TABLE k.pairs (y integer, x integer, PRIMARY KEY (x, y))",
    "CREATE TABLE k.composite (b integer, id integer PRIMARY KEY, a integer, "
    "CONSTRAINT composite_fk FOREIGN KEY (a, b) REFERENCES k.pairs (x, y))",
    "CREATE TABLE k.target (id integer PRIMARY KEY)",
    "CREATE TABLE k.named (id integer PRIMARY KEY, "
    "t1 integer CONSTRAINT c_b REFERENCES k.target (id), t2 integer CONSTRAINT c_a REFERENCES k.target (id))",
    "CREATE TABLE k.\"Mixed\" (id integer PRIMARY KEY, t integer CONSTRAINT mixed_fk REFERENCES k.target (id))",
    "CREATE TABLE other.refs (id integer PRIMARY KEY, t integer CONSTRAINT refs_fk REFERENCES k.target (id))",
    "CREATE TABLE k.employees (id integer PRIMARY KEY, name text, "
    "manager_id integer CONSTRAINT employees_manager_fk REFERENCES k.employees (id))",
    // relationships
    "CREATE TABLE k.users (id integer PRIMARY KEY)",
    "CREATE TABLE k.a (id integer PRIMARY KEY, user_id integer CONSTRAINT fk_user REFERENCES k.users (id))",
    "CREATE TABLE k.b (id integer PRIMARY KEY, owner_id integer CONSTRAINT fk_user REFERENCES k.users (id))",
    "CREATE TABLE k.orders (id integer PRIMARY KEY, "
    "buyer integer CONSTRAINT orders_buyer_fk REFERENCES k.users (id), "
    "seller integer CONSTRAINT orders_seller_fk REFERENCES k.users (id), total numeric)",
    "CREATE TABLE k.friendships (u1 integer CONSTRAINT friendships_u1_fk REFERENCES k.users (id), "
    "u2 integer CONSTRAINT friendships_u2_fk REFERENCES k.users (id), PRIMARY KEY (u1, u2))",
    "CREATE TABLE k.ta (id integer PRIMARY KEY)",
    "CREATE TABLE k.tb (id integer PRIMARY KEY)",
    "CREATE TABLE k.tc (id integer PRIMARY KEY)",
    "CREATE TABLE k.j3 (ta_id integer CONSTRAINT j3_a_fk REFERENCES k.ta (id), "
    "tb_id integer CONSTRAINT j3_b_fk REFERENCES k.tb (id), tc_id integer CONSTRAINT j3_c_fk REFERENCES k.tc (id))",
    "CREATE TABLE k.jaab (first_a integer CONSTRAINT jaab_a1_fk REFERENCES k.ta (id), "
    "second_a integer CONSTRAINT jaab_a2_fk REFERENCES k.ta (id), "
    "tb_id integer CONSTRAINT jaab_b_fk REFERENCES k.tb (id))",
    "CREATE TABLE other.ta (id integer PRIMARY KEY)",
    "CREATE TABLE k.twins (here integer CONSTRAINT twins_here_fk REFERENCES k.ta (id), "
    "there integer CONSTRAINT twins_there_fk REFERENCES other.ta (id))",
    // join-table cases
    "CREATE TABLE k.both_pk (ta_id integer REFERENCES k.ta (id), tb_id integer REFERENCES k.tb (id), "
    "PRIMARY KEY (ta_id, tb_id))",
    "CREATE TABLE k.surrogate (id serial PRIMARY KEY, ta_id integer REFERENCES k.ta (id), "
    "tb_id integer REFERENCES k.tb (id))",
    "CREATE TABLE k.surrogate_stamped (id serial PRIMARY KEY, ta_id integer REFERENCES k.ta (id), "
    "tb_id integer REFERENCES k.tb (id), created_at timestamptz DEFAULT now())",
    "CREATE TABLE k.no_pk (ta_id integer REFERENCES k.ta (id), tb_id integer REFERENCES k.tb (id))",
    "CREATE TABLE k.composite_only (x integer, y integer, PRIMARY KEY (x, y), "
    "FOREIGN KEY (x, y) REFERENCES k.pairs (x, y))",
    "CREATE TABLE k.one_column_two_keys (id integer PRIMARY KEY, t integer REFERENCES k.ta (id) REFERENCES k.tb (id))",
    "CREATE TABLE k.one_key (id integer PRIMARY KEY, ta_id integer REFERENCES k.ta (id))",
    "CREATE TABLE k.plain (id integer, note text)",
    "CREATE VIEW k.a_view AS SELECT * FROM k.both_pk",
    "CREATE TABLE k.cased (\"Ta\" integer REFERENCES k.ta (id), \"Tb\" integer REFERENCES k.tb (id), tb integer)",
};

// GoogleTest makes a new fixture object and calls SetUp for each test. The three helpers unwrap a
// result: on failure they record the error text as a failed expectation and hand back an empty
// list, so the caller still goes on to its own checks.
class Keys : public ScratchDatabase {
 protected:
  void SetUp() override { create("vd_keys", keys_setup); }

  std::vector<ForeignKeyInfo> outgoing(const std::string& schema, const std::string& table) {
    auto r = run(SchemaIntrospector::get_foreign_keys(*conn, schema, table));
    // The streamed part is evaluated only when the expectation fails, so error() is not reached
    // for a result that holds a value.
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<ForeignKeyInfo>{};
  }
  std::vector<ForeignKeyInfo> incoming(const std::string& schema, const std::string& table) {
    auto r = run(SchemaIntrospector::get_inverse_foreign_keys(*conn, schema, table));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<ForeignKeyInfo>{};
  }
  std::vector<Relationship> relationships(const std::string& table, const JoinTableVerdicts& known = {}) {
    // Called for its side effect: it takes out what was logged so far, so that the next
    // statements() starts with this read.
    statements();
    auto r = run(SchemaIntrospector::get_relationships(*conn, "k", table, known));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<Relationship>{};
  }
};

// Keeps the order of the input, so comparing the names also checks how the keys were sorted.
Strings constraint_names(const std::vector<ForeignKeyInfo>& keys) {
  Strings out;
  for (const auto& k : keys) out.push_back(k.constraint_name);
  return out;
}

TEST_F(Keys, ForeignKeysInBothDirections) {
  const auto composite = outgoing("k", "composite");
  ASSERT_EQ(composite.size(), 1u);
  EXPECT_EQ(composite[0].constraint_name, "composite_fk");
  // The table declares b before a, and pairs declares y before x, so column order would give b, a
  // or y, x. The two lists pair up by position: a goes with x, b with y.
  EXPECT_EQ(composite[0].from_columns, (Strings{"a", "b"})) << "key order, not column order";
  EXPECT_EQ(composite[0].to_columns, (Strings{"x", "y"}));
  EXPECT_EQ(composite[0].to_schema, "k");
  EXPECT_EQ(composite[0].to_table, "pairs");

  // The constraint names run against the column order: t1 carries c_b and t2 carries c_a. Sorting
  // by name puts c_a first, which is why element 0 below is the key on t2.
  EXPECT_EQ(constraint_names(outgoing("k", "named")), (Strings{"c_a", "c_b"}));
  EXPECT_EQ(outgoing("k", "named")[0].from_columns, (Strings{"t2"}));

  EXPECT_EQ(constraint_names(outgoing("k", "employees")), (Strings{"employees_manager_fk"}));
  EXPECT_EQ(constraint_names(incoming("k", "employees")), (Strings{"employees_manager_fk"})) << "a self-reference";

  // One list sorted by constraint name across tables and schemas, so index 2 is mixed_fk from the
  // quoted table "Mixed" and index 3 is refs_fk from the schema other.
  const auto to_target = incoming("k", "target");
  EXPECT_EQ(constraint_names(to_target), (Strings{"c_a", "c_b", "mixed_fk", "refs_fk"}));
  EXPECT_EQ(to_target.at(3).from_schema, "other");
  EXPECT_EQ(to_target.at(3).from_table, "refs");
  EXPECT_EQ(to_target.at(3).to_schema, "k");
  EXPECT_EQ(to_target.at(2).from_table, "Mixed");

  EXPECT_EQ(outgoing("k", "Mixed").size(), 1u);
  EXPECT_TRUE(outgoing("k", "mixed").empty()) << "names are matched exactly";
  // Views, unknown schemas and unknown tables give an empty list rather than an error; the helpers
  // would record a failure otherwise.
  EXPECT_TRUE(outgoing("k", "a_view").empty());
  EXPECT_TRUE(incoming("k", "a_view").empty());
  EXPECT_TRUE(outgoing("nowhere", "target").empty());
  EXPECT_TRUE(incoming("k", "nothing").empty());

  // Keys of one name in two referencing tables stay apart.
  const auto to_users = incoming("k", "users");
  // The friendships and orders keys point at users too, six keys in all, but only the first two
  // are examined. Both are named fk_user, so the referencing table breaks the tie. Grouping by
  // constraint name alone would merge them into one key with the columns user_id and owner_id.
  ASSERT_GE(to_users.size(), 2u);
  EXPECT_EQ(to_users[0].constraint_name, "fk_user");
  EXPECT_EQ(to_users[0].from_table, "a");
  EXPECT_EQ(to_users[0].from_columns, (Strings{"user_id"}));
  EXPECT_EQ(to_users[1].constraint_name, "fk_user");
  EXPECT_EQ(to_users[1].from_table, "b");
  EXPECT_EQ(to_users[1].from_columns, (Strings{"owner_id"}));
}

TEST_F(Keys, JoinTableCases) {
  struct Case {
    std::string schema, table;
    bool is_join;
    // Three when the test runs to its end, one when the first statement already settles it: the
    // cases that expect 1 have fewer than two distinct key columns.
    std::size_t statements;
  };
  // The count is of distinct key columns, not of keys: composite_only passes with one key over x
  // and y, while one_column_two_keys has two keys over t alone and fails. Any column outside the
  // keys and the primary key turns the answer to false, as created_at does in surrogate_stamped.
  const std::vector<Case> cases = {
      {"k", "both_pk", true, 3},              // two key columns, the key made of both
      {"k", "surrogate", true, 3},            // a surrogate key beside two key columns
      {"k", "surrogate_stamped", false, 3},   // ...and a creation time
      {"k", "no_pk", true, 3},                // no primary key, only key columns
      {"k", "composite_only", true, 3},       // one composite key over both columns
      {"k", "j3", true, 3},                   // three key columns and nothing else
      {"k", "friendships", true, 3},          // both keys to the same table
      {"k", "one_column_two_keys", false, 1}, // one column used by two keys
      {"k", "one_key", false, 1},
      {"k", "a", false, 1},                   // a key named like another table's key
      {"k", "a_view", false, 1},
      {"k", "plain", false, 1},
      {"k", "nothing", false, 1},
      {"k", "cased", false, 3},               // "Tb" is a key column, tb is not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Empties the log so that the count below covers this one join test.
    statements();
    EXPECT_EQ(run(SchemaIntrospector::detect_join_table(*conn, c.schema, c.table)), c.is_join);
    EXPECT_EQ(statements().size(), c.statements);
  }
}

// A failing statement answers false, silently; the failure still reaches the hook.
TEST_F(Keys, AFailingJoinTestAnswersFalse) {
  testing::TcpProxy proxy(params.host, params.port);
  // The test of both_pk takes three statements, so n = 0, 1, 2 makes each of them fail once. The
  // table is a join table, so a false can only come from the failure.
  for (std::size_t n = 0; n < 3; ++n) {
    SCOPED_TRACE("failing statement " + std::to_string(n + 1));
    // New connections must be let through again before open(p) runs, since each round connects
    // anew through the same proxy.
    proxy.refuse_new(false);
    auto p = params;
    p.port = proxy.port();
    p.connectionTimeoutSeconds = 1;
    auto failing = open(p);
    cut_after(proxy, n);
    EXPECT_FALSE(run(SchemaIntrospector::detect_join_table(failing, "k", "both_pk")));
    // Clears the hook's callback so that it does not act on statements sent after this test.
    hook->then = nullptr;
    const auto seen_now = statements();
    // With n = 1 the log holds two entries: one that succeeded and the one that failed. A third
    // would mean the test went on after the error.
    ASSERT_EQ(seen_now.size(), n + 1) << "it stops at the failure";
    EXPECT_TRUE(seen_now.back().error.has_value());
    run(failing.close());
  }
}

TEST_F(Keys, RelationshipNamesAndOrder) {
  struct Case {
    std::string table;
    Strings names;
  };
  // Outgoing keys come first, then the incoming ones. For users, orders appears twice because it
  // has two keys there and its total column keeps it from being a join table. The list for ta has
  // twelve entries, and RelationshipMembers picks from it by index: 1 is cased, 2 is j3 to tb, 4
  // and 5 are jaab, 11 is twins.
  const std::vector<Case> cases = {
      {"employees", {"employees → employees", "employees ← employees"}},
      {"users",
       {"users ← a", "users ← b", "users ← orders", "users ← orders"}},  // friendships points back only
      {"orders", {"orders → users", "orders → users"}},
      // by constraint name, bytewise: cased_Ta_fkey before j3_a_fk, surrogate_stamped_... before
      // surrogate_ta_...; twins' key to other.ta is no leg back to k.ta
      {"ta",
       {"ta ↔ tb (via both_pk)", "ta ← cased", "ta ↔ tb (via j3)", "ta ↔ tc (via j3)", "ta ↔ tb (via jaab)",
        "ta ↔ tb (via jaab)", "ta ↔ tb (via no_pk)", "ta ← one_column_two_keys", "ta ← one_key",
        "ta ← surrogate_stamped", "ta ↔ tb (via surrogate)", "ta ↔ ta (via twins)"}},
      {"j3", {"j3 → ta", "j3 → tb", "j3 → tc"}},
      {"plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(names_of(relationships(c.table)), c.names);
  }
}

TEST_F(Keys, RelationshipMembers) {
  const auto employees = relationships("employees");
  ASSERT_EQ(employees.size(), 2u);
  EXPECT_EQ(employees[0].relationship_type, RelationshipType::ManyToOne);
  EXPECT_EQ(employees[1].relationship_type, RelationshipType::OneToMany);
  // The self-referencing key is both outgoing and incoming, so one constraint yields two entries.
  EXPECT_EQ(employees[0].foreign_key.constraint_name, employees[1].foreign_key.constraint_name);

  const auto orders = relationships("orders");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].foreign_key.constraint_name, "orders_buyer_fk");
  EXPECT_EQ(orders[1].foreign_key.constraint_name, "orders_seller_fk");

  const auto ta = relationships("ta");
  // A many-to-many entry holds two keys of the join table: foreign_key is the one that points back
  // to the table asked about (j3_a_fk), join_table_fk the one that leads on to the other side
  // (j3_b_fk).
  const auto& via_j3 = ta.at(2);
  EXPECT_EQ(via_j3.relationship_type, RelationshipType::ManyToMany);
  EXPECT_EQ(via_j3.from_table, "ta");
  EXPECT_EQ(via_j3.to_table, "tb");
  EXPECT_EQ(via_j3.join_table, "j3");
  EXPECT_EQ(via_j3.foreign_key.constraint_name, "j3_a_fk");
  ASSERT_TRUE(via_j3.join_table_fk.has_value());
  EXPECT_EQ(via_j3.join_table_fk->constraint_name, "j3_b_fk");
  // Each of jaab's two keys to ta starts its own entry, and the other key to ta is not taken as a
  // way on. That leaves two entries that share jaab_b_fk.
  EXPECT_EQ(ta.at(4).foreign_key.constraint_name, "jaab_a1_fk") << "once for each incoming key";
  EXPECT_EQ(ta.at(5).foreign_key.constraint_name, "jaab_a2_fk");
  EXPECT_EQ(ta.at(4).join_table_fk->constraint_name, "jaab_b_fk");
  EXPECT_EQ(ta.at(5).join_table_fk->constraint_name, "jaab_b_fk");
  EXPECT_EQ(ta.at(11).join_table_fk->to_schema, "other") << "a same-named table elsewhere is not skipped";
  EXPECT_EQ(ta.at(11).to_table, "ta");
  EXPECT_EQ(ta.at(1).relationship_type, RelationshipType::OneToMany);
  EXPECT_FALSE(ta.at(1).join_table.has_value());
  EXPECT_FALSE(ta.at(1).join_table_fk.has_value());
  // In a one-to-many entry to_table is the referencing table, although the key itself points the
  // other way, from cased to ta.
  EXPECT_EQ(ta.at(1).to_table, "cased");
}

TEST_F(Keys, AVerdictDecidesWithoutAStatement) {
  // j3 is a join table, one_key is not; the map turns both round.
  const JoinTableVerdicts known = {{"k.j3", false}, {"k.one_key", true}};
  statements();
  // The incoming read is an argument of this call, so it runs after the log was emptied and counts
  // as one of the key reads below. The outgoing list is empty, so the names hold incoming entries
  // alone.
  auto r = run(SchemaIntrospector::build_relationships(*conn, "k", "ta", {}, incoming("k", "ta"), known));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto names = names_of(*r);
  EXPECT_EQ(names.at(2), "ta ← j3");
  EXPECT_EQ(names.at(7), "ta ← surrogate_stamped") << "one_key's only key points back: nothing for it";
  // Twelve entries without the map: j3 shrinks from two to one and one_key drops out, which leaves
  // ten.
  EXPECT_EQ(names.size(), 10u);
  const auto seen_now = statements();
  std::size_t key_reads = 0;
  for (const auto& s : seen_now) {
    // The SQL text tells the two kinds apart: key reads mention pg_constraint, and what remains is
    // counted as join tests.
    if (s.sql.find("pg_constraint") != std::string::npos) ++key_reads;
  }
  // The incoming read, then the keys of both_pk, jaab (twice), no_pk, one_key, surrogate and
  // twins; j3 is neither tested nor read, one_key read but not tested.
  EXPECT_EQ(key_reads, 1u + 7u);
  // Join tests: both_pk, cased, jaab twice, no_pk, surrogate_stamped, surrogate, twins three
  // statements each, one_column_two_keys one.
  EXPECT_EQ(seen_now.size() - key_reads, 8u * 3u + 1u);
}

TEST_F(Keys, AFailingReadOfAJoinTablesKeysFailsTheList) {
  auto closed = open(params);
  run(closed.close());
  // Both key lists are read through the open connection, so the closed one is first used inside
  // build_relationships.
  const auto in = incoming("k", "ta");
  const auto out = outgoing("k", "j3");
  statements();
  // The verdict is what brings the error out. A join test that fails just answers false, so
  // both_pk and cased, which sort before j3, pass as one-to-many. For j3 no test is needed, its
  // keys are read at once, and that read has no fallback.
  const JoinTableVerdicts known = {{"k.j3", true}};
  auto r = run(SchemaIntrospector::build_relationships(closed, "k", "ta", out, in, known));
  ASSERT_FALSE(r.has_value()) << "no list";
  const auto seen_now = statements();
  ASSERT_FALSE(seen_now.empty());
  // The caller gets the same error text that the hook saw for the last statement, so nothing was
  // sent after the failing read.
  EXPECT_EQ(seen_now.back().error, r.error().display());
}

}  // namespace
}  // namespace vellumdock::db::test
