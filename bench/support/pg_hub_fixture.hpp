#pragma once
// The PostgreSQL describe benchmarks' fixture: a hub table referenced by 40 plain tables and by
// 10 join tables (each to a far table of its own), and the statements one description of the
// hub sends, in order, with their parameters, as the raw loops and psql scripts replay them.
#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/postgres/catalog.hpp"
#include "db/types/catalog.hpp"

namespace vellumdock::bench {

constexpr int kHubPlain = 40;
constexpr int kHubJoin = 10;

inline std::string numbered(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%02d", prefix, i);
  return buf;
}

// Drops and builds `schema` with the hub and the tables referencing it.
inline bool build_hub_fixture(PGconn* c, const std::string& schema) {
  if (!exec(c, "DROP SCHEMA IF EXISTS " + schema + " CASCADE") || !exec(c, "CREATE SCHEMA " + schema) ||
      !exec(c, "CREATE TABLE " + schema + ".hub (id integer PRIMARY KEY, label text NOT NULL, created_at timestamptz)")) {
    return false;
  }
  for (int i = 0; i < kHubPlain; ++i) {
    const auto t = schema + "." + numbered("ref_", i);
    if (!exec(c, "CREATE TABLE " + t + " (id serial PRIMARY KEY, hub_id integer REFERENCES " + schema +
                     ".hub (id), payload text)")) {
      return false;
    }
  }
  for (int i = 0; i < kHubJoin; ++i) {
    const auto far = schema + "." + numbered("far_", i);
    const auto link = schema + "." + numbered("link_", i);
    if (!exec(c, "CREATE TABLE " + far + " (id integer PRIMARY KEY)") ||
        !exec(c, "CREATE TABLE " + link + " (hub_id integer REFERENCES " + schema + ".hub (id), far_id integer " +
                     "REFERENCES " + far + " (id), PRIMARY KEY (hub_id, far_id))")) {
      return false;
    }
  }
  return true;
}

// The statements of one description of schema.hub, in order, from its incoming keys.
inline std::vector<RawStatement> hub_statements(const db::types::TableDescription& d) {
  namespace pg = db::postgres;
  const auto& s = d.table.schema;
  const auto& t = d.table.name;
  std::vector<RawStatement> out = {
      {std::string(pg::object_kind_sql), {s, t}},
      {pg::columns_sql(), {s, t}},
      {pg::foreign_keys_sql(pg::KeyDirection::Outgoing), {s, t}},
      {pg::foreign_keys_sql(pg::KeyDirection::Incoming), {s, t}},
      {std::string(pg::indexes_sql), {s, t}},
      {std::string(pg::join_foreign_key_columns_sql), {s, t}},  // the hub has no keys: one statement
      {std::string(pg::row_estimate_sql), {s, t}},
  };
  for (const auto& key : d.inverse_foreign_keys) {
    const std::vector<std::string> p = {key.from_schema, key.from_table};
    out.push_back({std::string(pg::join_foreign_key_columns_sql), p});
    if (key.from_table.starts_with("link_")) {
      out.push_back({std::string(pg::join_all_columns_sql), p});
      out.push_back({std::string(pg::join_primary_key_columns_sql), p});
      out.push_back({pg::foreign_keys_sql(pg::KeyDirection::Outgoing), p});
    }
  }
  return out;
}

}  // namespace vellumdock::bench
