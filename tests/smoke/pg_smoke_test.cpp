// The test PostgreSQL answers through the raw client library.
#include <libpq-fe.h>

#include "support/test_env.hpp"

TEST(PgSmoke, SelectOne) {
  VD_REQUIRE_SETTING(url, "VELLUMDOCK_TEST_PG_URL");
  // A failed connection normally still gives an object, so success has to be read from its status.
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT 1");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  // The text belongs to res and must be read before PQclear.
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "1");
  PQclear(res);
  PQfinish(conn);
}

TEST(PgSmoke, WrongPasswordIsRefused) {
  VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(port, "VELLUMDOCK_TEST_PG_PORT");
  std::string conninfo = "host=" + host + " port=" + port + " user=postgres password=wrong dbname=postgres";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_BAD);
  // An unreachable server also gives CONNECTION_BAD; the message shows that the password was the
  // reason.
  EXPECT_NE(std::string(PQerrorMessage(conn)).find("password authentication failed"), std::string::npos);
  PQfinish(conn);
}
