/*
 * Exercises the coroutine RwLock and Mutex on a multi-threaded runtime: admission order, waiters
 * that are aborted or time out, guard ownership, and exclusion under load. The queue tests start
 * with a lock that a reader already holds and park tasks behind it, each of which keeps the lock
 * until its own oneshot gate is opened. The event log shows who got in and when, while the lock's
 * state gives holders and waiters. The tasks run concurrently with the test thread, so each step
 * is confirmed by polling before the next one starts.
 */
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "test_util.hpp"

namespace vellumdock::runtime {
namespace {

using boost::asio::awaitable;
using test::EventLog;
using test::wait_until;

// Takes the lock, logs its name, and holds the lock until its gate opens.
JoinHandle<void> hold(Runtime& rt, RwLock& lock, bool exclusive, std::string name, EventLog& log,
                      OneshotReceiver<int> gate) {
  // The closure refers to lock and log, so both must outlive the task, while name and gate are its
  // own. The guard lives in the coroutine frame across the wait on the gate, so it is released
  // when that wait ends, whether by a value or by cancellation.
  return spawn(rt, [&lock, &log, exclusive, name, gate = std::move(gate)]() mutable -> awaitable<void> {
    if (exclusive) {
      auto guard = co_await lock.write();
      log.add(name);
      co_await gate.receive();
    } else {
      auto guard = co_await lock.read();
      log.add(name);
      co_await gate.receive();
    }
  });
}

struct Arrival {
  std::string name;
  bool exclusive;
};

// A lock that a first reader holds, so that the tasks started by a test queue up behind it.
class RwLockQueueTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs without the first
  // reader in place.
  void SetUp() override { ASSERT_TRUE(first_reader); }

  RwLock lock;
  EventLog log;
  // Members are initialised in declaration order, so this must come after lock.
  std::optional<ReadGuard> first_reader = lock.try_read();
  Runtime rt{{.worker_threads = 4}};  // last: stops before the lock goes
};

TEST_F(RwLockQueueTest, AdmitsInArrivalOrderAndReadersAtTheHeadTogether) {
  const std::vector<Arrival> arrivals = {{"W1", true}, {"R2", false}, {"R3", false}, {"W4", true}, {"R5", false}};
  // gates[i] and tasks[i] belong to arrivals[i]; sending on a gate makes that holder leave.
  std::vector<OneshotSender<int>> gates;
  std::vector<JoinHandle<void>> tasks;
  for (const auto& arrival : arrivals) {
    auto [open, wait] = make_oneshot<int>();
    gates.push_back(std::move(open));
    tasks.push_back(hold(rt, lock, arrival.exclusive, arrival.name, log, std::move(wait)));
    // Queue them one after the other, so the arrival order is known.
    ASSERT_TRUE(wait_until([&] { return lock.state().waiting == tasks.size(); }));
  }
  // A writer is waiting: a new reader does not pass it, although only readers hold the lock.
  EXPECT_FALSE(lock.try_read());

  // Only W1 may enter now. The log stopping at one entry with the writer flag set shows that R2,
  // next in line, did not slip in beside it.
  first_reader.reset();
  ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
  EXPECT_TRUE(lock.state().writer);

  ASSERT_TRUE(gates[0].send(0));  // W1 leaves: R2 and R3 come in together, W4 still waits
  ASSERT_TRUE(wait_until([&] { return log.size() == 3; }));
  auto state = lock.state();
  EXPECT_EQ(state.readers, 2u);
  // The two still waiting are W4 and R5. R5 is a reader too, but it does not join R2 and R3
  // because W4 arrived before it.
  EXPECT_EQ(state.waiting, 2u);

  ASSERT_TRUE(gates[1].send(0));
  ASSERT_TRUE(wait_until([&] { return lock.state().readers == 1; }));
  EXPECT_EQ(log.size(), 3u);  // W4 waits for R3 as well
  ASSERT_TRUE(gates[2].send(0));
  ASSERT_TRUE(wait_until([&] { return log.size() == 4; }));
  ASSERT_TRUE(gates[3].send(0));
  ASSERT_TRUE(wait_until([&] { return log.size() == 5; }));
  ASSERT_TRUE(gates[4].send(0));

  block_on(rt, [&]() -> awaitable<void> {
    for (auto& task : tasks) EXPECT_TRUE((co_await task.join()).has_value());
  });
  auto events = log.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "W1");
  // R2 and R3 are admitted together and log from concurrent tasks, so either may come first; the
  // places of the others are fixed.
  EXPECT_TRUE((events[1] == "R2" && events[2] == "R3") || (events[1] == "R3" && events[2] == "R2"));
  EXPECT_EQ(events[3], "W4");
  EXPECT_EQ(events[4], "R5");
  EXPECT_EQ(lock.state().waiting, 0u);
}

// The queue is W then R behind a holding reader. Once W is gone, R is at the head and compatible
// with the holder, so it must be admitted although nobody has unlocked anything.
TEST_F(RwLockQueueTest, AbortedWriterLeavesTheQueueAndLetsTheReadersBehindItIn) {
  auto [writer_gate, writer_wait] = make_oneshot<int>();
  auto writer = hold(rt, lock, true, "W", log, std::move(writer_wait));
  ASSERT_TRUE(wait_until([&] { return lock.state().waiting == 1; }));
  auto [reader_gate, reader_wait] = make_oneshot<int>();
  auto reader = hold(rt, lock, false, "R", log, std::move(reader_wait));
  ASSERT_TRUE(wait_until([&] { return lock.state().waiting == 2; }));

  // Nothing is ever sent on writer_gate: the abort alone ends this task, while it waits for the
  // lock.
  writer.abort();
  // The reader gets in while the first reader still holds the lock: the wake-up is not lost.
  ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
  EXPECT_EQ(log.events()[0], "R");
  auto state = lock.state();
  EXPECT_EQ(state.readers, 2u);
  EXPECT_EQ(state.waiting, 0u);

  auto joined = block_on(rt, writer.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, ErrorKind::Aborted);
  ASSERT_TRUE(reader_gate.send(0));
  EXPECT_TRUE(block_on(rt, reader.join()).has_value());
  // A writer needs both readers gone: R has been joined, so its guard is released, and this drops
  // the other one.
  first_reader.reset();
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLockTest, TimedOutWaiterLeavesTheQueue) {
  Runtime rt({.worker_threads = 2});
  RwLock lock;
  Mutex mutex;
  auto held = lock.try_write();
  auto held_mutex = mutex.try_lock();
  ASSERT_TRUE(held && held_mutex);

  // Both locks are held by guards on the test thread for the whole block, so none of the three
  // waits can succeed and each must end by its timeout.
  block_on(rt, [&]() -> awaitable<void> {
    auto write = co_await with_timeout(std::chrono::milliseconds(5), lock.write());
    EXPECT_FALSE(write.has_value());
    auto read = co_await with_timeout(std::chrono::milliseconds(5), lock.read());
    EXPECT_FALSE(read.has_value());
    auto locked = co_await with_timeout(std::chrono::milliseconds(5), mutex.lock());
    EXPECT_TRUE(!locked && locked.error().kind == ErrorKind::TimedOut);
  });
  // A timed-out writer left in the queue would still be counted here, and could keep the later
  // acquisitions waiting behind it.
  EXPECT_EQ(lock.state().waiting, 0u);
  held.reset();
  held_mutex.reset();
  block_on(rt, [&]() -> awaitable<void> {
    auto write = co_await lock.write();
    auto guard = co_await mutex.lock();
  });
  EXPECT_FALSE(mutex.is_locked());
}

TEST(RwLockTest, GuardsMoveAndUnlockEarly) {
  RwLock lock;
  auto write = lock.try_write();
  ASSERT_TRUE(write);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  // The optional still contains a guard after this move, so the reset below really destroys a
  // moved-from guard.
  WriteGuard moved = std::move(*write);
  write.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(lock.try_read());
  moved.unlock();
  {
    auto a = lock.try_read();
    auto b = lock.try_read();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(lock.try_write());
    EXPECT_EQ(lock.state().readers, 2u);
  }
  // The temporary guard is released at the end of the statement.
  EXPECT_TRUE(lock.try_write());

  Mutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(mutex.try_lock());
  guard->unlock();
  EXPECT_TRUE(mutex.try_lock());
}

// Many tasks on eight threads, each holding the lock across a suspension.
constexpr int task_count = 1000;

TEST(MutexTest, ManyTasksOnEightThreadsCountExactly) {
  Runtime rt({.worker_threads = 8});
  Mutex mutex;
  int counter = 0;  // plain int: only the mutex orders the updates
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < task_count; ++i) {
    tasks.push_back(spawn(rt, [&]() -> awaitable<void> {
      auto guard = co_await mutex.lock();
      // Read, suspend, write back: if two tasks overlapped here, both could see 41 and both store
      // 42, and the total would end below 1000.
      const int seen = counter;
      co_await yield_now();
      counter = seen + 1;
    }));
  }
  // Joining everything first makes the plain read of counter below free of races, and keeps the
  // captured locals alive while tasks use them.
  block_on(rt, [&]() -> awaitable<void> {
    for (auto& task : tasks) EXPECT_TRUE((co_await task.join()).has_value());
  });
  EXPECT_EQ(counter, task_count);
}

TEST(RwLockTest, ManyReadersAndWritersOnEightThreadsSeeNoTornWrite) {
  Runtime rt({.worker_threads = 8});
  RwLock lock;
  int value = 0;
  bool writing = false;
  std::atomic<int> reads{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < task_count; ++i) {
    // Every fourth task writes: 250 writers and 750 readers out of 1000.
    const bool writer = i % 4 == 0;
    tasks.push_back(spawn(rt, [&, writer]() -> awaitable<void> {
      if (writer) {
        auto guard = co_await lock.write();
        // The flag is true only inside the exclusive section, across its suspension. A reader that
        // sees it at either of its two checks has overlapped with a writer.
        writing = true;
        const int seen = value;
        co_await yield_now();
        value = seen + 1;
        writing = false;
      } else {
        auto guard = co_await lock.read();
        EXPECT_FALSE(writing);
        co_await yield_now();
        EXPECT_FALSE(writing);
        ++reads;
      }
    }));
  }
  block_on(rt, [&]() -> awaitable<void> {
    for (auto& task : tasks) EXPECT_TRUE((co_await task.join()).has_value());
  });
  EXPECT_EQ(value, task_count / 4);
  EXPECT_EQ(reads.load(), task_count - task_count / 4);
}

}  // namespace
}  // namespace vellumdock::runtime
