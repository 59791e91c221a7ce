#pragma once
// What the ad-hoc SQL tests share over each engine's scratch fixture (ScratchDatabase,
// MysqlScratch, SqliteFile): the assistant's read-only runs on a handle of their own category,
// row counts read on the fixture's connection, and scripts run on one held session.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  std::optional<DatabaseConnection> mcp;
};

}  // namespace vellumdock::db::test
