#pragma once
// The shapes the three engines' statement code shares: running one blocking call on a pooled
// connection, and a batch in one transaction. An engine supplies its steps as a policy:
//
//   struct Steps {
//     static Result<void> begin(Conn&);            // BEGIN / START TRANSACTION
//     static Result<void> commit(Conn&);
//     static void rollback(Conn&);                 // quietly, when a transaction is open
//     static Result<std::uint64_t> affect(Conn&, const std::string& sql, Args& args);
//     // for run_tx_body (MySQL, SQLite):
//     static Result<void> set_read_only(Conn&);    // before BEGIN, on the same connection
//     static Result<DecodedRows> fetch(Conn&, const std::string& sql,
//                                      std::optional<types::RowsLayout> as_text);
//     static Result<void> end_read_only(Conn&);    // the rollback of the read-only transaction
//   };
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection_ops/statement.hpp"
#include "db/decoded_rows.hpp"
#include "db/pool.hpp"

namespace vellumdock::db::connection_ops {

inline AppError abandoned_error() {
  return AppError(types::DbError::of(types::DbFailure::Other, "the call was abandoned; rolled back"));
}

// Borrows a connection of `engine_pool` and runs `work(C&) -> Result<R>` on the blocking pool.
// The answer waits until the connection is back in the pool with its session clean (the
// engine's reset run, or the connection closed when the reset failed): nothing the statement
// took (a lock, a setting) outlives the answer.
template <class R, class C, class F>
boost::asio::awaitable<Result<R>> on_pool(const pool::Pool<C>& engine_pool, F work) {
  auto lease = co_await engine_pool.acquire();
  if (!lease) co_return std::unexpected(AppError(pool::to_db_error(lease.error())));
  auto op = lease->run(std::move(work));
  auto result = co_await std::move(op);
  co_await lease->release();
  co_return result;
}

// Runs `f(C&, sql, args)` on a pooled connection with the arguments already bound; a binding
// failure is the answer and nothing is borrowed.
template <class R, class C, class Args, class F>
boost::asio::awaitable<Result<R>> run_bound_on(const pool::Pool<C>& engine_pool, std::string_view sql,
                                               Result<Args> args, F f) {
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto work = [sql = std::string(sql), args = std::move(*args), f = std::move(f)](C& conn) mutable {
    return f(conn, sql, args);
  };
  auto op = on_pool<R>(engine_pool, std::move(work));
  co_return co_await std::move(op);
}

// A batch bound before its transaction starts; the list ends at the first statement whose
// values did not bind (that entry holds the error).
template <class Args>
struct BoundBatch {
  std::vector<std::string> texts;
  std::vector<Result<Args>> args;
};

template <class Args, class Bind>
BoundBatch<Args> bind_batch(std::span<const DmlStatement> batch, Bind bind) {
  BoundBatch<Args> out;
  out.texts.reserve(batch.size());
  out.args.reserve(batch.size());
  for (const auto& statement : batch) {
    out.texts.push_back(statement.sql);
    out.args.push_back(bind(statement.params));
    if (!out.args.back()) break;
  }
  return out;
}

// BEGIN, every statement in order, COMMIT. The first failure (a value that did not bind, a
// statement, the caller gone) rolls everything back and is the answer.
template <class Steps, class Conn, class Args>
Result<std::vector<std::uint64_t>> run_bound_batch(Conn& conn, BoundBatch<Args>& batch,
                                                   const std::atomic<bool>& abandoned) {
  const auto fail = [&](AppError error) -> Result<std::vector<std::uint64_t>> {
    Steps::rollback(conn);
    return std::unexpected(std::move(error));
  };
  if (auto begun = Steps::begin(conn); !begun) return fail(std::move(begun.error()));
  std::vector<std::uint64_t> counts;
  counts.reserve(batch.texts.size());
  for (std::size_t i = 0; i < batch.texts.size(); ++i) {
    if (!batch.args[i]) return fail(batch.args[i].error());
    if (abandoned.load()) return fail(abandoned_error());
    auto n = Steps::affect(conn, batch.texts[i], *batch.args[i]);
    if (!n) return fail(std::move(n.error()));
    counts.push_back(*n);
  }
  if (abandoned.load()) return fail(abandoned_error());
  if (auto done = Steps::commit(conn); !done) return fail(std::move(done.error()));
  return counts;
}

// Read-only: set_read_only, BEGIN, the fetch, then end_read_only whatever the fetch gave (its
// failure is the answer). Commit: BEGIN, the fetch, COMMIT unless the fetch failed or the caller
// is gone (then a rollback).
template <class Steps, class Conn>
Result<DecodedRows> run_tx_body(Conn& conn, const std::string& sql, TxMode mode, const std::atomic<bool>& abandoned,
                                std::optional<types::RowsLayout> as_text = std::nullopt) {
  if (mode == TxMode::ReadOnly) {
    if (auto set = Steps::set_read_only(conn); !set) return std::unexpected(std::move(set.error()));
  }
  if (auto begun = Steps::begin(conn); !begun) return std::unexpected(std::move(begun.error()));
  auto rows = Steps::fetch(conn, sql, as_text);
  if (mode == TxMode::ReadOnly) {
    if (auto ended = Steps::end_read_only(conn); !ended) return std::unexpected(std::move(ended.error()));
    return rows;
  }
  if (!rows || abandoned.load()) {
    Steps::rollback(conn);
    if (!rows) return rows;
    return std::unexpected(abandoned_error());
  }
  if (auto done = Steps::commit(conn); !done) {
    Steps::rollback(conn);
    return std::unexpected(std::move(done.error()));
  }
  return rows;
}

template <class Steps, class C>
boost::asio::awaitable<Result<DecodedRows>> run_tx_on(const pool::Pool<C>& engine_pool, std::string_view sql,
                                                      TxMode mode,
                                                      std::optional<types::RowsLayout> as_text = std::nullopt) {
  AbandonFlag abandon;
  auto work = [sql = std::string(sql), mode, as_text, abandoned = abandon.watcher()](C& conn) {
    return run_tx_body<Steps>(conn, sql, mode, *abandoned, as_text);
  };
  auto op = on_pool<DecodedRows>(engine_pool, std::move(work));
  co_return co_await std::move(op);
}

// The whole batch on one pooled connection.
template <class Steps, class Args, class C, class Bind>
boost::asio::awaitable<Result<std::vector<std::uint64_t>>> run_batch_on(const pool::Pool<C>& engine_pool,
                                                                        std::span<const DmlStatement> batch,
                                                                        Bind bind) {
  auto bound = bind_batch<Args>(batch, std::move(bind));
  AbandonFlag abandon;
  auto work = [bound = std::move(bound), abandoned = abandon.watcher()](C& conn) mutable {
    return run_bound_batch<Steps>(conn, bound, *abandoned);
  };
  auto op = on_pool<std::vector<std::uint64_t>>(engine_pool, std::move(work));
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::connection_ops
