#pragma once
// What the PostgreSQL listing and column-typing tests add to the shop schema: an empty schema; a
// view named accounts beside a table named orders; link tables with and without extra columns;
// a foreign key named like another table's primary key; a schema whose name holds quotes; an
// analysed table and materialized view with five rows; typed columns (domains, an array, an enum)
// and a key declared out of column order.
#include <string>
#include <vector>

#include "db/introspector/shop_fixture.hpp"

namespace vellumdock::db::test {

inline std::vector<std::string> listing_setup() {
  std::vector<std::string> setup = shop_setup;
  const std::vector<std::string> more = {
      "CREATE SCHEMA empty_one",
      "CREATE SCHEMA sorting",
      "CREATE TABLE sorting.orders (id int PRIMARY KEY)",
      "CREATE VIEW sorting.accounts AS SELECT 1 AS id",
      "CREATE SCHEMA links",
      "CREATE TABLE links.a (id int PRIMARY KEY)",
      "CREATE TABLE links.b (id int PRIMARY KEY)",
      "CREATE TABLE links.a_b (a_id int REFERENCES links.a, b_id int REFERENCES links.b, PRIMARY KEY (a_id, b_id))",
      "CREATE TABLE links.a_b_stamped (a_id int REFERENCES links.a, b_id int REFERENCES links.b, "
      "added timestamptz, PRIMARY KEY (a_id, b_id))",
      "CREATE TABLE links.one_fk (a_id int PRIMARY KEY REFERENCES links.a)",
      // borrower's key shares its name with owner's primary key: owner keeps one key column.
      "CREATE TABLE links.owner (id int CONSTRAINT owner_pkey PRIMARY KEY, a_id int REFERENCES links.a)",
      "CREATE TABLE links.borrower (id int PRIMARY KEY, b_id int CONSTRAINT owner_pkey REFERENCES links.b)",
      "INSERT INTO links.a SELECT generate_series(1, 5)",
      "CREATE MATERIALIZED VIEW links.a_copy AS SELECT id FROM links.a",
      "ANALYZE links.a",
      "ANALYZE links.a_copy",
      "CREATE SCHEMA \"we'ird\"\"s\"",
      "CREATE TABLE \"we'ird\"\"s\".t (id int)",
      "CREATE SCHEMA res",
      "CREATE DOMAIN res.posint AS integer CHECK (VALUE > 0)",
      "CREATE TYPE res.mood AS ENUM ('ok', 'meh')",
      "CREATE TABLE res.typed (a int, b res.posint, c shop.amount, d int[], e res.mood, f varchar(12))",
      "CREATE TABLE res.keyed (a int, b int, c text, PRIMARY KEY (b, a))",
  };
  setup.insert(setup.end(), more.begin(), more.end());
  return setup;
}

}  // namespace vellumdock::db::test
