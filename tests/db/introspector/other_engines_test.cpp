// Until the SQLite catalogue reader exists, its branches refuse with a clear text and run nothing.
// (MySQL/MariaDB connections are read by their reader: describe_mysql_test, keys_mysql_test.)
#include <gtest/gtest.h>

#include <fstream>

#include "app/temp_dir.hpp"
#include "db/introspector/introspector_support.hpp"

namespace vellumdock::db::test {
namespace {

TEST(OtherEngines, SqliteBranchesSayTheReaderIsNotAvailableYet) {
  runtime::Runtime rt;
  ::vellumdock::testing::TempDir dir;
  types::ConnectParams p;
  p.driver = schema::DatabaseEngine::Sqlite;
  p.filePath = (dir.path() / "db.sqlite").string();
  std::ofstream(*p.filePath).flush();  // an empty file is an empty database
  auto driver = open_driver(rt, p);
  ASSERT_TRUE(driver.has_value()) << driver.error().display();
  auto hook = std::make_shared<RecordingHook>();
  DatabaseConnection conn(std::move(*driver), "lite",
                          std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
                              std::vector<std::shared_ptr<QueryHook>>{hook}));
  const std::string expected = "Invalid parameter: The SQLite catalogue reader is not available yet";
  auto d = runtime::block_on(rt, SchemaIntrospector::describe_table(conn, "main", "t"));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), expected);
  auto keys = runtime::block_on(rt, SchemaIntrospector::get_foreign_keys(conn, "main", "t"));
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().display(), expected);
  auto rels = runtime::block_on(rt, SchemaIntrospector::get_relationships(conn, "main", "t", {}));
  ASSERT_FALSE(rels.has_value());
  EXPECT_EQ(rels.error().display(), expected);
  EXPECT_TRUE(hook->seen().empty()) << "nothing ran";
  runtime::block_on(rt, conn.close());
}

}  // namespace
}  // namespace vellumdock::db::test
