// The connection manager without a database server: health records and their events, watcher
// settings, the empty registry, and the connects that fail before a driver is opened.
#include "manager_fixture.hpp"

#include "db/log_emitter.hpp"
#include "db/storage.hpp"

namespace vellumdock::db::test {
namespace {

using health::ConnectionHealth;
using health_watcher::HealthWatcherSettings;

// Constructing the record already announces its state, so three real changes give four events. A
// repeated state returns false and its new error text is dropped.
TEST(ConnectionHealthTest, AnnouncesTheInitialStateAndEveryChangeButNoRepeat) {
  recorded().clear();
  ConnectionHealth health("h1", HealthState::Connecting, ManagerEnvironment::app());
  EXPECT_TRUE(health.transition(HealthState::Unhealthy, "boom"));
  EXPECT_FALSE(health.transition(HealthState::Unhealthy, "another text"));  // same state: silent
  EXPECT_TRUE(health.transition(HealthState::Disconnected));
  EXPECT_TRUE(health.transition(HealthState::Connected));  // nothing is refused
  EXPECT_EQ(health.state(), HealthState::Connected);

  const auto events = recorded().state_events("h1");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(recorded().states("h1"), (Strings{"connecting", "unhealthy", "disconnected", "connected"}));
  Strings members;
  // Collected by iterating, so the comparison fixes the order of the members as well as their
  // names.
  for (const auto& [key, value] : events[0].items()) members.push_back(key);
  EXPECT_EQ(members, (Strings{"id", "state", "error", "timestampMs"}));
  // A state without an error still carries the member, as null, so a reader of the event can rely
  // on its presence.
  EXPECT_TRUE(events[0]["error"].is_null());
  EXPECT_EQ(events[1]["error"], "boom");
  // The bound tells milliseconds from seconds: a present-day count of seconds is near 1.7 billion,
  // roughly a thousand times too small to pass.
  EXPECT_GT(events[0]["timestampMs"].get<std::uint64_t>(), 1'600'000'000'000u);
}

TEST(ConnectionHealthTest, WithoutAHandleStatesChangeSilently) {
  recorded().clear();
  // With a null handle there is nowhere to send events, yet the state itself must still be kept
  // and changed.
  ConnectionHealth health("h2", HealthState::Connecting, nullptr);
  EXPECT_TRUE(health.transition(HealthState::Connected));
  EXPECT_EQ(health.state(), HealthState::Connected);
  EXPECT_TRUE(recorded().state_events("h2").empty());
}

TEST(ConnectionHealthTest, ATestedTransitionIsMadeByExactlyOneOfManyCallers) {
  recorded().clear();
  ConnectionHealth health("h4", HealthState::Connected, ManagerEnvironment::app());
  std::atomic<int> made{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // The first two arguments are the states allowed as a start, the third is the target. Test
      // and change are one step: the first caller moves Connected to Unhealthy, and the other
      // seven then find a state that is not among the allowed ones.
      if (health.transition_from(HealthState::Connecting, HealthState::Connected, HealthState::Unhealthy, "lost")) ++made;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(recorded().states("h4"), (Strings{"connected", "unhealthy"}));
  // Only from the named states: a reconnecting or disconnected connection stays as it is.
  for (auto from : {HealthState::Reconnecting, HealthState::Disconnected, HealthState::Unhealthy}) {
    ConnectionHealth other("h5", from, nullptr);
    EXPECT_FALSE(other.transition_from(HealthState::Connecting, HealthState::Connected, HealthState::Unhealthy));
    EXPECT_EQ(other.state(), from);
  }
}

TEST(ConnectionHealthTest, ReconnectGuardsAreTakenOneAfterTheOther) {
  runtime::Runtime rt;
  ConnectionHealth health("h3", HealthState::Connected, nullptr);
  auto order = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  // Holds the list and its mutex through shared pointers, so that the copy inside the spawned task
  // writes to the same list.
  auto note = [order, mutex](std::string s) {
    std::lock_guard lock(*mutex);
    order->push_back(std::move(s));
  };
  auto first = runtime::block_on(rt, health.acquire_reconnect_guard());
  // The task works on a copy of the record and still has to wait for the first guard, which shows
  // that copies share one lock.
  auto second = runtime::spawn(rt, [health, note]() -> boost::asio::awaitable<void> {
    auto guard = co_await health.acquire_reconnect_guard();
    note("second");
  });
  // Gives the second task time to reach the guard. If the guard did not hold it back, "second"
  // would be noted before "first done".
  std::this_thread::sleep_for(50ms);
  note("first done");
  first.unlock();
  ASSERT_TRUE(runtime::block_on(rt, second.join()));
  EXPECT_EQ(*order, (Strings{"first done", "second"}));
}

TEST(HealthWatcherSettingsTest, AbsentOrZeroTakeTheDefaults) {
  struct Case {
    std::optional<std::uint64_t> interval, timeout;
    std::optional<std::uint32_t> failures;
    std::chrono::seconds want_interval;
    std::optional<std::chrono::seconds> want_timeout;
    std::uint32_t want_failures;
  };
  // Columns are interval, time-out and failures as given, then the same three as expected. Zero is
  // treated like an absent value: {0, 0, 0} gives 10 s, 15 s and 2, just as the row above it does.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, 10s, 15s, 2},
      {0, 0, 0, 10s, 15s, 2},
      {1, 3, 1, 1s, 3s, 1},
      {86400, 7200, 50, 86400s, 7200s, 50},
      // A limit too large for the clock means no limit.
      {std::nullopt, std::numeric_limits<std::uint64_t>::max(), std::nullopt, 10s, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    ConnectParams p;
    p.healthCheckIntervalSeconds = c.interval;
    p.healthPingTimeoutSeconds = c.timeout;
    p.healthPingFailuresBeforeReconnect = c.failures;
    const auto s = HealthWatcherSettings::from_params(p);
    EXPECT_EQ(s.interval, c.want_interval);
    EXPECT_EQ(s.ping_timeout.has_value(), c.want_timeout.has_value());
    // Whether the limit is present was compared just before, so the values are read only when both
    // sides have one.
    if (c.want_timeout && s.ping_timeout) {
      EXPECT_EQ(*s.ping_timeout, *c.want_timeout);
    }
    EXPECT_EQ(s.failures_before_reconnect, c.want_failures);
  }
  ConnectParams huge;
  huge.healthCheckIntervalSeconds = std::numeric_limits<std::uint64_t>::max();
  // The largest interval must stay a very long one. Converted plainly to signed 64-bit seconds it
  // would become -1; here it has to exceed 50 years.
  EXPECT_GT(HealthWatcherSettings::from_params(huge).interval, std::chrono::hours(24 * 365 * 50));
}

TEST(BuildHooksTest, OneActivityHookOnlyWithAnApplicationHandle) {
  auto with = ConnectionManager::build_hooks(ManagerEnvironment::app());
  ASSERT_EQ(with->size(), 1u);
  EXPECT_NE(dynamic_cast<const SqlLogHook*>(with->front().get()), nullptr);
  EXPECT_TRUE(ConnectionManager::build_hooks(nullptr)->empty());
}

using EmptyRegistryTest = ManagerTest;

TEST_F(EmptyRegistryTest, UnknownIdsAreNotFoundAndTouchNothing) {
  EXPECT_TRUE(run(manager->list()).empty());
  const std::string not_found = "Connection not found: nope";
  EXPECT_EQ(run(manager->get_connection("nope")).error().display(), not_found);
  EXPECT_EQ(run(manager->get_conn_and_access("nope")).error().display(), not_found);
  EXPECT_EQ(run(manager->disconnect("nope")).error().display(), not_found);
  EXPECT_EQ(run(manager->reconnect("nope")).error().display(), not_found);
  run(manager->mark_unhealthy("nope", "lost"));
  run(manager->shutdown_all_workers());
  EXPECT_TRUE(recorded().state_events("nope").empty());
  // The single request comes from the reconnect call, which logs it before finding the id unknown.
  // mark_unhealthy adds none, as it has no entry to act on.
  EXPECT_EQ(recorded().logs("reconnect requested", "id", "nope").size(), 1u);
}

TEST_F(EmptyRegistryTest, TheBuiltInTunnelReportsAnUnresolvableJumpHost) {
  // Created without the fakes, so the connect goes through the built-in tunnel. The application
  // handle is passed to connect itself, which is why the states are recorded all the same.
  auto plain = ConnectionManager::create(nullptr);
  ConnectParams p;
  p.host = "db.internal";
  p.port = 5432;
  p.sshTunnel = ssh_config();
  auto result = run(plain->connect("t1", p, ManagerEnvironment::app()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "SSH tunnel error: could not resolve to any address");
  EXPECT_EQ(states("t1"), (Strings{"connecting", "disconnected"}));
  EXPECT_EQ(recorded().state_events("t1")[1]["error"], result.error().user_message());
  EXPECT_TRUE(run(plain->list()).empty());
}

TEST_F(EmptyRegistryTest, AnUnconnectedParentThatNeedsATunnelStopsTheChild) {
  types::SavedConnection bastion;
  bastion.id = "parent-1";
  bastion.name = "Bastion";
  bastion.host = "db.internal";
  bastion.port = 5432;
  bastion.sshTunnel = ssh_config();
  // The parent is saved but not connected. Its tunnel setting tells the manager that the database
  // can't be reached directly, so the child is refused and not sent on the direct route.
  ASSERT_TRUE(storage::save_connection(bastion));

  ConnectParams child;
  child.host = "db.internal";
  child.port = 5432;
  child.parentConnectionId = "parent-1";
  child.sshTunnel = ssh_config();  // not used on the parent route
  auto result = connect("child-1", child);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Connection 'Bastion' is not connected");
  EXPECT_EQ(states("child-1"), (Strings{"connecting", "disconnected"}));
  // The event carries the text meant for the user, which differs from the display() text of the
  // same error checked above.
  EXPECT_EQ(recorded().state_events("child-1")[1]["error"], "Parent 'Bastion' must be connected first");
  // The child's own tunnel setting must not serve as a fallback when the parent route fails.
  EXPECT_EQ(fakes->count("tunnel open"), 0u);
  EXPECT_TRUE(run(manager->list()).empty());
  ASSERT_TRUE(storage::delete_saved_connection("parent-1"));
}

}  // namespace
}  // namespace vellumdock::db::test
