#pragma once
// What the page tests share: the table's columns resolved into the handle's schema cache (from a
// live description), a page read from request JSON, and the reports of its statements.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/json_value.hpp"
#include "db/introspector/introspector_support.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/schema/cache.hpp"

namespace vellumdock::db::test {

using json = nlohmann::ordered_json;
using query_engine::QueryEngine;
using types::QueryResult;
using types::ResolvedColumns;

inline types::GetRecordsParams request(const json& j) {
  auto p = codec::from_json_value<types::GetRecordsParams>(j);
  EXPECT_TRUE(p.has_value()) << j.dump();
  return p ? std::move(*p) : types::GetRecordsParams{};
}

// Page reads over a catalogue test fixture (ScratchDatabase, MysqlScratch, SqliteFile).
template <class Fixture>
class PageTest : public Fixture {
 protected:
  // Describes the table and stores its resolved columns under the handle's cache key.
  ResolvedColumns resolve_into_cache(const DatabaseConnection& c, const std::string& schema, const std::string& table) {
    auto d = this->run(SchemaIntrospector::describe_table(c, schema, table));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().display());
    if (!d) return {};
    auto resolved = ResolvedColumns::from_columns(d->columns);
    this->run(c.schema_cache()->put_resolved_columns(c.cache_key(schema, table), resolved));
    this->statements();
    return resolved;
  }
  Result<QueryResult> read_page(const DatabaseConnection& c, const json& params, const ResolvedColumns& columns) {
    return this->run(QueryEngine::get_records_with_columns(c, request(params), columns));
  }

  // The page read as the MCP tool's two-space text, checked against the same page read as
  // cells: the same columns, cut cells and rows, byte for byte once placed into the answer's
  // writer, and one report with the row count. Returns the written page.
  Result<QueryResult> expect_written_page_matches(const DatabaseConnection& c, const json& params,
                                                  const ResolvedColumns& columns) {
    const types::RowsLayout layout{codec::Style::Indented, 1};
    auto cells = read_page(c, params, columns);
    this->statements();
    auto written =
        this->run(QueryEngine::get_records_with_columns(c, request(params), columns, StatementClock::now(), layout));
    const auto seen = this->statements();
    EXPECT_TRUE(cells.has_value()) << params.dump() << ": " << (cells ? "" : cells.error().display());
    EXPECT_TRUE(written.has_value()) << params.dump() << ": " << (written ? "" : written.error().display());
    if (!cells || !written) return written;
    EXPECT_EQ(written->rows.holds_text(), !cells->rows.empty()) << params.dump();
    EXPECT_EQ(codec::to_json(written->columns), codec::to_json(cells->columns)) << params.dump();
    EXPECT_EQ(codec::to_json(written->truncated_cells), codec::to_json(cells->truncated_cells)) << params.dump();
    EXPECT_EQ(written->truncated, cells->truncated);
    EXPECT_EQ(seen.size(), 1U) << params.dump();
    if (!seen.empty()) {
      EXPECT_EQ(seen.back().sql, *written->sql);
      EXPECT_EQ(seen.back().row_count, static_cast<std::int64_t>(cells->rows.size()));
    }
    // the statements may differ (PostgreSQL cuts short values in the reader); the rest may not
    QueryResult a = *cells, b = *written;
    a.sql = b.sql = "";
    a.query_time_ms = b.query_time_ms = 0;
    EXPECT_EQ(codec::to_json(b, codec::Style::Indented), codec::to_json(a, codec::Style::Indented)) << params.dump();
    EXPECT_EQ(b.rows.json_values(), a.rows.json_values()) << params.dump();
    return written;
  }
};

inline std::vector<std::string> sqls(const std::vector<Recorded>& seen) {
  std::vector<std::string> out;
  for (const auto& r : seen) out.push_back(r.sql);
  return out;
}

inline std::string keys_of(const QueryResult& r, std::size_t row) {
  std::string out;
  const json object = r.rows.row(row);
  for (const auto& [k, v] : object.items()) out += k + ",";
  return out;
}

// The ids of a page's rows, in order.
inline std::vector<std::int64_t> ids(const Result<QueryResult>& r, const std::string& column = "id") {
  std::vector<std::int64_t> out;
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return out;
  }
  for (std::size_t i = 0; i < r->rows.size(); ++i) out.push_back(r->rows.row(i)[column].get<std::int64_t>());
  return out;
}

}  // namespace vellumdock::db::test
