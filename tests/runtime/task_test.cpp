/*
 * Pins down how tasks, block_on, blocking calls and blocking lanes behave. A task's value, escaped
 * exception or abort reaches the joiner as an Outcome, whereas block_on returns the value or
 * rethrows on the calling thread. Coroutines run on worker threads; run_blocking hands a callable
 * to a separate pool and the awaiting task resumes on a worker. A lane caps how many of its calls
 * run at once. Many tests hold calls at a gate, check counters while they are stuck, and must open
 * the gate before they join.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "runtime/channel.hpp"
#include "runtime/timer.hpp"
#include "test_util.hpp"

namespace vellumdock::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::EventLog;
using test::wait_until;

TEST(SpawnTest, JoinGivesTheValueOrTheEscapedException) {
  Runtime rt({.worker_threads = 2});
  auto fine = spawn(rt, []() -> awaitable<int> {
    co_await yield_now();
    co_return 42;
  });
  auto failing = spawn(rt, []() -> awaitable<int> {
    co_await yield_now();
    throw std::runtime_error("boom");
  });
  // Joining a failed task gives an error instead of throwing, so one coroutine can collect both
  // outcomes.
  auto [value, failure] = block_on(rt, [&]() -> awaitable<std::pair<Outcome<int>, Outcome<int>>> {
    co_return std::pair{co_await fine.join(), co_await failing.join()};
  });
  EXPECT_EQ(value, Outcome<int>(42));
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error(), (Error{ErrorKind::Panicked, "boom"}));
  // The result is handed out once.
  auto again = block_on(rt, fine.join());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::Closed);
}

TEST(SpawnTest, AbortCancelsTheTaskAtItsSuspensionPoint) {
  struct Case {
    const char* name;
    bool wait_until_suspended;
  };
  for (const Case& c : {Case{"before the task first runs", false}, Case{"while it sleeps", true}}) {
    SCOPED_TRACE(c.name);
    Runtime rt({.worker_threads = 2});
    EventLog log;
    auto task = spawn(rt, [&log]() -> awaitable<int> {
      log.add("sleeping");
      try {
        // The sleep is far longer than the test, so only the abort can end it.
        co_await sleep_for(1h);
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) log.add("cancelled");
        // The cancellation has to leave the coroutine; swallowing it would let the body go on to
        // co_return 1.
        throw;
      }
      co_return 1;
    });
    // Without this wait the abort may arrive before the body has started. The expected log is the
    // same in both cases: an early abort does not skip the body but takes effect at its first
    // suspension.
    if (c.wait_until_suspended) {
      ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
    }
    task.abort();
    auto joined = block_on(rt, task.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, ErrorKind::Aborted);
    EXPECT_EQ(log.events(), (std::vector<std::string>{"sleeping", "cancelled"}));
    EXPECT_TRUE(task.is_finished());
  }
}

TEST(SpawnTest, AbortAfterTheEndKeepsTheValue) {
  Runtime rt({.worker_threads = 2});
  auto task = spawn(rt, []() -> awaitable<int> { co_return 7; });
  // The task must have ended before the abort, or the two would race and the join could report
  // Aborted instead of 7.
  ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
  task.abort_handle().abort();
  EXPECT_EQ(block_on(rt, task.join()), Outcome<int>(7));
}

TEST(SpawnTest, DroppedHandleDetachesAndInnerSpawnUsesTheCurrentRuntime) {
  Runtime rt({.worker_threads = 2});
  auto [gate, gate_wait] = make_oneshot<int>();
  auto [done, done_wait] = make_oneshot<bool>();
  {
    // Both channel ends are moved into the closure, so the task owns what it needs once its handle
    // is gone; only rt is referred to, and it outlives the task.
    auto task = spawn(rt, [&rt, gate_wait = std::move(gate_wait), done = std::move(done)]() mutable -> awaitable<void> {
      auto opened = co_await gate_wait.receive();
      // Spawned without naming a runtime: lands on the one this task runs on.
      auto inner = spawn([&rt]() -> awaitable<bool> { co_return rt.in_worker_thread(); });
      auto on_same = co_await inner.join();
      (void)done.send(opened.has_value() && on_same.value_or(false));
    });
  }  // handle dropped
  // Until this send the task is parked at the gate, so everything after it certainly runs without
  // a handle.
  ASSERT_TRUE(gate.send(1));
  EXPECT_EQ(block_on(rt, done_wait.receive()), Outcome<bool>(true));
}

TEST(BlockOnTest, RethrowsAndRefusesWorkerThreads) {
  Runtime rt({.worker_threads = 2});
  EXPECT_THROW(block_on(rt, []() -> awaitable<void> {
                 co_await yield_now();
                 throw std::invalid_argument("bad");
               }),
               std::invalid_argument);
  // A worker that blocked here would be waiting for work that it may have to run itself, so the
  // call is refused with an exception instead.
  bool refused = block_on(rt, [&rt]() -> awaitable<bool> {
    try {
      block_on(rt, yield_now());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  });
  EXPECT_TRUE(refused);
  // A stopped runtime is refused in the same way, rather than leaving the caller waiting for a
  // coroutine that nobody runs.
  rt.stop();
  EXPECT_THROW(block_on(rt, yield_now()), std::logic_error);
}

TEST(BlockOnTest, PlainCodeUsesTheGlobalRuntime) {
  // The test thread is not a worker, so current() falls back to the global runtime, as does
  // block_on without a runtime argument.
  EXPECT_EQ(&Runtime::current(), &Runtime::global());
  EXPECT_TRUE(block_on([]() -> awaitable<bool> {
    co_await sleep_for(1ms);
    co_return Runtime::global().in_worker_thread();
  }));
}

TEST(RunBlockingTest, GivesTheValueOrRethrows) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  EXPECT_EQ(block_on(rt, [&rt]() -> awaitable<int> {
              // A result of -1 would mean that the callable ran on a worker thread instead of in
              // the blocking pool.
              co_return co_await run_blocking([&rt] { return rt.in_worker_thread() ? -1 : 5; });
            }),
            5);
  // The exception crosses from the pool thread to the awaiting coroutine and from there to the
  // caller of block_on.
  EXPECT_THROW(block_on(rt, run_blocking([]() -> int { throw std::out_of_range("range"); })), std::out_of_range);
  std::atomic<bool> ran{false};
  block_on(rt, run_blocking([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(RunBlockingTest, BlockedCallsDoNotStallTheWorkerThreads) {
  constexpr int calls = 8;
  // There is one pool thread for each call, so all eight can be stuck at the same moment.
  Runtime rt({.worker_threads = 2, .blocking_threads = calls});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::vector<JoinHandle<int>> tasks;
  for (int i = 0; i < calls; ++i) {
    tasks.push_back(spawn(rt, [&, i]() -> awaitable<int> {
      co_return co_await run_blocking([&, i] {
        ++started;
        released.wait();
        ++finished;
        return i;
      });
    }));
  }
  ASSERT_TRUE(wait_until([&] { return started == calls; }));
  // Every blocking call is stuck, more of them than there are worker threads; a timer still fires.
  block_on(rt, sleep_for(1ms));
  // Still zero, so the timer fired while all the calls were blocked and not after they had been
  // let go.
  EXPECT_EQ(finished.load(), 0);

  release.set_value();
  int sum = 0;
  // A failed join adds -100 and spoils the sum, which is 0 + 1 + ... + 7 = 28 when each call
  // returned its own number.
  for (auto& task : tasks) sum += block_on(rt, task.join()).value_or(-100);
  EXPECT_EQ(sum, calls * (calls - 1) / 2);
}

TEST(WorkerSpinTest, ThreadsThatLookForWorkBeforeSleepingRunEverythingKeepLaneLimitsSleepAndStop) {
  struct Spins {
    std::chrono::microseconds workers;
    std::chrono::microseconds blocking;
  };
  // Zero beside a non-zero value lets each kind of thread spin alone, and the last row makes the
  // spin long enough to span the short sleeps below.
  const Spins table[] = {{0us, 0us}, {300us, 0us}, {0us, 300us}, {300us, 300us}, {20ms, 20ms}};
  for (const auto& spins : table) {
    // The larger of the two limits sets the idle time below, so both kinds of thread get past
    // their spin: the last row idles for 20 + 30 = 50 ms.
    const auto spin = std::max(spins.workers, spins.blocking);
    SCOPED_TRACE(std::to_string(spins.workers.count()) + "/" + std::to_string(spins.blocking.count()));
    Runtime rt({.worker_threads = 2, .blocking_threads = 2, .worker_spin = spins.workers, .blocking_spin = spins.blocking});
    // A blocking call's caller resumes on a worker, call after call.
    EXPECT_EQ(block_on(rt, [&rt]() -> awaitable<int> {
                int sum = 0;
                // Each call is awaited before the next is made, so control goes from worker to
                // pool and back 200 times. The sum 0 + ... + 199 = 19900 shows that each result
                // arrived.
                for (int i = 0; i < 200; ++i) sum += co_await run_blocking([i] { return i; });
                co_return rt.in_worker_thread() ? sum : -1;
              }),
              199 * 200 / 2);
    // Idle past the spin: the workers sleep, they have not ended. A timer, a task spawned from
    // outside and a blocking call still run.
    std::this_thread::sleep_for(spin + 30ms);
    EXPECT_TRUE(block_on(rt, []() -> awaitable<bool> {
      co_await sleep_for(5ms);
      co_return true;
    }));
    std::atomic<bool> ran{false};
    auto task = spawn(rt, [&ran]() -> awaitable<int> {
      ran = true;
      co_return 3;
    });
    ASSERT_TRUE(wait_until([&] { return ran.load(); }));
    // The task has already set its flag; its result has to survive this idle time until someone
    // joins it.
    std::this_thread::sleep_for(spin + 30ms);
    EXPECT_EQ(block_on(rt, task.join()).value_or(-1), 3);
    EXPECT_EQ(block_on(rt, run_blocking([] { return 4; })), 4);
    // A call handed to a waiting pool thread still waits for its lane: one at a time here.
    BlockingLane lane(rt, 1);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<JoinHandle<int>> calls;
    for (int i = 0; i < 6; ++i) {
      calls.push_back(spawn(rt, [&lane, &inside, &most, i]() -> awaitable<int> {
        co_return co_await run_blocking(lane, [&inside, &most, i] {
          const int now = ++inside;
          // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the
          // loop ends as soon as some thread has stored a value of at least now.
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          // Staying inside for a moment gives an overlapping call time to enter and raise the
          // maximum to 2.
          std::this_thread::sleep_for(1ms);
          --inside;
          return i;
        });
      }));
    }
    int sum = 0;
    for (auto& call : calls) sum += block_on(rt, call.join()).value_or(-100);
    // 0 + 1 + ... + 5 = 15, so each of the six calls ran and returned its number.
    EXPECT_EQ(sum, 15);
    EXPECT_EQ(most.load(), 1);
    // Stopping ends workers that may be looking for work right now.
    auto busy = spawn(rt, []() -> awaitable<void> {
      // This never ends by itself. Waking every 100 microseconds keeps the workers moving between
      // running and looking for work when stop() arrives.
      for (;;) co_await sleep_for(100us);
    });
    std::this_thread::sleep_for(5ms);
    rt.stop();
    EXPECT_TRUE(rt.is_stopped());
    (void)busy;
  }
}

TEST(RunBlockingTest, TimedOutCallReturnsAtOnceAndRunsToItsEndUnseen) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  // The timeout ends the wait, not the callable: a pool thread blocked in released.wait() cannot
  // be interrupted.
  auto outcome = block_on(rt, with_timeout(5ms, run_blocking([&] {
                                released.wait();
                                finished = true;
                                return 1;
                              })));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ErrorKind::TimedOut);
  EXPECT_FALSE(finished);
  release.set_value();
  // The abandoned call still writes to a local of this test, and locals declared after rt are
  // destroyed before it, so the test must not return until the write has been seen.
  EXPECT_TRUE(wait_until([&] { return finished.load(); }));
}

// Calls that wait on one gate until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    // The predicate handles spurious wake-ups, and also calls that arrive after the release: they
    // find open already true and do not block.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      // Set under the mutex, so a waiter cannot test the flag, miss the notification and then
      // sleep for good. The gate stays open afterwards.
      open = true;
    }
    cv.notify_all();
  }
};

TEST(BlockingLaneTest, ALaneRunsAtMostItsLimitAndNeverHoldsUpOtherLanes) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  Gate gate;
  std::atomic<int> running{0}, peak{0};
  // The limit is above the two pool threads asked for, so the lane can only reach it if the pool
  // grows.
  BlockingLane stalled(rt, 3);
  std::vector<JoinHandle<int>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(spawn(rt, [&]() -> awaitable<int> {
      auto op = run_blocking(stalled, [&] {
        const int now = ++running;
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        gate.wait();
        --running;
        return 1;
      });
      co_return co_await std::move(op);
    }));
  }
  // Six calls against a limit of 3 settle with three stuck at the gate and three queued, and stay
  // so until the release.
  ASSERT_TRUE(wait_until([&] { return stalled.running() == 3 && stalled.queued() == 3; }));

  // Calls of the general lane and of another lane still run, all of a lane's calls at once.
  EXPECT_EQ(block_on(rt, run_blocking([] { return 7; })), 7);
  BlockingLane other(rt, 4);
  std::atomic<int> met{0};
  std::vector<JoinHandle<bool>> together;
  for (int i = 0; i < 4; ++i) {
    together.push_back(spawn(rt, [&]() -> awaitable<bool> {
      auto op = run_blocking(other, [&] {
        ++met;
        // If the calls ran one after the other, the first would wait alone until wait_until gives
        // up and returns false.
        return wait_until([&] { return met.load() == 4; });  // false unless all four run at once
      });
      co_return co_await std::move(op);
    }));
  }
  for (auto& t : together) EXPECT_TRUE(*block_on(rt, t.join()));
  // Three stalled calls each occupy a thread while four others meet, which takes at least 7
  // threads.
  EXPECT_GE(rt.blocking_threads(), 3u + 4u) << "threads were added for the calls admitted at once";

  gate.release();
  for (auto& c : calls) EXPECT_EQ(*block_on(rt, c.join()), 1);
  // The three queued calls have run by now too, and admitting them did not push the lane above its
  // limit.
  EXPECT_EQ(peak.load(), 3);
  EXPECT_TRUE(wait_until([&] { return stalled.running() == 0; }));
}

TEST(BlockingLaneTest, ACallWhoseWaiterLeftCountsUntilItReturns) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  BlockingLane lane(rt, 1);
  Gate gate;
  std::atomic<bool> entered{false};
  auto first = spawn(rt, [&]() -> awaitable<void> {
    auto op = run_blocking(lane, [&] {
      entered = true;
      gate.wait();
    });
    co_await std::move(op);
  });
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  // This ends the task that waits for the call; the call itself remains blocked at the gate on its
  // pool thread.
  first.abort();
  auto outcome = block_on(rt, first.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(lane.running(), 1u) << "the call itself still runs";

  auto second = spawn(rt, [&]() -> awaitable<int> {
    auto op = run_blocking(lane, [] { return 2; });
    co_return co_await std::move(op);
  });
  // The second call queues although no task awaits the first any more. Freeing the slot at the
  // abort would let two calls run at once in a lane of one.
  ASSERT_TRUE(wait_until([&] { return lane.queued() == 1; }));
  gate.release();
  EXPECT_EQ(*block_on(rt, second.join()), 2);
  EXPECT_TRUE(wait_until([&] { return lane.running() == 0; }));
}

TEST(BlockingLaneTest, PostedCallsRunInTheirLane) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  BlockingLane lane(rt, 1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) post_blocking(lane, [&] { ++ran; });
  // Nobody awaits a posted call, so its exception has no receiver. The post after it shows that
  // the lane carries on: 3 + 1 = 4 increments.
  post_blocking(lane, [] { throw std::runtime_error("dropped"); });
  post_blocking(lane, [&] { ++ran; });
  // Waiting for the lane to empty as well keeps the captured counter alive until the calls are
  // done with it.
  EXPECT_TRUE(wait_until([&] { return ran.load() == 4 && lane.running() == 0; }));
}

}  // namespace
}  // namespace vellumdock::runtime
