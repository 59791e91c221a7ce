#include "db/postgres/reactor.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>

#include "logging.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db::postgres {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const logging::Logger log("vellumdock_lib::db::postgres");

// How long one read-off waits for the cancelled statement to end before the cancel is sent again.
constexpr pool::Duration drain_slice = 200ms;

// Whether a statement or a pipeline is still on the connection.
bool in_flight(pg_conn* c) {
  return PQisBusy(c) != 0 || PQpipelineStatus(c) != PQ_PIPELINE_OFF || PQtransactionStatus(c) == PQTRANS_ACTIVE;
}

}  // namespace

asio::awaitable<bool> flush_out(PgConn& conn) {
  while (true) {
    const int flushed = PQflush(conn.raw());
    if (flushed == 0) co_return true;
    if (flushed < 0) co_return false;
    co_await conn.wait_ready(false);
  }
}

asio::awaitable<PgResult> next_result(PgConn& conn) {
  pg_conn* c = conn.raw();
  while (PQisBusy(c) != 0) {
    co_await conn.wait_ready(true);
    if (PQconsumeInput(c) == 0) co_return PgResult();
  }
  if (PQstatus(c) != CONNECTION_OK) co_return PgResult();
  co_return PgResult(PQgetResult(c));
}

asio::awaitable<bool> read_off(PgConn& conn) {
  pg_conn* c = conn.raw();
  if (!co_await flush_out(conn)) co_return false;
  bool null_before = false;
  while (PQstatus(c) == CONNECTION_OK) {
    PgResult r = co_await next_result(conn);
    if (r) {
      null_before = false;
      continue;
    }
    if (PQstatus(c) != CONNECTION_OK || null_before) break;  // two nulls in a row: nothing more will come
    if (PQpipelineStatus(c) == PQ_PIPELINE_OFF || PQexitPipelineMode(c) != 0) co_return PQisBusy(c) == 0;
    null_before = true;
  }
  co_return false;
}

namespace {

asio::awaitable<void> settle(pool::Lease<PgConn> lease, pool::Duration limit) {
  PgConn& conn = *lease;
  bool settled = PQstatus(conn.raw()) == CONNECTION_OK && !in_flight(conn.raw());
  const auto deadline = pool::Clock::now() + limit;
  while (!settled) {
    const auto left = deadline - pool::Clock::now();
    if (left <= pool::Duration::zero()) break;
    if (!co_await pool::cancel_within(conn, left)) break;
    try {
      auto draining = runtime::with_timeout(std::min<pool::Duration>(left, drain_slice), read_off(conn));
      auto outcome = co_await std::move(draining);
      settled = outcome && *outcome;
    } catch (...) {
    }
  }
  if (!settled) {
    log.debug("an abandoned statement did not end after its cancel; closing its connection");
    conn.sever();
    (void)PQconsumeInput(conn.raw());  // libpq sees the end: the pool's reset finds it broken and closes it
  }
  co_await lease.release();
}

}  // namespace

void settle_abandoned(pool::Lease<PgConn> lease, pool::Duration cancel_timeout) {
  runtime::spawn(settle(std::move(lease), cancel_timeout));
}

}  // namespace vellumdock::db::postgres
