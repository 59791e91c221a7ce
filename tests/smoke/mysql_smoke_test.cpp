// The test MariaDB answers through the raw client library.
#include <mysql.h>

#include "support/test_env.hpp"

TEST(MysqlSmoke, SelectOne) {
  VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_MYSQL_HOST");
  VD_REQUIRE_SETTING(port, "VELLUMDOCK_TEST_MYSQL_PORT");
  VD_REQUIRE_SETTING(user, "VELLUMDOCK_TEST_MYSQL_USER");
  VD_REQUIRE_SETTING(password, "VELLUMDOCK_TEST_MYSQL_PASSWORD");
  VD_REQUIRE_SETTING(database, "VELLUMDOCK_TEST_MYSQL_DATABASE");
  MYSQL* conn = mysql_init(nullptr);
  ASSERT_NE(conn, nullptr);
  // The call returns null on failure, but conn remains valid, so the error text can still be read
  // from it.
  ASSERT_NE(mysql_real_connect(conn, host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                               static_cast<unsigned>(std::stoi(port)), nullptr, 0),
            nullptr)
      << mysql_error(conn);
  ASSERT_EQ(mysql_query(conn, "SELECT 1"), 0) << mysql_error(conn);
  // Fetches the whole result to the client; the caller owns it and must free it.
  MYSQL_RES* res = mysql_store_result(conn);
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  // Values arrive as text, and the row points into res, so compare before freeing.
  EXPECT_STREQ(row[0], "1");
  mysql_free_result(res);
  mysql_close(conn);
}
