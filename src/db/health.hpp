#pragma once
// The health state of one connection: stored, compared and announced to the interface as
// "connection_state_event". Also carries the connection's reconnect lock.
//
//   health::ConnectionHealth health(id, HealthState::Connecting, app);   // announces "connecting"
//   health.transition(HealthState::Connected);                          // announced
//   health.transition(HealthState::Connected);                          // same state: silent
//   if (health.transition_from(Connecting, Connected, Unhealthy, text)) ...  // test and change
//   auto guard = co_await health.acquire_reconnect_guard();             // one reconnect at a time
//
// Copies share the state. Without an application handle (the MCP process) states change the same
// way but nothing is sent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/types/health.hpp"
#include "events.hpp"
#include "runtime/sync.hpp"

namespace vellumdock::db::health {

using types::HealthState;

inline constexpr std::string_view state_event_name = "connection_state_event";

class ConnectionHealth {
 public:
  ConnectionHealth(std::string connection_id, HealthState initial, app::AppHandlePtr app);

  const std::string& connection_id() const noexcept;
  HealthState state() const;
  // Stores `next` and announces it with `error`, unless it is the stored state already (then the
  // call does nothing). True when the state changed. Events leave in the order the changes were
  // stored.
  bool transition(HealthState next, std::optional<std::string> error = std::nullopt) const;
  // The same in one step with the test: moves to `next` only from `from_a` or `from_b`. True when
  // this call made the change, so that of several callers exactly one acts on it.
  bool transition_from(HealthState from_a, HealthState from_b, HealthState next,
                       std::optional<std::string> error = std::nullopt) const;
  // Waits (in arrival order) until no other reconnect of this connection holds the lock.
  boost::asio::awaitable<runtime::MutexGuard> acquire_reconnect_guard() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// The compact JSON text of one event; `timestamp_ms` is milliseconds since the Unix epoch.
std::string state_event_json(std::string_view connection_id, HealthState state,
                             const std::optional<std::string>& error, std::uint64_t timestamp_ms);

}  // namespace vellumdock::db::health
