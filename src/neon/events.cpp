/*
 * Encodes an event as JSON and hands it to the application, logging a warning instead of failing
 * when it is refused.
 */
#include "neon/events.hpp"

#include "logging.hpp"

namespace vellumdock::neon::events {

void NeonEvent::emit(NeonEvent event, const app::AppHandlePtr& app) {
  if (!app) return;
  auto sent = app->emit(neon_event_name, codec::to_json(event));
  if (!sent) {
    logging::log(logging::Level::Warn, "vellumdock_lib::neon::events", "failed to emit neon event",
                 {{"error", sent.error()}});
  }
}

}  // namespace vellumdock::neon::events
