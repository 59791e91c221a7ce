#pragma once
// What the statistics and definition tests of the access layer share: a limiter whose clock
// stands still (so a token taken shows), and the caching checks every engine must pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/schema/access.hpp"
#include "runtime/task.hpp"

namespace vellumdock::db::test {

// Tokens never refill: any token taken stays missing.
inline schema::LimiterClock frozen_limiter_clock() {
  static const auto start = schema::MonotonicClock::now();
  return schema::LimiterClock{[] { return start; },
                              [](schema::MonotonicClock::duration) -> boost::asio::awaitable<void> { co_return; }};
}

// One cache-aside operation under test: `call` starts it (the awaitable borrows what the function
// holds), `sent` counts the statements the connection has reported so far, `same` tells whether
// two answers are the one stored answer (for statistics: the same collected_at).
template <class T>
struct CachedRead {
  std::function<boost::asio::awaitable<Result<T>>()> call;
  std::function<std::size_t()> sent;
  std::function<bool(const T&, const T&)> same;
  std::size_t statements_per_fetch = 0;
};

// 20 concurrent calls on a cold key make one fetch; a warm call sends nothing and gives the stored
// answer; after invalidate_table the next call fetches again; no call takes a limiter token.
template <class T>
void expect_single_flight_and_cache(runtime::Runtime& rt, schema::SchemaAccess& access, const std::string& key,
                                    const CachedRead<T>& read) {
  const double tokens_before = runtime::block_on(rt, access.rate_limiter().available());
  const std::size_t before = read.sent();
  std::vector<runtime::JoinHandle<Result<T>>> tasks;
  for (int i = 0; i < 20; ++i) tasks.push_back(runtime::spawn(rt, read.call()));
  std::vector<T> answers;
  for (auto& task : tasks) {
    auto joined = runtime::block_on(rt, task.join());
    ASSERT_TRUE(joined) << "task failed";
    ASSERT_TRUE(*joined) << joined->error().display();
    answers.push_back(std::move(**joined));
  }
  EXPECT_EQ(read.sent() - before, read.statements_per_fetch) << "20 concurrent calls, one fetch";
  for (const T& answer : answers) EXPECT_TRUE(read.same(answer, answers.front()));

  const std::size_t warm_before = read.sent();
  auto warm = runtime::block_on(rt, read.call());
  ASSERT_TRUE(warm) << warm.error().display();
  EXPECT_EQ(read.sent(), warm_before) << "a warm call sends nothing";
  EXPECT_TRUE(read.same(*warm, answers.front())) << "a warm call gives the stored answer";

  runtime::block_on(rt, access.cache()->invalidate_table(key));
  const std::size_t cold_before = read.sent();
  auto again = runtime::block_on(rt, read.call());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(read.sent() - cold_before, read.statements_per_fetch) << "after invalidate_table it reads again";
  const std::size_t rewarm = read.sent();
  ASSERT_TRUE(runtime::block_on(rt, read.call()));
  EXPECT_EQ(read.sent(), rewarm) << "the new answer is stored";

  EXPECT_EQ(runtime::block_on(rt, access.rate_limiter().available()), tokens_before) << "no token taken";
}

}  // namespace vellumdock::db::test
