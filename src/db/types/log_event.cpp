#include "db/types/log_event.hpp"

#include <chrono>
#include <random>

#include <boost/uuid/random_generator.hpp>

#include "db/types/uuid.hpp"

namespace vellumdock::db::types {

// Event ids only tell events apart, they guard nothing: a generator seeded once per thread from
// the system's randomness, instead of a system call for every id (two per MCP request).
std::string new_log_event_id() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;  // the system's randomness
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  thread_local boost::uuids::basic_random_generator<std::mt19937_64> generate(engine);
  return format_uuid(generate());
}

std::uint64_t log_event_now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vellumdock::db::types
