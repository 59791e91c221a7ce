// The connect command against MariaDB: the summary, and a wrong password refused in the server's
// own words.
#include "connection_fixture.hpp"

#include "db/pool/engine_support.hpp"

namespace vellumdock::commands::test {
namespace {

using db::schema::DatabaseEngine;

class MysqlCommandsTest : public ConnectionCommandsTest {};

TEST_F(MysqlCommandsTest, ConnectGivesTheSummaryAndAWrongPasswordTheServersText) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  expect_connect_and_refusal("my1", p, "Access denied for user 'vellum'@'127.0.0.1' (using password: YES)");
  ASSERT_TRUE(ping_cmd("my1"));
  EXPECT_EQ(operations("my1"), (Strings{"CONNECT success", "PING success"}));
}

}  // namespace
}  // namespace vellumdock::commands::test
