// The connection manager over SQLite files (no server): connecting, the parent routes, the
// cascade, reconnecting and its races, with journaling stand-ins for tunnels and workers.
#include "manager_fixture.hpp"

#include "db/storage.hpp"
#include "codec/json_value.hpp"

namespace vellumdock::db::test {
namespace {

using schema::DatabaseEngine;

// Runs the manager against real SQLite files while tunnels and workers only write to a journal in
// `fakes`. A test can therefore compare three records: the states announced through recorded(),
// the order of journal entries, and what pings and file names tell about the pools. Races are made
// repeatable by holding a fake tunnel's open or close until the competing call is done, then
// letting it go.
class SqliteManagerTest : public ManagerTest {
 protected:
  ConnectParams params(const std::string& file, std::string name = "local") {
    ConnectParams p;
    p.name = std::move(name);
    p.host = "files.local";
    p.port = 7;
    p.database = "main";
    p.user = "me";
    p.driver = DatabaseEngine::Sqlite;
    p.filePath = (dir.path() / file).string();
    p.connectionTimeoutSeconds = 5;
    sqlite3* db = nullptr;  // the file must exist
    if (sqlite3_open(p.filePath->c_str(), &db) == SQLITE_OK) sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
    // Runs after a failed open too, since SQLite may hand out a handle that still needs closing;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return p;
  }
  ConnectParams tunnelled(const std::string& file, std::optional<std::string> pinned = std::nullopt) {
    auto p = params(file);
    p.sshTunnel = ssh_config(std::move(pinned));
    return p;
  }
  // The file the handle's pool has open.
  std::string file_of(const DatabaseConnection& conn) {
    // Asks a pooled connection rather than the summary, so it tells which pool the entry really
    // holds. A pool that gives no lease yields a text that matches no path, and the comparison
    // fails readably.
    auto lease = run(std::get<SqliteConnection>(conn.driver()).pool.acquire());
    if (!lease) return "(no connection)";
    return run(lease->run([](sqlite::SqliteConn& c) {
      const char* f = sqlite3_db_filename(c.raw(), "main");
      return std::string(f != nullptr ? f : "");
    }));
  }
  // Gives the first match, or -1 for an absent item. The type is signed so that -1 can be told
  // from position 0.
  static std::ptrdiff_t index_of(const Strings& list, const std::string& item) {
    auto it = std::find(list.begin(), list.end(), item);
    return it == list.end() ? -1 : it - list.begin();
  }

  testing::TempDir dir;
};

TEST_F(SqliteManagerTest, DirectConnectGivesTheSummaryAndAnnouncesConnectingThenConnected) {
  auto p = params("a.db", "Local file");
  auto info = connect("s1", p);
  ASSERT_TRUE(info) << info.error().display();
  // Comparing the whole text fixes the member order too, and shows that unset optional members are
  // left out. The path is spliced in unescaped, so it must hold no character that JSON escapes.
  EXPECT_EQ(codec::to_json(*info),
            R"({"id":"s1","name":"Local file","host":"files.local","port":7,"database":"main","user":"me",)"
            R"("connected":true,"driver":"sqlite","filePath":")" +
                *p.filePath + R"(","mcpAccess":"read"})");
  EXPECT_EQ(states("s1"), (Strings{"connecting", "connected"}));
  EXPECT_TRUE(ping("s1"));
  ASSERT_EQ(run(manager->list()).size(), 1u);
  EXPECT_EQ(recorded().logs("connected", "id", "s1").size(), 1u);
  // The exact journal also proves that no tunnel was opened on the direct route.
  EXPECT_EQ(fakes->entries(), (Strings{"worker start s1"}));
}

TEST_F(SqliteManagerTest, ConnectingAnIdTwiceReplacesAndClosesTheOldEntry) {
  ASSERT_TRUE(connect("s1", params("a.db")));
  // Taken before the second connect, because afterwards the registry no longer leads to the old
  // pool.
  auto old = run(manager->get_connection("s1"));
  ASSERT_TRUE(old);
  ASSERT_TRUE(connect("s1", params("b.db", "second")));

  const auto all = run(manager->list());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "second");
  EXPECT_EQ(recorded().logs("replacing existing connection", "id", "s1").size(), 1u);
  EXPECT_FALSE(run(old->ping())) << "the replaced pool is closed";
  EXPECT_EQ(file_of(*run(manager->get_connection("s1"))), (dir.path() / "b.db").string());
  EXPECT_EQ(states("s1"), (Strings{"connecting", "connected", "connecting", "connected"}));
  // The second start comes before the stop: the replacement is complete before the old entry is
  // taken down. That order is what lets a failed attempt leave the old entry in use.
  EXPECT_EQ(fakes->entries(), (Strings{"worker start s1", "worker start s1", "worker stop s1"}));
}

TEST_F(SqliteManagerTest, AFailedConnectLeavesTheRegisteredEntryWorkingAndAnnouncedAsIs) {
  ASSERT_TRUE(connect("s1", params("a.db")));
  auto p = params("b.db");
  // b.db exists and could be opened, so the zero time-out is the only reason for the failure.
  p.connectionTimeoutSeconds = 0;
  auto failed = connect("s1", p);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Invalid parameter: Connection timeout must be at least 1 second");
  EXPECT_TRUE(ping("s1"));
  EXPECT_EQ(file_of(*run(manager->get_connection("s1"))), (dir.path() / "a.db").string());
  // The attempt's "connecting" is followed by the entry's own state, never "disconnected".
  EXPECT_EQ(states("s1"), (Strings{"connecting", "connected", "connecting", "connected"}));
  EXPECT_EQ(recorded().logs("connection failed", "id", "s1").size(), 1u);

  // Without a registered entry the failure is announced with its reason.
  auto alone = connect("s2", p);
  ASSERT_FALSE(alone);
  EXPECT_EQ(states("s2"), (Strings{"connecting", "disconnected"}));
  // Event 0 is "connecting"; the reason travels with event 1, "disconnected".
  EXPECT_EQ(recorded().state_events("s2")[1]["error"], alone.error().user_message());
}

TEST_F(SqliteManagerTest, TheParentDecidesTheRouteAsOneTable) {
  types::SavedConnection plain_parent;
  plain_parent.id = "saved-plain";
  plain_parent.name = "Plain";
  // Saved in storage but never connected, so the manager can't find this parent in its registry
  // and has to look at the saved settings.
  ASSERT_TRUE(storage::save_connection(plain_parent));

  ASSERT_TRUE(connect("pT", tunnelled("pt.db")));
  // The forward's port is chosen when the tunnel opens, so it is read back from the summary and
  // not assumed.
  const std::uint16_t parent_port = listed("pT")->port;
  ASSERT_TRUE(connect("pN", params("pn.db")));

  struct Case {
    std::string parent;
    std::string want_host;
    std::uint16_t want_port;
  };
  const std::vector<Case> cases{
      {"pT", "127.0.0.1", parent_port},   // registered with a tunnel: its forward
      {"pN", "files.local", 7},           // registered without one: the address as given
      {"saved-plain", "files.local", 7},  // saved without a tunnel: direct
      {"nowhere", "files.local", 7},      // unknown: direct
  };
  int n = 0;
  for (const auto& c : cases) {
    // Ids follow the table's order from 1, so the row with the unknown parent becomes child4,
    // which is checked by that name at the end.
    const std::string id = "child" + std::to_string(++n);
    auto p = tunnelled(id + ".db");  // an own tunnel setting is ignored on the parent route
    p.parentConnectionId = c.parent;
    auto info = connect(id, p);
    ASSERT_TRUE(info) << c.parent << ": " << info.error().display();
    EXPECT_EQ(info->host, c.want_host) << c.parent;
    EXPECT_EQ(info->port, c.want_port) << c.parent;
    EXPECT_FALSE(info->newHostKeyFingerprint) << c.parent;
  }
  EXPECT_EQ(fakes->count("tunnel open"), 1u) << "only the parent opened a tunnel";

  // The unknown parent is still recorded: once it connects, disconnecting it takes the child.
  ASSERT_TRUE(connect("nowhere", params("nowhere.db")));
  ASSERT_TRUE(run(manager->disconnect("nowhere")));
  EXPECT_FALSE(listed("child4"));
  // Saved connections live in storage, apart from the manager, so the test takes its own record
  // out again.
  ASSERT_TRUE(storage::delete_saved_connection("saved-plain"));
}

TEST_F(SqliteManagerTest, DisconnectClosesTheParentFirstThenEachChildWithItsOwnChildren) {
  ASSERT_TRUE(connect("G", tunnelled("g.db")));
  // Read before the disconnect, which removes the summary; the port is needed to name G's entry in
  // the journal.
  const std::string g_port = std::to_string(listed("G")->port);
  // Builds a tree of two levels: G has the children P1 and P2, and P1 has the child C.
  for (auto [id, parent] : {std::pair{"P1", "G"}, {"C", "P1"}, {"P2", "G"}}) {
    auto p = params(std::string(id) + ".db");
    p.parentConnectionId = parent;
    ASSERT_TRUE(connect(id, p));
  }
  // Drops the events of the four connects, so that the list below holds the teardown alone, one
  // state per connection.
  recorded().clear();
  ASSERT_TRUE(run(manager->disconnect("G")));
  EXPECT_TRUE(run(manager->list()).empty());

  const auto order = recorded().all_states();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "G:disconnected");
  // The order of P1 and P2 is left open: G, P1, C, P2 and G, P2, P1, C both pass. G, P1, P2, C
  // does not, because C must go before the next sibling's turn.
  EXPECT_EQ(index_of(order, "C:disconnected"), index_of(order, "P1:disconnected") + 1) << "C inside P1's turn";
  const auto journal = fakes->entries();
  EXPECT_LT(index_of(journal, "tunnel close " + g_port), index_of(journal, "worker stop P1"));
  EXPECT_LT(index_of(journal, "tunnel close " + g_port), index_of(journal, "worker stop P2"));
  EXPECT_TRUE(recorded().logs("cascade disconnect failed").empty());
}

TEST_F(SqliteManagerTest, AChildRemovedMeanwhileIsLoggedAndDoesNotFailTheParent) {
  ASSERT_TRUE(connect("G", tunnelled("g.db")));
  auto child = params("c.db");
  child.parentConnectionId = "G";
  ASSERT_TRUE(connect("C", child));

  fakes->hold_close = true;  // the parent's teardown waits in its tunnel close
  auto parent_disconnect = runtime::spawn(rt, manager->disconnect("G"));
  // Makes sure the parent's teardown has begun and is stuck before C is removed. Without this wait
  // C could be gone before G's disconnect had started, and the order under test would be left to
  // chance.
  ASSERT_TRUE(eventually([&] { return fakes->closes_waiting == 1; }));
  ASSERT_TRUE(run(manager->disconnect("C")));
  // Must come before the join, which would otherwise wait on a close that is still held.
  fakes->hold_close = false;
  auto done = run(parent_disconnect.join());
  // Two layers are checked: that the task ran to its end, and that the disconnect it carried
  // succeeded.
  ASSERT_TRUE(done && *done);

  const auto failed = recorded().logs("cascade disconnect failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["child_id"], "C");
  EXPECT_EQ(failed[0]["parent_id"], "G");
  EXPECT_EQ(failed[0]["error"], "Connection not found: C");
}

TEST_F(SqliteManagerTest, TwoReconnectsRunOneAfterTheOtherAndTheSummaryFollows) {
  ASSERT_TRUE(connect("r1", tunnelled("r.db")));
  const auto first_port = listed("r1")->port;
  auto old = run(manager->get_connection("r1"));
  recorded().clear();

  // Both tasks are started before either is joined, so that they compete for the same entry.
  auto a = runtime::spawn(rt, manager->reconnect("r1"));
  auto b = runtime::spawn(rt, manager->reconnect("r1"));
  auto ra = run(a.join());
  auto rb = run(b.join());
  ASSERT_TRUE(ra && *ra) << (*ra).error().display();
  ASSERT_TRUE(rb && *rb) << (*rb).error().display();

  // Strict alternation is the proof of order: overlapping runs would show two "reconnecting" in a
  // row.
  EXPECT_EQ(states("r1"), (Strings{"reconnecting", "connected", "reconnecting", "connected"}));
  EXPECT_EQ(recorded().logs("reconnected", "id", "r1").size(), 2u);
  EXPECT_FALSE(run(old->ping())) << "the first pool is closed after the swap";
  EXPECT_TRUE(ping("r1"));
  const auto now = listed("r1");
  EXPECT_TRUE(now->connected);
  // Each tunnel the fake opens gets the next port. If the connect got P, the first reconnect gets
  // P+1 and the second P+2.
  EXPECT_EQ(now->port, first_port + 2) << "the summary shows the current forward";
  // P and P+1 were closed when they were replaced; P+2 is still in use.
  EXPECT_EQ(fakes->count("tunnel close"), 2u);
}

TEST_F(SqliteManagerTest, ADisconnectDuringAReconnectLeavesNothingRunning) {
  ASSERT_TRUE(connect("r1", tunnelled("r.db")));
  fakes->hold_open = true;
  auto reconnecting = runtime::spawn(rt, manager->reconnect("r1"));
  // The reconnect is now past its start but has no tunnel yet, and so no new pool. The disconnect
  // that follows completes while the reconnect is held, so it does not wait for it.
  ASSERT_TRUE(eventually([&] { return fakes->opens_waiting == 1; }));
  ASSERT_TRUE(run(manager->disconnect("r1")));
  fakes->hold_open = false;

  auto result = run(reconnecting.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "Connection not found: r1");
  EXPECT_EQ(states("r1").back(), "disconnected");
  EXPECT_TRUE(recorded().logs("reconnected").empty());
  // Index 0 is the connect's pool and index 1 the reconnect's. Once released, the reconnect still
  // builds its pool and starts a worker; it then finds the entry gone and must take down both
  // itself.
  ASSERT_EQ(fakes->worker_connections.size(), 2u);
  EXPECT_FALSE(run(fakes->worker_connections[1].ping())) << "the reconnect's own pool is closed";
  EXPECT_EQ(fakes->count("worker stop r1"), 2u);
  // One close belongs to the disconnect, for the original tunnel, the other to the reconnect, for
  // the tunnel it opened too late.
  EXPECT_EQ(fakes->count("tunnel close"), 2u);
}

TEST_F(SqliteManagerTest, AReconnectNeverSwapsIntoANewerEntry) {
  ASSERT_TRUE(connect("r1", tunnelled("old.db")));
  fakes->hold_open = true;
  auto reconnecting = runtime::spawn(rt, manager->reconnect("r1"));
  ASSERT_TRUE(eventually([&] { return fakes->opens_waiting == 1; }));
  // Connected anew with other parameters while the reconnect waits for its tunnel.
  auto fresh = params("new.db", "fresh");
  auto connecting = runtime::spawn(rt, manager->connect("r1", fresh, ManagerEnvironment::app()));
  auto info = run(connecting.join());
  ASSERT_TRUE(info && *info);
  fakes->hold_open = false;
  auto result = run(reconnecting.join());
  // Here the late reconnect reports success, unlike after a disconnect: the id is registered and
  // works, though with the newer entry's pool.
  ASSERT_TRUE(result && *result);

  EXPECT_EQ(file_of(*run(manager->get_connection("r1"))), (dir.path() / "new.db").string());
  EXPECT_EQ(listed("r1")->name, "fresh");
  EXPECT_TRUE(recorded().logs("reconnected").empty());
  EXPECT_EQ(states("r1").back(), "connected");
  // In order of creation: 0 is the first connect, 1 the fresh connect, 2 the reconnect, which was
  // held until the fresh one had finished.
  ASSERT_EQ(fakes->worker_connections.size(), 3u);
  EXPECT_FALSE(run(fakes->worker_connections[2].ping())) << "the stale reconnect's pool is closed";
}

TEST_F(SqliteManagerTest, TheSummaryCarriesANewHostKeyOnlyWhenItIsNotThePinnedOne) {
  struct Case {
    std::optional<std::string> pinned;
    bool trust;
    std::optional<std::string> want;
  };
  // The fake server shows "SHA256:first" in every row. With nothing pinned it is reported as new;
  // pinned already, it is not reported; with another key pinned, the connect succeeds because
  // trust is set, and the key seen is reported.
  const std::vector<Case> cases{
      {std::nullopt, false, "SHA256:first"},
      {"SHA256:first", false, std::nullopt},
      {"SHA256:other", true, "SHA256:first"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto p = tunnelled("k.db", c.pinned);
    p.trustNewHostKey = c.trust;
    auto info = connect("k" + std::to_string(++n), p);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->newHostKeyFingerprint, c.want);
    EXPECT_EQ(info->host, "127.0.0.1");
  }
}

TEST_F(SqliteManagerTest, AReconnectTrustsOnlyTheHostKeyTheConnectSaw) {
  auto p = tunnelled("r.db");
  p.trustNewHostKey = true;  // the user accepted the key shown at connect
  ASSERT_TRUE(connect("r1", p));
  auto old = run(manager->get_connection("r1"));
  // Changed after the connect, so that the reconnect's tunnel meets a key other than the one seen
  // before.
  fakes->server_key = "SHA256:changed";
  recorded().clear();

  auto result = run(manager->reconnect("r1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AppError::Kind::SshHostKeyMismatch);
  ASSERT_EQ(fakes->opened.size(), 2u);
  // Index 0 is the connect's tunnel and index 1 the reconnect's. The params pinned no key, so this
  // one was taken from what the connect saw.
  EXPECT_EQ(fakes->opened[1].config.hostKeyFingerprint, "SHA256:first");
  // The consent given at connect is not carried over; if it were, the changed key would be
  // accepted without asking.
  EXPECT_FALSE(fakes->opened[1].trust_new_host_key);
  EXPECT_EQ(fakes->opened[1].target_host, "files.local") << "the database's own address";

  // A failed reconnect leaves the entry registered with its old pool, announced disconnected.
  EXPECT_EQ(states("r1"), (Strings{"reconnecting", "disconnected"}));
  EXPECT_EQ(recorded().state_events("r1")[1]["error"], result.error().user_message());
  EXPECT_EQ(recorded().logs("reconnect failed: tunnel open", "id", "r1").size(), 1u);
  EXPECT_EQ(state_of("r1"), HealthState::Disconnected);
  EXPECT_FALSE(listed("r1")->connected);
  // The announced state and the pool are separate: the entry counts as disconnected while its old
  // pool still answers.
  EXPECT_TRUE(run(old->ping()));
  EXPECT_TRUE(ping("r1"));

  // Nothing retries it; marking it unhealthy does nothing either.
  run(manager->mark_unhealthy("r1", "lost"));
  EXPECT_EQ(states("r1"), (Strings{"reconnecting", "disconnected"}));
  // The one request is the explicit reconnect above, so marking the entry unhealthy started none.
  EXPECT_EQ(recorded().logs("reconnect requested").size(), 1u);
}

TEST_F(SqliteManagerTest, MarkingAConnectedConnectionUnhealthyStartsOneReconnect) {
  ASSERT_TRUE(connect("u1", params("u.db")));
  recorded().clear();
  run(manager->mark_unhealthy("u1", "server closed the connection"));
  // The reconnect may still be running when mark_unhealthy returns, so the test waits for the
  // third state.
  ASSERT_TRUE(eventually([&] { return states("u1").size() == 3; }));
  EXPECT_EQ(states("u1"), (Strings{"unhealthy", "reconnecting", "connected"}));
  EXPECT_EQ(recorded().state_events("u1")[0]["error"], "server closed the connection");
  EXPECT_EQ(recorded().logs("reconnect requested").size(), 1u);
}

// Failures all seen on the first pool, however late a busy machine runs their reports: one run
// after the new pool was installed changes nothing.
TEST_F(SqliteManagerTest, FailuresReportedTogetherStartOneReconnect) {
  ASSERT_TRUE(connect("u5", params("u5.db")));
  recorded().clear();
  // Taken after the connect and before any reconnect, so it falls in the first pool's time. All
  // the marks share it, which makes them reports about that pool whenever they run.
  const auto seen = std::chrono::steady_clock::now();
  std::vector<runtime::JoinHandle<void>> marks;
  for (int i = 0; i < 5; ++i) marks.push_back(runtime::spawn(rt, manager->mark_unhealthy("u5", "lost " + std::to_string(i), seen)));
  for (auto& m : marks) ASSERT_TRUE(run(m.join()));
  // Waits for at least three states, so that a surplus one ends in the exact comparison below and
  // not in a time-out here.
  ASSERT_TRUE(eventually([&] { return states("u5").size() >= 3; }));
  run(manager->mark_unhealthy("u5", "reported late", seen));
  std::this_thread::sleep_for(200ms);  // time for any second reconnect to show
  EXPECT_EQ(states("u5"), (Strings{"unhealthy", "reconnecting", "connected"}));
  EXPECT_EQ(recorded().logs("reconnect requested", "id", "u5").size(), 1u);
  EXPECT_EQ(fakes->count("worker start u5"), 2u) << "one pool at connect, one at the reconnect";
  EXPECT_TRUE(ping("u5"));

  // A failure seen on the pool now in use still starts one.
  run(manager->mark_unhealthy("u5", "lost again"));
  // Without a time of its own the report counts against the current pool. It adds the same three
  // states to the three before, which makes six.
  ASSERT_TRUE(eventually([&] { return states("u5").size() >= 6; }));
  EXPECT_EQ(recorded().logs("reconnect requested", "id", "u5").size(), 2u);
}

TEST_F(SqliteManagerTest, ADriverFailureAfterTheTunnelOpenedClosesTheTunnel) {
  auto p = tunnelled("k.db");
  // params() created k.db; this path was never created. The tunnel therefore opens, and the
  // failure comes from the driver after it.
  p.filePath = (dir.path() / "missing.db").string();
  auto result = connect("f1", p);
  ASSERT_FALSE(result);
  EXPECT_EQ(fakes->count("tunnel open"), 1u);
  EXPECT_EQ(fakes->count("tunnel close"), 1u);
  EXPECT_EQ(states("f1"), (Strings{"connecting", "disconnected"}));
  EXPECT_FALSE(listed("f1"));
}

TEST_F(SqliteManagerTest, ShuttingTheWorkersDownKeepsTheEntries) {
  ASSERT_TRUE(connect("w1", params("w1.db")));
  ASSERT_TRUE(connect("w2", params("w2.db")));
  run(manager->shutdown_all_workers());
  EXPECT_EQ(fakes->count("worker stop"), 2u);
  EXPECT_EQ(run(manager->list()).size(), 2u);
  // The pool does not depend on the worker, so the connection still answers once the worker is
  // stopped.
  EXPECT_TRUE(ping("w1"));
  // A later disconnect has no worker left to stop.
  ASSERT_TRUE(run(manager->disconnect("w1")));
  EXPECT_EQ(fakes->count("worker stop"), 2u);
}

TEST_F(SqliteManagerTest, HandlesOutliveTheirEntry) {
  ASSERT_TRUE(connect("h1", params("h.db")));
  auto pair = run(manager->get_conn_and_access("h1"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.connection_id(), "h1");
  ASSERT_TRUE(run(manager->disconnect("h1")));
  // New lookups fail at once, while the handle taken earlier keeps its own hold on the
  // connection's data.
  EXPECT_EQ(run(manager->get_connection("h1")).error().display(), "Connection not found: h1");
  EXPECT_EQ(pair->first.connection_id(), "h1");  // still a valid handle (its pool is closed)
  EXPECT_EQ(states("h1").back(), "disconnected");
  EXPECT_EQ(recorded().logs("disconnected", "id", "h1").size(), 1u);
}

}  // namespace
}  // namespace vellumdock::db::test
