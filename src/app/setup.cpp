/*
 * Assembles the state that commands look up by type and prepares the data directory. The MCP
 * server commands reach the HTTP transport only through the callbacks and the control object built
 * here, so they need not know its types.
 */
#include "app/setup.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "commands/mcp_server.hpp"
#include "db/manager.hpp"
#include "db/storage.hpp"
#include "db/tool_paths.hpp"
#include "db/vaults/sessions.hpp"
#include "mcp/http_server.hpp"
#include "paths.hpp"

namespace vellumdock::app {

namespace {

// The HTTP transport as the server commands hold it.
class HttpServerControl final : public commands::mcp_server::ServerControl {
 public:
  // Owns the server handle, so the handle lives as long as the shared control given out in
  // BoundServer.
  explicit HttpServerControl(mcp::http_server::ServerHandle handle) : handle_(std::move(handle)) {}
  void abort() override { handle_.abort(); }

 private:
  mcp::http_server::ServerHandle handle_;
};

commands::mcp_server::McpTransport http_transport() {
  commands::mcp_server::McpTransport transport;
  transport.bind_and_serve = [](AppHandlePtr app, std::shared_ptr<db::ConnectionManager> manager, std::uint16_t port,
                                std::function<void(const std::string&)> on_ended)
      -> std::expected<commands::mcp_server::BoundServer, std::string> {
    auto served = mcp::http_server::bind_and_serve(std::move(app), std::move(manager), port, std::move(on_ended));
    if (!served) return std::unexpected(std::move(served.error()));
    return commands::mcp_server::BoundServer{std::make_shared<HttpServerControl>(std::move(served->handle)), served->port};
  };
  transport.remove_port_file = [] { mcp::http_server::remove_port_file(); };
  return transport;
}

}  // namespace

std::expected<void, std::string> manage_shared_state(ManagedState& state, const logging::LoggingHandles& logging) {
  // The desktop start-up makes the cache earlier, in its own step; the other entry points here.
  auto shared_cache = state.get<cache::Cache>();
  if (!shared_cache) {
    auto made = cache::Cache::init();
    // The only failure exit, and it comes before the first manage call, so an error leaves `state`
    // as the caller passed it.
    if (!made) return std::unexpected("failed to init cache directory: " + made.error().display());
    shared_cache = std::make_shared<cache::Cache>(std::move(*made));
  }
  // The manager is created around the cache, which therefore has to be settled first; both then
  // share one Cache object.
  state.manage(db::manager::ConnectionManager::create(shared_cache));
  state.manage(shared_cache);  // kept when it is there already
  if (!state.get<db::tool_paths::ToolPaths>()) {
    state.manage(std::make_shared<db::tool_paths::ToolPaths>(db::tool_paths::ToolPaths::load()));
  }
  state.manage(logging.level);
  state.manage(std::make_shared<commands::mcp_server::McpServerState>(http_transport()));
  state.manage(std::make_shared<db::vaults::VaultSessions>());  // empty; memory only, for this run
  return {};
}

void prepare_data_dir() {
  static std::atomic<bool> warned{false};
  // `open` is tested before the exchange, so a call that finds nothing to report does not use up
  // the single warning. The exchange lets just one of several concurrent callers log it.
  if (auto open = paths::prepare_data_dir(); open && !warned.exchange(true)) {
    logging::log(logging::Level::Warn, "vellumdock_lib::paths",
                 "the data directory is open to other users; its files stay private, but only its owner "
                 "should be able to enter it",
                 {{"path", paths::data_dir().string()}, {"mode", fmt::format("{:o}", *open)}});
  }
  // Runs on every call, whether or not the warning was given. The mode above is logged in octal,
  // so a value of 493 reads as 755.
  db::storage::remove_stray_temporaries();
}

}  // namespace vellumdock::app
