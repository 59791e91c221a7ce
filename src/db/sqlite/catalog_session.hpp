#pragma once
// The SQLite catalogue session: several catalogue reads of one operation on one pooled SQLite
// connection, in one call on the blocking pool (db/connection_ops/catalog_session.hpp holds the
// frame: reports, the pool's refusal, the caller gone).
//
//   auto op = run_catalog_session<std::size_t>(conn, [](CatalogSession& s) -> Result<std::size_t> {
//     auto rows = s.fetch_named("PRAGMA table_info(\"orders\")");   // blocks
//     if (!rows) return std::unexpected(std::move(rows.error()));
//     return rows->size();
//   });
//   Result<std::size_t> n = co_await std::move(op);
//
// fetch_named reads as fetch_named_with does (the read path's text check, query_only and a
// transaction rolled back), fetch_named_optional as fetch_named_optional (no transaction, the
// first row), fetch_all as fetch_all_with_params (no transaction, every row). each_text_bound_row
// reads as fetch_all over text parameters, handing every row on as it is read:
//
//   const std::vector<std::string> texts{"a", "b"};   // stay put while it reads
//   std::vector<std::string> seen;
//   auto n = each_text_bound_row(s, "SELECT ? UNION ALL SELECT ?", texts, [&](std::span<DbValue> cells) {
//     seen.push_back(std::move(std::get<DbValue::Text>(cells[0].value).value));
//   });                                        // Result<std::size_t>: 2, the rows read; blocks
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/connection_ops/catalog_session.hpp"
#include "db/sqlite/decode.hpp"
#include "db/types/error.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::sqlite {

struct CatalogSteps {
  Result<void> check_rows(std::string_view sql) const;
  Result<DecodedRows> rows(SqliteConn& conn, std::string_view sql, std::span<const types::DbValue> params) const;
  Result<DecodedRows> first_row(SqliteConn& conn, std::string_view sql, std::span<const types::DbValue> params) const;
  Result<DecodedRows> all_rows(SqliteConn& conn, std::string_view sql, std::span<const types::DbValue> params) const;
};

using CatalogSession = connection_ops::CatalogSessionOf<SqliteConn, CatalogSteps>;

// fetch_all's frame and report over `texts` bound without a copy as the statement's "?" texts,
// every row decoded into one reused buffer and handed to `row` (db/sqlite/decode.hpp, step_each).
Result<std::size_t> each_text_bound_row(CatalogSession& session, std::string_view sql,
                                        std::span<const std::string> texts, const RowVisitor& row);

// Runs `work(CatalogSession&) -> Result<R>` over one connection of the handle's SQLite pool in
// one blocking call. InvalidParameter for a handle on another engine.
template <class R, class F>
boost::asio::awaitable<Result<R>> run_catalog_session(const DatabaseConnection& conn, F work) {
  const auto* lite = std::get_if<SqliteConnection>(&conn.driver());
  if (lite == nullptr) {
    co_return std::unexpected(AppError(AppError::InvalidParameter{"not an SQLite connection"}));
  }
  auto op = connection_ops::run_catalog_session<R, CatalogSession>(conn, lite->pool, CatalogSteps{}, std::move(work));
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::sqlite
