#pragma once
// File work of the cache on the runtime's blocking pool (internal to src/cache).
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/types/error.hpp"
#include "runtime/task.hpp"

namespace vellumdock::cache::detail {

template <class T>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<std::expected<T, E>> = true;

inline AppError background_failed() {
  return AppError(db::types::IoError::other("background task failed"));
}

// Runs `f` on the blocking pool. When the pool cannot run or finish it, a Result answers Io
// "background task failed" and anything else its empty value.
// g++ 12 destroys a capturing lambda twice when it is a temporary inside a co_await expression:
// write `auto op = on_pool([x] {...}); co_await std::move(op);`.
template <class F>
auto on_pool(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  try {
    auto call = runtime::run_blocking(std::move(f));
    out.emplace(co_await std::move(call));
  } catch (const std::exception&) {
  }
  if (out) co_return std::move(*out);
  if constexpr (is_expected_v<R>) {
    co_return R(std::unexpect, background_failed());
  } else {
    co_return R{};
  }
}

}  // namespace vellumdock::cache::detail
