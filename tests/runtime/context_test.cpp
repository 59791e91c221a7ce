// The task context slot: it follows its task across every resume and thread, never shows in
// another task that runs on the same thread in between, and is handed on only where the caller
// waits for the work (spawn_child, block_on, run_blocking, with_timeout).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/context.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "test_util.hpp"

namespace vellumdock::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::shared_ptr<const void> marker(std::string name) { return std::make_shared<const std::string>(std::move(name)); }

// The current value as text ("" when there is none).
std::string seen() {
  const auto* value = static_cast<const std::string*>(current_context().value.get());
  return value ? *value : "";
}

// Two tasks take turns on one worker thread, each with its own value, across notify wake-ups,
// timers, blocking calls and yields; every step sees only its own task's value.
TEST(TaskContext, FollowsItsTaskAcrossResumesAndNeverShowsInAnother) {
  Runtime rt({.worker_threads = 1});
  auto ping = std::make_shared<Notify>();
  auto pong = std::make_shared<Notify>();
  test::EventLog log;
  auto player = [&log](std::string name, std::shared_ptr<Notify> mine, std::shared_ptr<Notify> other,
                       bool first) -> asio::awaitable<void> {
    current_context().value = marker(name);
    for (int round = 0; round < 5; ++round) {
      auto ticket = mine->listen();
      if (!first || round > 0) other->notify_all();
      log.add(name + ":" + seen());
      auto waiting = mine->wait(ticket);
      co_await std::move(waiting);
      log.add(name + ":" + seen());
      auto sleeping = sleep_for(1ms);
      co_await std::move(sleeping);
      auto blocking = run_blocking([] { return seen(); });
      log.add(name + ":" + co_await std::move(blocking));
      auto yielding = yield_now();
      co_await std::move(yielding);
      log.add(name + ":" + seen());
    }
    other->notify_all();
    current_context().value.reset();
  };
  auto a = spawn(rt, player("a", ping, pong, true));
  ASSERT_TRUE(test::wait_until([&] { return ping->waiting() == 1; }));
  auto b = spawn(rt, player("b", pong, ping, false));
  auto both = [&]() -> asio::awaitable<void> {
    auto ja = a.join();
    (void)co_await std::move(ja);
    auto jb = b.join();
    (void)co_await std::move(jb);
  };
  block_on(rt, both());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 40u);
  for (const auto& e : events) EXPECT_TRUE(e == "a:a" || e == "b:b") << e;
  EXPECT_EQ(seen(), "") << "the plain thread's own slot stays untouched";
}

// Which work starts with the caller's value, and that a change made there stays there.
TEST(TaskContext, IsHandedOnOnlyToWorkTheCallerWaitsFor) {
  Runtime rt;
  current_context().value = marker("caller");
  std::vector<std::pair<std::string, std::string>> got;  // work, the value it started with
  auto body = [&got]() -> asio::awaitable<void> {
    got.emplace_back("block_on", seen());
    auto plain = spawn([]() -> asio::awaitable<std::string> { co_return seen(); });
    auto child = spawn_child([]() -> asio::awaitable<std::string> {
      std::string first = seen();
      current_context().value = marker("changed in the child");
      co_return first;
    });
    auto blocking = run_blocking([] {
      std::string first = seen();
      current_context().value = marker("changed on the pool");
      return first;
    });
    auto timed = with_timeout(5s, []() -> asio::awaitable<std::string> { co_return seen(); }());
    auto jp = plain.join();
    auto p = co_await std::move(jp);
    got.emplace_back("spawn", p.value());
    auto jc = child.join();
    auto c = co_await std::move(jc);
    got.emplace_back("spawn_child", c.value());
    auto b = co_await std::move(blocking);
    got.emplace_back("run_blocking", b);
    auto t = co_await std::move(timed);
    got.emplace_back("with_timeout", t.value());
    got.emplace_back("after them", seen());
  };
  block_on(rt, body());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"block_on", "caller"},     {"spawn", ""},           {"spawn_child", "caller"},
      {"run_blocking", "caller"}, {"with_timeout", "caller"}, {"after them", "caller"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(seen(), "caller") << "block_on's task has a slot of its own";
  current_context().value.reset();
}

// A scope lends a slot to plain code and gives the previous one back, nested.
TEST(TaskContext, ScopesNestAndRestore) {
  TaskContext outer{marker("outer")};
  TaskContext inner{marker("inner")};
  EXPECT_EQ(seen(), "");
  {
    ContextScope a(&outer);
    EXPECT_EQ(seen(), "outer");
    {
      ContextScope b(&inner);
      EXPECT_EQ(seen(), "inner");
    }
    EXPECT_EQ(seen(), "outer");
  }
  EXPECT_EQ(seen(), "");
}

}  // namespace
}  // namespace vellumdock::runtime
