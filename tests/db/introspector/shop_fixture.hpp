#pragma once
// The shop schema of the description tests: customers, orders, order_items, tags and the join
// table order_tags; self-referencing employees; a view; a materialized view with a unique index;
// a domain over numeric(10,2), an enum (a label added before another, so that sort order and
// creation order differ) and a domain over it; a table whose second column was dropped; a
// partitioned table; a foreign table; a second schema whose table references orders; and a table
// named Odd"Name'.
#include <string>
#include <vector>

namespace vellumdock::db::test {

inline const std::vector<std::string> shop_setup = {
    "CREATE SCHEMA shop",
    "CREATE SCHEMA ledger",
    "CREATE TYPE shop.order_status AS ENUM ('pending', 'paid', 'shipped')",
    "ALTER TYPE shop.order_status ADD VALUE 'cancelled' BEFORE 'paid'",
    "CREATE DOMAIN shop.amount AS numeric(10,2) CHECK (VALUE >= 0)",
    "CREATE DOMAIN shop.review_state AS shop.order_status",
    "CREATE TABLE shop.customers (id serial PRIMARY KEY, name text NOT NULL, "
    "email varchar(200) CONSTRAINT customers_email_key UNIQUE, created_at timestamptz NOT NULL DEFAULT now())",
    "CREATE TABLE shop.orders (id bigserial PRIMARY KEY, "
    "customer_id integer NOT NULL CONSTRAINT orders_customer_fk REFERENCES shop.customers (id), "
    "status shop.order_status NOT NULL DEFAULT 'pending', status_history shop.order_status[], "
    "review shop.review_state, total shop.amount, note text, placed_at timestamp(3))",
    "CREATE INDEX orders_customer_note_idx ON shop.orders (customer_id, lower(note))",
    "CREATE INDEX orders_note_length_idx ON shop.orders (length(note))",
    "CREATE TABLE shop.order_items (id serial PRIMARY KEY, "
    "order_id bigint NOT NULL CONSTRAINT order_items_order_fk REFERENCES shop.orders (id), "
    "product text NOT NULL, quantity integer NOT NULL DEFAULT 1, price numeric(12,2))",
    "CREATE TABLE shop.tags (id serial, label text NOT NULL, CONSTRAINT tags_pkey PRIMARY KEY (id) INCLUDE (label))",
    "CREATE UNIQUE INDEX tags_label_idx ON shop.tags (label)",
    "CREATE TABLE shop.order_tags (order_id bigint CONSTRAINT order_tags_order_fk REFERENCES shop.orders (id), "
    "tag_id integer CONSTRAINT order_tags_tag_fk REFERENCES shop.tags (id), PRIMARY KEY (order_id, tag_id))",
    "CREATE TABLE shop.employees (id integer PRIMARY KEY, name text NOT NULL, "
    "manager_id integer CONSTRAINT employees_manager_fk REFERENCES shop.employees (id))",
    "CREATE VIEW shop.order_totals AS SELECT o.id, o.customer_id, sum(i.price * i.quantity) AS total "
    "FROM shop.orders o JOIN shop.order_items i ON i.order_id = o.id GROUP BY o.id",
    "CREATE MATERIALIZED VIEW shop.customer_stats AS SELECT c.id, count(o.id) AS order_count "
    "FROM shop.customers c LEFT JOIN shop.orders o ON o.customer_id = c.id GROUP BY c.id",
    "CREATE UNIQUE INDEX customer_stats_id_idx ON shop.customer_stats (id)",
    "CREATE TABLE shop.legacy (a integer, b integer, c text)",
    "ALTER TABLE shop.legacy DROP COLUMN b",
    "CREATE TABLE shop.events (id integer, happened date, kind text, PRIMARY KEY (id, happened)) "
    "PARTITION BY RANGE (happened)",
    "CREATE TABLE shop.events_2026 PARTITION OF shop.events FOR VALUES FROM ('2026-01-01') TO ('2027-01-01')",
    "CREATE FOREIGN DATA WRAPPER shop_nowhere",
    "CREATE SERVER shop_remote FOREIGN DATA WRAPPER shop_nowhere",
    "CREATE FOREIGN TABLE shop.remote_rates (code text, rate numeric) SERVER shop_remote",
    "CREATE TABLE ledger.invoices (id serial PRIMARY KEY, "
    "order_id bigint NOT NULL CONSTRAINT invoices_order_fk REFERENCES shop.orders (id), issued date)",
    "CREATE TABLE shop.\"Odd\"\"Name'\" (id integer PRIMARY KEY, \"Mixed Case\" text)",
};

// The goldens: each a described table's JSON, indented, under golden/<file>.json.
struct Golden {
  std::string schema;
  std::string table;
  std::string file;
};

inline const std::vector<Golden> shop_goldens = {
    {"shop", "customers", "customers"},    {"shop", "orders", "orders"},
    {"shop", "order_items", "order_items"}, {"shop", "tags", "tags"},
    {"shop", "order_tags", "order_tags"},  {"shop", "employees", "employees"},
    {"shop", "order_totals", "order_totals_view"}, {"shop", "customer_stats", "customer_stats_matview"},
    {"shop", "legacy", "legacy_dropped_column"}, {"shop", "events", "events_partitioned"},
    {"ledger", "invoices", "ledger_invoices"}, {"shop", "Odd\"Name'", "odd_name"},
};

}  // namespace vellumdock::db::test
