// Foreign keys in both directions, the join-table test and relationships on MariaDB.
#include <gtest/gtest.h>

#include "db/introspector/join_table_cases.hpp"
#include "db/introspector/mysql_shop_fixture.hpp"
#include "db/introspector/mysql_support.hpp"

namespace vellumdock::db::test {
namespace {

using introspector::JoinTableVerdicts;
using types::ForeignKeyInfo;
using types::Relationship;
using types::RelationshipType;

const std::string k = "vd_keys_k";
const std::string other = "vd_keys_other";

// The shop (orders, tags, order_tags, employees, shipments, ledger invoices) plus what the
// relationship rules need: users with keys from a, b, orders2 (two keys) and the join table
// friendships (both keys to users); j with two keys to t and one to u; twins with one key to
// k.ta and one to other.ta; keys of one name in two tables of two databases.
Strings keys_setup() {
  Strings out = mysql_shop_setup(k, other);
  const Strings more = {
      "CREATE TABLE users (id INT PRIMARY KEY)",
      "CREATE TABLE a (id INT PRIMARY KEY, user_id INT, CONSTRAINT fk_user FOREIGN KEY (user_id) REFERENCES users (id))",
      "CREATE TABLE `" + other + "`.b (id INT PRIMARY KEY, owner_id INT, "
      "CONSTRAINT fk_user FOREIGN KEY (owner_id) REFERENCES `" + k + "`.users (id))",
      "CREATE TABLE orders2 (id INT PRIMARY KEY, buyer INT, seller INT, total DECIMAL(10,2), "
      "CONSTRAINT orders2_seller_fk FOREIGN KEY (seller) REFERENCES users (id), "
      "CONSTRAINT orders2_buyer_fk FOREIGN KEY (buyer) REFERENCES users (id))",
      "CREATE TABLE friendships (u1 INT NOT NULL, u2 INT NOT NULL, PRIMARY KEY (u1, u2), "
      "CONSTRAINT friendships_u1_fk FOREIGN KEY (u1) REFERENCES users (id), "
      "CONSTRAINT friendships_u2_fk FOREIGN KEY (u2) REFERENCES users (id))",
      "CREATE TABLE t (id INT PRIMARY KEY)",
      "CREATE TABLE u (id INT PRIMARY KEY)",
      "CREATE TABLE j (first_t INT, second_t INT, u_id INT, "
      "CONSTRAINT j_t1_fk FOREIGN KEY (first_t) REFERENCES t (id), "
      "CONSTRAINT j_t2_fk FOREIGN KEY (second_t) REFERENCES t (id), "
      "CONSTRAINT j_u_fk FOREIGN KEY (u_id) REFERENCES u (id))",
      "CREATE TABLE ta (id INT PRIMARY KEY)",
      "CREATE TABLE `" + other + "`.ta (id INT PRIMARY KEY)",
      "CREATE TABLE twins (here INT, there INT, "
      "CONSTRAINT twins_here_fk FOREIGN KEY (here) REFERENCES ta (id), "
      "CONSTRAINT twins_there_fk FOREIGN KEY (there) REFERENCES `" + other + "`.ta (id))",
      "CREATE TABLE one_key (id INT PRIMARY KEY, ta_id INT, CONSTRAINT one_key_fk FOREIGN KEY (ta_id) REFERENCES ta (id))",
  };
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

class MysqlKeys : public MysqlScratch {
 protected:
  void SetUp() override { create({k, other}, keys_setup()); }

  std::vector<ForeignKeyInfo> outgoing(const std::string& schema, const std::string& table) {
    auto r = run(SchemaIntrospector::get_foreign_keys(*conn, schema, table));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<ForeignKeyInfo>{};
  }
  std::vector<ForeignKeyInfo> incoming(const std::string& schema, const std::string& table) {
    auto r = run(SchemaIntrospector::get_inverse_foreign_keys(*conn, schema, table));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<ForeignKeyInfo>{};
  }
  std::vector<Relationship> relationships(const std::string& table, const JoinTableVerdicts& known = {}) {
    statements();
    auto r = run(SchemaIntrospector::get_relationships(*conn, k, table, known));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : std::vector<Relationship>{};
  }
};

Strings constraint_names(const std::vector<ForeignKeyInfo>& keys) {
  Strings out;
  for (const auto& key : keys) out.push_back(key.constraint_name);
  return out;
}

TEST_F(MysqlKeys, ForeignKeysInBothDirections) {
  const auto children = outgoing(k, "children");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].from_columns, (Strings{"pb", "pa"})) << "key order, not column order";
  EXPECT_EQ(children[0].to_columns, (Strings{"b", "a"})) << "paired with the referencing columns";
  EXPECT_EQ(children[0].from_schema, k);
  EXPECT_EQ(children[0].from_table, "children");
  EXPECT_EQ(children[0].to_schema, k);
  EXPECT_EQ(children[0].to_table, "parents");

  EXPECT_EQ(constraint_names(outgoing(k, "shipments")), (Strings{"shipments_from_fk", "shipments_to_fk"}))
      << "by name, not declaration";
  EXPECT_EQ(constraint_names(outgoing(k, "employees")), (Strings{"employees_manager_fk"}));
  const auto self = incoming(k, "employees");
  EXPECT_EQ(constraint_names(self), (Strings{"employees_manager_fk"})) << "a self-reference";
  EXPECT_EQ(self[0].from_table, self[0].to_table);

  // Keys of one name from tables in two databases are two records, each with its own table.
  const auto to_users = incoming(k, "users");
  EXPECT_EQ(constraint_names(to_users),
            (Strings{"fk_user", "fk_user", "friendships_u1_fk", "friendships_u2_fk", "orders2_buyer_fk",
                     "orders2_seller_fk"}));
  EXPECT_EQ(to_users[0].from_schema, k);
  EXPECT_EQ(to_users[0].from_table, "a");
  EXPECT_EQ(to_users[0].from_columns, (Strings{"user_id"}));
  EXPECT_EQ(to_users[1].from_schema, other);
  EXPECT_EQ(to_users[1].from_table, "b");
  EXPECT_EQ(to_users[1].from_columns, (Strings{"owner_id"}));
  for (const auto& key : to_users) {
    EXPECT_EQ(key.to_schema, k);
    EXPECT_EQ(key.to_table, "users");
    EXPECT_EQ(key.to_columns, (Strings{"id"}));
  }
  const auto to_orders = incoming(k, "orders");
  ASSERT_EQ(to_orders.size(), 3u);
  EXPECT_EQ(to_orders[0].from_table, "order_items") << "one name: by referencing database, then table";
  EXPECT_EQ(to_orders[1].from_schema, other);
  EXPECT_EQ(to_orders[1].from_table, "invoices");

  EXPECT_TRUE(outgoing(k, "order_totals").empty()) << "a view";
  EXPECT_TRUE(incoming(k, "order_totals").empty());
  EXPECT_TRUE(outgoing(k, "users").empty());
  EXPECT_TRUE(incoming(k, "children").empty());
  EXPECT_TRUE(outgoing("vd_nowhere", "children").empty());
  EXPECT_TRUE(incoming(k, "nothing").empty());
  for (const std::string odd : {"a'b", "a`b", "x\"; DROP TABLE users; --", "order items"}) {
    EXPECT_TRUE(outgoing(k, odd).empty()) << odd;
    EXPECT_TRUE(incoming(odd, "users").empty()) << odd;
  }
}

// The cases every engine runs (join_table_cases.hpp), each in a database of its own.
TEST_F(MysqlKeys, JoinTableCases) {
  const std::string db = "vd_join_case";
  testing::TcpProxy proxy(params.host, params.port);
  for (const auto& c : join_table_cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ok(admin->execute_raw("DROP DATABASE IF EXISTS " + db)));
    ASSERT_TRUE(ok(admin->execute_raw("CREATE DATABASE " + db)));
    auto p = params;
    p.database = db;
    auto case_conn = c.break_after ? open_through(proxy, p) : open(p);
    for (const auto& sql : join_base_mysql) ASSERT_TRUE(ok(case_conn.execute_raw(sql))) << sql;
    ASSERT_TRUE(ok(case_conn.execute_raw(c.mysql_ddl)));
    statements();
    if (c.break_after) cut_after(proxy, *c.break_after);
    EXPECT_EQ(run(SchemaIntrospector::detect_join_table(case_conn, db, "j")), c.mysql_verdict);
    hook->then = nullptr;
    const auto seen_now = statements();
    EXPECT_EQ(seen_now.size(), c.mysql_statements);
    for (std::size_t i = 0; i < seen_now.size(); ++i) {
      const bool broken = c.break_after && i >= *c.break_after;
      EXPECT_EQ(seen_now[i].error.has_value(), broken) << seen_now[i].sql;
    }
    run(case_conn.close());
  }
  ASSERT_TRUE(ok(admin->execute_raw("DROP DATABASE IF EXISTS " + db)));
}

TEST_F(MysqlKeys, RelationshipNamesAndOrder) {
  struct Case {
    std::string table;
    Strings names;
  };
  const std::vector<Case> cases = {
      {"orders", {"orders → customers", "orders ← order_items", "orders ← invoices", "orders ↔ tags (via order_tags)"}},
      {"tags", {"tags ↔ orders (via order_tags)"}},
      {"order_tags", {"order_tags → orders", "order_tags → tags"}},
      {"employees", {"employees → employees", "employees ← employees"}},
      {"shipments", {"shipments → addresses", "shipments → addresses"}},
      // friendships' keys both lead back: nothing for it
      {"users", {"users ← a", "users ← b", "users ← orders2", "users ← orders2"}},
      // once per incoming key of j, each skipping both legs back to t
      {"t", {"t ↔ u (via j)", "t ↔ u (via j)"}},
      {"u", {"u ↔ t (via j)", "u ↔ t (via j)"}},
      // twins' key to the other database's ta is no leg back
      {"ta", {"ta ← one_key", "ta ↔ ta (via twins)"}},
      {"empty_things", {}},
      {"order_totals", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(names_of(relationships(c.table)), c.names);
  }
}

TEST_F(MysqlKeys, RelationshipMembers) {
  const auto orders = relationships("orders");
  ASSERT_EQ(orders.size(), 4u);
  EXPECT_EQ(orders[0].relationship_type, RelationshipType::ManyToOne);
  EXPECT_EQ(orders[0].to_table, "customers");
  EXPECT_EQ(orders[1].relationship_type, RelationshipType::OneToMany);
  EXPECT_EQ(orders[1].to_table, "order_items");
  EXPECT_EQ(orders[2].to_table, "invoices");
  EXPECT_EQ(orders[2].foreign_key.from_schema, other);
  EXPECT_FALSE(orders[2].join_table.has_value());
  EXPECT_FALSE(orders[2].join_table_fk.has_value());
  const auto& via = orders[3];
  EXPECT_EQ(via.relationship_type, RelationshipType::ManyToMany);
  EXPECT_EQ(via.from_table, "orders");
  EXPECT_EQ(via.to_table, "tags");
  EXPECT_EQ(via.join_table, "order_tags");
  EXPECT_EQ(via.foreign_key.constraint_name, "order_tags_order_fk");
  ASSERT_TRUE(via.join_table_fk.has_value());
  EXPECT_EQ(via.join_table_fk->constraint_name, "order_tags_tag_fk");

  const auto employees = relationships("employees");
  ASSERT_EQ(employees.size(), 2u);
  EXPECT_EQ(employees[0].foreign_key.constraint_name, employees[1].foreign_key.constraint_name);
  EXPECT_EQ(employees[1].relationship_type, RelationshipType::OneToMany);

  const auto shipments = relationships("shipments");
  ASSERT_EQ(shipments.size(), 2u);
  EXPECT_EQ(shipments[0].foreign_key.constraint_name, "shipments_from_fk");
  EXPECT_EQ(shipments[1].foreign_key.constraint_name, "shipments_to_fk");

  const auto t = relationships("t");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].foreign_key.constraint_name, "j_t1_fk");
  EXPECT_EQ(t[1].foreign_key.constraint_name, "j_t2_fk");
  EXPECT_EQ(t[0].join_table_fk->constraint_name, "j_u_fk");
  EXPECT_EQ(t[1].join_table_fk->constraint_name, "j_u_fk");

  const auto ta = relationships("ta");
  ASSERT_EQ(ta.size(), 2u);
  EXPECT_EQ(ta[1].join_table_fk->to_schema, other) << "a same-named table elsewhere is not skipped";
}

TEST_F(MysqlKeys, AVerdictDecidesWithoutATest) {
  // order_tags is a join table, order_items is not; the map turns both round.
  const JoinTableVerdicts known = {{k + ".order_tags", false}, {k + ".order_items", true}};
  const auto in = incoming(k, "orders");
  statements();
  auto r = run(SchemaIntrospector::build_relationships(*conn, k, "orders", {}, in, known));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(names_of(*r), (Strings{"orders ← invoices", "orders ← order_tags"}))
      << "order_items' only key leads back: nothing for it";
  const auto seen_now = statements();
  // order_items' keys are read, invoices is tested (one statement); order_tags is neither.
  ASSERT_EQ(seen_now.size(), 2u);
  EXPECT_EQ(seen_now[0].sql, mysql::foreign_keys_sql);
  EXPECT_EQ(seen_now[1].sql, mysql::join_foreign_key_columns_sql);

  auto direct = run(MysqlIntrospector::get_relationships(*conn, k, "orders", known));
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(names_of(*direct), (Strings{"orders → customers", "orders ← invoices", "orders ← order_tags"}));
}

// The last statement of orders' relationships is order_tags' key read: its failure fails the
// list although both of orders' own key lists were read.
TEST_F(MysqlKeys, AFailingReadOfAJoinTablesKeysFailsTheList) {
  auto clean = relationships("orders");
  const auto all = statements();
  ASSERT_EQ(all.back().sql, mysql::foreign_keys_sql);
  testing::TcpProxy proxy(params.host, params.port);
  auto failing = open_through(proxy, params);
  cut_after(proxy, all.size() - 1);
  auto r = run(MysqlIntrospector::get_relationships(failing, k, "orders", {}));
  hook->then = nullptr;
  ASSERT_FALSE(r.has_value()) << "no list";
  const auto seen_now = statements();
  ASSERT_EQ(seen_now.size(), all.size());
  EXPECT_EQ(seen_now.back().error, r.error().display());
  run(failing.close());
}

}  // namespace
}  // namespace vellumdock::db::test
