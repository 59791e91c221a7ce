#pragma once
// What the ad-hoc SQL tests share over each engine's scratch fixture (ScratchDatabase,
// MysqlScratch, SqliteFile): the assistant's read-only runs on a handle of their own category,
// row counts read on the fixture's connection, and scripts run on one held session; and the
// check that rows written as text while read write what their cells write.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "db/query_engine/query_engine.hpp"
#include "db/script_session.hpp"
#include "db/sql_lexer.hpp"

namespace vellumdock::db::test {

template <class Fixture>
class ExecuteTest : public Fixture {
 protected:
  // After the fixture's create() (which may have skipped): the handle the read-only runs go through.
  void open_mcp() {
    if (this->conn) mcp.emplace(this->conn->with_category(types::SqlLogCategory::Mcp));
  }

  Result<types::QueryResult> readonly(std::string_view sql, std::optional<std::int64_t> limit = std::nullopt,
                                      std::optional<std::string_view> schema = std::nullopt) {
    return this->run(query_engine::QueryEngine::execute_readonly(*mcp, sql, limit, schema));
  }
  std::int64_t count(std::string_view table) {
    auto r = this->run(this->conn->fetch_all_with_params("SELECT count(*) FROM " + std::string(table), {}));
    EXPECT_TRUE(r.has_value());
    return r ? std::get<types::DbValue::Int>(r->rows[0][0].value).value : -1;
  }
  // A script cut as the held connection's server reads it, run statement by statement.
  std::vector<Result<types::QueryResult>> script(std::string_view text) {
    auto session =
        this->run(ScriptSession::open(this->conn->with_category(types::SqlLogCategory::UserQuery), std::nullopt));
    std::vector<Result<types::QueryResult>> out;
    for (const auto piece : sql::split_script(session.lexer_rules(), text)) {
      out.push_back(this->run(query_engine::QueryEngine::execute_in_session(session, piece)));
    }
    this->run(session.close());
    return out;
  }

  // Each text run on every path with its rows kept as cells, then written as text for a compact
  // answer and for an indented tool text: the same bytes in the writer of that layout, and the
  // hooks hear the same row count.
  void expect_written_rows_write_their_cells(std::span<const std::string_view> texts) {
    using codec::Style;
    using query_engine::QueryEngine;
    using Run = Result<types::QueryResult> (ExecuteTest::*)(std::string_view, std::optional<types::RowsLayout>);
    const std::pair<std::string_view, Run> paths[] = {
        {"read-only", &ExecuteTest::readonly_as},
        {"write path", &ExecuteTest::any_as},
        {"script session", &ExecuteTest::session_as},
    };
    const types::RowsLayout layouts[] = {{Style::Compact, 0}, {Style::Indented, 1}};
    for (const auto sql : texts) {
      SCOPED_TRACE(std::string(sql));
      for (const auto& [path, run] : paths) {
        SCOPED_TRACE(std::string(path));
        this->statements();
        auto cells = (this->*run)(sql, std::nullopt);
        ASSERT_TRUE(cells.has_value()) << cells.error().display();
        EXPECT_FALSE(cells->rows.holds_text());
        const auto cell_reports = this->statements();
        ASSERT_FALSE(cell_reports.empty());
        cells->query_time_ms = 0;
        for (const auto& layout : layouts) {
          auto text = (this->*run)(sql, layout);
          ASSERT_TRUE(text.has_value()) << text.error().display();
          EXPECT_EQ(text->rows.holds_text(), !cells->rows.empty());
          const auto reports = this->statements();
          ASSERT_FALSE(reports.empty());
          EXPECT_EQ(reports.back().row_count, cell_reports.back().row_count);
          text->query_time_ms = 0;
          EXPECT_EQ(text->rows.size(), cells->rows.size());
          EXPECT_EQ(codec::to_json(*text, layout.style), codec::to_json(*cells, layout.style));
        }
      }
    }
  }

  Result<types::QueryResult> readonly_as(std::string_view sql, std::optional<types::RowsLayout> as_text) {
    return this->run(query_engine::QueryEngine::execute_readonly(*mcp, sql, std::nullopt, std::nullopt, as_text));
  }
  Result<types::QueryResult> any_as(std::string_view sql, std::optional<types::RowsLayout> as_text) {
    return this->run(query_engine::QueryEngine::execute_any(*mcp, sql, std::nullopt, as_text));
  }
  Result<types::QueryResult> session_as(std::string_view sql, std::optional<types::RowsLayout> as_text) {
    auto session =
        this->run(ScriptSession::open(this->conn->with_category(types::SqlLogCategory::UserQuery), std::nullopt));
    auto out = this->run(query_engine::QueryEngine::execute_in_session(session, sql, as_text));
    this->run(session.close());
    return out;
  }

  std::optional<DatabaseConnection> mcp;
};

}  // namespace vellumdock::db::test
