#pragma once
// Several catalogue reads of one operation on one pooled connection, in one call on the blocking
// pool: a table description sends ten or more small statements, and a trip through that pool
// costs about as much as the smallest of them. The engine supplies its steps:
//
//   struct Steps {
//     Result<void> check_rows(std::string_view sql) const;            // fetch_named_with's check
//     Result<DecodedRows> rows(Conn&, std::string_view sql, std::span<const DbValue>) const;
//     Result<DecodedRows> first_row(Conn&, std::string_view sql, std::span<const DbValue>) const;
//     Result<DecodedRows> all_rows(Conn&, std::string_view sql, std::span<const DbValue>) const;  // fetch_all only
//   };
//   using Session = connection_ops::CatalogSessionOf<SqliteConn, Steps>;
//   auto op = connection_ops::run_catalog_session<std::size_t, Session>(conn, pool, Steps{},
//       [](Session& s) -> Result<std::size_t> {
//         auto rows = s.fetch_named("PRAGMA table_info(\"orders\")");   // blocks
//         if (!rows) return std::unexpected(std::move(rows.error()));
//         return rows->size();
//       });
//   Result<std::size_t> n = co_await std::move(op);
//
// Each read keeps the frame of its DatabaseConnection counterpart: fetch_named as
// fetch_named_with (the engine's text check, then its catalogue read), fetch_named_optional as
// fetch_named_optional (a NUL refused, the first row only), fetch_all as fetch_all_with_params
// (a NUL refused, any statement, all rows: an operation's own statement after its catalogue
// reads). Each is reported once to the handle's
// query hooks as it ends, on the blocking thread, before the next read starts. When the pool gives
// no connection (closed, its acquire time-out), `work` runs on the calling thread and every read
// fails with that error, reported as the handle's reads report it. `work` runs on a clone of the
// handle and must own what it reads: the caller may be gone before it ends. Once the caller is
// abandoned its running statement is interrupted (the pool's cancel) and every later read fails
// unsent and unreported. Nothing is locked here; the connection serves only this session until
// `work` returns.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/connection_ops/engine_run.hpp"
#include "db/read_only_check.hpp"
#include "db/types/error.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::connection_ops {

template <class Conn, class Steps>
class CatalogSessionOf {
 public:
  // Reads on `conn`, reported through `handle`.
  CatalogSessionOf(const DatabaseConnection& handle, Conn& conn, Steps steps,
                   std::shared_ptr<const std::atomic<bool>> abandoned)
      : handle_(handle), conn_(&conn), steps_(std::move(steps)), abandoned_(std::move(abandoned)) {}
  // Every read fails with `refused`, the pool's answer.
  CatalogSessionOf(const DatabaseConnection& handle, AppError refused) : handle_(handle), refused_(std::move(refused)) {}

  Result<std::vector<types::NamedRow>> fetch_named(std::string_view sql, std::span<const types::DbValue> params = {}) {
    auto rows = framed(
        sql, [&] { return steps_.check_rows(sql); }, [&] { return steps_.rows(*conn_, sql, params); },
        [](const DecodedRows& r) { return static_cast<std::int64_t>(r.rows.size()); });
    if (!rows) return std::unexpected(std::move(rows.error()));
    return DatabaseConnection::to_named_rows(std::move(rows->columns), std::move(rows->rows));
  }

  Result<DecodedRows> fetch_all(std::string_view sql, std::span<const types::DbValue> params) {
    return framed(
        sql, [&] { return read_only::refuse_nul(sql); }, [&] { return steps_.all_rows(*conn_, sql, params); },
        [](const DecodedRows& r) { return static_cast<std::int64_t>(r.rows.size()); });
  }

  // fetch_all's frame around a read of the engine's own that hands its rows on rather than
  // keeping them: `read(Conn&) -> Result<std::size_t>`, the rows read, as the hooks are told.
  template <class Read>
  Result<std::size_t> fetch_each(std::string_view sql, Read read) {
    return framed(
        sql, [&] { return read_only::refuse_nul(sql); }, [&] { return read(*conn_); },
        [](std::size_t n) { return static_cast<std::int64_t>(n); });
  }

  Result<std::optional<types::NamedRow>> fetch_named_optional(std::string_view sql,
                                                              std::span<const types::DbValue> params) {
    auto rows = framed(
        sql, [&] { return read_only::refuse_nul(sql); }, [&] { return steps_.first_row(*conn_, sql, params); },
        [](const DecodedRows& r) { return static_cast<std::int64_t>(r.rows.empty() ? 0 : 1); });
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->rows.empty()) return std::optional<types::NamedRow>();
    rows->rows.resize(1);
    auto named = DatabaseConnection::to_named_rows(std::move(rows->columns), std::move(rows->rows));
    return std::optional<types::NamedRow>(std::move(named.front()));
  }

 private:
  // One read: the text check, then `run` unless nothing can be sent, then one report with the
  // row count `count` gives; none once the caller is gone, as nobody waits for it.
  template <class Check, class Run, class Count>
  auto framed(std::string_view sql, Check check, Run run, Count count) -> decltype(run()) {
    const auto started = StatementClock::now();
    decltype(run()) rows;
    if (auto allowed = check(); !allowed) {
      rows = std::unexpected(std::move(allowed.error()));
    } else if (auto gone = unavailable()) {
      if (!refused_) return std::unexpected(std::move(*gone));
      rows = std::unexpected(std::move(*gone));
    } else {
      rows = run();
    }
    if (!rows) {
      handle_.notify(sql, elapsed_ms(started), std::nullopt, &rows.error());
      return rows;
    }
    handle_.notify(sql, elapsed_ms(started), count(*rows), nullptr);
    return rows;
  }

  // Why nothing can be sent (the pool's refusal, the caller gone); nothing when a read can run.
  std::optional<AppError> unavailable() const {
    if (refused_) return refused_;
    if (abandoned_ && abandoned_->load()) return abandoned_error();
    return std::nullopt;
  }

  const DatabaseConnection& handle_;
  Conn* conn_ = nullptr;
  Steps steps_{};
  std::shared_ptr<const std::atomic<bool>> abandoned_;
  std::optional<AppError> refused_;
};

// Runs `work(Session&) -> Result<R>` over one connection of `engine_pool` in one blocking call.
template <class R, class Session, class C, class Steps, class F>
boost::asio::awaitable<Result<R>> run_catalog_session(const DatabaseConnection& conn, const pool::Pool<C>& engine_pool,
                                                      Steps steps, F work) {
  auto lease = co_await engine_pool.acquire();
  if (!lease) {
    Session refused(conn, AppError(pool::to_db_error(lease.error())));
    co_return work(refused);
  }
  AbandonFlag abandon;
  auto call = [handle = conn.clone(), abandoned = abandon.watcher(), steps = std::move(steps),
               work = std::move(work)](C& c) mutable {
    Session session(handle, c, std::move(steps), abandoned);
    return work(session);
  };
  auto op = lease->run(std::move(call));
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::connection_ops
