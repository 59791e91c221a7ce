/*
 * Keeps one connection's health state and sends an event for each stored change. Every copy of the
 * handle points to the same inner object, so a change made through one copy is seen by all. Each
 * change follows one path: take the mutex, compare, store, then emit while still holding it. The
 * reconnect lock is separate from that mutex, so state can be read and changed while a reconnect
 * is under way.
 */
#include "db/health.hpp"

#include <chrono>
#include <mutex>

namespace vellumdock::db::health {

namespace {

// Whole milliseconds since the Unix epoch by the system clock; 0 before the epoch.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast alone would turn into
  // a huge timestamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

struct ConnectionHealth::Inner {
  Inner(std::string id, HealthState initial, app::AppHandlePtr app)
      : connection_id(std::move(id)), app(std::move(app)), state(initial) {}

  // Callers hold the mutex. The time is read here, inside the lock, so it belongs to the change
  // being announced and not to an earlier wait for the lock.
  void emit(HealthState next, const std::optional<std::string>& error) const {
    if (!app) return;
    app->emit(state_event_name, state_event_json(connection_id, next, error, now_ms()));
  }

  const std::string connection_id;
  const app::AppHandlePtr app;
  // Held only to compare, store and hand the event over (emit never blocks), so that events
  // leave in the order of the stored changes.
  mutable std::mutex mutex;
  HealthState state;
  runtime::Mutex reconnect_lock;
};

ConnectionHealth::ConnectionHealth(std::string connection_id, HealthState initial, app::AppHandlePtr app)
    : inner_(std::make_shared<Inner>(std::move(connection_id), initial, std::move(app))) {
  std::lock_guard lock(inner_->mutex);
  inner_->emit(initial, std::nullopt);
}

const std::string& ConnectionHealth::connection_id() const noexcept { return inner_->connection_id; }

HealthState ConnectionHealth::state() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->state;
}

bool ConnectionHealth::transition(HealthState next, std::optional<std::string> error) const {
  std::lock_guard lock(inner_->mutex);
  // Only the state is compared: a repeated state with a new error text is not announced, and that
  // text is dropped.
  if (inner_->state == next) return false;
  inner_->state = next;
  inner_->emit(next, error);
  return true;
}

bool ConnectionHealth::transition_from(HealthState from_a, HealthState from_b, HealthState next,
                                       std::optional<std::string> error) const {
  std::lock_guard lock(inner_->mutex);
  // With Connecting and Connected as sources and Unhealthy as target, two callers may race: the
  // first stores Unhealthy and gets true, the second then finds the target already stored and gets
  // false.
  if (inner_->state == next || (inner_->state != from_a && inner_->state != from_b)) return false;
  inner_->state = next;
  inner_->emit(next, error);
  return true;
}

boost::asio::awaitable<runtime::MutexGuard> ConnectionHealth::acquire_reconnect_guard() const {
  auto inner = inner_;  // the guard must not outlive the lock
  co_return co_await inner->reconnect_lock.lock();
}

std::string state_event_json(std::string_view connection_id, HealthState state,
                             const std::optional<std::string>& error, std::uint64_t timestamp_ms) {
  return codec::to_json(types::ConnectionStateEvent{std::string(connection_id), state, error, timestamp_ms});
}

}  // namespace vellumdock::db::health
