// SQL literals read back by the test MariaDB.
#include <mysql.h>

#include "db/types/literal_cases.hpp"
#include "support/test_env.hpp"

namespace vellumdock::db::types::testing {
namespace {

using schema::DatabaseEngine;

// Sends the MySQL literal of each shared case to a live server as a one-cell SELECT and compares
// the text that comes back with the case's mysql value. One connection serves the whole loop, so a
// result is stored, read and freed before the next query goes out.
TEST(MysqlLiteral, SelectGivesTheValueBack) {
  VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_MYSQL_HOST");
  VD_REQUIRE_SETTING(port, "VELLUMDOCK_TEST_MYSQL_PORT");
  VD_REQUIRE_SETTING(user, "VELLUMDOCK_TEST_MYSQL_USER");
  VD_REQUIRE_SETTING(password, "VELLUMDOCK_TEST_MYSQL_PASSWORD");
  VD_REQUIRE_SETTING(database, "VELLUMDOCK_TEST_MYSQL_DATABASE");
  MYSQL* conn = mysql_init(nullptr);
  ASSERT_NE(conn, nullptr);
  // The character set must be chosen before connecting, because the handshake uses it.
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  ASSERT_NE(mysql_real_connect(conn, host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                               static_cast<unsigned>(std::stoi(port)), nullptr, 0),
            nullptr)
      << mysql_error(conn);
  for (const auto& c : literal_cases()) {
    const std::string sql = "SELECT " + c.value.to_sql_literal(DatabaseEngine::Mysql);
    SCOPED_TRACE(c.name + ": " + sql);
    ASSERT_EQ(mysql_real_query(conn, sql.data(), sql.size()), 0) << mysql_error(conn);
    MYSQL_RES* res = mysql_store_result(conn);
    ASSERT_NE(res, nullptr) << mysql_error(conn);
    MYSQL_ROW row = mysql_fetch_row(res);
    ASSERT_NE(row, nullptr);
    std::optional<std::string> got;
    // A null entry in the row is SQL NULL and leaves got absent, which differs from an empty
    // string with length 0.
    if (row[0]) got.emplace(row[0], mysql_fetch_lengths(res)[0]);
    EXPECT_EQ(got, c.mysql);
    mysql_free_result(res);
  }
  mysql_close(conn);
}

}  // namespace
}  // namespace vellumdock::db::types::testing
