#pragma once
// Runs a command's synchronous body on the runtime's blocking pool, so its waits (child
// processes, file locks shared with other processes, the disk) hold a pool thread, never a
// runtime worker.
//
//   async_command("detect_tools", on_blocking_pool(tools::detect_tools), state<ToolPaths>("toolPaths"))
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"

namespace vellumdock::commands {

template <class F>
auto on_blocking_pool(F fn) {
  return [fn]<class... A>(A... args) -> boost::asio::awaitable<std::invoke_result_t<const F&, A...>> {
    auto call = [fn, ... args = std::move(args)]() mutable { return fn(std::move(args)...); };
    auto op = runtime::run_blocking(std::move(call));
    co_return co_await std::move(op);
  };
}

}  // namespace vellumdock::commands
