#pragma once
// The health watcher: one background task per open connection that pings it every `interval`,
// counts consecutive failures, marks it "unhealthy" at the threshold and starts one reconnect;
// a good check moves an "unhealthy" connection back to "connected". A busy pool (connections
// open, none idle, other than the watcher's own pings) is not pinged and counts as good.
//
//   auto watcher = spawn_health_watcher(id, health, connections_weak, HealthWatcherSettings::from_params(p));
//   co_await watcher.shutdown();   // ends it now, cancelling a check that is running
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/health.hpp"
#include "db/types/error.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db::types {
struct ConnectParams;
}

namespace vellumdock::db::health_watcher {

// What a watcher needs of the registry that holds its connection (the connection manager).
class WatchedConnections {
 public:
  virtual ~WatchedConnections() = default;
  // A clone of the registered handle; an error when the id is no longer registered.
  virtual boost::asio::awaitable<Result<DatabaseConnection>> get_connection(std::string id) const = 0;
  // Starts one reconnect of `id` and returns at once.
  virtual void start_reconnect(std::string id) = 0;
};

struct HealthWatcherSettings {
  runtime::Duration interval = std::chrono::seconds(10);
  // Absent: no limit (a value too large for the clock).
  std::optional<runtime::Duration> ping_timeout = std::chrono::seconds(15);
  std::uint32_t failures_before_reconnect = 2;

  // Each value of the parameters when present and not 0, else the default above.
  static HealthWatcherSettings from_params(const types::ConnectParams& params);
};

// The handle of a running watcher. Dropping it without shutdown ends the task at its next wait.
class HealthWatcher {
 public:
  HealthWatcher(HealthWatcher&&) noexcept;
  HealthWatcher& operator=(HealthWatcher&&) noexcept;
  ~HealthWatcher();

  // Asks the task to stop and waits until it has ended. A check that is running is cancelled
  // (its ping, if stalled, is left to end on its own), so this returns promptly. Once only.
  boost::asio::awaitable<void> shutdown();

  struct Core;

 private:
  friend HealthWatcher spawn_health_watcher(std::string, health::ConnectionHealth,
                                            std::weak_ptr<WatchedConnections>, HealthWatcherSettings);
  explicit HealthWatcher(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

// Starts the watcher task on the calling task's runtime; the first check comes one interval later.
// The registry is held weakly between checks: a registry that is gone ends the watcher.
HealthWatcher spawn_health_watcher(std::string connection_id, health::ConnectionHealth health,
                                   std::weak_ptr<WatchedConnections> connections, HealthWatcherSettings settings);

}  // namespace vellumdock::db::health_watcher
