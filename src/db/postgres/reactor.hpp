#pragma once
// Statements on a pooled PostgreSQL connection driven from the calling coroutine: libpq's
// non-blocking calls, the waits for the socket on the runtime's reactor, no blocking thread.
//
//   auto work = [sql](ReactorCall& call) { return read_something(call, sql); };  // -> awaitable<Result<R>>
//   auto op = postgres::on_reactor<R>(pg.pool, std::move(work));
//   auto result = co_await std::move(op);
//   // inside: PQsend...(call.conn().raw(), ...); co_await flush_out(conn); co_await next_result(conn) ...
//   //         a step that must block (a catalogue look-up, a large decode): co_await call.in_lane(f)
//
// Blocks no thread; in_lane's steps run in the pool's lane (Lease::run). The call counts as one
// call of the lease for the session marks (PooledConnection::begin_call / end_call): a call that
// put the session back marks it clean itself (PgConn::mark_clean_if_reset).
//
// A caller that stops waiting while its statement runs on the reactor (its task aborted, a
// time-out around it) leaves the lease to a task of its own: the statement is cancelled on the
// server (PooledConnection::cancel, again while it has not ended), its results are read off and
// the pipeline is left, and only then does the lease go back (reset included). When a cancel is
// not answered, or the statement has not ended within the pool's cancel_timeout, the connection
// is severed and the pool closes it. A caller that leaves during an in_lane step is Lease::run's.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/pool.hpp"
#include "db/postgres/connect.hpp"

namespace vellumdock::db::postgres {

// The lease of one call on the reactor, and whether it is inside an in_lane step now.
class ReactorCall {
 public:
  explicit ReactorCall(const pool::Lease<PgConn>& lease) : lease_(lease) {}
  PgConn& conn() const { return *lease_; }

  // `f(PgConn&)` in the pool's lane; the connection is idle when it starts and when it ends.
  template <class F>
  auto in_lane(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, PgConn&>> {
    in_lane_ = true;
    auto op = lease_.run(std::move(f));
    auto out = co_await std::move(op);
    in_lane_ = false;
    co_return out;
  }
  bool inside_lane() const noexcept { return in_lane_; }

 private:
  const pool::Lease<PgConn>& lease_;
  bool in_lane_ = false;
};

// Sends what libpq holds, waiting for the socket while it is full. False when the connection failed.
boost::asio::awaitable<bool> flush_out(PgConn& conn);

// The next result of what was sent, once libpq can give it without blocking; null at the end of
// a query's results, and when the connection failed (PQstatus tells).
boost::asio::awaitable<PgResult> next_result(PgConn& conn);

// Reads off every result of what was sent and leaves pipeline mode. True when the connection is
// idle again; false when it failed (or answers nothing more).
boost::asio::awaitable<bool> read_off(PgConn& conn);

// The lease of a caller that left with its statement running: cancelled, drained, given back
// (see above). Runs in a task of its own.
void settle_abandoned(pool::Lease<PgConn> lease, pool::Duration cancel_timeout);

// Borrows a connection of `pool` and runs `work(ReactorCall&) -> awaitable<Result<R>>` on it in
// the calling coroutine; answers once the connection is back in the pool (reset when the call
// did not leave the session clean). A pool failure is AppError::Database. (Pass `work` as a
// named variable moved in; see Lease::run.)
template <class R, class Work>
boost::asio::awaitable<Result<R>> on_reactor(const pool::Pool<PgConn>& pool, Work work) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(AppError(pool::to_db_error(lease.error())));
  ReactorCall call(*lease);
  const bool was_clean = (*lease)->begin_call();
  std::optional<Result<R>> result;
  std::exception_ptr gone;
  auto op = work(call);
  try {
    result.emplace(co_await std::move(op));
  } catch (...) {
    gone = std::current_exception();
  }
  if (gone) {
    if (!call.inside_lane()) settle_abandoned(std::move(*lease), pool.options().cancel_timeout);
    std::rethrow_exception(gone);
  }
  (*lease)->end_call(was_clean);
  co_await lease->release();
  co_return std::move(*result);
}

}  // namespace vellumdock::db::postgres
