/*
 * Runs the timer coroutines on the awaiting coroutine's own executor, and builds the TimedOut
 * error that with_timeout returns. Its text holds whole milliseconds, cut off rather than rounded:
 * a limit of 1500 us reads "1 ms".
 */
#include "runtime/timer.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace vellumdock::runtime {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Error detail::timed_out(Duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return {ErrorKind::TimedOut, fmt::format("timed out after {} ms", ms)};
}

}  // namespace vellumdock::runtime
