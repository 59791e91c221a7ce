#pragma once
// PostgreSQL materialized-view refresh: checks that the relation is a materialized view, then
// re-runs its query, concurrently when the server accepts that for the view and plainly otherwise.
//
//   auto done = co_await refresh_materialized_view(conn, "public", "daily_totals");
//   // SELECT EXISTS(... relkind = 'm') → SELECT EXISTS(... usable unique index)
//   // → REFRESH MATERIALIZED VIEW CONCURRENTLY "public"."daily_totals"
//
// CONCURRENTLY is chosen only when the view is populated and has a unique index that is valid and
// has neither a predicate nor expressions: the server refuses it otherwise, so a view made WITH
// NO DATA, or one with only a partial or expression unique index, is refreshed plainly. The names
// are bound in the checks and quoted (double quotes doubled) in the refresh.
//
// Failures: InvalidParameter "<schema>.<view> is not a materialized view" when there is none of
// that name (a table, a plain view, nothing); else the failed statement's AppError (Database, the
// server's text). Nothing is retried, cached or logged. Three statements one after another on
// the pool, not in one transaction; no lock is held. The connection and names are borrowed.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"

namespace vellumdock::db::postgres {

// `val`: whether $1.$2 is a materialized view.
extern const std::string_view materialized_view_kind_sql;
// `val`: whether $1.$2 is populated and has a unique index CONCURRENTLY can use.
extern const std::string_view concurrent_refresh_possible_sql;

boost::asio::awaitable<Result<void>> refresh_materialized_view(const DatabaseConnection& conn,
                                                               std::string_view schema, std::string_view view);

}  // namespace vellumdock::db::postgres
