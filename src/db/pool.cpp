#include "db/pool.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include "runtime/timer.hpp"
#include "runtime/wait.hpp"

namespace vellumdock::db::pool {

namespace asio = boost::asio;
using runtime::detail::WaitNode;

PoolError PoolError::timed_out() {
  return {Kind::TimedOut, "pool timed out while waiting for an open connection", {}, false};
}

PoolError PoolError::closed() {
  return {Kind::Closed, "attempted to acquire a connection on a closed pool", {}, false};
}

PoolError connect_error(types::DbError error, bool retryable) {
  std::string message = error.text;
  return {PoolError::Kind::Connect, std::move(message), std::move(error), retryable};
}

types::DbError to_db_error(const PoolError& error) {
  switch (error.kind) {
    case PoolError::Kind::TimedOut: return types::DbError::of(types::DbFailure::PoolTimedOut, error.message);
    case PoolError::Kind::Closed: return types::DbError::of(types::DbFailure::PoolClosed, error.message);
    case PoolError::Kind::Connect: break;
  }
  if (const auto* db = std::any_cast<types::DbError>(&error.detail)) return *db;
  return types::DbError::of(types::DbFailure::Other, error.message);
}

Result<PoolOptions> connection_pool_options(std::optional<std::uint64_t> timeout_seconds) {
  if (timeout_seconds && *timeout_seconds == 0) {
    return std::unexpected(AppError::InvalidParameter{"Connection timeout must be at least 1 second"});
  }
  PoolOptions options;
  if (timeout_seconds) {
    // Beyond what a steady-clock duration holds (about 292 years) means "wait for ever".
    using Seconds = std::chrono::duration<std::int64_t>;
    constexpr auto most = std::chrono::duration_cast<Seconds>(Duration::max()).count() / 2;
    const auto seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(*timeout_seconds, most));
    options.acquire_timeout = std::chrono::duration_cast<Duration>(Seconds(seconds));
  }
  return options;
}

asio::awaitable<bool> cancel_within(PooledConnection& conn, Duration limit) {
  try {
    auto cancelling = runtime::with_timeout(limit, conn.cancel());
    auto outcome = co_await std::move(cancelling);
    co_return outcome && *outcome;
  } catch (...) {
    co_return false;
  }
}

types::DbError no_rows_error() {
  return types::DbError::of(types::DbFailure::Other, "no rows returned by a query that expected to return at least one row");
}

int connect_timeout_seconds(const PoolOptions& options) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.acquire_timeout).count();
  return static_cast<int>(std::clamp<std::int64_t>(seconds, 1, std::numeric_limits<int>::max()));
}

bool socket_is_quiet(int fd) {
  if (fd < 0) return false;
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 0;
}

std::string trusted_roots_file() {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') return file;
  return "/etc/ssl/certs/ca-certificates.crt";
}

namespace detail {

namespace {

using Conn = std::shared_ptr<PooledConnection>;

struct Idle {
  Conn conn;
  ConnectionTimes times;
};

// A request waiting for a connection: settled with an idle connection, a free slot, or closed.
struct Waiter : WaitNode {
  Clock::time_point deadline;  // of the acquire time-out
  std::optional<Idle> idle;
  bool handed = false;  // `idle` came straight from a release, in use a moment ago
  bool slot = false;
  bool closed = false;
  bool timed_out = false;
};

// Pauses between connect attempts while the acquire time-out lasts.
constexpr Duration kFirstRetryPause = std::chrono::milliseconds(10);
constexpr Duration kLongestRetryPause = std::chrono::seconds(1);

}  // namespace

class PoolCore final : public runtime::detail::WaitOwner, public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(std::shared_ptr<Connector> connector, PoolOptions options)
      : connector_(std::move(connector)),
        options_(std::move(options)),
        runtime_(runtime::Runtime::current()),
        work_lane_(runtime_, options_.max_connections),
        cancel_lane_(runtime_, options_.max_connections) {
    connector_->use_lane(work_lane_);
  }

  ~PoolCore() {
    // The last handle is gone; what is left idle is closed off the runtime's threads.
    if (!idle_.empty()) runtime::post_blocking(work_lane_, [idle = std::move(idle_)] {});
  }

  const PoolOptions& options() const { return options_; }

  PoolStatus status() const {
    std::lock_guard lock(mutex_);
    return {size_, idle_.size(), waiters_.size(), work_lane_.running() + cancel_lane_.running()};
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  asio::awaitable<PoolResult<std::shared_ptr<Checkout>>> acquire() {
    const auto started = Clock::now();
    const auto deadline = started + options_.acquire_timeout;
    auto self = shared_from_this();
    // A free idle connection or slot at once, else a place in line until the deadline.
    auto waiter = std::make_shared<Waiter>();
    waiter->deadline = deadline;
    bool granted;
    {
      std::lock_guard lock(mutex_);
      granted = grant_locked(*waiter);
    }
    if (!granted) co_await runtime::detail::wait_on(*this, waiter);
    if (waiter->closed) co_return std::unexpected(PoolError::closed());
    if (waiter->timed_out) co_return std::unexpected(PoolError::timed_out());

    std::optional<Taken> taken;
    taken.emplace(Slot(self), waiter->idle ? std::move(*waiter->idle) : Idle{});
    PoolResult<std::shared_ptr<Checkout>> result;
    const auto now = Clock::now();
    if (waiter->handed) {
      // Its release found it whole (a clean session after a statement that succeeded, or a reset
      // that did) and checked its lifetime just now: nothing to test.
      result = checkout(std::move(taken->slot), std::move(taken->idle.conn), taken->idle.times);
    } else if (taken->idle.conn && !idle_expired(taken->idle, now) && local_check(taken->idle, now) == true) {
      result = checkout(std::move(taken->slot), std::move(taken->idle.conn), taken->idle.times);
    } else {
      // A round trip or a new connection, within what is left of the time-out.
      const auto left = std::max<Duration>(deadline - now, Duration::zero());
      auto outcome = co_await runtime::with_timeout(left, finish_acquire(self, std::move(taken)));
      if (!outcome) co_return std::unexpected(PoolError::timed_out());
      result = std::move(*outcome);
    }
    const auto waited = (waiter->handed ? now : Clock::now()) - started;
    if (result && waited > options_.acquire_slow_threshold) {
      spdlog::warn("acquired connection, but time to acquire exceeded slow threshold (elapsed {} ms, threshold {} ms)",
                   std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(options_.acquire_slow_threshold).count());
    }
    co_return result;
  }

  // A connection comes back from a lease (closed instead when `doomed`).
  void take_back(Conn conn, ConnectionTimes times, bool doomed) {
    if (settled_without_reset(conn, times, doomed)) return;
    runtime::spawn(runtime_, [self = shared_from_this(), conn = std::move(conn), times]() mutable {
      return self->reset_and_settle(std::move(conn), times);
    });
  }

  // take_back, waiting until the connection is settled (reset included).
  asio::awaitable<void> take_back_now(Conn conn, ConnectionTimes times, bool doomed) {
    if (settled_without_reset(conn, times, doomed)) co_return;
    co_await reset_and_settle(std::move(conn), times);
  }

  // Settles a returned connection that needs no reset (taking it); false leaves it to the reset.
  bool settled_without_reset(Conn& conn, ConnectionTimes times, bool doomed) {
    if (doomed) {
      settle_returned(std::move(conn), times, false);
    } else if (conn->take_session_clean()) {
      settle_returned(std::move(conn), times, true, true);
    } else if (!conn->needs_reset()) {
      settle_returned(std::move(conn), times, true);
    } else {
      return false;
    }
    return true;
  }

  asio::awaitable<void> reset_and_settle(Conn conn, ConnectionTimes times) {
    bool keep = false;
    bool proven = false;
    if (!is_closed() && !expired(times, Clock::now())) {
      try {
        keep = true;
        if (conn->needs_reset()) proven = keep = co_await conn->reset();
      } catch (...) {
        keep = false;
      }
    }
    settle_returned(std::move(conn), times, keep, proven);
  }

  asio::awaitable<void> close() {
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        closed_ = true;
        waiters.swap(waiters_);
        for (auto& waiter : waiters) {
          waiter->closed = true;
          waiter->done = true;
        }
        idle.swap(idle_);
        disarm_expiry_locked();
      }
    }
    for (auto& waiter : waiters) runtime::detail::resume_ok(*waiter);
    for (auto& entry : idle) retire(std::move(entry.conn));
    idle.clear();

    // Statements still running are cancelled, again each second until every connection is back.
    while (true) {
      std::vector<Conn> lent;
      {
        std::lock_guard lock(mutex_);
        if (size_ == 0) break;
        for (auto* conn : lent_) lent.push_back(conn->shared_from_this());
      }
      for (auto& conn : lent) {
        try {
          (void)co_await conn->cancel();
        } catch (...) {
        }
      }
      // The last references close off the runtime. (The callable is named: g++ 12 destroys a
      // capturing lambda twice when it is a temporary inside a co_await expression.)
      auto drop = [lent = std::move(lent)] {};
      auto dropping = runtime::run_blocking(std::move(drop));
      co_await std::move(dropping);
      (void)co_await runtime::with_timeout(std::chrono::seconds(1), wait_drained());
    }
  }

  void lend(PooledConnection* conn) {
    std::lock_guard lock(mutex_);
    lent_.insert(conn);
  }

 private:
  // Owns one of the pool's slots until released or handed over.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (core_) core_->release_slot();
    }
    std::shared_ptr<PoolCore> disarm() { return std::move(core_); }

   private:
    std::shared_ptr<PoolCore> core_;
  };

  // A slot taken with the idle connection that held it (or none: open a new one).
  struct Taken {
    Taken(Slot s, Idle i) : slot(std::move(s)), idle(std::move(i)) {}
    Slot slot;
    Idle idle;
  };

  bool expired(const ConnectionTimes& times, Clock::time_point now) const {
    if (options_.max_lifetime && now - times.created >= *options_.max_lifetime) return true;
    return false;
  }

  bool idle_expired(const Idle& entry, Clock::time_point now) const {
    if (expired(entry.times, now)) return true;
    return options_.idle_timeout && now - entry.times.idle_since >= *options_.idle_timeout;
  }

  std::optional<bool> local_check(const Idle& entry, Clock::time_point now) const {
    const auto idle_for = now - entry.times.idle_since;
    if (!options_.test_before_acquire) return true;
    if (idle_for >= options_.local_check_window) return std::nullopt;
    return entry.conn->check_locally(idle_for);
  }

  // Makes a granted slot into a checked-out connection: the idle connection it came with after
  // its round-trip check, else a new one.
  asio::awaitable<PoolResult<std::shared_ptr<Checkout>>> finish_acquire(std::shared_ptr<PoolCore> self,
                                                                         std::optional<Taken> taken) {
    (void)self;  // keeps the pool alive while this runs under the time-out
    Slot slot = std::move(taken->slot);
    if (auto& idle = taken->idle; idle.conn) {
      const auto now = Clock::now();
      std::optional<bool> alive = false;
      if (!idle_expired(idle, now)) {
        alive = local_check(idle, now);
        if (!alive) {
          try {
            alive = co_await idle.conn->is_alive();
          } catch (...) {
            retire_keeping_slot(std::move(idle.conn));
            throw;  // cancelled: the time-out or the caller
          }
        }
      }
      if (*alive) co_return checkout(std::move(slot), std::move(idle.conn), idle.times);
      retire_keeping_slot(std::move(idle.conn));
    }
    auto conn = co_await connect_with_retry();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    (*conn)->use_lanes(work_lane_, cancel_lane_);
    if (is_closed()) {
      retire_keeping_slot(std::move(*conn));
      co_return std::unexpected(PoolError::closed());
    }
    const auto now = Clock::now();
    co_return checkout(std::move(slot), std::move(*conn), {now, now});
  }

  std::shared_ptr<Checkout> checkout(Slot slot, Conn conn, ConnectionTimes times) {
    lend(conn.get());
    conn->start_lease();
    return std::make_shared<Checkout>(slot.disarm(), std::move(conn), times);
  }

  asio::awaitable<PoolResult<Conn>> connect_with_retry() {
    Duration pause = kFirstRetryPause;
    while (true) {
      auto conn = co_await connector_->connect();
      if (conn || !conn.error().retryable) co_return conn;
      co_await runtime::sleep_for(pause);
      pause = std::min(pause * 2, kLongestRetryPause);
    }
  }

  // Under the lock: give the waiter an idle connection or a free slot when nobody is ahead of it.
  bool grant_locked(Waiter& waiter) {
    if (closed_) {
      waiter.closed = true;
      return true;
    }
    if (!waiters_.empty()) return false;
    if (!idle_.empty()) {
      waiter.idle.emplace(std::move(idle_.back()));
      idle_.pop_back();
      return true;
    }
    if (size_ < options_.max_connections) {
      ++size_;
      waiter.slot = true;
      return true;
    }
    return false;
  }

  // Under the lock: makes the shared expiry timer fire by `deadline`. One timer serves the whole
  // line (waiters mostly arrive in deadline order), so a queued acquire arms no timer of its own.
  void arm_expiry_locked(Clock::time_point deadline) {
    if (expiry_at_ && *expiry_at_ <= deadline) return;
    expiry_at_ = deadline;
    expiry_timer_.expires_at(deadline);  // a wait still pending ends with operation_aborted
    expiry_timer_.async_wait([weak = weak_from_this(), generation = ++expiry_generation_](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->expire_waiters(generation);
    });
  }

  void disarm_expiry_locked() {
    expiry_at_.reset();
    ++expiry_generation_;
    expiry_timer_.cancel();
  }

  // The expiry timer fired: fails the waiters whose acquire time-out has passed, and sets the
  // timer for the earliest deadline left.
  void expire_waiters(std::uint64_t generation) {
    std::vector<std::shared_ptr<Waiter>> expired;
    {
      std::lock_guard lock(mutex_);
      if (generation != expiry_generation_) return;  // set again since
      expiry_at_.reset();
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& waiter) {
        if (waiter->deadline <= now) {
          waiter->done = true;
          waiter->timed_out = true;
          expired.push_back(waiter);
          return true;
        }
        next = next ? std::min(*next, waiter->deadline) : waiter->deadline;
        return false;
      });
      if (next) arm_expiry_locked(*next);
    }
    for (auto& waiter : expired) runtime::detail::resume_ok(*waiter);
  }

  void enqueue(const std::shared_ptr<WaitNode>& node) override {
    auto waiter = std::static_pointer_cast<Waiter>(node);
    {
      std::lock_guard lock(mutex_);
      // The pool may have changed since the caller looked.
      if (!grant_locked(*waiter)) {
        arm_expiry_locked(waiter->deadline);
        waiters_.push_back(std::move(waiter));
        return;
      }
      waiter->done = true;
    }
    runtime::detail::resume_ok(*waiter);
  }

  void cancel(const std::shared_ptr<WaitNode>& node) override {
    runtime::detail::cancel_waiter(mutex_, node, [&] { std::erase(waiters_, node); });
  }

  // Under the lock: the first waiter takes over a slot (or an idle connection), else it is freed.
  std::shared_ptr<Waiter> hand_slot_locked() {
    if (!closed_ && !waiters_.empty()) {
      auto waiter = std::move(waiters_.front());
      waiters_.pop_front();
      waiter->slot = true;
      waiter->done = true;
      return waiter;
    }
    --size_;
    return nullptr;
  }

  void release_slot() {
    std::shared_ptr<Waiter> woken;
    std::vector<std::shared_ptr<WaitNode>> drained;
    {
      std::lock_guard lock(mutex_);
      woken = hand_slot_locked();
      if (size_ == 0) drained.swap(drain_waiters_);
      for (auto& node : drained) node->done = true;
    }
    if (woken) runtime::detail::resume_ok(*woken);
    for (auto& node : drained) runtime::detail::resume_ok(*node);
  }

  // `proven`: the connection has just answered (the lease's last call succeeded and left the
  // session clean, or the reset did): a waiter it goes to straight away takes it without a test.
  void settle_returned(Conn conn, ConnectionTimes times, bool keep, bool proven = false) {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(mutex_);
      lent_.erase(conn.get());
      const auto now = Clock::now();
      if (keep && !closed_ && !expired(times, now)) {
        times.idle_since = now;
        if (!waiters_.empty()) {
          woken = std::move(waiters_.front());
          waiters_.pop_front();
          woken->idle.emplace(Idle{std::move(conn), times});
          woken->handed = proven;
          woken->done = true;
        } else {
          idle_.push_back({std::move(conn), times});
        }
      }
    }
    if (woken) {
      runtime::detail::resume_ok(*woken);
      return;
    }
    if (conn) retire(std::move(conn));
  }

  // Closes a connection in the pool's lane; its slot is freed once it is closed.
  void retire(Conn conn) {
    runtime::post_blocking(work_lane_, [self = shared_from_this(), conn = std::move(conn)]() mutable {
      conn.reset();
      self->release_slot();
    });
  }

  // Closes a connection whose slot the caller keeps (to open another in its place).
  void retire_keeping_slot(Conn conn) {
    runtime::post_blocking(work_lane_, [conn = std::move(conn)]() mutable { conn.reset(); });
  }

  // Waits until the pool holds no connection.
  class DrainGate final : public runtime::detail::WaitOwner {
   public:
    explicit DrainGate(PoolCore& core) : core_(core) {}
    void enqueue(const std::shared_ptr<WaitNode>& node) override {
      {
        std::lock_guard lock(core_.mutex_);
        if (core_.size_ != 0) {
          core_.drain_waiters_.push_back(node);
          return;
        }
        node->done = true;
      }
      runtime::detail::resume_ok(*node);
    }
    void cancel(const std::shared_ptr<WaitNode>& node) override {
      runtime::detail::cancel_waiter(core_.mutex_, node, [&] { std::erase(core_.drain_waiters_, node); });
    }

   private:
    PoolCore& core_;
  };

  asio::awaitable<void> wait_drained() { co_await runtime::detail::wait_on(drain_gate_, std::make_shared<WaitNode>()); }

 public:

  // Closes idle connections that passed their idle time-out or lifetime.
  void reap() {
    std::vector<Conn> expired_conns;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      const auto now = Clock::now();
      auto keep = std::stable_partition(idle_.begin(), idle_.end(), [&](const Idle& e) { return !idle_expired(e, now); });
      for (auto it = keep; it != idle_.end(); ++it) expired_conns.push_back(std::move(it->conn));
      idle_.erase(keep, idle_.end());
    }
    for (auto& conn : expired_conns) retire(std::move(conn));
  }

  Duration reap_period() const {
    Duration period = std::chrono::seconds(1);
    for (const auto& limit : {options_.idle_timeout, options_.max_lifetime}) {
      if (limit) period = std::min(period, *limit / 4);
    }
    return std::max<Duration>(period, std::chrono::milliseconds(5));
  }

 private:
  std::shared_ptr<Connector> connector_;
  PoolOptions options_;
  runtime::Runtime& runtime_;
  runtime::BlockingLane work_lane_;    // statements, connects, checks, resets, closes
  runtime::BlockingLane cancel_lane_;  // cancels, which must not wait for the statements

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint32_t size_ = 0;                      // slots taken: idle, lent out, opening, closing
  std::vector<Idle> idle_;                      // the most recently returned last
  std::deque<std::shared_ptr<Waiter>> waiters_;  // in arrival order
  asio::steady_timer expiry_timer_{runtime_.context()};  // for the earliest deadline in line
  std::optional<Clock::time_point> expiry_at_;           // when the timer is set for, if it is
  std::uint64_t expiry_generation_ = 0;                  // tells a stale firing from the current
  std::unordered_set<PooledConnection*> lent_;  // for cancelling at close
  std::vector<std::shared_ptr<WaitNode>> drain_waiters_;
  DrainGate drain_gate_{*this};
};

namespace {
asio::awaitable<void> reaper(std::weak_ptr<PoolCore> weak, Duration period) {
  while (true) {
    co_await runtime::sleep_for(period);
    auto core = weak.lock();
    if (!core || core->is_closed()) co_return;
    core->reap();
  }
}
}  // namespace

Checkout::Checkout(std::shared_ptr<PoolCore> core, std::shared_ptr<PooledConnection> conn, ConnectionTimes times)
    : core_(std::move(core)), conn_(std::move(conn)), times_(times) {}

Checkout::~Checkout() {
  if (conn_) core_->take_back(std::move(conn_), times_, doomed_);
}

namespace {
// Cancels the statement whose caller left; the checkout (and so the connection) is held until the
// cancel is answered, and the statement's own call holds it until the statement has ended.
asio::awaitable<void> cancel_abandoned(std::shared_ptr<Checkout> checkout, std::shared_ptr<CallState> state,
                                       Duration limit) {
  if (state->finished) co_return;  // it ended as the caller left
  auto& conn = checkout->connection();
  const bool answered = co_await cancel_within(conn, limit);
  if (answered || state->finished) co_return;
  spdlog::debug("cancel of an abandoned statement was not answered; closing its connection");
  checkout->doom();
  conn.sever();
}
}  // namespace

void abandon(std::shared_ptr<Checkout> checkout, std::shared_ptr<CallState> state) {
  if (state->finished) return;
  const Duration limit = checkout->cancel_timeout();
  runtime::spawn(cancel_abandoned(std::move(checkout), std::move(state), limit));
}

Duration Checkout::cancel_timeout() const { return core_->options().cancel_timeout; }

asio::awaitable<void> Checkout::give_back() {
  auto conn = std::move(conn_);
  if (!conn) co_return;
  co_await core_->take_back_now(std::move(conn), times_, doomed_);
}

std::shared_ptr<PoolCore> make_core(std::shared_ptr<Connector> connector, PoolOptions options) {
  auto core = std::make_shared<PoolCore>(std::move(connector), std::move(options));
  if (core->options().idle_timeout || core->options().max_lifetime) {
    runtime::spawn(runtime::Runtime::current(), reaper(core, core->reap_period()));
  }
  return core;
}

asio::awaitable<PoolResult<std::shared_ptr<Checkout>>> acquire(const std::shared_ptr<PoolCore>& core) {
  return core->acquire();
}

asio::awaitable<void> close(const std::shared_ptr<PoolCore>& core) {
  auto keep = core;
  co_await keep->close();
}

PoolStatus status(const PoolCore& core) { return core.status(); }
bool is_closed(const PoolCore& core) { return core.is_closed(); }
const PoolOptions& options(const PoolCore& core) { return core.options(); }

}  // namespace detail

}  // namespace vellumdock::db::pool
