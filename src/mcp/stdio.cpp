#include "mcp/stdio.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "cache/cache.hpp"
#include "db/manager.hpp"
#include "mcp/server.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::mcp {

namespace asio = boost::asio;

namespace {

// How long the end of the server may spend closing the connections the tools opened.
constexpr auto close_limit = std::chrono::seconds(1);

asio::awaitable<void> close_all(std::shared_ptr<db::ConnectionManager> manager) {
  auto listing = manager->list();
  const auto open = co_await std::move(listing);
  for (const auto& info : open) {
    auto closing = manager->disconnect(info.id);
    (void)co_await std::move(closing);
  }
}

asio::awaitable<void> close_all_bounded(std::shared_ptr<db::ConnectionManager> manager) {
  auto closing = runtime::with_timeout(close_limit, close_all(std::move(manager)));
  (void)co_await std::move(closing);
}

}  // namespace

std::expected<void, StdioFailure> run_stdio(runtime::Runtime& runtime) {
  auto cache = cache::Cache::init();
  if (!cache) {
    return std::unexpected(StdioFailure{StdioFailure::Stage::Startup, "failed to init cache: " + cache.error().display()});
  }
  auto manager = db::ConnectionManager::create(std::make_shared<cache::Cache>(std::move(*cache)));
  const McpServer server{McpHandler{manager, nullptr}};
  auto served = runtime::block_on(runtime, server.start());
  runtime::block_on(runtime, close_all_bounded(manager));
  if (!served) return std::unexpected(StdioFailure{StdioFailure::Stage::Server, std::move(served.error())});
  return {};
}

}  // namespace vellumdock::mcp
