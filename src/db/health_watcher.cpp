/*
 * Runs a background loop that waits one interval, checks the connection and waits again until it
 * is told to stop. The loop's data lives in the task itself; the task and its handle share only a
 * small block with the stop flags and the count of open pings. Each check reads the health state,
 * looks the connection up in the registry, skips the ping if the pool is busy, and otherwise
 * judges the ping's result. Stopping sets the flag first, then sends the message, and cancels the
 * task only if a check is running.
 */
#include "db/health_watcher.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "db/types/connection.hpp"
#include "logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace vellumdock::db::health_watcher {

namespace asio = boost::asio;
using health::HealthState;

namespace {

const logging::Logger log("vellumdock_lib::db::health_watcher");

// Carries no data; its arrival is the whole message.
struct Stop {};

// The longest whole-second span the clock can add to "now" without overflowing.
constexpr std::uint64_t max_seconds =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(runtime::Duration::max()).count() / 4);

// Absent and 0 both take the fallback: with fallback 10, absent gives 10, 0 gives 10 and 5 gives
// 5. The cap comes before the signed cast, so the cast cannot turn a huge value negative.
runtime::Duration seconds_or(std::optional<std::uint64_t> value, std::uint64_t fallback) {
  const std::uint64_t s = value.value_or(0) == 0 ? fallback : *value;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, max_seconds)));
}

}  // namespace

HealthWatcherSettings HealthWatcherSettings::from_params(const types::ConnectParams& params) {
  HealthWatcherSettings s;
  s.interval = seconds_or(params.healthCheckIntervalSeconds, 10);
  // A timeout too large for the clock becomes no limit at all, while an interval that large is
  // only capped by seconds_or.
  if (params.healthPingTimeoutSeconds.value_or(0) > max_seconds) {
    s.ping_timeout.reset();
  } else {
    s.ping_timeout = seconds_or(params.healthPingTimeoutSeconds, 15);
  }
  const std::uint32_t failures = params.healthPingFailuresBeforeReconnect.value_or(0);
  s.failures_before_reconnect = failures == 0 ? 2 : failures;
  return s;
}

// What the task and its handle share.
struct Shared {
  // True unless a stop was asked for; the task then must not start a check.
  bool begin_check() {
    // The stop test and the setting of checking share one lock with request_stop. So either the
    // stop comes first and no check starts, or the check comes first and request_stop reports it.
    std::lock_guard lock(mutex);
    if (stop_requested) return false;
    checking = true;
    return true;
  }
  void end_check() {
    std::lock_guard lock(mutex);
    checking = false;
  }
  // True when a check is running and must be cancelled.
  bool request_stop() {
    std::lock_guard lock(mutex);
    stop_requested = true;
    return checking;
  }

  std::mutex mutex;
  bool checking = false;
  bool stop_requested = false;
  // Pings of this watcher that have not ended yet, also those it stopped waiting for: each may
  // hold a pool connection, which must not make the pool look busy.
  std::atomic<std::uint32_t> pings_in_flight{0};
};

struct HealthWatcher::Core {
  std::shared_ptr<Shared> shared;
  runtime::Sender<Stop> shutdown_tx;
  runtime::JoinHandle<void> task;
};

namespace {

// Moved into the task's coroutine and used only there, so failures needs no lock. The registry is
// held weakly so that a running watcher does not keep it alive.
struct Watch {
  std::string id;
  HealthWatcherSettings settings;
  health::ConnectionHealth health;
  std::weak_ptr<WatchedConnections> manager;
  std::shared_ptr<Shared> shared;
  std::uint32_t failures = 0;

  // Busy: connections are open, none is idle, and some are held by others than our pings.
  bool busy(const pool::PoolStatus& status) const {
    // With size 5, idle 0 and one ping of ours, 5 > 1 means others hold connections: busy. With
    // size 1 and that one held by our stalled ping, 1 > 1 is false, so a dead link is not mistaken
    // for load.
    return status.size > shared->pings_in_flight.load() && status.idle == 0;
  }

  void back_to_connected() const {
    if (health.state() == HealthState::Unhealthy) health.transition(HealthState::Connected);
  }

  void pool_busy(const pool::PoolStatus& status, std::string_view message) {
    failures = 0;
    log.debug(message, {{"id", id}, {"size", status.size}, {"idle", status.idle}});
    back_to_connected();
  }

  // The state changes before the reconnect is asked for. The failure count is not reset here, so
  // while the state stays Unhealthy each further failed check asks again.
  void give_up(std::string error_text) const {
    health.transition(HealthState::Unhealthy, std::move(error_text));
    if (auto m = manager.lock()) m->start_reconnect(id);
  }

  // False when the watcher must end.
  asio::awaitable<bool> check() {
    switch (health.state()) {
      case HealthState::Connecting:
      // Failures from before a reconnect must not count against the new connection, so the count
      // starts afresh.
      case HealthState::Reconnecting: failures = 0; co_return true;
      case HealthState::Disconnected: co_return false;
      case HealthState::Connected:
      case HealthState::Unhealthy: break;
    }
    auto m = manager.lock();
    if (!m) co_return false;
    auto looked_up = co_await m->get_connection(id);
    // Drops the strong reference before the ping, which may take long, so that the registry can go
    // away meanwhile.
    m.reset();
    if (!looked_up) co_return false;
    DatabaseConnection conn = std::move(*looked_up);

    if (const auto status = conn.pool_status(); busy(status)) {
      pool_busy(status, "health watcher skipped ping; pool is busy");
      co_return true;
    }

    // The ping runs as a task of its own and is never cancelled: a ping stalled on a dead link
    // keeps counting as ours until it really ends.
    shared->pings_in_flight.fetch_add(1);
    // The count is raised before the task starts, so its decrement cannot come first. The
    // connection is also needed below for a second look at the pool.
    auto ping = runtime::spawn(counted_ping(conn, shared));
    std::optional<runtime::Outcome<Result<void>>> finished;
    if (settings.ping_timeout) {
      auto joining = ping.join();
      auto waited = co_await runtime::with_timeout(*settings.ping_timeout, std::move(joining));
      if (waited) finished = std::move(*waited);
    } else {
      finished = co_await ping.join();
    }

    // Three layers: finished is empty after a timeout, the outcome inside it fails when the ping
    // task itself failed, and the innermost result carries the ping's own error.
    if (finished && *finished && **finished) {
      failures = 0;
      back_to_connected();
    } else if (finished) {
      ++failures;
      AppError error = *finished ? (*finished)->error()
                                 : AppError(AppError::Io{types::IoError::other((*finished).error().message)});
      log.debug("health watcher ping failed",
                {{"id", id}, {"error", error}, {"consecutive_failures", failures}});
      // Compared with >= because the count goes on past the threshold: with 2, the second, third
      // and later failures in a row all give up.
      if (failures >= settings.failures_before_reconnect) give_up(error.user_message());
    } else if (const auto status = conn.pool_status(); busy(status)) {
      pool_busy(status, "health watcher ping timed out while pool is busy; ignoring");
    } else {
      ++failures;
      log.debug("health watcher ping timed out", {{"id", id}, {"consecutive_failures", failures}});
      // With the defaults and a link that never answers, the first ping starts at 10 s and times
      // out at 25 s, the second starts at 35 s and times out at 50 s, and the watcher gives up
      // there.
      if (failures >= settings.failures_before_reconnect) give_up("ping timeout");
    }
    co_return true;
  }

  // Static and given its own copies, because it may outlive the watcher. The guard lowers the
  // count however the coroutine ends, also when its frame is destroyed early.
  static asio::awaitable<Result<void>> counted_ping(DatabaseConnection conn, std::shared_ptr<Shared> shared) {
    struct Done {
      Shared& s;
      ~Done() { s.pings_in_flight.fetch_sub(1); }
    } done{*shared};
    co_return co_await conn.ping();
  }
};

asio::awaitable<void> run_watch(Watch watch, runtime::Receiver<Stop> shutdown_rx) {
  while (true) {
    auto receiving = shutdown_rx.receive();
    // The timeout is the normal case and serves as the tick. The wait begins after the previous
    // check has ended, so checks never overlap.
    auto waited = co_await runtime::with_timeout(watch.settings.interval, std::move(receiving));
    // A stop message, or every sender gone.
    if (waited || !watch.shared->begin_check()) {
      log.debug("health watcher shutting down", {{"id", watch.id}});
      co_return;
    }
    const bool go_on = co_await watch.check();
    // Cleared before the next wait, so that a stop during the wait finds nothing to cancel and the
    // message alone ends the task.
    watch.shared->end_check();
    if (!go_on) co_return;
  }
}

}  // namespace

HealthWatcher::HealthWatcher(std::unique_ptr<Core> core) : core_(std::move(core)) {}
// Defined here because the owning pointer can destroy a Core only where that type is complete.
HealthWatcher::HealthWatcher(HealthWatcher&&) noexcept = default;
HealthWatcher& HealthWatcher::operator=(HealthWatcher&&) noexcept = default;
HealthWatcher::~HealthWatcher() = default;

asio::awaitable<void> HealthWatcher::shutdown() {
  // Taking the core out makes a second call return at once and keeps the task's handle alive in
  // this frame until the join is done.
  auto core = std::move(core_);
  if (!core) co_return;
  // The flag must be set before the message: if the interval has just run out, the task may miss
  // the message, but begin_check still refuses.
  const bool cancel_check = core->shared->request_stop();
  (void)core->shutdown_tx.try_send(Stop{});
  if (cancel_check) core->task.abort();
  (void)co_await core->task.join();
}

HealthWatcher spawn_health_watcher(std::string connection_id, health::ConnectionHealth health,
                                   std::weak_ptr<WatchedConnections> manager, HealthWatcherSettings settings) {
  auto shared = std::make_shared<Shared>();
  // One slot is enough, since shutdown sends a single message.
  auto [tx, rx] = runtime::make_channel<Stop>(1);
  Watch watch{std::move(connection_id), settings, std::move(health), std::move(manager), shared};
  auto task = runtime::spawn(run_watch(std::move(watch), std::move(rx)));
  return HealthWatcher(std::make_unique<HealthWatcher::Core>(
      HealthWatcher::Core{std::move(shared), std::move(tx), std::move(task)}));
}

}  // namespace vellumdock::db::health_watcher
