#pragma once
// The MariaDB shop of the description tests: customers, orders (enum and set columns), order_items,
// tags and the join table order_tags; self-referencing employees; parents and children with a key
// declared on (b, a); two keys from shipments to addresses (declared in the other order than
// their names sort); a view; an empty table without keys; a table really named `order items`; a
// second database whose invoices reference orders through a key named like order_items' own.
#include <string>
#include <utility>
#include <vector>

namespace vellumdock::db::test {

inline const std::string mysql_shop = "vd_describe_shop";
inline const std::string mysql_ledger = "vd_describe_ledger";

// The statements, written with @shop. and @ledger. for the two databases.
inline const std::vector<std::string> mysql_shop_statements = {
    "CREATE TABLE @shop.customers (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(100) NOT NULL, "
    "email VARCHAR(200), created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "UNIQUE KEY customers_email_key (email))",
    "CREATE TABLE @shop.orders (id BIGINT AUTO_INCREMENT PRIMARY KEY, customer_id INT NOT NULL, "
    "status ENUM('pending','it''s','x,y','') NOT NULL DEFAULT 'pending', flags SET('gift','rush') DEFAULT 'gift', "
    "note TEXT, total DECIMAL(10,2) DEFAULT 0.00, placed_at DATETIME(3), is_paid TINYINT(1) NOT NULL DEFAULT 0, "
    "KEY orders_customer_note_idx (customer_id, note(20)), "
    "CONSTRAINT orders_customer_fk FOREIGN KEY (customer_id) REFERENCES @shop.customers (id))",
    "CREATE TABLE @shop.order_items (id INT AUTO_INCREMENT PRIMARY KEY, order_id BIGINT NOT NULL, "
    "product VARCHAR(100) NOT NULL, quantity INT NOT NULL DEFAULT 1, price DECIMAL(12,2), "
    "CONSTRAINT order_fk FOREIGN KEY (order_id) REFERENCES @shop.orders (id))",
    "CREATE TABLE @shop.tags (id INT PRIMARY KEY, label VARCHAR(50) NOT NULL, "
    "UNIQUE KEY tags_label_idx (label))",
    "CREATE TABLE @shop.order_tags (order_id BIGINT NOT NULL, tag_id INT NOT NULL, "
    "PRIMARY KEY (order_id, tag_id), "
    "CONSTRAINT order_tags_order_fk FOREIGN KEY (order_id) REFERENCES @shop.orders (id), "
    "CONSTRAINT order_tags_tag_fk FOREIGN KEY (tag_id) REFERENCES @shop.tags (id))",
    "CREATE TABLE @shop.employees (id INT PRIMARY KEY, name VARCHAR(100) NOT NULL, manager_id INT, "
    "CONSTRAINT employees_manager_fk FOREIGN KEY (manager_id) REFERENCES @shop.employees (id))",
    "CREATE TABLE @shop.parents (a INT NOT NULL, b INT NOT NULL, PRIMARY KEY (a, b), "
    "UNIQUE KEY parents_b_a (b, a))",
    "CREATE TABLE @shop.children (id INT PRIMARY KEY, pa INT, pb INT, "
    "CONSTRAINT children_parent_fk FOREIGN KEY (pb, pa) REFERENCES @shop.parents (b, a))",
    "CREATE TABLE @shop.addresses (id INT PRIMARY KEY, line VARCHAR(200) NOT NULL DEFAULT '')",
    "CREATE TABLE @shop.shipments (id INT PRIMARY KEY, to_address INT NOT NULL, from_address INT NOT NULL, "
    "CONSTRAINT shipments_to_fk FOREIGN KEY (to_address) REFERENCES @shop.addresses (id), "
    "CONSTRAINT shipments_from_fk FOREIGN KEY (from_address) REFERENCES @shop.addresses (id))",
    "CREATE VIEW @shop.order_totals AS SELECT o.id, o.customer_id, SUM(i.price * i.quantity) AS total "
    "FROM @shop.orders o JOIN @shop.order_items i ON i.order_id = o.id GROUP BY o.id",
    "CREATE TABLE @shop.empty_things (label VARCHAR(20), amount DOUBLE NOT NULL DEFAULT 1.5)",
    "CREATE TABLE @shop.`order items` (`item id` INT PRIMARY KEY, `note, with comma` VARCHAR(10), "
    "KEY `idx, odd` (`note, with comma`, `item id`))",
    "CREATE TABLE @ledger.invoices (id INT PRIMARY KEY, order_id BIGINT NOT NULL, issued DATE, "
    "CONSTRAINT order_fk FOREIGN KEY (order_id) REFERENCES @shop.orders (id))",
};

// The statements for databases `shop` and `ledger`.
inline std::vector<std::string> mysql_shop_setup(const std::string& shop, const std::string& ledger) {
  std::vector<std::string> out;
  for (std::string sql : mysql_shop_statements) {
    for (const auto& [mark, name] : {std::pair{std::string("@shop."), shop}, std::pair{std::string("@ledger."), ledger}}) {
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) {
        sql.replace(at, mark.size(), "`" + name + "`.");
      }
    }
    out.push_back(std::move(sql));
  }
  return out;
}

// The goldens: each a described table's JSON, indented, under golden/<file>.json.
struct MysqlGolden {
  std::string schema;
  std::string table;
  std::string file;
};

inline const std::vector<MysqlGolden> mysql_shop_goldens = {
    {mysql_shop, "customers", "mysql_customers"},
    {mysql_shop, "orders", "mysql_orders"},
    {mysql_shop, "order_items", "mysql_order_items"},
    {mysql_shop, "tags", "mysql_tags"},
    {mysql_shop, "order_tags", "mysql_order_tags"},
    {mysql_shop, "employees", "mysql_employees"},
    {mysql_shop, "parents", "mysql_parents"},
    {mysql_shop, "children", "mysql_children"},
    {mysql_shop, "addresses", "mysql_addresses"},
    {mysql_shop, "shipments", "mysql_shipments"},
    {mysql_shop, "order_totals", "mysql_order_totals_view"},
    {mysql_shop, "empty_things", "mysql_empty_things"},
    {mysql_shop, "order items", "mysql_order_items_spaced"},
    {mysql_ledger, "invoices", "mysql_ledger_invoices"},
};

}  // namespace vellumdock::db::test
