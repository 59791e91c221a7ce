// The generic pool against a scripted in-process connector.
#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "engine_support.hpp"

namespace vellumdock::db::pool {
namespace test = ::vellumdock::db::test;
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

using test::eventually;

// What the fake connections of one test share.
struct Script {
  std::mutex mutex;
  std::deque<PoolError> connect_failures;  // handed out by the next connects, in order
  // Counted under the mutex by connect(), and its new value becomes the connection's id: the first
  // connection is 1, its replacement 2.
  int opened = 0;
  // Counted by the destructor of FakeConn, so it rises when the last owner lets go, which may be
  // later than the moment the pool's status drops the connection.
  std::atomic<int> closed{0};
  std::atomic<int> resets{0};
  std::atomic<int> cancels{0};
  std::atomic<int> checks{0};
  std::atomic<bool> alive{true};
  std::atomic<bool> reset_ok{true};
  std::atomic<bool> dirty{false};  // connections report that they need a reset
  // Unset means that the engine cannot tell locally, and the pool then falls back to is_alive().
  std::optional<bool> local;        // what the local check answers

  // The statement of the abandoning tests: waits until a cancel that is answered, a sever or the
  // test ends it.
  enum class Cancel { Answered, Refused, Hangs, AnsweredLate };
  std::atomic<Cancel> cancel_mode{Cancel::Answered};
  std::atomic<int> severed{0};
  std::atomic<bool> cancel_answered{false};
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  // A latch: it stays open until a test closes it under gate_mutex, so a statement that arrives
  // after the opening passes straight through.
  bool gate_open = false;
  void open_gate() {
    {
      // The flag changes under the mutex, so a waiter that has just found it false cannot go to
      // sleep past the notification.
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_cv.notify_all();
  }
  // Blocks the calling thread, not a coroutine, so it belongs in a callable given to Lease::run
  // and nowhere on the reactor.
  void wait_gate() {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return gate_open; });
  }
};

class FakeConn final : public PooledConnection {
 public:
  FakeConn(Script& script, int id) : script_(script), id_(id) {}
  // Writes to the script, which therefore has to outlive the connections; tests with a local
  // Script close their pool before it goes out of scope.
  ~FakeConn() override { ++script_.closed; }
  int id() const { return id_; }

  bool needs_reset() const override { return script_.dirty; }
  std::optional<bool> check_locally(Duration) const override { return script_.local; }
  // Stands for the round trip to the server. The local check is not counted, which lets tests tell
  // from checks which of the two was used.
  awaitable<bool> is_alive() override {
    ++script_.checks;
    co_return script_.alive.load();
  }
  awaitable<bool> reset() override {
    ++script_.resets;
    co_return script_.reset_ok.load();
  }
  // Only Answered also ends the statement by opening the gate. Hangs sleeps far beyond the 200ms
  // cancel_timeout its test sets, and AnsweredLate reports success after 300ms but leaves the gate
  // to the test.
  awaitable<bool> cancel() override {
    ++script_.cancels;
    switch (script_.cancel_mode.load()) {
      case Script::Cancel::Answered: script_.open_gate(); break;
      case Script::Cancel::Refused: co_return false;
      case Script::Cancel::Hangs: co_await runtime::sleep_for(30s); break;
      case Script::Cancel::AnsweredLate: co_await runtime::sleep_for(300ms); break;
    }
    // Refused has returned by now, so the flag records a cancel that reached its successful end.
    script_.cancel_answered = true;
    co_return true;
  }
  // Opening the gate imitates a blocked call that fails once its socket is gone. Without it a
  // statement whose cancel was refused would keep its thread waiting.
  void sever() override {
    ++script_.severed;
    script_.open_gate();
  }

 private:
  Script& script_;
  int id_;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(Script& script) : script_(script) {}
  awaitable<PoolResult<std::shared_ptr<PooledConnection>>> connect() override {
    // Guards the failure queue and the id counter together. Nothing below suspends, so the lock is
    // not held across a co_await.
    std::lock_guard lock(script_.mutex);
    if (!script_.connect_failures.empty()) {
      // Moved out first, because pop_front destroys the element.
      auto failure = std::move(script_.connect_failures.front());
      script_.connect_failures.pop_front();
      co_return std::unexpected(std::move(failure));
    }
    co_return std::make_shared<FakeConn>(script_, ++script_.opened);
  }

 private:
  Script& script_;
};

// The flag picks the message as well as the retry behaviour. The detail is wrapped in std::string
// explicitly: any_cast needs the exact type, and a bare literal would be stored as a const char*.
PoolError refused(bool retryable) {
  return {PoolError::Kind::Connect, retryable ? "connection refused" : "password authentication failed",
          std::string("engine detail"), retryable};
}

class PoolTest : public ::testing::Test {
 protected:
  // Everything but the acquire time-out stays at the pool's defaults. Several tests count on the
  // default limit of five connections: they take five leases and expect the sixth acquire to
  // queue.
  PoolOptions options(Duration acquire_timeout = 5s) {
    PoolOptions o;
    o.acquire_timeout = acquire_timeout;
    return o;
  }

  Pool<FakeConn> open(PoolOptions o) {
    auto pool = runtime::block_on(rt, Pool<FakeConn>::open(std::make_shared<FakeConnector>(script), std::move(o)));
    EXPECT_TRUE(pool.has_value());
    return std::move(*pool);
  }

  Lease<FakeConn> acquire(const Pool<FakeConn>& pool) {
    auto lease = runtime::block_on(rt, pool.acquire());
    EXPECT_TRUE(lease.has_value()) << (lease ? "" : lease.error().message);
    return std::move(*lease);
  }

  // Waits for the whole release, reset included, so a test can look at the status and the counters
  // right afterwards without polling.
  void release(Lease<FakeConn> lease) { runtime::block_on(rt, lease.release()); }

  Script script;
  runtime::Runtime rt{{.worker_threads = 4}};  // last: stops before the script goes
};

TEST_F(PoolTest, OpenKeepsOneIdleConnectionAndReusesIt) {
  auto pool = open(options());
  // open() has already connected once by itself, before any acquire.
  EXPECT_EQ(pool.status().size, 1u);
  EXPECT_EQ(pool.status().idle, 1u);

  auto lease = acquire(pool);
  EXPECT_EQ(lease->id(), 1);
  EXPECT_EQ(script.checks, 1) << "an idle connection is tested before it is handed out";
  EXPECT_EQ(pool.status().idle, 0u);
  release(std::move(lease));
  EXPECT_EQ(pool.status().size, 1u);
  EXPECT_EQ(pool.status().idle, 1u);
  EXPECT_EQ(script.opened, 1);
}

TEST_F(PoolTest, OpenFailures) {
  struct Case {
    std::string name;
    std::deque<PoolError> failures;
    Duration timeout;
    PoolError::Kind kind;
    std::string message;
    // Refused attempts do not count, since connect() returns before it increments: three refusals
    // followed by a success give 1.
    int opened;
  };
  // The thousand refusals are there to outlast 300ms, so that the deadline ends the open and not
  // an accepted connect. The credentials case queues a second, retryable failure that has to stay
  // untouched.
  const std::vector<Case> cases = {
      {"refused then accepted", {refused(true), refused(true), refused(true)}, 5s, PoolError::Kind::Connect, "", 1},
      {"refused for good", std::deque<PoolError>(1000, refused(true)), 300ms, PoolError::Kind::TimedOut,
       "pool timed out while waiting for an open connection", 0},
      {"credentials refused", {refused(false), refused(true)}, 5s, PoolError::Kind::Connect,
       "password authentication failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A script of its own for each case, so the counters start at zero and no failures are left
    // over from the case before.
    Script local;
    local.connect_failures = c.failures;
    auto pool = runtime::block_on(rt, Pool<FakeConn>::open(std::make_shared<FakeConnector>(local), options(c.timeout)));
    EXPECT_EQ(local.opened, c.opened);
    // An empty message marks the case that succeeds; its kind is not looked at.
    if (c.message.empty()) {
      ASSERT_TRUE(pool.has_value());
      EXPECT_EQ(pool->status().idle, 1u);
      runtime::block_on(rt, pool->close());  // before the script goes
      continue;
    }
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().kind, c.kind);
    EXPECT_EQ(pool.error().message, c.message);
    if (c.kind == PoolError::Kind::Connect) {
      EXPECT_EQ(std::any_cast<std::string>(pool.error().detail), "engine detail");
      EXPECT_EQ(local.connect_failures.size(), 1u) << "a non-retryable error ends the open at once";
    }
  }
}

// The test before acquire: a local look for connections back a moment ago when the engine can
// answer one, else the round trip.
TEST_F(PoolTest, LocalCheckSparesTheRoundTripOnlyWithinItsWindow) {
  struct Case {
    std::optional<bool> local;
    Duration window;
    int round_trips;
    int opened;
  };
  // For the local answer false, the first connection is dropped after zero round trips and a
  // second one is opened. That one is fresh and handed out untested, which leaves checks at 0 and
  // opened at 2.
  const std::vector<Case> cases = {
      {std::nullopt, 1s, 1, 1},  // the engine cannot tell locally
      {true, 1s, 0, 1},
      {false, 1s, 0, 2},         // seen broken: replaced without asking the server
      {true, Duration::zero(), 1, 1},  // outside the window the server is asked
  };
  for (const auto& c : cases) {
    Script local;
    local.local = c.local;
    auto o = options();
    o.local_check_window = c.window;
    auto pool = *runtime::block_on(rt, Pool<FakeConn>::open(std::make_shared<FakeConnector>(local), o));
    auto lease = runtime::block_on(rt, pool.acquire());
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(local.checks, c.round_trips);
    EXPECT_EQ(local.opened, c.opened);
    // The lease goes back before the close, because close() waits for connections that are still
    // lent out.
    runtime::block_on(rt, lease->release());
    runtime::block_on(rt, pool.close());  // before the script goes
  }
}

// A connection handed from a release straight to a waiter skips the test only when the release
// saw it answer: the lease's last call left the session clean, or the reset succeeded.
TEST_F(PoolTest, AHandOffSkipsTheTestOnlyAfterTheConnectionAnswered) {
  struct Case {
    const char* name;
    bool dirty;       // the connection needs the reset
    bool mark_clean;  // the lease's calls left the session clean
    int round_trips;  // of the waiter's test
  };
  // In the first case the mark spares even the reset a dirty connection would need. In the second
  // the reset runs and succeeds, which is an answer too. In the third nothing was heard from the
  // server, so the waiter's acquire makes one round trip.
  const std::vector<Case> cases = {
      {"a clean session", true, true, 0},
      {"after a reset", true, false, 0},
      {"back without a reset nor a mark", false, false, 1},
  };
  for (const auto& c : cases) {
    Script local;
    local.dirty = c.dirty;  // local.local stays unset: every test is a round trip
    auto o = options();
    // With a single connection the second acquire has to queue, which makes the release a direct
    // hand-off.
    o.max_connections = 1;
    auto pool = *runtime::block_on(rt, Pool<FakeConn>::open(std::make_shared<FakeConnector>(local), o));
    auto held = runtime::block_on(rt, pool.acquire());
    ASSERT_TRUE(held.has_value()) << c.name;
    // The first acquire has already tested the idle connection, so the waiter's share is measured
    // as a difference from here.
    const int checks = local.checks;
    auto waiter = runtime::spawn(rt, pool.acquire());
    // The waiter has to be in line before the release; otherwise the connection would go back to
    // idle and the ordinary test before acquire would be measured instead.
    ASSERT_TRUE(eventually([&] { return pool.status().waiting == 1; })) << c.name;
    if (c.mark_clean) (*held)->mark_session_clean();
    runtime::block_on(rt, held->release());
    auto served = runtime::block_on(rt, waiter.join());
    // Two layers: the outer value says that the task ran to its end, the inner one that its
    // acquire got a lease.
    ASSERT_TRUE(served.has_value() && served->has_value()) << c.name;
    EXPECT_EQ((**served)->id(), 1) << c.name;
    EXPECT_EQ(local.checks - checks, c.round_trips) << c.name;
    runtime::block_on(rt, (*served)->release());
    runtime::block_on(rt, pool.close());  // before the script goes
  }
}

// Five leases out; further acquires queue and are served strictly in arrival order, also when a
// waiter in the middle gives up.
TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = open(options());
  std::vector<Lease<FakeConn>> held;
  for (int i = 0; i < 5; ++i) held.push_back(acquire(pool));
  EXPECT_EQ(pool.status().size, 5u);

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<runtime::OneshotSender<int>> done;
  std::vector<runtime::JoinHandle<bool>> waiters;
  for (int i = 0; i < 4; ++i) {
    // Each waiter keeps its lease until its channel fires. Were it to return the lease at once, it
    // would serve the next in line itself and the releases below would no longer set the pace.
    auto [tx, rx] = runtime::make_oneshot<int>();
    done.push_back(std::move(tx));
    waiters.push_back(runtime::spawn(rt, [&, i, rx = std::move(rx)]() mutable -> awaitable<bool> {
      auto lease = co_await pool.acquire();
      if (!lease) co_return false;
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      co_await rx.receive();
      co_return true;
    }));
    // The tasks run on several worker threads, so the next one is spawned only after this one is
    // seen in the queue. That makes the arrival order equal to i.
    ASSERT_TRUE(eventually([&] { return pool.status().waiting == static_cast<std::size_t>(i + 1); }));
  }
  waiters[1].abort();  // gives up its place
  // The abort takes effect asynchronously. Releasing before the place is given up could hand a
  // connection to the waiter that is leaving.
  ASSERT_TRUE(eventually([&] { return pool.status().waiting == 3; }));

  for (int i = 0; i < 3; ++i) {
    release(std::move(held.back()));
    held.pop_back();
    // Waiting for the entry after each release keeps two served waiters from racing for
    // order_mutex, so the recorded order is the order of service.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(order_mutex);
      return order.size() == static_cast<std::size_t>(i + 1);
    }));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  // The result is ignored because the receiver of the aborted waiter is already gone.
  for (auto& tx : done) (void)tx.send(1);
  EXPECT_TRUE(*runtime::block_on(rt, waiters[0].join()));
  EXPECT_FALSE(runtime::block_on(rt, waiters[1].join()).has_value());
  EXPECT_EQ(script.opened, 5) << "handed-over connections are reused, none opened beyond the limit";
}

TEST_F(PoolTest, AcquireTimesOutWhileAllAreLent) {
  auto pool = open(options(200ms));
  std::vector<Lease<FakeConn>> held;
  for (int i = 0; i < 5; ++i) held.push_back(acquire(pool));
  auto late = runtime::block_on(rt, pool.acquire());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, PoolError::Kind::TimedOut);
  // A waiter that timed out must take itself out of the line, or a later release would be spent on
  // it.
  EXPECT_EQ(pool.status().waiting, 0u);

  // A waiter served before its time-out, then a later one: the later one still times out (and
  // neither hangs) once the earlier one has left the line.
  auto served = runtime::spawn(rt, pool.acquire());
  ASSERT_TRUE(eventually([&] { return pool.status().waiting == 1; }));
  release(std::move(held.back()));
  held.pop_back();
  auto served_lease = runtime::block_on(rt, served.join());
  ASSERT_TRUE(served_lease.has_value() && served_lease->has_value());
  // Kept, so that all five connections are out again and the next acquire has nothing to get.
  held.push_back(std::move(**served_lease));
  // The outer limit is a guard well above the pool's own 200ms. An empty outer result would mean
  // that the acquire hung, an error inside it that the pool timed it out as expected.
  auto later = runtime::block_on(rt, runtime::with_timeout(5s, pool.acquire()));
  ASSERT_TRUE(later.has_value()) << "the later waiter was never timed out";
  ASSERT_FALSE(later->has_value());
  EXPECT_EQ(later->error().kind, PoolError::Kind::TimedOut);
  EXPECT_EQ(pool.status().waiting, 0u);

  held.clear();
  // Leases dropped without an awaited release come back in the background, so the idle count has
  // to be polled.
  ASSERT_TRUE(eventually([&] { return pool.status().idle == 5; }));
  EXPECT_TRUE(runtime::block_on(rt, pool.acquire()).has_value());
}

TEST_F(PoolTest, IdleAndLifetimeExpiry) {
  {
    SCOPED_TRACE("idle time-out");
    auto o = options();
    o.idle_timeout = 50ms;
    auto pool = open(o);
    // No acquire or release happens here: the pool has to notice the expiry by itself.
    ASSERT_TRUE(eventually([&] { return pool.status().size == 0 && script.closed == 1; }));
    auto lease = acquire(pool);  // a fresh one, handed out untested
    EXPECT_EQ(lease->id(), 2);
    EXPECT_EQ(script.checks, 0);
  }
  {
    SCOPED_TRACE("lifetime");
    Script local;
    auto o = options();
    o.max_lifetime = 100ms;
    auto pool = *runtime::block_on(rt, Pool<FakeConn>::open(std::make_shared<FakeConnector>(local), o));
    auto lease = *runtime::block_on(rt, pool.acquire());
    // The connection passes its 100ms while lent out. It is not taken from its holder; its age is
    // judged on release.
    std::this_thread::sleep_for(150ms);
    runtime::block_on(rt, lease.release());  // too old to keep
    ASSERT_TRUE(eventually([&] { return pool.status().size == 0 && local.closed == 1; }));
    EXPECT_EQ(local.resets, 0) << "an expired connection is closed without its reset";
    runtime::block_on(rt, pool.close());
  }
}

TEST_F(PoolTest, FailedChecksAndResetsReplaceTheConnection) {
  auto pool = open(options());
  // Affects is_alive() alone. A replacement is handed out without that test, so the acquire below
  // succeeds although the flag is still false.
  script.alive = false;
  auto lease = acquire(pool);
  EXPECT_EQ(lease->id(), 2) << "the idle connection failed its check";
  // The failed connection is closed off the caller's path.
  EXPECT_TRUE(eventually([&] { return script.closed == 1; })) << "closed " << script.closed;
  script.alive = true;

  script.dirty = true;
  release(std::move(lease));
  EXPECT_EQ(script.resets, 1);
  EXPECT_EQ(pool.status().idle, 1u);

  script.reset_ok = false;
  // The acquire gets connection 2 back from idle, and its release runs into the failing reset.
  release(acquire(pool));
  EXPECT_EQ(script.resets, 2);
  ASSERT_TRUE(eventually([&] { return pool.status().size == 0 && script.closed == 2; }))
      << "a connection whose reset failed is closed, not reused";

  // Dropping a lease without awaiting resets it in the background before anyone reuses it.
  script.reset_ok = true;
  { auto dropped = acquire(pool); }
  ASSERT_TRUE(eventually([&] { return pool.status().idle == 1; }));
  EXPECT_EQ(script.resets, 3);
}

// A blocking call whose caller gave up keeps its connection out of the pool until it ends.
TEST_F(PoolTest, AbandonedBlockingCallHoldsItsConnection) {
  auto pool = open(options());
  // The call waits on its own condition variable and not on the script's gate, so a cancel the
  // pool sends cannot end it; only go does.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, go = false;
  auto task = runtime::spawn(rt, [&]() -> awaitable<void> {
    auto lease = co_await pool.acquire();
    co_await lease->run([&](FakeConn&) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return go; });
    });
  });
  {
    std::unique_lock lock(m);
    // The abort has to find the call already running, or there would be no abandoned call to
    // observe.
    cv.wait(lock, [&] { return entered; });
  }
  task.abort();
  EXPECT_FALSE(runtime::block_on(rt, task.join()).has_value());
  // Still counted in size but not idle: the slot is taken, and nobody else can be lent the
  // connection.
  EXPECT_EQ(pool.status().size, 1u);
  EXPECT_EQ(pool.status().idle, 0u);
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return pool.status().idle == 1; }));
}

TEST_F(PoolTest, AnAbandonedStatementIsCancelledAndItsConnectionReturnsOnlyAfterTheCancel) {
  struct Case {
    std::string name;
    Script::Cancel mode;
    bool kept;  // returned to the pool, else severed and closed
  };
  const std::vector<Case> cases{
      {"cancel answered", Script::Cancel::Answered, true},
      {"cancel refused", Script::Cancel::Refused, false},
      {"cancel not answered in time", Script::Cancel::Hangs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(script.gate_mutex);
      // The previous case left the gate open, and a statement would run straight through it.
      script.gate_open = false;
    }
    script.cancel_mode = c.mode;
    // The cases share the fixture's script, so each one is measured against the counts it starts
    // with.
    const int cancels = script.cancels, severed = script.severed, closed = script.closed;
    auto o = options();
    o.max_connections = 1;
    o.cancel_timeout = 200ms;
    auto pool = open(o);
    std::atomic<bool> entered{false};
    auto task = runtime::spawn(rt, [&]() -> awaitable<void> {
      auto lease = co_await pool.acquire();
      auto op = lease->run([&](FakeConn&) {
        entered = true;
        script.wait_gate();
      });
      co_await std::move(op);
    });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    task.abort();
    EXPECT_FALSE(runtime::block_on(rt, task.join()).has_value());
    ASSERT_TRUE(eventually([&] { return script.cancels == cancels + 1; })) << "the statement is cancelled";
    // An answered cancel also ends the statement, and the connection goes back to idle. In the
    // other two cases sever() is what opens the gate, and the connection is closed once the call
    // has ended.
    if (c.kept) {
      ASSERT_TRUE(eventually([&] { return pool.status().idle == 1; }));
      EXPECT_EQ(script.severed, severed);
      EXPECT_EQ(script.closed, closed);
    } else {
      ASSERT_TRUE(eventually([&] { return pool.status().size == 0; })) << "the connection is closed";
      EXPECT_EQ(script.severed, severed + 1);
      EXPECT_EQ(script.closed, closed + 1);
    }
    // With a limit of one, a slot that was not given back would leave this acquire waiting until
    // its time-out.
    auto next = acquire(pool);  // the pool serves the next caller either way
    release(std::move(next));
    runtime::block_on(rt, pool.close());
    script.open_gate();
  }
}

TEST_F(PoolTest, AStatementThatEndsBeforeItsCancelIsAnsweredWaitsForTheAnswer) {
  // This mode leaves the gate closed, so the end of the statement and the answer to the cancel
  // become two separate events.
  script.cancel_mode = Script::Cancel::AnsweredLate;
  auto o = options();
  o.max_connections = 1;
  auto pool = open(o);
  std::atomic<bool> entered{false};
  auto task = runtime::spawn(rt, [&]() -> awaitable<void> {
    auto lease = co_await pool.acquire();
    auto op = lease->run([&](FakeConn&) {
      entered = true;
      script.wait_gate();
    });
    co_await std::move(op);
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  task.abort();
  (void)runtime::block_on(rt, task.join());
  ASSERT_TRUE(eventually([&] { return script.cancels == 1; }));
  script.open_gate();  // the statement ends on its own while the cancel is on its way
  // The blocking call has ended here, while the cancel still has most of its 300ms to go. The idle
  // count is read in that gap.
  ASSERT_TRUE(eventually([&] { return pool.status().blocking == 0; }));
  EXPECT_EQ(pool.status().idle, 0u) << "held until the cancel is answered";
  ASSERT_TRUE(eventually([&] { return pool.status().idle == 1; }));
  EXPECT_TRUE(script.cancel_answered);
  EXPECT_EQ(script.closed, 0);
}

TEST_F(PoolTest, AStatementThatFinishedIsNotCancelled) {
  auto pool = open(options());
  auto lease = acquire(pool);
  EXPECT_EQ(runtime::block_on(rt, lease.run([](FakeConn& c) { return c.id(); })), 1);
  release(std::move(lease));
  EXPECT_EQ(script.cancels, 0);
}

TEST_F(PoolTest, CloseFailsWaitersCancelsAndWaitsForLentConnections) {
  auto pool = open(options());
  std::vector<Lease<FakeConn>> held;
  for (int i = 0; i < 5; ++i) held.push_back(acquire(pool));
  auto waiter = runtime::spawn(rt, [&]() -> awaitable<PoolError::Kind> {
    auto lease = co_await pool.acquire();
    // A lease obtained by mistake is reported as Connect, which cannot be confused with the Closed
    // expected below.
    co_return lease ? PoolError::Kind::Connect : lease.error().kind;
  });
  ASSERT_TRUE(eventually([&] { return pool.status().waiting == 1; }));

  // Spawned rather than awaited: close() cannot finish while the test itself holds the leases.
  auto closing = runtime::spawn(rt, [&]() -> awaitable<void> { co_await pool.close(); });
  // The failed waiter also shows that the close has begun before the checks on the lent
  // connections start.
  EXPECT_EQ(*runtime::block_on(rt, waiter.join()), PoolError::Kind::Closed);
  // At least one cancel for each of the five lent connections; repeated ones are accepted.
  ASSERT_TRUE(eventually([&] { return script.cancels >= 5; })) << "statements in flight are cancelled";
  EXPECT_FALSE(closing.is_finished()) << "close waits for lent-out connections";
  held.pop_back();
  EXPECT_FALSE(closing.is_finished());
  held.clear();
  EXPECT_TRUE(runtime::block_on(rt, closing.join()).has_value());
  EXPECT_EQ(pool.status().size, 0u);
  EXPECT_EQ(script.closed, 5);

  auto after = runtime::block_on(rt, pool.acquire());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, PoolError::Kind::Closed);
  runtime::block_on(rt, pool.close());  // again: returns at once
}

}  // namespace
}  // namespace vellumdock::db::pool
