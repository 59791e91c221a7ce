// PostgreSQL pools against the test servers (plain and TLS).
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_support.hpp"
#include "support/tcp_proxy.hpp"

namespace vellumdock::db {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using postgres::PgConn;
using schema::DatabaseEngine;

using testing::closed_port;

// The first value of `sql`, or "error: " and the error's text.
std::string value_of(PgConn& conn, const std::string& sql) {
  // Failure is told apart by the "error: " prefix, so a test can compare or search one string
  // whatever happened.
  auto result = conn.exec(sql.c_str());
  if (!result) return "error: " + result.error().text;
  // Commands such as BEGIN succeed with zero rows, and PQgetvalue must not be asked for row 0
  // then.
  if (PQntuples(result->get()) < 1) return "(no rows)";
  // The pointer belongs to the result; the returned string is a copy made before the result is
  // released. libpq gives an empty text for a null, so a null and an empty value look the same
  // here.
  return PQgetvalue(result->get(), 0, 0);
}

class PgPoolTest : public ::testing::Test {
 protected:
  // Blocks until the statement has run on the leased connection, with the text copied into the
  // lambda.
  std::string value(const pool::Lease<PgConn>& lease, std::string sql) {
    return runtime::block_on(rt, lease.run([sql](PgConn& c) { return value_of(c, sql); }));
  }
  // Takes a connection from the pool inside the driver, which must be a PostgresConnection or
  // std::get throws. The connection counts as in use until the returned lease is destroyed.
  pool::Lease<PgConn> acquire(const DatabaseConnection& conn) {
    auto lease = runtime::block_on(rt, std::get<PostgresConnection>(conn.driver()).pool.acquire());
    EXPECT_TRUE(lease.has_value());
    return std::move(*lease);
  }
  // Adds a DatabaseConnection without a query hook around the opened driver; tests that look at
  // nothing but the open error call test::open_driver directly.
  Result<DatabaseConnection> open(const types::ConnectParams& params) {
    auto driver = test::open_driver(rt, params);
    if (!driver) return std::unexpected(std::move(driver.error()));
    return DatabaseConnection(std::move(*driver), "pg", nullptr);
  }
  // Runs one statement as the test server's superuser.
  static void admin(const types::ConnectParams& p, const std::string& sql) {
    // The values go in unquoted, so `p` must hold plain words without spaces, quotes or
    // backslashes. The tests pass the service's own parameters here, never the odd credentials
    // they create.
    const std::string info = "host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user +
                             " password=" + p.password + " dbname=" + p.database;
    // A direct libpq connection outside the pool, so it does not disturb the pool sizes the tests
    // count.
    PGconn* c = PQconnectdb(info.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    // Meant for commands that return no rows: a SELECT ends in PGRES_TUPLES_OK and would fail
    // here. A failed connect is caught too, as PQexec then gives a null result, which libpq
    // reports as a fatal error.
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    // libpq wants PQfinish even after a failed connect, to free the connection object.
    PQfinish(c);
  }

  runtime::Runtime rt;
};

TEST_F(PgPoolTest, OpensPingsAndFailsWithTheRightMessage) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  {
    auto conn = open(params);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->pool_status().size, 1u);
    EXPECT_EQ(conn->pool_status().idle, 1u);
    EXPECT_TRUE(runtime::block_on(rt, conn->ping()).has_value());
    EXPECT_EQ(conn->pool_status().size, 1u) << "the idle connection served the ping";
    runtime::block_on(rt, conn->close());
    auto after = runtime::block_on(rt, conn->ping());
    ASSERT_FALSE(after.has_value());
    // Using a closed pool comes back as an ordinary database error, not as a crash or a wait.
    EXPECT_EQ(after.error().kind(), AppError::Kind::Database);
  }
  {
    SCOPED_TRACE("wrong password");
    auto p = params;
    p.password = "wrong";
    const auto started = std::chrono::steady_clock::now();
    auto conn = test::open_driver(rt, p);
    // Well under the 10 s limit from service_params: the server's refusal of the password ends the
    // open at once.
    EXPECT_LT(test::seconds_since(started), 1.0);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().user_message(), "password authentication failed for user \"postgres\"");
  }
  {
    SCOPED_TRACE("nothing listening");
    auto p = params;
    p.port = closed_port();
    p.connectionTimeoutSeconds = 2;
    const auto started = std::chrono::steady_clock::now();
    auto conn = test::open_driver(rt, p);
    const double waited = test::seconds_since(started);
    // With a limit of 2 s the open must keep trying for about that long, so a server that is just
    // starting would still be reached. Returning before 1.8 s would mean it gave up at the first
    // refusal.
    EXPECT_GT(waited, 1.8);
    EXPECT_LT(waited, 3.5);
    EXPECT_EQ(test::error_text(conn), "Database error: pool timed out while waiting for an open connection");
  }
}

// Texts that a URL would have read as syntax reach libpq as plain values.
TEST_F(PgPoolTest, HostAndSslModeCannotRedirect) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  struct Case {
    std::string host, ssl_mode, expected;
  };
  // The host of the first case must fail as one impossible name; read as a URL it would become
  // host "h" with its own sslmode. "require&host=evil" must be refused whole, not split at the
  // '&'. "preferred" is a MariaDB word and unknown here.
  const std::vector<Case> cases = {
      {"h/x?sslmode=disable#", "disable", "could not translate host name"},
      {params.host, "require&host=evil", "error with configuration: unknown value \"require&host=evil\" for `ssl_mode`"},
      {params.host, "", "error with configuration: unknown value \"\" for `ssl_mode`"},
      {params.host, "preferred", "error with configuration: unknown value \"preferred\" for `ssl_mode`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.ssl_mode);
    auto p = params;
    p.host = c.host;
    p.sslMode = c.ssl_mode;
    auto conn = test::open_driver(rt, p);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind(), AppError::Kind::Database);
    EXPECT_NE(conn.error().display().find(c.expected), std::string::npos) << conn.error().display();
  }
}

TEST_F(PgPoolTest, OddCredentialsAndIpv6Loopback) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  const std::string user = "vd o@d:/?#%ü";
  // Ends in a quote and a backslash, the two characters that need escaping inside a quoted libpq
  // connection string.
  const std::string password = "p@ss:/?#% wörd'\\";
  admin(params, "DROP ROLE IF EXISTS \"" + user + "\"");
  admin(params, "CREATE ROLE \"" + user + "\" LOGIN PASSWORD 'p@ss:/?#% wörd''\\'");
  auto p = params;
  p.user = user;
  p.password = password;
  {
    auto conn = open(p);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(value(acquire(*conn), "SELECT current_user"), user);
    runtime::block_on(rt, conn->close());
  }
  admin(params, "DROP ROLE \"" + user + "\"");

  p = params;
  p.host = "::1";
  auto conn = open(p);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  // The client address as the server sees it proves that the connection ran over IPv6; host()
  // strips the netmask from the text.
  EXPECT_EQ(value(acquire(*conn), "SELECT host(inet_client_addr())"), "::1");
}

// Every pooled connection starts with read-only transactions off, also for a role whose default
// is on.
TEST_F(PgPoolTest, ReadOnlyDefaultIsOffOnEveryConnection) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  admin(params, "DROP ROLE IF EXISTS vd_reader");
  admin(params, "CREATE ROLE vd_reader LOGIN PASSWORD 'reader-pw'");
  // Role settings are applied at login, so this has to come before the pool opens its first
  // connection.
  admin(params, "ALTER ROLE vd_reader SET default_transaction_read_only = on");
  auto p = params;
  p.user = "vd_reader";
  p.password = "reader-pw";
  {
    auto conn = open(p);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    std::vector<pool::Lease<PgConn>> leases;
    // All five leases are held at once, which forces the pool to make five connections. Giving
    // each back before the next acquire would let the first one serve every turn, and the four
    // made after the open would go unchecked.
    for (int i = 0; i < 5; ++i) leases.push_back(acquire(*conn));
    EXPECT_EQ(conn->pool_status().size, 5u);
    for (auto& lease : leases) EXPECT_EQ(value(lease, "SHOW default_transaction_read_only"), "off");
    // Every lease goes back before close, so nothing is in use when the pool shuts down.
    leases.clear();
    runtime::block_on(rt, conn->close());
  }
  admin(params, "DROP ROLE vd_reader");
}

TEST_F(PgPoolTest, SslModes) {
  VD_REQUIRE_SERVICE(plain, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  VD_REQUIRE_SERVICE(tls, "VELLUMDOCK_TEST_PG_TLS", DatabaseEngine::Postgres);
  VD_REQUIRE_SETTING(ca, "VELLUMDOCK_TEST_TLS_CA");
  struct Case {
    bool tls_server;
    std::optional<std::string> ssl_mode;
    std::optional<std::string> root_file;  // PGSSLROOTCERT
    std::string expected;                  // "tls", "plain", or a piece of the error
  };
  // Unlike MariaDB, an absent mode takes TLS where the server offers it and plain otherwise.
  // "require" encrypts without checking the certificate, so it passes without a root file where
  // the verify modes fail. Against the plain server the strict modes must fail and never fall
  // back.
  const std::vector<Case> cases = {
      {false, std::nullopt, {}, "plain"},
      {true, std::nullopt, {}, "tls"},
      {true, "DISABLE", {}, "plain"},
      {true, "Prefer", {}, "tls"},
      {false, "require", {}, "does not support SSL"},
      {true, "REQUIRE", {}, "tls"},
      {true, "verify-ca", {}, "certificate verify failed"},
      {true, "VERIFY-FULL", {}, "certificate verify failed"},
      {true, "verify-full", ca, "tls"},
      {true, "verify-ca", "/nonexistent/root.crt", "root certificate file"},
      {false, "verify-full", ca, "does not support SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.tls_server ? "tls server, " : "plain server, ") + c.ssl_mode.value_or("(absent)") + " " +
                 c.root_file.value_or(""));
    // libpq reads this variable when it connects. It is process-wide, so it is removed right after
    // the open and cannot reach the next case.
    if (c.root_file) ::setenv("PGSSLROOTCERT", c.root_file->c_str(), 1);
    auto p = c.tls_server ? tls : plain;
    p.sslMode = c.ssl_mode;
    auto conn = open(p);
    ::unsetenv("PGSSLROOTCERT");
    if (c.expected != "tls" && c.expected != "plain") {
      ASSERT_FALSE(conn.has_value());
      EXPECT_NE(conn.error().display().find(c.expected), std::string::npos) << conn.error().display();
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    // The server's own record for this very backend, so the result does not rest on what the
    // client believes; a boolean arrives as "t" or "f".
    EXPECT_EQ(value(acquire(*conn), "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"),
              c.expected == "tls" ? "t" : "f");
    runtime::block_on(rt, conn->close());
  }
}

TEST_F(PgPoolTest, CloseCancelsRunningStatementsAndOpenTransactionsRollBack) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  auto conn = open(params);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  {
    auto lease = acquire(*conn);
    EXPECT_EQ(value(lease, "BEGIN"), "(no rows)");
  }  // given back inside a transaction
  // The rollback of the returned connection may still be running when the lease is gone, so wait
  // until the pool counts it as idle.
  ASSERT_TRUE(test::eventually([&] { return conn->pool_status().idle == 1; }));
  {
    auto lease = acquire(*conn);
    // libpq tracks this state on the client from the server's last answer, so the check sends no
    // statement that could change it.
    EXPECT_EQ(PQtransactionStatus(lease->raw()), PQTRANS_IDLE) << "rolled back before reuse";
  }

  // Held by both the sleeping task and this thread, so the connection stays leased while the close
  // begins.
  auto lease = std::make_shared<pool::Lease<PgConn>>(acquire(*conn));
  auto sleeper = runtime::spawn(rt, [lease]() -> awaitable<std::string> {
    auto op = lease->run([](PgConn& c) { return value_of(c, "SELECT pg_sleep(60)"); });
    co_return co_await std::move(op);
  });
  // Time for pg_sleep to reach the server, so that there is a running statement to cancel.
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  auto closing = runtime::spawn(rt, [&]() -> awaitable<void> { co_await conn->close(); });
  // The sleeper is joined first: its statement has to end through the close, which is already
  // running beside it.
  const auto slept = *runtime::block_on(rt, sleeper.join());
  EXPECT_NE(slept.find("canceling statement due to user request"), std::string::npos) << slept;
  lease.reset();
  ASSERT_TRUE(runtime::block_on(rt, closing.join()).has_value());
  // The statement alone would take 60 s, so finishing within 10 s is possible only if it was
  // cancelled.
  EXPECT_LT(test::seconds_since(started), 10.0);
  EXPECT_EQ(conn->pool_status().size, 0u);
}

// Through a link that dies (a proxy resetting every connection), the first open and the pool's
// reopen of a connection give the same one line for a person; libpq's several lines stay in the
// display form.
TEST_F(PgPoolTest, AnOpenAndAReopenThroughADeadLinkReadAsOneLine) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  testing::TcpProxy proxy(params.host, params.port);
  auto p = params;
  p.port = proxy.port();
  // Shorter than the 10 s of service_params, since several calls below fail and may each use up
  // the limit.
  p.connectionTimeoutSeconds = 3;
  proxy.refuse_new(true);
  auto first = test::open_driver(rt, p);
  ASSERT_FALSE(first.has_value());
  const std::string first_line = first.error().user_message();
  EXPECT_EQ(first_line.find('\n'), std::string::npos) << first_line;

  proxy.refuse_new(false);
  auto conn = open(p);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  // New connections are refused before the live one is reset. In the other order a reopen could
  // slip through between the two calls and the ping would succeed.
  proxy.refuse_new(true);
  proxy.reset_all();
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {  // the dead connection, then reopens through the dead link
    auto pinged = runtime::block_on(rt, conn->ping());
    ASSERT_FALSE(pinged.has_value());
    seen.push_back(pinged.error().user_message());
    EXPECT_EQ(seen.back().find('\n'), std::string::npos) << seen.back();
    EXPECT_FALSE(seen.back().empty());
  }
  // One match is enough: the first ping may report the broken connection in other words, and the
  // pings after it meet the refused reopen.
  EXPECT_NE(std::find(seen.begin(), seen.end(), first_line), seen.end())
      << "a reopen reads as the first open did: " << first_line;
  runtime::block_on(rt, conn->close());
}

}  // namespace
}  // namespace vellumdock::db
