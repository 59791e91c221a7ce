/*
 * Tests bounded and one-shot channels on a multi-threaded runtime: order, full and closed states,
 * timeouts, and what happens when one side goes away. Spawned tasks hold one end while the test
 * thread drives the other through block_on and then joins them. Each sender copy keeps a channel
 * open, so a test that waits for the end first drops its own sender or closes the channel. Where
 * threads may interleave in several ways, the checks hold for each of them.
 */
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "test_util.hpp"

namespace vellumdock::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::wait_until;

TEST(ChannelTest, FullChannelMakesSendersWaitInOrder) {
  Runtime rt({.worker_threads = 4});
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(99);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, ErrorKind::Full);

  // A send into a full channel waits; a waiting send that times out leaves nothing behind.
  auto timed_out = block_on(rt, with_timeout(5ms, tx.send(99)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);

  // The task owns its own copy of the sender. With 1 and 2 filling both slots, its send of 3 can
  // finish only after a receive.
  auto third = spawn(rt, [tx = tx]() mutable -> awaitable<Outcome<void>> { co_return co_await tx.send(3); });
  EXPECT_EQ(block_on(rt, rx.receive()), std::optional<int>(1));  // frees a slot for the waiting 3
  // Two results are nested here: the join's own and the send's. value_or turns a failed join into
  // a failed send, so one check covers both.
  EXPECT_TRUE(block_on(rt, third.join()).value_or(Outcome<void>(std::unexpected(Error{}))).has_value());
  EXPECT_EQ(block_on(rt, rx.receive()), std::optional<int>(2));
  // Getting 3 right after 2 shows that the timed-out 99 never entered the queue.
  EXPECT_EQ(block_on(rt, rx.receive()), std::optional<int>(3));
}

TEST(ChannelTest, CloseDrainsThenEndsTheStream) {
  Runtime rt({.worker_threads = 4});
  auto [tx, rx] = make_channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("kept"));
  // A sender waiting on the full channel when it closes fails with Closed.
  auto waiting = spawn(rt, [tx = tx]() mutable -> awaitable<Outcome<void>> { co_return co_await tx.send("lost"); });
  // Nothing has been received, so the one slot is still taken and the send cannot have ended,
  // whether or not the task has started.
  ASSERT_FALSE(waiting.is_finished());
  // A yield gives the sender a chance to start waiting but does not ensure it, so the checks below
  // accept both orders.
  block_on(rt, yield_now());
  rx.close();
  auto waited = block_on(rt, waiting.join());
  ASSERT_TRUE(waited.has_value());
  // It was either refused at once or waiting when the channel closed: Closed both ways.
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error().kind, ErrorKind::Closed);

  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send("late").error().kind, ErrorKind::Closed);
  EXPECT_EQ(block_on(rt, rx.receive()), std::optional<std::string>("kept"));
  EXPECT_EQ(block_on(rt, rx.receive()), std::nullopt);
  EXPECT_EQ(block_on(rt, rx.receive()), std::nullopt);
}

TEST(ChannelTest, EndsWhenTheLastSenderGoesAndRefusesWhenTheReceiverGoes) {
  Runtime rt({.worker_threads = 4});
  {
    auto [tx, rx] = make_channel<int>(4);
    auto receiving = spawn(rt, [rx = std::move(rx)]() mutable -> awaitable<std::vector<int>> {
      std::vector<int> got;
      while (auto value = co_await rx.receive()) got.push_back(*value);
      co_return got;
    });
    {
      // Dropping this copy must not end the channel, because tx still exists.
      auto second = tx;
      ASSERT_TRUE(second.try_send(1));
    }
    ASSERT_TRUE(block_on(rt, tx.send(2)).has_value());
    { auto gone = std::move(tx); }  // the last sender: the receiver waiting for more sees the end
    // The loop in the task ends only on an empty receive, so this join would hang if the channel
    // stayed open after its last sender.
    EXPECT_EQ(block_on(rt, receiving.join()), (Outcome<std::vector<int>>(std::vector<int>{1, 2})));
  }
  {
    auto [tx, rx] = make_channel<int>(4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(block_on(rt, tx.send(1)).error().kind, ErrorKind::Closed);
  }
}

TEST(ChannelTest, ManyProducersKeepTheirOwnOrder) {
  constexpr int producers = 8;
  constexpr int per_producer = 200;
  Runtime rt({.worker_threads = 8});
  auto [tx, rx] = make_channel<std::pair<int, int>>(4);
  std::vector<JoinHandle<void>> sending;
  for (int p = 0; p < producers; ++p) {
    sending.push_back(spawn(rt, [p, tx = tx]() mutable -> awaitable<void> {
      for (int i = 0; i < per_producer; ++i) EXPECT_TRUE((co_await tx.send({p, i})).has_value());
    }));
  }
  { auto gone = std::move(tx); }
  // With the test's own sender gone, the channel ends when the last producer finishes, and that
  // ends this loop. A producer not yet seen starts at index 0 in the map; after its 0 and 1, only
  // 2 is accepted, however the others mix in.
  auto next = block_on(rt, [&rx]() -> awaitable<std::map<int, int>> {
    std::map<int, int> next;  // producer -> next expected index
    while (auto item = co_await rx.receive()) {
      EXPECT_EQ(item->second, next[item->first]);
      ++next[item->first];
    }
    co_return next;
  });
  for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], per_producer);
}

TEST(OneshotTest, DeliversOnceAndReportsAGoneSide) {
  Runtime rt({.worker_threads = 2});
  {
    auto [tx, rx] = make_oneshot<std::string>();
    auto receiving = spawn(rt, [rx = std::move(rx)]() mutable -> awaitable<std::pair<Outcome<std::string>, Outcome<std::string>>> {
      auto first = co_await rx.receive();
      co_return std::pair{std::move(first), co_await rx.receive()};
    });
    EXPECT_FALSE(tx.is_closed());
    ASSERT_TRUE(tx.send("hello"));
    // Refused whether or not the receiver has already taken the first value.
    EXPECT_EQ(tx.send("again").error().kind, ErrorKind::Closed);
    auto [first, second] = block_on(rt, receiving.join()).value();
    EXPECT_EQ(first, Outcome<std::string>("hello"));
    EXPECT_EQ(second.error().kind, ErrorKind::Closed);
  }
  {
    // The sender is dropped unsent (the receiver may already be waiting).
    auto [tx, rx] = make_oneshot<int>();
    auto receiving = spawn(rt, [rx = std::move(rx)]() mutable -> awaitable<Outcome<int>> { co_return co_await rx.receive(); });
    block_on(rt, yield_now());
    { auto gone = std::move(tx); }
    auto received = block_on(rt, receiving.join()).value();
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error(), (Error{ErrorKind::Closed, "one-shot sender dropped"}));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error().kind, ErrorKind::Closed);
  }
}

TEST(ChannelTest, TryReceiveAndReceiveForTellEmptyTimedOutAndClosedApart) {
  Runtime rt({.worker_threads = 4});
  auto [tx, rx] = make_channel<int>(4);
  // An empty optional inside a good result means nothing is there now; a closed and drained
  // channel gives an error instead.
  auto empty = rx.try_receive();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx.try_receive().value(), std::optional<int>(7));

  auto timed_out = block_on(rt, rx.receive_for(5ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ErrorKind::TimedOut);

  // A value sent while the receiver waits arrives.
  auto late = spawn(rt, [tx = tx]() mutable -> awaitable<void> {
    co_await sleep_for(10ms);
    (void)tx.try_send(8);
  });
  auto got = block_on(rt, rx.receive_for(5s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 8);
  (void)block_on(rt, late.join());

  ASSERT_TRUE(tx.try_send(9));
  tx.close();
  EXPECT_EQ(rx.try_receive().value(), std::optional<int>(9)) << "drained first";
  EXPECT_EQ(rx.try_receive().error().kind, ErrorKind::Closed);
  EXPECT_EQ(block_on(rt, rx.receive_for(1s)).error().kind, ErrorKind::Closed);
}

TEST(ChannelTest, AValueSentAsTheReceiveTimesOutIsNeverLost) {
  Runtime rt({.worker_threads = 4});
  auto [tx, rx] = make_channel<int>(1000);
  constexpr int total = 300;
  auto sender = spawn(rt, [tx = tx]() mutable -> awaitable<void> {
    for (int i = 0; i < total; ++i) {
      // The pauses run from 0 to 1200 microseconds in steps of 200, against a receive limit of
      // 300, so values arrive both before and after a timeout: i = 1 pauses 200, i = 6 pauses
      // 1200, i = 7 not at all.
      co_await sleep_for(std::chrono::microseconds(200 * (i % 7)));
      (void)co_await tx.send(i);
    }
  });
  std::vector<int> received;
  // The cap on spins lets the test fail on a lost value instead of looping for ever.
  for (int spins = 0; received.size() < static_cast<std::size_t>(total) && spins < 100000; ++spins) {
    auto got = block_on(rt, rx.receive_for(std::chrono::microseconds(300)));
    if (got) received.push_back(*got);
  }
  (void)block_on(rt, sender.join());
  while (auto rest = rx.try_receive().value_or(std::nullopt)) received.push_back(*rest);
  // The final drain ran after the sender ended, so a value missing here is lost, not late. Each
  // position must equal its value, which also rules out duplicates and changed order.
  ASSERT_EQ(received.size(), static_cast<std::size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace vellumdock::runtime
