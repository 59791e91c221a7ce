// The connection manager against MariaDB: the summary of a direct connect, and a replaced
// entry's session ending on the server.
#include <mysql.h>

#include "manager_fixture.hpp"

namespace vellumdock::db::test {
namespace {

using schema::DatabaseEngine;

class MysqlManagerTest : public ManagerTest {
 protected:
  std::string value_on(const DatabaseConnection& conn, std::string sql) {
    auto lease = run(std::get<MysqlConnection>(conn.driver()).pool.acquire());
    if (!lease) return "(no connection)";
    return run(lease->run([sql](mysql::MyConn& c) { return first_value(c, sql); }));
  }
  static std::string first_value(mysql::MyConn& c, const std::string& sql) {
    auto result = c.query(sql);
    if (!result || !*result) return "error";
    MYSQL_ROW row = mysql_fetch_row(result->get());
    return row != nullptr && row[0] != nullptr ? row[0] : "";
  }
};

TEST_F(MysqlManagerTest, DirectConnectGivesTheSummaryAndReplacingEndsTheOldSession) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  p.name = "MariaDB";
  // A second handle of the test user asks the server which sessions exist.
  ASSERT_TRUE(connect("observer", p));
  auto observer = *run(manager->get_connection("observer"));
  expect_direct_connect_and_replace(
      "my1", p, [&](const DatabaseConnection& c) { return value_on(c, "SELECT CONNECTION_ID()"); },
      [&](const std::string& id) {
        return value_on(observer, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id) == "1";
      });
}

}  // namespace
}  // namespace vellumdock::db::test
