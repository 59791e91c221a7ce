#pragma once
// The PostgreSQL catalogue session: several catalogue reads of one operation on one pooled
// connection, in one call on the blocking pool (db/connection_ops/catalog_session.hpp holds the
// frame: reports, the pool's refusal, the caller gone). A description sends a dozen small
// statements and more; a trip to the blocking pool for each cost about a third of each.
//
//   auto op = run_catalog_session<std::size_t>(conn, [](CatalogSession& s) -> Result<std::size_t> {
//     const std::vector<DbValue> names = {DbValue::Text{"public"}, DbValue::Text{"orders"}};
//     auto rows = s.fetch_named(columns_sql(), names);   // blocks
//     if (!rows) return std::unexpected(std::move(rows.error()));
//     return rows->size();
//   });
//   Result<std::size_t> n = co_await std::move(op);
//
// For the system's own fixed catalogue texts with bound names only, as fetch_named_with is:
// fetch_named checks the text as the read path does, then runs it alone in autocommit (no
// transaction, no session reset); fetch_named_optional refuses a NUL, then reads the first row
// alone in autocommit. A failed statement leaves no transaction behind, so the next read of the
// session runs as if it were the first.
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/connection_ops/catalog_session.hpp"
#include "db/types/error.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::postgres {

struct CatalogSteps {
  std::shared_ptr<PgTypeCache> types;  // the pool's, for the names of non-built-in types

  Result<void> check_rows(std::string_view sql) const;
  Result<DecodedRows> rows(PgConn& conn, std::string_view sql, std::span<const types::DbValue> params) const;
  Result<DecodedRows> first_row(PgConn& conn, std::string_view sql, std::span<const types::DbValue> params) const;
};

using CatalogSession = connection_ops::CatalogSessionOf<PgConn, CatalogSteps>;

// Runs `work(CatalogSession&) -> Result<R>` over one connection of the handle's PostgreSQL pool
// in one blocking call. InvalidParameter for a handle on another engine.
template <class R, class F>
boost::asio::awaitable<Result<R>> run_catalog_session(const DatabaseConnection& conn, F work) {
  const auto* pg = std::get_if<PostgresConnection>(&conn.driver());
  if (pg == nullptr) {
    co_return std::unexpected(AppError(AppError::InvalidParameter{"not a PostgreSQL connection"}));
  }
  auto op = connection_ops::run_catalog_session<R, CatalogSession>(conn, pg->pool, CatalogSteps{pg->types},
                                                                    std::move(work));
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::postgres
