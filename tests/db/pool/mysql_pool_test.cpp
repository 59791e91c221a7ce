// MariaDB pools against the test servers (plain and TLS).
#include <mysql.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "engine_support.hpp"

namespace vellumdock::db {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using mysql::MyConn;
using mysql::TlsMode;
using schema::DatabaseEngine;

// The first value of `sql` ("NULL" for a null, "" for no row), or "error: " and the error's text.
std::string value_of(MyConn& conn, const std::string& sql) {
  // Returns at the first outcome that applies: failed query, null result, no row, then the cell. A
  // statement that gives no result set, such as CREATE USER, ends as "", which the setup steps
  // below take as success.
  auto result = conn.query(sql);
  if (!result) return "error: " + result.error().text;
  if (!*result) return "";
  MYSQL_ROW row = mysql_fetch_row(result->get());
  if (row == nullptr) return "";
  // The last column is read, which for a one-column SELECT is also the first. SHOW STATUS LIKE
  // 'Ssl_cipher' answers with name and value, so the cipher comes back and not the word
  // Ssl_cipher. A null cell is a null pointer in the row and must not reach the std::string
  // constructor.
  return row[mysql_num_fields(result->get()) - 1] ? row[mysql_num_fields(result->get()) - 1] : "NULL";
}

class MysqlPoolTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the statement has run on the leased connection. The lambda
  // carries its own copy of the text, so it needs nothing from the caller's frame.
  std::string value(const pool::Lease<MyConn>& lease, std::string sql) {
    return runtime::block_on(rt, lease.run([sql](MyConn& c) { return value_of(c, sql); }));
  }
  // Reaches through the connection to the pool of its driver; std::get throws if the driver is not
  // a MysqlConnection. The lease keeps the connection out of the idle count until it is destroyed,
  // so a temporary lease lasts just for the statement it appears in.
  pool::Lease<MyConn> acquire(const DatabaseConnection& conn) {
    auto lease = runtime::block_on(rt, std::get<MysqlConnection>(conn.driver()).pool.acquire());
    EXPECT_TRUE(lease.has_value());
    return std::move(*lease);
  }
  // Like test::open_driver, but wrapped in a DatabaseConnection without a query hook, for tests
  // that need ping, close or the pool's status. An open error is passed on unchanged.
  Result<DatabaseConnection> open(const types::ConnectParams& params) {
    auto driver = test::open_driver(rt, params);
    if (!driver) return std::unexpected(std::move(driver.error()));
    return DatabaseConnection(std::move(*driver), "my", nullptr);
  }

  // Each test gets a fresh fixture and so a runtime of its own, which outlives the connections and
  // leases local to the test body.
  runtime::Runtime rt;
};

TEST(MysqlTlsMode, WordsAreMatchedWithoutCaseAndUnknownOnesRefused) {
  // The second member is the expected mode, or nullopt where the word must be refused. Matching is
  // on whole words: "disable" passes but "disabled" does not, and neither does the cut-off
  // "requir". An absent setting is no error and means Disabled.
  const std::vector<std::pair<std::optional<std::string>, std::optional<TlsMode>>> cases = {
      {std::nullopt, TlsMode::Disabled},       {"disable", TlsMode::Disabled},
      {"prefer", TlsMode::Preferred},          {"PREFERRED", TlsMode::Preferred},
      {"require", TlsMode::Required},          {"Required", TlsMode::Required},
      {"verify-ca", TlsMode::VerifyCa},        {"VERIFY-FULL", TlsMode::VerifyIdentity},
      {"", std::nullopt},                      {"disabled", std::nullopt},
      {"verify_identity", std::nullopt},       {"requir", std::nullopt},
  };
  for (const auto& [text, mode] : cases) {
    SCOPED_TRACE(text.value_or("(absent)"));
    auto got = mysql::tls_mode(text);
    if (mode) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *mode);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(),
                "Database error: error with configuration: unknown value \"" + *text + "\" for `ssl_mode`");
    }
  }
}

TEST_F(MysqlPoolTest, OpensPingsAndFailsWithTheRightMessage) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  {
    auto conn = open(params);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    EXPECT_EQ(conn->database_name(), params.database);
    // Opening already makes one real connection and leaves it idle, so bad parameters show up at
    // open and not at the first query.
    EXPECT_EQ(conn->pool_status().size, 1u);
    EXPECT_EQ(conn->pool_status().idle, 1u);
    EXPECT_TRUE(runtime::block_on(rt, conn->ping()).has_value());
    runtime::block_on(rt, conn->close());
    EXPECT_FALSE(runtime::block_on(rt, conn->ping()).has_value());
  }
  {
    SCOPED_TRACE("wrong password");
    auto p = params;
    p.password = "wrong";
    const auto started = std::chrono::steady_clock::now();
    auto conn = test::open_driver(rt, p);
    // The limit from service_params is 10 s, so an answer within one second shows that a refused
    // login is final and not retried until the timeout.
    EXPECT_LT(test::seconds_since(started), 1.0);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().user_message(), "Access denied for user 'vellum'@'127.0.0.1' (using password: YES)");
  }
  {
    SCOPED_TRACE("nothing listening");
    auto p = params;
    p.port = 1;
    p.connectionTimeoutSeconds = 2;
    const auto started = std::chrono::steady_clock::now();
    auto conn = test::open_driver(rt, p);
    const double waited = test::seconds_since(started);
    // A refused connect, unlike a refused login, is retried until the limit of 2 s is used up. The
    // lower bound fails if the open gives up at the first refusal, the upper one if it overruns
    // its limit.
    EXPECT_GT(waited, 1.8);
    EXPECT_LT(waited, 3.5);
    EXPECT_EQ(test::error_text(conn), "Database error: pool timed out while waiting for an open connection");
  }
}

TEST_F(MysqlPoolTest, OddCredentialsReachTheServer) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  auto admin = open(params);
  ASSERT_TRUE(admin.has_value()) << admin.error().display();
  // Both texts are full of characters that a URL would treat as syntax, plus a space and a
  // non-ASCII letter. They hold no quote or backslash, which lets them go into the SQL literals
  // below as they are.
  const std::string user = "vd o@d:/?#%ü";
  const std::string password = "p@ss:/?#% wörd";
  auto setup = acquire(*admin);
  // Clears an account left by a run that stopped at an assertion before the final DROP USER;
  // otherwise CREATE USER would fail.
  value(setup, "DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
  EXPECT_EQ(value(setup, "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'"), "");
  EXPECT_EQ(value(setup, "GRANT SELECT ON " + params.database + ".* TO '" + user + "'@'127.0.0.1'"), "");
  auto p = params;
  p.user = user;
  p.password = password;
  {
    auto conn = open(p);
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    // CURRENT_USER() names the account the server matched, with its host part, so this shows that
    // the whole user name arrived and was not cut at the '@' or ':' inside it.
    EXPECT_EQ(value(acquire(*conn), "SELECT CURRENT_USER()"), user + "@127.0.0.1");
    runtime::block_on(rt, conn->close());
  }
  value(setup, "DROP USER '" + user + "'@'127.0.0.1'");
}

TEST_F(MysqlPoolTest, SslModes) {
  VD_REQUIRE_SERVICE(plain, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  VD_REQUIRE_SERVICE(tls, "VELLUMDOCK_TEST_MYSQL_TLS", DatabaseEngine::Mysql);
  VD_REQUIRE_SETTING(ca, "VELLUMDOCK_TEST_TLS_CA");
  struct Case {
    bool tls_server;
    std::optional<std::string> ssl_mode;
    std::optional<std::string> roots;  // SSL_CERT_FILE
    std::string expected;              // "tls", "plain", or a piece of the error
  };
  // Absent means plain even on the TLS server, while "prefer" takes TLS where offered and falls
  // back where not. The verify modes fail on the test certificate until `ca` is given as root, and
  // a root file that can't be read is an error, not a reason to go on without it.
  const std::vector<Case> cases = {
      {true, std::nullopt, {}, "plain"},
      {true, "disable", {}, "plain"},
      {false, "prefer", {}, "plain"},
      {true, "PREFER", {}, "tls"},
      {true, "preferred", {}, "tls"},
      {false, "require", {}, "SSL is required, but the server does not support it"},
      {false, "verify-ca", ca, "SSL is required, but the server does not support it"},
      {true, "Required", {}, "tls"},
      {true, "verify-ca", {}, "self-signed certificate"},
      {true, "VERIFY-FULL", {}, "self-signed certificate"},
      {true, "verify-ca", ca, "tls"},
      {true, "VERIFY-FULL", ca, "tls"},
      {true, "verify-full", "/nonexistent/roots.crt", "TLS/SSL error"},
      {true, "Verify-Identity", {}, "unknown value \"Verify-Identity\" for `ssl_mode`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.tls_server ? "tls server, " : "plain server, ") + c.ssl_mode.value_or("(absent)") + " " +
                 c.roots.value_or(""));
    // The environment belongs to the whole process, so the variable is set just around the open
    // and removed straight after, before any assertion can leave the loop. A later case without
    // roots would otherwise inherit it.
    if (c.roots) ::setenv("SSL_CERT_FILE", c.roots->c_str(), 1);
    auto p = c.tls_server ? tls : plain;
    p.sslMode = c.ssl_mode;
    auto conn = open(p);
    ::unsetenv("SSL_CERT_FILE");
    if (c.expected != "tls" && c.expected != "plain") {
      ASSERT_FALSE(conn.has_value());
      EXPECT_NE(conn.error().display().find(c.expected), std::string::npos) << conn.error().display();
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().display();
    // The server reports an empty cipher for an unencrypted session, so the check looks at what
    // was negotiated and not at what was asked for.
    const auto cipher = value(acquire(*conn), "SHOW STATUS LIKE 'Ssl_cipher'");
    EXPECT_EQ(!cipher.empty(), c.expected == "tls") << cipher;
    runtime::block_on(rt, conn->close());
  }
}

TEST_F(MysqlPoolTest, CloseKillsRunningStatementsAndOpenTransactionsRollBack) {
  VD_REQUIRE_SERVICE(params, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
  auto conn = open(params);
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  {
    auto lease = acquire(*conn);
    value(lease, "START TRANSACTION");
    EXPECT_TRUE(lease->needs_reset());
  }
  // Giving a lease back does not mean that its connection is idle at once, since the rollback
  // comes first; hence the polling.
  ASSERT_TRUE(test::eventually([&] { return conn->pool_status().idle == 1; }));
  EXPECT_EQ(value(acquire(*conn), "SELECT @@in_transaction"), "0") << "rolled back before reuse";

  // Shared between the spawned task, which runs the statement, and this thread, which lets go of
  // the lease later.
  auto lease = std::make_shared<pool::Lease<MyConn>>(acquire(*conn));
  auto sleeper = runtime::spawn(rt, [lease]() -> awaitable<std::string> {
    auto op = lease->run([](MyConn& c) { return value_of(c, "SELECT SLEEP(60)"); });
    co_return co_await std::move(op);
  });
  // Gives SLEEP time to start on the server, so that close meets a running statement.
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  // Runs as a task of its own because this thread still has to collect the sleeper and drop the
  // lease while the close is under way.
  auto closing = runtime::spawn(rt, [&]() -> awaitable<void> { co_await conn->close(); });
  const auto slept = *runtime::block_on(rt, sleeper.join());
  EXPECT_NE(slept.find("Query execution was interrupted"), std::string::npos) << slept;
  // Dropped before the close is joined, so that the join does not wait on a lease this thread
  // still holds.
  lease.reset();
  ASSERT_TRUE(runtime::block_on(rt, closing.join()).has_value());
  // Far below the 60 s of the sleep, so the statement must have been cut short and not waited out.
  EXPECT_LT(test::seconds_since(started), 10.0);
  EXPECT_EQ(conn->pool_status().size, 0u);
}

}  // namespace
}  // namespace vellumdock::db
