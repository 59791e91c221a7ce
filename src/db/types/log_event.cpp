#include "db/types/log_event.hpp"

#include <chrono>

#include "db/types/uuid.hpp"

namespace vellumdock::db::types {

std::string new_log_event_id() { return new_uuid(); }

std::uint64_t log_event_now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vellumdock::db::types
