/*
 * Checks with_timeout around work that finishes, fails, runs too long or is aborted from outside.
 * The work is a logged sleep, so each test sees both the outcome given to the caller and what
 * happened inside. A timeout becomes an error in the Outcome, an exception from the work is
 * rethrown, and an abort of the surrounding task reaches the inner sleep.
 */
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "test_util.hpp"

namespace vellumdock::runtime {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::EventLog;
using test::wait_until;

// Sleeps for `duration`, logs whether it ended or saw cancellation, then gives 1 or throws.
awaitable<int> napping(Duration duration, bool fail, EventLog& log) {
  try {
    co_await sleep_for(duration);
  } catch (const boost::system::system_error& e) {
    log.add(e.code() == boost::asio::error::operation_aborted ? "cancelled" : "other error");
    // Rethrown so that the cancellation goes on to the caller instead of ending as a normal
    // result.
    throw;
  }
  // Logged before the failure is thrown, so work that fails in time leaves the same event as work
  // that succeeds.
  log.add("woke");
  if (fail) throw std::runtime_error("work failed");
  co_return 1;
}

TEST(WithTimeoutTest, ResultTimeOutOrException) {
  struct Case {
    const char* name;
    Duration work;
    bool fail;
    std::string event;  // what the work saw
    bool timed_out;
    bool throws;
  };
  const std::vector<Case> cases = {
      {"finishes in time", 1ms, false, "woke", false, false},
      {"too slow: cancelled", 1h, false, "cancelled", true, false},
      {"fails in time", 1ms, true, "woke", false, true},
  };
  Runtime rt({.worker_threads = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    // Work and limit are far apart, 1 h against 5 ms or 1 ms against 1 h, so a slow machine does
    // not change which one wins.
    const Duration limit = c.timed_out ? Duration(5ms) : Duration(1h);
    if (c.throws) {
      EXPECT_THROW(block_on(rt, with_timeout(limit, napping(c.work, c.fail, log))), std::runtime_error);
    } else {
      auto outcome = block_on(rt, with_timeout(limit, napping(c.work, c.fail, log)));
      if (c.timed_out) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind, ErrorKind::TimedOut);
        EXPECT_EQ(outcome.error().message, "timed out after 5 ms");
      } else {
        EXPECT_EQ(outcome, Outcome<int>(1));
      }
    }
    // with_timeout returns only after the work has ended.
    EXPECT_EQ(log.events(), std::vector<std::string>{c.event});
  }
}

TEST(WithTimeoutTest, VoidWork) {
  Runtime rt({.worker_threads = 2});
  EXPECT_TRUE(block_on(rt, with_timeout(1h, sleep_for(1ms))).has_value());
  auto late = block_on(rt, with_timeout(1ms, sleep_for(1h)));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ErrorKind::TimedOut);
}

TEST(WithTimeoutTest, AbortingTheTaskCancelsTheInnerWork) {
  Runtime rt({.worker_threads = 2});
  EventLog log;
  auto task = spawn(rt, [&log]() -> awaitable<Outcome<int>> {
    log.add("started");
    co_return co_await with_timeout(1h, napping(1h, false, log));
  });
  // Waiting for the first event fixes the log order and makes sure that the body is running when
  // the abort comes.
  ASSERT_TRUE(wait_until([&] { return log.size() == 1; }));
  task.abort();
  auto joined = block_on(rt, task.join());
  ASSERT_FALSE(joined.has_value());
  // The outer abort is not mistaken for the time limit: the joiner sees Aborted, not TimedOut.
  EXPECT_EQ(joined.error().kind, ErrorKind::Aborted);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"started", "cancelled"}));
}

}  // namespace
}  // namespace vellumdock::runtime
