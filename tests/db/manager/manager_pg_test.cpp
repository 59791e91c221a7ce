// The connection manager against PostgreSQL: direct connects, the health watcher through a
// loopback proxy that stalls or resets the link, and reconnect races that must leave no
// server session behind.
#include <libpq-fe.h>

#include "manager_fixture.hpp"

namespace vellumdock::db::test {
namespace {

using schema::DatabaseEngine;

class PgManagerTest : public ManagerTest {
 protected:
  // The first value of `sql` on a fresh session of the test user.
  static std::string admin_value(const ConnectParams& p, const std::string& sql) {
    const std::string info = "host=" + p.host + " port=" + std::to_string(p.port) + " user=" + p.user +
                             " password=" + p.password + " dbname=" + p.database;
    PGconn* c = PQconnectdb(info.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    std::string value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0)
                                                                               : std::string("error: ") + PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return value;
  }
  std::string value_on(const DatabaseConnection& conn, std::string sql) {
    auto lease = run(std::get<PostgresConnection>(conn.driver()).pool.acquire());
    if (!lease) return "(no connection)";
    return run(lease->run([sql](postgres::PgConn& c) {
      auto r = c.exec(sql.c_str());
      return r && PQntuples(r->get()) > 0 ? std::string(PQgetvalue(r->get(), 0, 0)) : std::string("error");
    }));
  }
  // Server sessions whose client port is one of `ports`.
  static int sessions_from(const ConnectParams& admin, const std::vector<std::uint16_t>& ports) {
    if (ports.empty()) return 0;
    std::string list;
    for (auto port : ports) list += (list.empty() ? "" : ",") + std::to_string(port);
    return std::stoi(admin_value(admin, "SELECT count(*) FROM pg_stat_activity WHERE client_port IN (" + list + ")"));
  }
  // Short watcher settings: a check every second, a one-second ping limit.
  static ConnectParams watched(ConnectParams p, std::uint16_t port, std::uint32_t failures) {
    p.port = port;
    p.healthCheckIntervalSeconds = 1;
    p.healthPingTimeoutSeconds = 1;
    p.healthPingFailuresBeforeReconnect = failures;
    return p;
  }
  std::size_t count_logs(std::string_view message, const std::string& id) { return recorded().logs(message, "id", id).size(); }
};

TEST_F(PgManagerTest, DirectConnectGivesTheSummaryAndReplacingEndsTheOldSession) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  p.name = "Postgres";
  expect_direct_connect_and_replace(
      "pg1", p, [&](const DatabaseConnection& c) { return value_on(c, "SELECT pg_backend_pid()"); },
      [&](const std::string& pid) {
        return admin_value(p, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid) == "1";
      });
}

TEST_F(PgManagerTest, AStalledLinkIsFoundReconnectedOnceAndConnectedWhenItRecovers) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  testing::TcpProxy proxy(p.host, p.port);
  auto params = watched(p, proxy.port(), 2);
  params.connectionTimeoutSeconds = 30;  // the reconnect waits for the link to come back
  ASSERT_TRUE(connect("w1", params));
  proxy.stall();
  ASSERT_TRUE(eventually([&] { return states("w1").size() >= 4; }));
  EXPECT_EQ(states("w1"), (Strings{"connecting", "connected", "unhealthy", "reconnecting"}));
  EXPECT_EQ(recorded().state_events("w1")[2]["error"], "ping timeout");
  EXPECT_GE(count_logs("health watcher ping timed out", "w1"), 2u);
  proxy.resume();
  ASSERT_TRUE(eventually([&] { return states("w1").size() >= 5; }));
  EXPECT_EQ(states("w1").back(), "connected");
  ASSERT_TRUE(eventually([&] { return count_logs("reconnected", "w1") == 1; }));  // logged after the event
  EXPECT_EQ(count_logs("reconnect requested", "w1"), 1u) << "one reconnect per trigger";
  EXPECT_TRUE(ping("w1"));
}

TEST_F(PgManagerTest, ASaturatedPoolIsNotPinged) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  testing::TcpProxy proxy(p.host, p.port);
  ASSERT_TRUE(connect("b1", watched(p, proxy.port(), 1)));
  auto conn = run(manager->get_connection("b1"));
  auto lease = run(std::get<PostgresConnection>(conn->driver()).pool.acquire());  // the only connection
  ASSERT_TRUE(lease);
  proxy.stall();  // a ping now would time out and, at one failure, mark the connection unhealthy
  ASSERT_TRUE(eventually([&] { return count_logs("health watcher skipped ping; pool is busy", "b1") >= 2; }));
  EXPECT_EQ(states("b1"), (Strings{"connecting", "connected"}));
  EXPECT_EQ(count_logs("health watcher ping timed out", "b1"), 0u);
  proxy.resume();
  run(lease->release());
}

TEST_F(PgManagerTest, AFailedBackgroundReconnectLeavesTheEntryDisconnectedAndNothingRetries) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  testing::TcpProxy proxy(p.host, p.port);
  auto params = watched(p, proxy.port(), 1);
  params.connectionTimeoutSeconds = 2;
  ASSERT_TRUE(connect("f1", params));
  proxy.refuse_new(true);
  proxy.reset_all();
  ASSERT_TRUE(eventually([&] { return states("f1").size() >= 5; }));
  EXPECT_EQ(states("f1"), (Strings{"connecting", "connected", "unhealthy", "reconnecting", "disconnected"}));
  EXPECT_FALSE(recorded().state_events("f1")[4]["error"].is_null());
  EXPECT_EQ(count_logs("reconnect failed: open driver", "f1"), 1u);
  EXPECT_FALSE(listed("f1")->connected) << "the summary says what the entry is";
  std::this_thread::sleep_for(3s);  // several watcher intervals: the watcher has ended
  EXPECT_EQ(count_logs("reconnect requested", "f1"), 1u);
  EXPECT_EQ(states("f1").size(), 5u);

  // The reconnect command brings it back once the server can be reached.
  proxy.refuse_new(false);
  ASSERT_TRUE(run(manager->reconnect("f1")));
  EXPECT_TRUE(listed("f1")->connected);
  EXPECT_TRUE(ping("f1"));
}

TEST_F(PgManagerTest, StatementsFailingTogetherOnAResetLinkGiveOneUnhealthyEventAndOneReconnect) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  testing::TcpProxy proxy(p.host, p.port);
  auto params = p;
  params.port = proxy.port();
  ASSERT_TRUE(connect("x5", params));
  auto conn = run(manager->get_connection("x5"));
  ASSERT_TRUE(conn);
  recorded().clear();

  // Five reads, each on its own pooled connection, then the link dies under all of them; each
  // caller reports its failure the way the query commands do.
  auto weak = std::weak_ptr<ConnectionManager>(manager);
  std::vector<runtime::JoinHandle<std::string>> reads;
  for (int i = 0; i < 5; ++i) {
    reads.push_back(runtime::spawn(rt, [c = *conn, weak]() -> boost::asio::awaitable<std::string> {
      auto rows = co_await c.fetch_all_with_params("SELECT pg_sleep(5)", {});
      if (rows) co_return std::string("no error");
      const bool connection_class = rows.error().is_connection_failure();
      if (auto m = weak.lock(); m && connection_class) co_await m->mark_unhealthy("x5", rows.error().user_message());
      co_return connection_class ? std::string("connection failure") : rows.error().display();
    }));
  }
  ASSERT_TRUE(eventually([&] { return conn->pool_status().size == 5 && conn->pool_status().idle == 0; }));
  std::this_thread::sleep_for(200ms);  // the statements are on the server
  const auto opened_before = proxy.accepted();
  proxy.reset_all();
  for (auto& r : reads) {
    auto outcome = run(r.join());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "connection failure");
  }
  ASSERT_TRUE(eventually([&] { return states("x5").size() >= 3; }));
  std::this_thread::sleep_for(300ms);  // time for any second reconnect to show
  EXPECT_EQ(states("x5"), (Strings{"unhealthy", "reconnecting", "connected"}));
  EXPECT_EQ(count_logs("reconnect requested", "x5"), 1u);
  EXPECT_EQ(fakes->count("worker start x5"), 2u) << "one pool at connect, one at the reconnect";
  EXPECT_EQ(proxy.accepted() - opened_before, 1u) << "the new pool opens one connection";
  EXPECT_TRUE(ping("x5"));
}

TEST_F(PgManagerTest, ADisconnectDuringAReconnectLeavesNoSessionBehind) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  fakes->forward = true;  // tunnels are real forwards to the server
  auto params = p;
  params.sshTunnel = ssh_config();
  ASSERT_TRUE(connect("d1", params));
  fakes->hold_open = true;
  auto reconnecting = runtime::spawn(rt, manager->reconnect("d1"));
  ASSERT_TRUE(eventually([&] { return fakes->opens_waiting == 1; }));
  auto disconnecting = runtime::spawn(rt, manager->disconnect("d1"));
  auto gone = run(disconnecting.join());
  ASSERT_TRUE(gone && *gone);
  fakes->hold_open = false;
  auto result = run(reconnecting.join());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().display(), "Connection not found: d1");

  ASSERT_EQ(fakes->proxies.size(), 2u);
  EXPECT_GE(fakes->proxies[1]->upstream_ports().size(), 1u) << "the reconnect opened its pool";
  std::vector<std::uint16_t> ports = fakes->proxies[0]->upstream_ports();
  for (auto port : fakes->proxies[1]->upstream_ports()) ports.push_back(port);
  EXPECT_EQ(sessions_from(p, ports), 0);
  EXPECT_EQ(states("d1").back(), "disconnected");
}

}  // namespace
}  // namespace vellumdock::db::test
