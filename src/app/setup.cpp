#include "app/setup.hpp"

namespace vellumdock::app {

std::expected<void, std::string> manage_shared_state(ManagedState& state, const logging::LoggingHandles& logging) {
  state.manage(logging.level);
  return {};
}

}  // namespace vellumdock::app
