#include "mcp/stdio.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>

#include "cache/cache.hpp"
#include "db/manager.hpp"
#include "mcp/server.hpp"
#include "runtime/task.hpp"

#ifdef VELLUMDOCK_MIMALLOC
#include <mimalloc.h>
#endif

namespace vellumdock::mcp {

namespace asio = boost::asio;

namespace {

// How long the end of the server waits for the connections the tools opened to close. The process
// ends next and its client is waiting for that; a close still running then (a schema worker
// finishing a catalogue read it cannot drop) is not waited for: the servers end the sessions of
// a closed socket themselves, and no tool call is in flight at the end of input.
constexpr auto close_limit = std::chrono::milliseconds(25);

asio::awaitable<void> close_all(std::shared_ptr<db::ConnectionManager> manager) {
  auto listing = manager->list();
  const auto open = co_await std::move(listing);
  for (const auto& info : open) {
    auto closing = manager->disconnect(info.id);
    (void)co_await std::move(closing);
  }
}

asio::awaitable<void> close_and_tell(std::shared_ptr<db::ConnectionManager> manager,
                                     std::shared_ptr<std::promise<void>> done) {
  try {
    auto closing = close_all(std::move(manager));
    co_await std::move(closing);
  } catch (...) {
  }
  done->set_value();
}

// Closes the open connections on the runtime, waiting for that at most `close_limit`.
void close_all_within_limit(runtime::Runtime& runtime, std::shared_ptr<db::ConnectionManager> manager) {
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  (void)runtime::spawn(runtime, close_and_tell(std::move(manager), std::move(done)));
  (void)closed.wait_for(close_limit);
}

}  // namespace

std::expected<void, StdioFailure> run_stdio(runtime::Runtime& runtime) {
#ifdef VELLUMDOCK_MIMALLOC
  // The process answers one call after another, some of them tens of megabytes of text: pages
  // freed by one answer go back to the system at once rather than after the allocator's delay,
  // during which the next answer would take fresh pages beside them. A delay set in the
  // environment stays.
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr && std::getenv("MIMALLOC_RESET_DELAY") == nullptr) {
    mi_option_set(mi_option_decommit_delay, 0);
  }
#endif
  auto cache = cache::Cache::init();
  if (!cache) {
    return std::unexpected(StdioFailure{StdioFailure::Stage::Startup, "failed to init cache: " + cache.error().display()});
  }
  auto manager = db::ConnectionManager::create(std::make_shared<cache::Cache>(std::move(*cache)));
  const McpServer server{McpHandler{manager, nullptr}};
  auto served = runtime::block_on(runtime, server.start());
  close_all_within_limit(runtime, manager);
  if (!served) return std::unexpected(StdioFailure{StdioFailure::Stage::Server, std::move(served.error())});
  return {};
}

}  // namespace vellumdock::mcp
