#include "app/setup.hpp"

#include <memory>

#include "cache/cache.hpp"
#include "db/manager.hpp"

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
  state.manage(logging.level);
  return {};
}

}  // namespace vellumdock::app
