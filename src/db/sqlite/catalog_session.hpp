#pragma once
// Several catalogue reads of one operation on one pooled SQLite connection, in one call on the
// blocking pool: a table description sends about ten small statements, and a trip through that
// pool costs more than most of them.
//
//   auto op = run_catalog_session<std::size_t>(conn, [](CatalogSession& s) -> Result<std::size_t> {
//     auto rows = s.fetch_named("PRAGMA table_info(\"orders\")");   // blocks
//     if (!rows) return std::unexpected(std::move(rows.error()));
//     return rows->size();
//   });
//   Result<std::size_t> n = co_await std::move(op);
//
// Each read keeps the frame of its DatabaseConnection counterpart: fetch_named as
// fetch_named_with (the read path's text check, query_only and a transaction rolled back),
// fetch_named_optional as fetch_named_optional (a NUL refused, no transaction, the first row).
// Each is reported once to the handle's query hooks as it ends, on the blocking thread, before
// the next read starts. When the pool gives no connection (closed, its acquire time-out), `work`
// runs on the calling thread and every read fails with that error, reported as the handle's
// reads report it. `work` runs on a clone of the handle and must own what it reads: the caller
// may be gone before it ends. Once the caller is abandoned its running statement is interrupted
// (the pool's cancel) and every later read fails unsent and unreported. Nothing is locked here;
// the connection serves only this session until `work` returns.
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
#include "db/types/error.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::sqlite {

class CatalogSession {
 public:
  // Reads on `conn`, reported through `handle`.
  CatalogSession(const DatabaseConnection& handle, SqliteConn& conn, std::shared_ptr<const std::atomic<bool>> abandoned);
  // Every read fails with `refused`, the pool's answer.
  CatalogSession(const DatabaseConnection& handle, AppError refused);

  Result<std::vector<types::NamedRow>> fetch_named(std::string_view sql, std::span<const types::DbValue> params = {});
  Result<std::optional<types::NamedRow>> fetch_named_optional(std::string_view sql,
                                                              std::span<const types::DbValue> params);

 private:
  // Why nothing can be sent (the pool's refusal, the caller gone); nothing when a read can run.
  std::optional<AppError> unavailable() const;

  const DatabaseConnection& handle_;
  SqliteConn* conn_ = nullptr;
  std::shared_ptr<const std::atomic<bool>> abandoned_;
  std::optional<AppError> refused_;
};

// Runs `work(CatalogSession&) -> Result<R>` over one connection of the handle's SQLite pool in
// one blocking call. InvalidParameter for a handle on another engine.
template <class R, class F>
boost::asio::awaitable<Result<R>> run_catalog_session(const DatabaseConnection& conn, F work) {
  const auto* lite = std::get_if<SqliteConnection>(&conn.driver());
  if (lite == nullptr) {
    co_return std::unexpected(AppError(AppError::InvalidParameter{"not an SQLite connection"}));
  }
  auto lease = co_await lite->pool.acquire();
  if (!lease) {
    CatalogSession refused(conn, AppError(pool::to_db_error(lease.error())));
    co_return work(refused);
  }
  connection_ops::AbandonFlag abandon;
  auto call = [handle = conn.clone(), abandoned = abandon.watcher(), work = std::move(work)](SqliteConn& c) mutable {
    CatalogSession session(handle, c, abandoned);
    return work(session);
  };
  auto op = lease->run(std::move(call));
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::sqlite
