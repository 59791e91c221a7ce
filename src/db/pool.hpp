#pragma once
// A fair pool of database connections for one engine, and the settings every engine's pool uses.
//
//   auto pool = co_await Pool<PgConn>::open(std::make_shared<PgConnector>(...), options);
//   if (!pool) ...pool.error()...                 // the first connection failed
//   auto lease = co_await pool->acquire();        // waits in arrival order, up to acquire_timeout
//   auto op = lease->run([sql](PgConn& c) { return c.exec(sql.c_str()); });  // in the pool's lane
//   auto result = co_await std::move(op);
//   // dropping the lease gives the connection back (rolled back / reset first, by the engine)
//   co_await pool->close();                       // refuses new requests, cancels, waits, closes
//
// The engines supply a Connector (opens one connection) and a PooledConnection subclass (liveness
// check, reset on return, cancellation). Everything here runs on the asynchronous runtime; engine
// code runs its blocking client calls through runtime::run_blocking in the pool's lanes.
//
// Blocking work is bounded per pool: the pool's statements, connects, checks, resets and closes
// run in one lane of `max_connections` calls at once, its cancels in a second lane of the same
// size, and the runtime has a thread for every call the lanes admit (runtime::BlockingLane). A
// pool whose server stalls therefore holds at most twice its size in blocking threads (half of
// them only for cancels), and no other pool waits for them. Calls whose caller gave up still
// count until they return.
//
// A statement whose caller stops waiting (its task aborted, a time-out around it) is cancelled on
// the server (PooledConnection::cancel). Its connection comes back through the usual release
// (reset included) only once the statement has ended and the cancel was answered; when the cancel
// is not answered within `cancel_timeout`, the connection is severed and closed.
#include <any>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/types/error.hpp"
#include "runtime/task.hpp"

namespace vellumdock::db::pool {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The pool's own failures; `to_db_error` turns them into the toolkit error of the drivers.
struct PoolError {
  enum class Kind : std::uint8_t {
    TimedOut,  // no connection within the acquire time-out
    Closed,    // the pool was closed
    Connect,   // the engine could not open a connection (`detail` holds its error value)
  };
  Kind kind = Kind::Connect;
  std::string message;
  std::any detail;         // Connect: the engine's error value (a types::DbError for our engines)
  bool retryable = false;  // Connect: worth another attempt while the acquire time-out lasts

  static PoolError timed_out();
  static PoolError closed();
};

template <class T>
using PoolResult = std::expected<T, PoolError>;

// A failed connect of one of our engines, keeping its DbError.
PoolError connect_error(types::DbError error, bool retryable);

// The toolkit error of a pool failure: DbFailure::PoolTimedOut or PoolClosed with the pool's
// text, or the engine's own DbError kept in a Connect failure.
types::DbError to_db_error(const PoolError& error);

// Age and idle time of a connection, as the pool keeps them.
struct ConnectionTimes {
  Clock::time_point created;
  Clock::time_point idle_since;
};

// One live database connection, closed by its destructor (which the pool runs on the blocking
// pool). Engine code that runs blocking calls on it keeps it alive with shared_from_this().
class PooledConnection : public std::enable_shared_from_this<PooledConnection> {
 public:
  virtual ~PooledConnection() = default;
  // Cheap and without input/output: whether reset() has anything to do. False lets the pool take
  // the connection back at once.
  virtual bool needs_reset() const { return true; }
  // What the calls of the current lease did to the session. Every call on a lease (Lease::run,
  // or an engine's own asynchronous statement) counts as changing it, unless the call marks
  // that it put the session back as it found it (a read-only transaction rolled back, its locks
  // and prepared statements let go; a statement of our own that changes nothing), which counts
  // only when no earlier call of the lease changed it. A lease whose calls all marked so comes
  // back without reset(); one that made no call is left to needs_reset(). A mark is given only
  // after a call that succeeded: a waiter the connection then goes to takes it untested.
  void mark_session_clean() noexcept { session_.store(Session::Clean, std::memory_order_release); }
  void clear_session_clean() noexcept { session_.store(Session::Changed, std::memory_order_release); }
  // At the return: whether the lease's calls left the session clean (and forgets it).
  bool take_session_clean() noexcept {
    return session_.exchange(Session::Changed, std::memory_order_acq_rel) == Session::Clean;
  }
  // As the pool lends the connection.
  void start_lease() noexcept { session_.store(Session::Untouched, std::memory_order_release); }
  // The start of a call: counts as a change; says whether nothing before it changed the session.
  bool begin_call() noexcept {
    return session_.exchange(Session::Changed, std::memory_order_acq_rel) != Session::Changed;
  }
  // The end of that call: a mark it gave counts only when nothing before it changed the session.
  void end_call(bool unchanged_before) noexcept {
    if (!unchanged_before) clear_session_clean();
  }
  // Test before acquire, without input/output: true or false when a local look suffices (a
  // connection back from use a moment ago whose socket shows nothing unexpected), nothing to ask
  // for the round trip of is_alive. `idle_for` is how long it lay idle.
  virtual std::optional<bool> check_locally(Duration idle_for) const {
    (void)idle_for;
    return std::nullopt;
  }
  // Test before acquire with a round trip: false drops the connection and opens another.
  virtual boost::asio::awaitable<bool> is_alive() = 0;
  // The release step: runs when the connection comes back, before anyone else can have it. The
  // engines run their reset_session(conn) here (postgres/, mysql/, sqlite/ connect.hpp): roll
  // back what the last user left open, drop the session's state (settings, locks, variables,
  // temporary tables) and apply the connect-time settings again. False closes the connection
  // instead of lending it. Code that must clean a connection outside a return (after a cancel)
  // calls the engine's reset_session itself.
  virtual boost::asio::awaitable<bool> reset() = 0;
  // Interrupts a statement that may be running on the connection right now (from another thread,
  // in cancel_lane()). True when the server (or engine) took the cancel.
  virtual boost::asio::awaitable<bool> cancel() = 0;
  // Makes a blocking call stuck on the connection return now, from any thread, without freeing
  // anything the call uses (shuts the socket down). The connection is closed afterwards.
  virtual void sever() {}

  // The pool's lanes, handed over before the pool first uses the connection (the general lane
  // until then).
  const runtime::BlockingLane& lane() const { return lane_; }
  const runtime::BlockingLane& cancel_lane() const { return cancel_lane_; }
  void use_lanes(runtime::BlockingLane work, runtime::BlockingLane cancels) {
    lane_ = std::move(work);
    cancel_lane_ = std::move(cancels);
  }

 private:
  runtime::BlockingLane lane_;
  runtime::BlockingLane cancel_lane_;
  enum class Session : std::uint8_t { Untouched, Clean, Changed };
  std::atomic<Session> session_{Session::Changed};
};

// Opens connections for one pool. Shared by the pool for its whole life (an engine may keep
// resources there that must outlive every connection, such as a shared in-memory database).
class Connector {
 public:
  virtual ~Connector() = default;
  // Runs its blocking calls in lane().
  virtual boost::asio::awaitable<PoolResult<std::shared_ptr<PooledConnection>>> connect() = 0;

  const runtime::BlockingLane& lane() const { return lane_; }
  void use_lane(runtime::BlockingLane lane) { lane_ = std::move(lane); }

 private:
  runtime::BlockingLane lane_;
};

struct PoolOptions {
  std::uint32_t max_connections = 5;
  std::uint32_t min_connections = 0;  // kept for the record; the pool opens connections on demand
  Duration acquire_timeout = std::chrono::seconds(30);
  std::optional<Duration> idle_timeout = std::chrono::seconds(300);
  std::optional<Duration> max_lifetime = std::chrono::seconds(1800);
  // Not for a connection handed from a release straight to a waiter when the release saw it
  // answer (the lease's last call left the session clean, or the reset succeeded).
  bool test_before_acquire = true;
  Duration acquire_slow_threshold = std::chrono::seconds(2);
  // Connections idle for less than this may pass the test before acquire by a local check.
  Duration local_check_window = std::chrono::seconds(1);
  // How long the cancel of an abandoned statement may take before its connection is severed.
  Duration cancel_timeout = std::chrono::seconds(5);
};

// The settings of every engine's pool: at most 5 connections, none kept for their own sake, the
// acquire time-out `timeout_seconds` (30 s when absent; no upper bound, saturating), idle 300 s,
// lifetime 1800 s, tested before acquire, fair, slow-acquire warning after 2 s. A time-out of 0
// fails with InvalidParameter "Connection timeout must be at least 1 second".
Result<PoolOptions> connection_pool_options(std::optional<std::uint64_t> timeout_seconds);

// The bundle of trusted root certificates that verifying TLS modes check servers against: the
// file named by SSL_CERT_FILE, else the system bundle. A missing file fails the connect.
std::string trusted_roots_file();

// True when nothing is waiting to be read on a connection's socket (no data, no end of stream,
// no error): what a quiet, healthy idle connection looks like. Does not wait.
bool socket_is_quiet(int fd);

struct PoolStatus {
  std::uint32_t size = 0;  // connections held: idle, lent out and being opened
  std::uint64_t idle = 0;
  std::size_t waiting = 0;  // acquires queued for a connection
  std::size_t blocking = 0;  // blocking calls of the pool running now (both lanes)
};

namespace detail {

class PoolCore;

// A lent-out connection. When the last reference goes (the lease, and any blocking call still
// running on the connection), the connection returns to the pool.
class Checkout {
 public:
  Checkout(std::shared_ptr<PoolCore> core, std::shared_ptr<PooledConnection> conn, ConnectionTimes times);
  ~Checkout();
  Checkout(const Checkout&) = delete;
  Checkout& operator=(const Checkout&) = delete;

  PooledConnection& connection() const { return *conn_; }
  // Gives the connection back now and waits until the pool has taken it (reset included).
  boost::asio::awaitable<void> give_back();
  // The connection is closed instead of returned.
  void doom() { doomed_ = true; }
  Duration cancel_timeout() const;

 private:
  std::shared_ptr<PoolCore> core_;
  std::shared_ptr<PooledConnection> conn_;
  ConnectionTimes times_;
  std::atomic<bool> doomed_{false};
};

// Whether a statement on a lent-out connection has returned.
struct CallState {
  std::atomic<bool> finished{false};
};

// The caller of a statement still running stopped waiting: cancels it in the background.
void abandon(std::shared_ptr<Checkout> checkout, std::shared_ptr<CallState> state);

std::shared_ptr<PoolCore> make_core(std::shared_ptr<Connector> connector, PoolOptions options);
boost::asio::awaitable<PoolResult<std::shared_ptr<Checkout>>> acquire(const std::shared_ptr<PoolCore>& core);
boost::asio::awaitable<void> close(const std::shared_ptr<PoolCore>& core);
PoolStatus status(const PoolCore& core);
bool is_closed(const PoolCore& core);
const PoolOptions& options(const PoolCore& core);

}  // namespace detail

// A borrowed connection of type C. Movable; dropping it returns the connection.
template <class C>
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = default;

  C& operator*() const { return static_cast<C&>(checkout_->connection()); }
  C* operator->() const { return &**this; }

  // Runs `f(C&)` in the pool's lane. If the caller is abandoned meanwhile, the statement is
  // cancelled and the connection stays out of the pool until `f` has finished (see above).
  // g++ 12 destroys a capturing lambda twice when it is a temporary inside a co_await expression:
  // in a coroutine, write `auto op = lease->run([s](C& c) {...}); co_await std::move(op);` unless
  // the lambda captures only references.
  template <class F>
    requires std::invocable<F&, C&>
  auto run(F f) const -> boost::asio::awaitable<std::invoke_result_t<F&, C&>> {
    auto checkout = checkout_;
    auto state = std::make_shared<detail::CallState>();
    auto call = [keep = checkout_, state, f = std::move(f)]() mutable {
      // Dropped as the call returns, before the caller resumes: the caller's next acquire finds
      // the connection back in the pool.
      auto held = std::move(keep);
      struct Finish {
        detail::CallState& s;
        ~Finish() { s.finished = true; }
      } finish{*state};
      struct Marks {
        PooledConnection& c;
        bool was_clean = c.begin_call();
        ~Marks() { c.end_call(was_clean); }
      } marks{held->connection()};
      return f(static_cast<C&>(held->connection()));
    };
    auto op = runtime::run_blocking(checkout->connection().lane(), std::move(call));
    std::exception_ptr gone;
    try {
      co_return co_await std::move(op);
    } catch (...) {
      gone = std::current_exception();
    }
    detail::abandon(std::move(checkout), std::move(state));
    std::rethrow_exception(gone);
  }

  // Returns the connection and waits until the pool has it back.
  boost::asio::awaitable<void> release() {
    auto checkout = std::move(checkout_);
    if (checkout.use_count() == 1) co_await checkout->give_back();
  }

 private:
  template <class>
  friend class Pool;
  explicit Lease(std::shared_ptr<detail::Checkout> checkout) : checkout_(std::move(checkout)) {}
  std::shared_ptr<detail::Checkout> checkout_;
};

// A shared handle on one pool; copies share it.
template <class C>
  requires std::derived_from<C, PooledConnection>
class Pool {
 public:
  // Creates the pool and makes its first connection within the acquire time-out, retrying
  // refused connections with growing pauses; the connection stays in the pool, idle.
  static boost::asio::awaitable<PoolResult<Pool>> open(std::shared_ptr<Connector> connector, PoolOptions options) {
    Pool pool(detail::make_core(std::move(connector), std::move(options)));
    auto lease = co_await pool.acquire();
    if (!lease) {
      co_await detail::close(pool.core_);
      co_return std::unexpected(std::move(lease.error()));
    }
    co_await lease->release();
    co_return pool;
  }

  // A connection, waiting in arrival order while all are lent out. TimedOut after the acquire
  // time-out, Closed once the pool is closed, or the engine's connect error.
  boost::asio::awaitable<PoolResult<Lease<C>>> acquire() const {
    auto checkout = co_await detail::acquire(core_);
    if (!checkout) co_return std::unexpected(std::move(checkout.error()));
    co_return Lease<C>(std::move(*checkout));
  }

  // Refuses waiting and later requests, closes idle connections, cancels running statements and
  // waits until every lent-out connection is back and closed. Idempotent; never fails.
  boost::asio::awaitable<void> close() const { return detail::close(core_); }

  PoolStatus status() const { return detail::status(*core_); }
  bool is_closed() const { return detail::is_closed(*core_); }
  const PoolOptions& options() const { return detail::options(*core_); }

 private:
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::PoolCore> core_;
};

// Pool<C>::open with the pool's failure as AppError::Database: how the engines open theirs.
template <class C>
boost::asio::awaitable<Result<Pool<C>>> open_engine_pool(std::shared_ptr<Connector> connector, PoolOptions options) {
  auto opening = Pool<C>::open(std::move(connector), std::move(options));
  auto pool = co_await std::move(opening);
  if (!pool) co_return std::unexpected(AppError(to_db_error(pool.error())));
  co_return std::move(*pool);
}

// The client library's own connect time-out: the acquire time-out in whole seconds, 1 at least.
int connect_timeout_seconds(const PoolOptions& options);

// Asks the server to cancel what runs on `conn` (PooledConnection::cancel) and waits at most
// `limit`: true when the cancel was answered in time. Never throws.
boost::asio::awaitable<bool> cancel_within(PooledConnection& conn, Duration limit);

// The toolkit's error for a statement that had to return a row and returned none.
types::DbError no_rows_error();

// Borrows a connection of `pool` and runs `f(C&) -> std::expected<void, DbError>` on it (on the
// blocking pool), answering once the connection is back and reset. A pool failure or f's error
// comes back as AppError::Database. (Pass `f` as a named variable moved in; see Lease::run.)
template <class C, class F>
boost::asio::awaitable<Result<void>> run_on_pool(Pool<C> pool, F f) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(AppError(to_db_error(lease.error())));
  auto op = lease->run(std::move(f));
  auto done = co_await std::move(op);
  co_await lease->release();  // the session is clean before the answer
  if (!done) co_return std::unexpected(AppError(std::move(done.error())));
  co_return Result<void>{};
}

}  // namespace vellumdock::db::pool
