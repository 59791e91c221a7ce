// SQLite statistics and definitions are not built yet: the access layer answers with a clear
// text, runs nothing and stores nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "app/temp_dir.hpp"
#include "db/pool/engine_support.hpp"
#include "db/schema/access.hpp"

namespace vellumdock::db::test {
namespace {

TEST(StatsSqlite, NotAvailableYetAndNothingCached) {
  runtime::Runtime rt;
  ::vellumdock::testing::TempDir dir;
  types::ConnectParams p;
  p.driver = schema::DatabaseEngine::Sqlite;
  p.filePath = (dir.path() / "db.sqlite").string();
  std::ofstream(*p.filePath).flush();
  auto driver = open_driver(rt, p);
  ASSERT_TRUE(driver.has_value()) << driver.error().display();
  auto hook = std::make_shared<RecordingHook>();
  DatabaseConnection conn(std::move(*driver), "lite",
                          std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
                              std::vector<std::shared_ptr<QueryHook>>{hook}));
  auto cache = std::make_shared<schema::SchemaCache>();
  schema::SchemaAccess access(cache, nullptr);
  const std::string expected = "Invalid parameter: SQLite table statistics and object definitions are not available yet";
  auto stats = runtime::block_on(rt, access.get_table_stats_inner(conn, "main", "t", true));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().display(), expected);
  auto definition = runtime::block_on(rt, access.get_object_definition(conn, "main", "t"));
  ASSERT_FALSE(definition);
  EXPECT_EQ(definition.error().display(), expected);
  EXPECT_TRUE(hook->seen().empty()) << "nothing ran";
  EXPECT_FALSE(runtime::block_on(rt, cache->get_stats(conn.cache_key("main", "t"))));
  EXPECT_FALSE(runtime::block_on(rt, cache->get_definition(conn.cache_key("main", "t"))));
  runtime::block_on(rt, conn.close());
}

}  // namespace
}  // namespace vellumdock::db::test
