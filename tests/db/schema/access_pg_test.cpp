// The access layer on the test PostgreSQL: concurrent describes of one table run one
// description's statements, a warm describe runs none, and a failed fetch caches nothing.
#include "db/schema/access.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/pool/engine_support.hpp"

namespace vellumdock::db::schema {
namespace {

namespace asio = boost::asio;
using runtime::block_on;

// A small describer of its own: the columns from information_schema, then the key columns.
class InformationSchemaReader final : public CatalogReader {
 public:
  // The two lists return empty results because the test below describes tables and asks for no
  // lists.
  asio::awaitable<Result<std::vector<SchemaInfo>>> list_schemas(const DatabaseConnection&) const override {
    co_return std::vector<SchemaInfo>{};
  }
  asio::awaitable<Result<std::vector<TableInfo>>> list_tables(const DatabaseConnection&,
                                                              std::string_view) const override {
    co_return std::vector<TableInfo>{};
  }
  // Reads the columns and then the key, one statement after the other, so one full description
  // costs exactly two statements; the test counts on that number. If either fails, its error is
  // returned and no partial description gets out. The views of schema and table are read again
  // after both waits, so the caller's strings must live until the coroutine ends.
  asio::awaitable<Result<TableDescription>> describe_table(const DatabaseConnection& conn, std::string_view schema,
                                                           std::string_view table) const override {
    // Both statements bind the same two values as $1 and $2. The vector lives in the coroutine
    // frame and so lasts across both waits.
    const std::vector<types::DbValue> names = {types::DbValue::Text{std::string(schema)},
                                               types::DbValue::Text{std::string(table)}};
    auto reading = conn.fetch_named_with(
        "SELECT column_name::text AS name, data_type::text AS data_type, ordinal_position::int8 AS position "
        "FROM information_schema.columns WHERE table_schema = $1 AND table_name = $2 ORDER BY ordinal_position",
        names);
    auto rows = co_await std::move(reading);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto keying = conn.fetch_named_with(
        "SELECT kcu.column_name::text AS name FROM information_schema.table_constraints tc "
        "JOIN information_schema.key_column_usage kcu ON kcu.constraint_name = tc.constraint_name "
        "AND kcu.table_schema = tc.table_schema WHERE tc.constraint_type = 'PRIMARY KEY' "
        "AND tc.table_schema = $1 AND tc.table_name = $2",
        names);
    auto keys = co_await std::move(keying);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    TableDescription d;
    d.table.schema = std::string(schema);
    d.table.name = std::string(table);
    for (const auto& row : *rows) {
      types::ColumnInfo c;
      c.name = types::RowExt::get_str(row, "name");
      c.data_type = types::RowExt::get_str(row, "data_type");
      c.ordinal_position = static_cast<std::int32_t>(types::RowExt::get_i64(row, "position"));
      // A column is part of the key if its name is among the rows of the second statement. A table
      // without a primary key gives no such rows, and the flag is false for all its columns.
      c.is_primary_key = std::any_of(keys->begin(), keys->end(),
                                     [&](const auto& k) { return types::RowExt::get_str(k, "name") == c.name; });
      d.columns.push_back(std::move(c));
    }
    co_return d;
  }
};

TEST(SchemaAccessPgTest, ConcurrentDescribesRunOneDescriptionAndAFailedOneCachesNothing) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  runtime::Runtime rt{{.worker_threads = 4}};
  // The driver and the access layer share this one cache, and the test reads it directly to see
  // what a describe has stored.
  auto cache = std::make_shared<SchemaCache>();
  auto driver = block_on(rt, manager::ConnectionManager::open_driver(p, cache));
  ASSERT_TRUE(driver) << driver.error().display();
  auto hook = std::make_shared<test::RecordingHook>();
  DatabaseConnection conn(std::move(*driver), "pg-access",
                          std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
                              std::vector<std::shared_ptr<QueryHook>>{hook}));
  // IF NOT EXISTS lets the test start even when an earlier run ended before its DROP.
  ASSERT_TRUE(block_on(rt, conn.execute_raw("CREATE TABLE IF NOT EXISTS access_probe (id int PRIMARY KEY, name text)")));
  // Counts the describer's statements by a word that both of them contain. The CREATE and DROP of
  // the test go through the same hook but do not contain it.
  auto catalogue_statements = [&] {
    auto seen = hook->seen();
    return std::count_if(seen.begin(), seen.end(),
                         [](const auto& r) { return r.sql.find("information_schema") != std::string::npos; });
  };

  SchemaAccess access(cache, std::make_shared<InformationSchemaReader>());
  std::vector<runtime::JoinHandle<Result<TableDescription>>> tasks;
  for (int i = 0; i < 20; ++i) {
    // The tasks hold references to access and conn, so they are joined before the test goes on to
    // close the connection.
    tasks.push_back(runtime::spawn(rt, [&]() -> asio::awaitable<Result<TableDescription>> {
      co_return co_await access.describe_table(conn, "public", "access_probe");
    }));
  }
  for (auto& task : tasks) {
    auto result = block_on(rt, task.join());
    // There are two layers to check: whether the task itself ran to its end, and whether the
    // describe inside it succeeded.
    ASSERT_TRUE(result && *result) << (result && !*result ? (*result).error().display() : "task failed");
    EXPECT_EQ((*result)->columns.size(), 2u);
  }
  // Twenty describes run separately would make 40 statements. Two means that one caller fetched
  // and the rest used its result.
  EXPECT_EQ(catalogue_statements(), 2);
  // Describing a table also stores its primary key, which can be read by itself under the same
  // cache key.
  auto key = block_on(rt, cache->get_primary_key(conn.cache_key("public", "access_probe")));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (std::vector<std::string>{"id"}));

  ASSERT_TRUE(block_on(rt, access.describe_table(conn, "public", "access_probe")));
  EXPECT_EQ(catalogue_statements(), 2);  // warm: no statement

  ASSERT_TRUE(block_on(rt, conn.execute_raw("DROP TABLE access_probe")));
  // With the connection closed, the next fetch has to fail. It asks for another_table because
  // access_probe is already described and could be answered from the cache.
  block_on(rt, conn.close());
  auto failed = block_on(rt, access.describe_table(conn, "public", "another_table"));
  EXPECT_FALSE(failed);
  // The failure must leave no entry behind, or later callers would be given a description that was
  // never read.
  EXPECT_FALSE(block_on(rt, cache->get_description(conn.cache_key("public", "another_table"))));
}

}  // namespace
}  // namespace vellumdock::db::schema
