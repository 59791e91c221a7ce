#include "app/setup.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "cache/cache.hpp"
#include "db/manager.hpp"
#include "db/storage.hpp"
#include "db/tool_paths.hpp"
#include "db/vaults/sessions.hpp"
#include "paths.hpp"

namespace vellumdock::app {

std::expected<void, std::string> manage_shared_state(ManagedState& state, const logging::LoggingHandles& logging) {
  // The desktop start-up makes the cache earlier, in its own step; the other entry points here.
  auto shared_cache = state.get<cache::Cache>();
  if (!shared_cache) {
    auto made = cache::Cache::init();
    if (!made) return std::unexpected("failed to init cache directory: " + made.error().display());
    shared_cache = std::make_shared<cache::Cache>(std::move(*made));
  }
  state.manage(db::manager::ConnectionManager::create(shared_cache));
  state.manage(shared_cache);  // kept when it is there already
  if (!state.get<db::tool_paths::ToolPaths>()) {
    state.manage(std::make_shared<db::tool_paths::ToolPaths>(db::tool_paths::ToolPaths::load()));
  }
  state.manage(logging.level);
  state.manage(std::make_shared<db::vaults::VaultSessions>());  // empty; memory only, for this run
  return {};
}

void prepare_data_dir() {
  static std::atomic<bool> warned{false};
  if (auto open = paths::prepare_data_dir(); open && !warned.exchange(true)) {
    logging::log(logging::Level::Warn, "vellumdock_lib::paths",
                 "the data directory is open to other users; its files stay private, but only its owner "
                 "should be able to enter it",
                 {{"path", paths::data_dir().string()}, {"mode", fmt::format("{:o}", *open)}});
  }
  db::storage::remove_stray_temporaries();
}

}  // namespace vellumdock::app
