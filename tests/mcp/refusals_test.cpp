// What the row tools refuse is refused before any statement: the recording hook sees nothing.
#include <gtest/gtest.h>

#include "db/query_engine/query_engine.hpp"
#include "engine_fixture.hpp"

namespace vellumdock::testing {
namespace {

using db::query_engine::QueryEngine;

class RefusedBeforeSendingTest : public EngineScratch {
 protected:
  void SetUp() override { make_fixture(); }
};

TEST_P(RefusedBeforeSendingTest, BadLimitsAndKeysSendNothing) {
  if (IsSkipped() || HasFatalFailure()) return;
  const auto mcp = conn->with_category(db::types::SqlLogCategory::Mcp);
  db::types::GetRecordsParams page;
  page.schema = schema_name();
  page.table = "credit_limits";
  page.limit = -1;
  statements();
  auto negative = run(QueryEngine::get_records(mcp, page));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(), "Invalid parameter: limit must not be negative, got -1");
  EXPECT_TRUE(statements().empty());

  // Warm the column cache first, so that only the look-up itself could send anything.
  ASSERT_TRUE(run(QueryEngine::get_record_by_pk(mcp, schema_name(), "t", "id", nlohmann::ordered_json("1"))));
  statements();
  auto abc = run(QueryEngine::get_record_by_pk(mcp, schema_name(), "t", "id", nlohmann::ordered_json("abc")));
  ASSERT_FALSE(abc);
  EXPECT_EQ(abc.error().display(), "Invalid parameter: cannot parse \"abc\" as Integer");
  for (const auto& s : statements()) ADD_FAILURE() << "sent: " << s.sql;

  auto related = run(QueryEngine::get_related_records_impl(mcp, schema_name(), "customers", nlohmann::ordered_json("1"),
                                                          "customers ← orders", -1));
  ASSERT_FALSE(related);
  EXPECT_EQ(related.error().display(), "Invalid parameter: limit must not be negative, got -1");
  EXPECT_TRUE(statements().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, RefusedBeforeSendingTest,
                         ::testing::Values(DatabaseEngine::Postgres, DatabaseEngine::Mysql, DatabaseEngine::Sqlite),
                         engine_name_of);

}  // namespace
}  // namespace vellumdock::testing
