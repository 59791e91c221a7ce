// The MCP HTTP server as the desktop runs it (the shared connection manager, an application
// handle that takes the activity reports), on the port given, until standard input closes.
//
//   VELLUMDOCK_DATA_DIR=... mcp_http_server 27431 < fifo
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cache/cache.hpp"
#include "db/manager.hpp"
#include "events.hpp"
#include "mcp/http_server.hpp"
#include "runtime/task.hpp"

namespace {

// Takes every event and drops it, as a page that keeps up would.
class DroppingApp final : public vellumdock::app::AppHandle {
 public:
  vellumdock::app::EmitResult emit(std::string_view, std::string_view) const override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace vellumdock;
  if (argc != 2) {
    std::fprintf(stderr, "usage: mcp_http_server PORT\n");
    return 2;
  }
  auto cache = cache::Cache::init();
  if (!cache) {
    std::fprintf(stderr, "cache: %s\n", cache.error().display().c_str());
    return 1;
  }
  auto manager = db::ConnectionManager::create(std::make_shared<cache::Cache>(std::move(*cache)));
  auto served = mcp::http_server::bind_and_serve(std::make_shared<DroppingApp>(), manager,
                                                 static_cast<std::uint16_t>(std::atoi(argv[1])));
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().c_str());
    return 1;
  }
  std::printf("listening %u\n", served->port);
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  served->handle.abort();
  for (const auto& info : runtime::block_on(manager->list())) (void)runtime::block_on(manager->disconnect(info.id));
  std::fflush(nullptr);
  std::_Exit(0);
}
