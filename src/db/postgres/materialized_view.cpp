/*
 * Runs the refresh as two yes/no queries and one command, each awaited before the next is sent.
 * Both queries go through the local exists helper, which binds the names and reads a single
 * boolean. An error in either, or a false kind check, ends the chain before anything is refreshed.
 */
#include "db/postgres/materialized_view.hpp"

#include <string>

#include <fmt/format.h>

#include "db/connection_ops/name_params.hpp"
#include "db/schema/traits.hpp"

namespace vellumdock::db::postgres {

namespace asio = boost::asio;
using types::AppError;
using types::RowExt;

// EXISTS returns one row even when nothing matches, so an unknown name reads as false and not as a
// missing row.
const std::string_view materialized_view_kind_sql = R"(
SELECT EXISTS(
    SELECT 1 FROM pg_class c
    JOIN pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = $1 AND c.relname = $2 AND c.relkind = 'm'
) AS val)";

const std::string_view concurrent_refresh_possible_sql = R"(
SELECT EXISTS(
    SELECT 1 FROM pg_index ix
    JOIN pg_class t ON t.oid = ix.indrelid
    JOIN pg_namespace n ON n.oid = t.relnamespace
    WHERE n.nspname = $1 AND t.relname = $2 AND t.relispopulated
      AND ix.indisunique AND ix.indisvalid AND ix.indpred IS NULL AND ix.indexprs IS NULL
) AS val)";

namespace {

// The one row's `val`; anything but a boolean true is false.
asio::awaitable<Result<bool>> exists(const DatabaseConnection& conn, std::string_view sql, std::string_view schema,
                                     std::string_view view) {
  // Kept as a named local so that the parameters stay in the coroutine frame until the fetch has
  // finished.
  const auto params = connection_ops::name_params(schema, view);
  auto op = conn.fetch_named_one_with(sql, params);
  auto row = co_await std::move(op);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return RowExt::get_bool(*row, "val");
}

}  // namespace

asio::awaitable<Result<void>> refresh_materialized_view(const DatabaseConnection& conn, std::string_view schema,
                                                        std::string_view view) {
  auto kind_op = exists(conn, materialized_view_kind_sql, schema, view);
  auto is_view = co_await std::move(kind_op);
  if (!is_view) co_return std::unexpected(std::move(is_view.error()));
  if (!*is_view) {
    co_return std::unexpected(AppError::InvalidParameter{fmt::format("{}.{} is not a materialized view", schema, view)});
  }
  auto index_op = exists(conn, concurrent_refresh_possible_sql, schema, view);
  auto concurrently = co_await std::move(index_op);
  if (!concurrently) co_return std::unexpected(std::move(concurrently.error()));
  // A false flag is not a failure: it only leaves the word out, and the plain refresh then blocks
  // readers of the view while it runs. Identifiers cannot be bound as parameters, so the dialect
  // quotes them into the text.
  const std::string sql = fmt::format("REFRESH MATERIALIZED VIEW {}{}", *concurrently ? "CONCURRENTLY " : "",
                                      conn.dialect().qualify_table(schema, view));
  auto refresh = conn.execute_raw(sql);
  co_return co_await std::move(refresh);
}

}  // namespace vellumdock::db::postgres
