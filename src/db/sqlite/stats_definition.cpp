/*
 * Builds two kinds of record about one table or view, each from statements awaited in turn on the
 * caller's connection. Table statistics combine a row count with the column list. A definition
 * comes from a single catalogue row. The schema argument takes no part in any look-up here.
 */
#include "db/sqlite/stats_definition.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/sqlite/catalog.hpp"
#include "db/types/log_event.hpp"

namespace vellumdock::db::sqlite {

namespace asio = boost::asio;
using types::AppError;
using types::ColumnStats;
using types::DbValue;
using types::ObjectDefinition;
using types::ObjectKind;
using types::RowExt;
using types::TableStats;

// Tables and views share one namespace in SQLite, so at most one row matches. Temporary objects
// are listed in sqlite_temp_master and are not found here.
const std::string_view object_definition_sql =
    "SELECT type, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE AND type IN ('table', 'view')";

asio::awaitable<Result<TableStats>> get_table_stats(const DatabaseConnection& conn, std::string_view schema,
                                                    std::string_view table) {
  if (auto valid = types::validate_identifier(table); !valid) co_return std::unexpected(std::move(valid.error()));
  TableStats stats;
  stats.schema = std::string(schema);
  stats.table = std::string(table);

  auto count_op = exact_row_count(conn, stats.table);
  // A failed count does not end the call, unlike the column read below.
  stats.row_count = co_await std::move(count_op);

  auto columns_op = SqliteIntrospector::get_columns(conn, stats.table);
  auto columns = co_await std::move(columns_op);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  stats.columns.reserve(columns->size());
  for (ColumnInfo& column : *columns) {
    ColumnStats c;
    c.column = std::move(column.name);
    c.data_type = std::move(column.data_type);
    stats.columns.push_back(std::move(c));
  }
  stats.collected_at = types::log_event_now_ms();
  co_return stats;
}

asio::awaitable<Result<ObjectDefinition>> get_object_definition(const DatabaseConnection& conn,
                                                                std::string_view schema, std::string_view name) {
  // Kept as a local so the bound name lives in the coroutine frame while the fetch is suspended.
  const std::vector<DbValue> params{DbValue::Text{std::string(name)}};
  auto op = conn.fetch_named_optional(object_definition_sql, params);
  auto row = co_await std::move(op);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // Two layers: the outer result holds a statement failure, the inner optional is empty when no
  // row matched.
  if (!*row) {
    co_return std::unexpected(AppError::InvalidParameter{fmt::format("Object not found: {}.{}", schema, name)});
  }
  ObjectDefinition d;
  d.schema = std::string(schema);
  d.name = std::string(name);
  // The query's type filter admits only 'table' and 'view', so whatever is not a view is a table.
  d.object_kind = RowExt::get_str(**row, "type") == "view" ? ObjectKind::View : ObjectKind::Table;
  d.definition = RowExt::get_str(**row, "sql");
  d.is_populated = true;
  co_return d;
}

}  // namespace vellumdock::db::sqlite
