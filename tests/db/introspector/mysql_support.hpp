#pragma once
// What the MariaDB tests of the catalogue reader share: scratch databases per test group (made on
// the test server, dropped at the end), a handle on the first with the recording hook and a
// schema cache of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/introspector/introspector_support.hpp"
#include "db/mysql/catalog.hpp"

namespace vellumdock::db::test {

using mysql::MysqlIntrospector;

class MysqlScratch : public CatalogTest {
 protected:
  // Creates each database (dropping what is left of an earlier run), runs `setup` statement by
  // statement on the first, and opens `conn` on it. Statements name the databases themselves.
  void create(const Strings& databases, const Strings& setup) {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", schema::DatabaseEngine::Mysql);
    admin_params = p;
    names = databases;
    admin.emplace(open(admin_params));
    for (const auto& db : names) {
      ASSERT_TRUE(ok(admin->execute_raw("DROP DATABASE IF EXISTS `" + db + "`")));
      ASSERT_TRUE(ok(admin->execute_raw("CREATE DATABASE `" + db + "`")));
    }
    params = admin_params;
    params.database = names.front();
    conn.emplace(open(params));
    for (const auto& sql : setup) ASSERT_TRUE(ok(conn->execute_raw(sql))) << sql;
    statements();
  }
  void TearDown() override {
    if (conn) run(conn->close());
    if (admin) {
      for (const auto& db : names) (void)run(admin->execute_raw("DROP DATABASE IF EXISTS `" + db + "`"));
      run(admin->close());
    }
  }

  // With the fixture's schema cache.
  DatabaseConnection open(const types::ConnectParams& p) { return CatalogTest::open(p, cache); }

  // A handle through `proxy`, which lets links through until cut.
  DatabaseConnection open_through(::vellumdock::testing::TcpProxy& proxy, types::ConnectParams p) {
    proxy.refuse_new(false);
    p.port = proxy.port();
    p.connectionTimeoutSeconds = 1;
    return open(p);
  }

  std::shared_ptr<schema::SchemaCache> cache = std::make_shared<schema::SchemaCache>();
  types::ConnectParams admin_params;
  types::ConnectParams params;
  Strings names;
  std::optional<DatabaseConnection> admin;
  std::optional<DatabaseConnection> conn;
};

// The join test's statements, to tell them from the others in a list of reports.
inline bool is_join_test_statement(std::string_view sql) {
  return sql == mysql::join_foreign_key_columns_sql || sql == mysql::join_all_columns_sql ||
         sql == mysql::join_primary_key_columns_sql;
}

}  // namespace vellumdock::db::test
