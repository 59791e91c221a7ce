/*
 * Runs the engine's look-ups against whatever database a fixture supplies and compares what comes
 * back. A test class derives from the template with its backend's fixture; each wrapper builds a
 * QueryEngine call and hands it to the fixture's run, which yields the Result, and the
 * relationship check is built on one of those wrappers. The free helpers filter recorded
 * statements and build long expected strings, and touch no connection.
 */
#pragma once
// What the look-up tests share: the engine's four look-ups run on a fixture's handle, the rows
// a relationship reaches compared as sets of ids, and the related statements among the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/introspector/introspector_support.hpp"
#include "db/query_engine/query_engine.hpp"

namespace vellumdock::db::test {

using json = nlohmann::ordered_json;
using query_engine::QueryEngine;

// One relationship followed from one row, and the ids (of `id_column`) it must reach.
struct RelatedCase {
  std::string table;
  json key;
  std::string relationship;
  std::vector<std::int64_t> ids;
  // Must name an integer column, since the check reads it as std::int64_t.
  std::string id_column = "id";
};

// The members call this->run because the base depends on the template parameter; a bare run would
// not be looked up there.
template <class Fixture>
class LookupTest : public Fixture {
 protected:
  Result<json> cell(const DatabaseConnection& c, const std::string& schema, const std::string& table,
                    const QueryEngine::KeyPairs& pk, const std::string& column) {
    return this->run(QueryEngine::get_cell_value(c, schema, table, pk, column));
  }
  Result<json> record(const DatabaseConnection& c, const std::string& schema, const std::string& table,
                      const std::string& pk_column, const json& value) {
    return this->run(QueryEngine::get_record_by_pk(c, schema, table, pk_column, value));
  }
  Result<types::QueryResult> related(const DatabaseConnection& c, const std::string& schema, const std::string& table,
                                     const json& key, const std::string& relationship,
                                     std::optional<std::int64_t> limit = std::nullopt) {
    return this->run(QueryEngine::get_related_records_impl(c, schema, table, key, relationship, limit));
  }
  Result<json> counts(const DatabaseConnection& c, const std::string& schema, const std::string& table,
                      const std::string& column, const std::vector<json>& values) {
    return this->run(QueryEngine::get_relation_counts(c, schema, table, column, values));
  }

  // Every case reaches exactly its ids, whatever the database's order.
  void expect_related(const DatabaseConnection& c, const std::string& schema, const std::vector<RelatedCase>& cases) {
    for (const auto& rc : cases) {
      Result<types::QueryResult> r = related(c, schema, rc.table, rc.key, rc.relationship);
      // A failed look-up reports the names the table does have and moves on, so one run covers the
      // remaining cases too.
      if (!r) {
        auto names = this->run(SchemaIntrospector::get_relationships(c, schema, rc.table, {}));
        std::string known;
        if (names) {
          for (const auto& n : *names) known += " [" + n.name + "]";
        }
        ADD_FAILURE() << rc.relationship << ": " << r.error().display() << "; the table's:" << known;
        continue;
      }
      std::vector<std::int64_t> got;
      for (std::size_t i = 0; i < r->rows.size(); ++i) got.push_back(r->rows.row(i)[rc.id_column].get<std::int64_t>());
      // Both sides are sorted but duplicates stay: a join that returned row 10 twice would give
      // {10, 10, 13} and fail against {10, 13}.
      std::sort(got.begin(), got.end());
      auto want = rc.ids;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << rc.table << " " << rc.key << " " << rc.relationship << "\n" << r->sql.value_or("");
    }
  }
};

// The reports whose statement holds `part`.
inline std::vector<Recorded> holding(const std::vector<Recorded>& seen, std::string_view part) {
  std::vector<Recorded> out;
  for (const auto& r : seen) {
    if (r.sql.find(part) != std::string::npos) out.push_back(r);
  }
  return out;
}

// n counts copies, not bytes: 100000 copies of the two-byte é make 200000 bytes.
inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace vellumdock::db::test
