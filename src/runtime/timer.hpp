#pragma once
// Timers and time-outs for coroutines on the runtime.
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/error.hpp"

namespace vellumdock::runtime {

using Duration = std::chrono::steady_clock::duration;

// Throws boost::system::system_error (operation_aborted) when the caller is cancelled.
boost::asio::awaitable<void> sleep_for(Duration duration);

// Suspends and lets other work on the runtime run first.
boost::asio::awaitable<void> yield_now();

namespace detail {
Error timed_out(Duration limit);

// co_spawn needs a default-constructible result.
template <class T>
auto optional_result(boost::asio::awaitable<T> work)
    -> boost::asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return true;
  } else {
    co_return co_await std::move(work);
  }
}
}  // namespace detail

// Runs `work` for at most `limit`. When the limit passes first, the work is cancelled (its pending
// await ends with operation_aborted), awaited to its end, and TimedOut is returned. An exception
// of the work that finished in time is rethrown. Work that ignores cancellation delays the result
// until it ends.
template <class T>
boost::asio::awaitable<Outcome<T>> with_timeout(Duration limit, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::optional_result(std::move(work)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) {
      co_return Outcome<void>{};
    } else {
      co_return std::move(*value);
    }
  }
  // The timer ended first: either the limit passed, or the caller itself was cancelled.
  if (timer_error) throw boost::system::system_error(timer_error);
  co_return std::unexpected(detail::timed_out(limit));
}

}  // namespace vellumdock::runtime
