/*
 * Tests Notify as a broadcast wake-up without memory: notify_all wakes those already waiting and
 * those holding an earlier ticket, and leaves nothing for later ones. Where a task waits without a
 * ticket of its own, the test polls waiting() until the task is queued, because a wake-up sent
 * sooner could miss it.
 */
#include "runtime/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "test_util.hpp"

namespace vellumdock::runtime {
namespace {

using boost::asio::awaitable;
using test::wait_until;

// The task keeps references, so notify and woken must outlive it. The count goes up only after the
// wait returns.
JoinHandle<void> wait_and_count(Runtime& rt, Notify& notify, std::atomic<int>& woken) {
  return spawn(rt, [&notify, &woken]() -> awaitable<void> {
    co_await notify.wait();
    ++woken;
  });
}

TEST(NotifyTest, WakesEveryWaiterAtOnce) {
  Notify notify;
  std::atomic<int> woken = 0;
  Runtime rt{{.worker_threads = 4}};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 20; ++i) tasks.push_back(wait_and_count(rt, notify, woken));
  ASSERT_TRUE(wait_until([&] { return notify.waiting() == 20; }));
  EXPECT_EQ(woken, 0);

  notify.notify_all();
  ASSERT_TRUE(wait_until([&] { return woken == 20; }));
  EXPECT_EQ(notify.waiting(), 0u);
  for (auto& task : tasks) EXPECT_TRUE(block_on(rt, task.join()));
}

TEST(NotifyTest, ATicketTakenBeforeTheWakeUpIsNotLost) {
  Notify notify;
  Runtime rt;
  auto early = notify.listen();
  notify.notify_all();
  auto late = notify.listen();

  // The early ticket returns at once; the late one waits for the next round.
  block_on(rt, notify.wait(early));
  std::atomic<bool> done = false;
  auto task = spawn(rt, [&]() -> awaitable<void> {
    co_await notify.wait(late);
    done = true;
  });
  // One waiter in the queue proves that the late ticket did not return at once.
  ASSERT_TRUE(wait_until([&] { return notify.waiting() == 1; }));
  EXPECT_FALSE(done);
  notify.notify_all();
  EXPECT_TRUE(block_on(rt, task.join()));
  EXPECT_TRUE(done);
}

TEST(NotifyTest, AWakeUpWithNobodyListeningIsNotKept) {
  Notify notify;
  Runtime rt;
  notify.notify_all();
  std::atomic<int> woken = 0;
  auto task = wait_and_count(rt, notify, woken);
  ASSERT_TRUE(wait_until([&] { return notify.waiting() == 1; }));
  EXPECT_EQ(woken, 0);
  notify.notify_all();
  EXPECT_TRUE(block_on(rt, task.join()));
  EXPECT_EQ(woken, 1);
}

TEST(NotifyTest, ACancelledWaiterLeavesAndTheOthersStillWake) {
  Notify notify;
  std::atomic<int> woken = 0;
  Runtime rt{{.worker_threads = 2}};
  auto stays = wait_and_count(rt, notify, woken);
  auto leaves = wait_and_count(rt, notify, woken);
  ASSERT_TRUE(wait_until([&] { return notify.waiting() == 2; }));

  leaves.abort();
  auto left = block_on(rt, leaves.join());
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind, ErrorKind::Aborted);
  // The aborted task has already left the queue when its join returns; only the other is counted.
  EXPECT_EQ(notify.waiting(), 1u);

  notify.notify_all();
  EXPECT_TRUE(block_on(rt, stays.join()));
  EXPECT_EQ(woken, 1);
}

// One notify_all per round, sent the moment the waiter has its ticket, so that it lands anywhere
// in the waiter's way into the queue. A lost wake-up hangs the round, caught by the watchdog.
TEST(NotifyTest, NoWakeUpIsLostBetweenListenAndWait) {
  Notify notify;
  constexpr int rounds = 5000;
  std::atomic<int> listening = 0;
  std::atomic<int> woken = 0;
  Runtime rt{{.worker_threads = 2}};
  auto waiter = spawn(rt, [&]() -> awaitable<void> {
    for (int i = 1; i <= rounds; ++i) {
      auto ticket = notify.listen();
      // Published after the ticket is taken, so the notifier's wake-up for round i cannot come
      // before that round's ticket.
      listening = i;
      co_await notify.wait(ticket);
      woken = i;
    }
  });
  std::atomic<bool> stuck = false;
  std::thread notifier([&] {
    for (int i = 1; i <= rounds && !stuck; ++i) {
      while (listening < i && !stuck) std::this_thread::yield();
      notify.notify_all();
      while (woken < i && !stuck) std::this_thread::yield();
    }
  });
  const bool all_rounds = wait_until([&] { return woken == rounds; });
  // Releases both spin loops of the notifier after a hang; without it the join below would never
  // return.
  stuck = !all_rounds;
  notifier.join();
  // On a hang the test returns here, before the join of a waiter that would not end. woken holds
  // the last finished round, so 41 means stuck in round 42.
  ASSERT_TRUE(all_rounds) << "stuck in round " << woken + 1;
  EXPECT_TRUE(block_on(rt, waiter.join()));
}

}  // namespace
}  // namespace vellumdock::runtime
