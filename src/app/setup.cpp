#include "app/setup.hpp"

#include <memory>

#include "cache/cache.hpp"

namespace vellumdock::app {

std::expected<void, std::string> manage_shared_state(ManagedState& state, const logging::LoggingHandles& logging) {
  // The desktop start-up makes the cache earlier, in its own step; the other entry points here.
  if (!state.get<cache::Cache>()) {
    auto made = cache::Cache::init();
    if (!made) return std::unexpected("failed to init cache directory: " + made.error().display());
    state.manage(std::make_shared<cache::Cache>(std::move(*made)));
  }
  state.manage(logging.level);
  return {};
}

}  // namespace vellumdock::app
