// The connection commands against PostgreSQL, in process: connect and its refusal, the test
// command, the failure funnel through a proxy whose link is killed, disconnect with a child,
// ping on a saturated pool and reconnect of an unknown id.
#include "connection_fixture.hpp"

#include "db/pool/engine_support.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::commands::test {
namespace {

using db::schema::DatabaseEngine;
using db::test::eventually;

// The coroutine takes the manager, id and error by value, so its frame owns them while the task
// runs. The funnel itself is called without an await: a joined task says only that the call
// returned, not that a reconnect it asked for has finished.
boost::asio::awaitable<void> funnel_from_task(std::shared_ptr<ConnectionManager> manager, std::string id,
                                              AppError error) {
  connection::funnel_connection_error(std::move(manager), id, error);
  co_return;
}

class PgCommandsTest : public ConnectionCommandsTest {
 protected:
  // Ten funnel calls at once, each from its own task.
  void funnel_ten(const std::string& id, const AppError& error) {
    std::vector<runtime::JoinHandle<void>> calls;
    for (int i = 0; i < 10; ++i) calls.push_back(runtime::spawn(rt, funnel_from_task(manager, id, error)));
    // All ten are joined before the helper returns, so a check that follows it covers every call.
    // A failed ASSERT in here leaves only this helper, and the calling test goes on.
    for (auto& c : calls) ASSERT_TRUE(run(c.join()));
  }
  // Counts since the last recorded().clear(), which is why the tests clear the recorder before the
  // step they measure.
  std::size_t reconnects(const std::string& id) { return recorded().logs("reconnect requested", "id", id).size(); }
};

TEST_F(PgCommandsTest, ConnectGivesTheSummaryAndAWrongPasswordTheServersText) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  expect_connect_and_refusal("pg1", p, R"(password authentication failed for user "postgres")");
}

TEST_F(PgCommandsTest, TestingAnswersEmptyUsesThePasswordAsSentAndTouchesNoOpenConnection) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  ASSERT_TRUE(connect_cmd("tp", p));
  // Saved under the id that the last test command passes, with the right password: had that
  // command looked the record up, it would have got in instead of being refused.
  save({saved_record("tp", "Kept", {PasswordStorage::Plaintext{}}, p.password)});
  // Drops the records of the connect above, so the empty state and activity lists further down
  // speak for the test commands alone.
  recorded().clear();

  auto tested = test_cmd(p, "tp");
  ASSERT_TRUE(tested) << tested.error().display();
  EXPECT_EQ(codec::to_json(*tested), "{}");

  auto wrong = p;
  wrong.password = "not-the-password";
  auto refused = test_cmd(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Json::parse(refused.error().wire_json())["message"], R"(password authentication failed for user "postgres")");

  // The saved record keeps the right password, but a test never looks it up.
  auto empty = p;
  empty.password = "";
  auto unasked = test_cmd(empty, "tp");
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error().kind_name(), "Database");

  EXPECT_EQ(open_ids(), Strings{"tp"});
  EXPECT_TRUE(recorded().state_events("tp").empty());
  EXPECT_TRUE(activity("tp").empty());
  EXPECT_TRUE(ping("tp"));
  // The one start belongs to the connect at the top; the three test commands added none.
  EXPECT_EQ(fakes->count("worker start"), 1u);

  // The connect command does look the saved password up.
  ASSERT_TRUE(connect_cmd("tp", empty));
}

TEST_F(PgCommandsTest, TenFunnelCallsOnAKilledLinkGiveOneUnhealthyEventAndOneReconnect) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  // The connection goes through a local proxy, so the link can be cut and held while the server
  // itself keeps running.
  testing::TcpProxy proxy(p.host, p.port);
  auto params = p;
  params.port = proxy.port();
  params.connectionTimeoutSeconds = 30;  // the reconnect waits for the link to come back
  ASSERT_TRUE(connect_cmd("f1", params));
  auto conn = resolve("f1");
  ASSERT_TRUE(conn);

  // A statement on the link when it dies.
  auto reading = runtime::spawn(rt, [c = *conn]() -> boost::asio::awaitable<Result<db::DecodedRows>> {
    co_return co_await c.fetch_all_with_params("SELECT pg_sleep(5)", {});
  });
  // One connection and none idle means the statement has taken its lease. The lease comes before
  // the statement reaches the server, hence the further pause; the five-second sleep leaves ample
  // time for both.
  ASSERT_TRUE(eventually([&] { return conn->pool_status().size == 1 && conn->pool_status().idle == 0; }));
  std::this_thread::sleep_for(200ms);
  // Stalling has to come before the reset. The other way round, a reconnect could get through
  // between the two calls and reach "connected" before the states are counted.
  proxy.stall();  // the reconnect hangs until resume
  proxy.reset_all();
  auto read = run(reading.join());
  // The outer result is the task's join and must succeed; the inner one is the statement's and
  // must fail.
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  // The funnel is fed the error that the cut link really produced, and the state event is later
  // compared with its text.
  const AppError failure = read->error();
  ASSERT_TRUE(failure.is_connection_failure()) << failure.display();
  recorded().clear();

  funnel_ten("f1", failure);
  ASSERT_TRUE(eventually([&] { return states("f1").size() >= 2; }));
  std::this_thread::sleep_for(300ms);  // room for a second transition or reconnect to show
  EXPECT_EQ(states("f1"), (Strings{"unhealthy", "reconnecting"}));
  // The event carries the user message of the error, whereas activity records carry its display
  // text.
  EXPECT_EQ(recorded().state_events("f1")[0]["error"], failure.user_message());
  EXPECT_EQ(reconnects("f1"), 1u);

  // Reconnecting already: more failures change nothing.
  funnel_ten("f1", failure);
  std::this_thread::sleep_for(300ms);
  // The recorder was not cleared in between, so the lists cover all twenty calls: still two states
  // and one reconnect.
  EXPECT_EQ(states("f1"), (Strings{"unhealthy", "reconnecting"}));
  EXPECT_EQ(reconnects("f1"), 1u);

  proxy.resume();
  ASSERT_TRUE(eventually([&] { return states("f1").size() >= 3; }));
  // Still counted from the same clear: the attempt that hung during the stall is the one that
  // completes, with no second "reconnecting" before it.
  EXPECT_EQ(states("f1"), (Strings{"unhealthy", "reconnecting", "connected"}));
  EXPECT_TRUE(ping("f1"));

  // Disconnected meanwhile: nothing.
  ASSERT_TRUE(disconnect_cmd("f1"));
  // Removes what the disconnect itself recorded, so an empty list below means that the late
  // failures added nothing.
  recorded().clear();
  funnel_ten("f1", failure);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(states("f1").empty());
  EXPECT_EQ(reconnects("f1"), 0u);
}

TEST_F(PgCommandsTest, FailuresThatAreNotTheConnectionsChangeNoState) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  ASSERT_TRUE(connect_cmd("n1", p));
  auto conn = resolve("n1");
  ASSERT_TRUE(conn);
  // The server answers this statement with an error of its own, so it is a database error on a
  // link that works.
  auto missing = run(conn->fetch_all_with_params("SELECT * FROM no_such_table_here", {}));
  ASSERT_FALSE(missing);
  const auto* db_error = missing.error().get_if<AppError::Database>();
  ASSERT_NE(db_error, nullptr);
  EXPECT_EQ(db_error->error.sqlstate, "42P01");
  recorded().clear();
  for (const AppError& e : {missing.error(), AppError(AppError::ConnectionNotFound{"n1"}),
                            AppError(AppError::InvalidParameter{"bad"})}) {
    // Three errors of ten calls each make thirty for one id, and none may start a transition.
    funnel_ten("n1", e);
  }
  // There is no event to wait for, so a fixed pause gives a wrong transition time to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(states("n1").empty());
  EXPECT_EQ(reconnects("n1"), 0u);
  EXPECT_TRUE(ping("n1"));
}

TEST_F(PgCommandsTest, DisconnectRecordsEachCallAndClosesTheParentBeforeItsChild) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  ASSERT_TRUE(connect_cmd("dp", p));
  auto child = p;
  child.parentConnectionId = "dp";
  ASSERT_TRUE(connect_cmd("dc", child));
  recorded().clear();

  ASSERT_TRUE(disconnect_cmd("dp"));
  Strings closed;
  // The entries have the form "id:state" and cover both connections in one list, which makes the
  // order between parent and child visible.
  for (const auto& s : recorded().all_states()) {
    if (s.ends_with(":disconnected")) closed.push_back(s);
  }
  EXPECT_EQ(closed, (Strings{"dp:disconnected", "dc:disconnected"}));
  EXPECT_TRUE(open_ids().empty());

  auto again = disconnect_cmd("dp");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "Connection not found: dp");
  EXPECT_EQ(operations("dp"), (Strings{"DISCONNECT success", "DISCONNECT error"}));
  // Records keep the order of the calls: index 0 is the disconnect that worked, index 1 the
  // repeated one.
  EXPECT_TRUE(activity("dp")[0]["error"].is_null());
  EXPECT_EQ(activity("dp")[1]["error"], "Connection not found: dp");
  EXPECT_TRUE(activity("dc").empty()) << "the cascade is the manager's, not a command";
}

TEST_F(PgCommandsTest, PingRecordsWholeMillisecondsAndASaturatedPoolFailsWithoutTouchingHealth) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  auto params = p;
  params.connectionTimeoutSeconds = 1;  // the pool's acquire time-out
  ASSERT_TRUE(connect_cmd("pp", params));
  recorded().clear();
  ASSERT_TRUE(ping_cmd("pp"));
  ASSERT_EQ(operations("pp"), Strings{"PING success"});
  EXPECT_TRUE(activity("pp")[0]["duration_ms"].is_number_unsigned());

  auto conn = resolve("pp");
  ASSERT_TRUE(conn);
  std::vector<db::pool::Lease<db::postgres::PgConn>> leases;
  for (int i = 0; i < 5; ++i) {
    // The leases come straight from the driver's pool and stay in the vector. With five held, the
    // ping below finds no connection free and fails after the one-second acquire time-out.
    auto lease = run(std::get<db::PostgresConnection>(conn->driver()).pool.acquire());
    ASSERT_TRUE(lease);
    leases.push_back(std::move(*lease));
  }
  auto busy = ping_cmd("pp");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind_name(), "Database");
  ASSERT_EQ(operations("pp"), (Strings{"PING success", "PING error"}));
  EXPECT_EQ(activity("pp")[1]["error"], busy.error().display());
  // Giving the leases back makes the pool usable again, which the successful ping at the end of
  // this block shows without any reconnect.
  for (auto& lease : leases) run(lease.release());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(states("pp").empty()) << "a ping never changes the health state";
  EXPECT_EQ(reconnects("pp"), 0u);
  EXPECT_TRUE(ping_cmd("pp"));

  auto unknown = ping_cmd("ghost");
  ASSERT_FALSE(unknown);
  // A ping of an id that was never opened is still recorded, under the id that was asked for.
  EXPECT_EQ(operations("ghost"), Strings{"PING error"});
  EXPECT_EQ(activity("ghost")[0]["error"], "Connection not found: ghost");
}

TEST_F(PgCommandsTest, ReconnectPassesTheManagersResultThroughWithoutARecord) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  auto unknown = run(connection::reconnect_connection("ghost", manager));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().wire_json(), R"({"kind":"ConnectionNotFound","message":"Connection not found: ghost"})");
  ASSERT_TRUE(connect_cmd("rc", p));
  recorded().clear();
  ASSERT_TRUE(run(connection::reconnect_connection("rc", manager)));
  // The exact list also rules out a "disconnected" state between the two.
  EXPECT_EQ(states("rc"), (Strings{"reconnecting", "connected"}));
  for (const auto& [name, payload] : recorded().events()) {
    // Activity records are the "log_event" entries of kind "sql"; a payload without a kind gets
    // the empty default and is skipped.
    if (name != "log_event" || payload.value("kind", "") != "sql") continue;
    ADD_FAILURE() << "a reconnect sent an activity record: " << payload.dump();
  }
}

}  // namespace
}  // namespace vellumdock::commands::test
