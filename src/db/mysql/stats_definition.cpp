/*
 * Answers questions about a single table or view through a DatabaseConnection, and asks the server
 * to analyze a table. Catalogue lookups bind the names as parameters, while the SHOW CREATE and
 * ANALYZE TABLE texts carry them as quoted identifiers. The functions are independent of each
 * other, keep no state between calls and return at the first statement that fails. Result columns
 * are read by name, so the names and aliases in the SQL constants must match the strings passed to
 * RowExt.
 */
#include "db/mysql/stats_definition.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/connection_ops/name_params.hpp"
#include "db/schema/traits.hpp"
#include "db/types/log_event.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::mysql {

namespace asio = boost::asio;
using connection_ops::name_params;
using types::AppError;
using types::ColumnStats;
using types::DbValue;
using types::NamedRow;
using types::ObjectDefinition;
using types::ObjectKind;
using types::RowExt;
using types::TableStats;

// TABLE_ROWS is unsigned on the server; the cast gives real counts and the -1 for NULL one signed
// type, which get_i64 then reads.
const std::string_view row_estimate_stats_sql =
    "SELECT CAST(COALESCE(TABLE_ROWS, -1) AS SIGNED) AS cnt FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

// get_table_stats appends the rows as they arrive, so the ORDER BY is what puts its columns in
// table order.
const std::string_view column_types_sql = R"(
            SELECT COLUMN_NAME, DATA_TYPE
            FROM information_schema.COLUMNS
            WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?
            ORDER BY ORDINAL_POSITION
            )";

const std::string_view table_type_sql =
    "SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

asio::awaitable<Result<TableStats>> get_table_stats(const DatabaseConnection& conn, std::string_view schema,
                                                    std::string_view table) {
  TableStats stats;
  stats.schema = std::string(schema);
  stats.table = std::string(table);
  // Schema first, then table: both queries below have their two markers in that order and share
  // these parameters.
  const auto params = name_params(stats.schema, stats.table);

  auto estimate_op = conn.fetch_named_optional(row_estimate_stats_sql, params);
  auto estimate = co_await std::move(estimate_op);
  if (!estimate) co_return std::unexpected(std::move(estimate.error()));
  // No matching row is not an error here: it gives -1, as a NULL count does. A count of 1200 stays
  // 1200, while 0 and -1 both end as -1.
  const std::int64_t rows = *estimate ? RowExt::get_i64(**estimate, "cnt") : -1;
  stats.row_count = rows > 0 ? rows : -1;  // InnoDB's 0 is no estimate either

  auto columns_op = conn.fetch_named_with(column_types_sql, params);
  auto columns = co_await std::move(columns_op);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  stats.columns.reserve(columns->size());
  for (const NamedRow& row : *columns) {
    ColumnStats c;
    c.column = RowExt::get_str(row, "COLUMN_NAME");
    c.data_type = RowExt::get_str(row, "DATA_TYPE");
    stats.columns.push_back(std::move(c));
  }
  stats.collected_at = types::log_event_now_ms();
  co_return stats;
}

asio::awaitable<Result<ObjectDefinition>> get_object_definition(const DatabaseConnection& conn,
                                                                std::string_view schema, std::string_view name) {
  const auto params = name_params(schema, name);
  auto type_op = conn.fetch_named_optional(table_type_sql, params);
  auto type = co_await std::move(type_op);
  if (!type) co_return std::unexpected(std::move(type.error()));
  // The outer result tells of a failed statement, the inner optional of an unknown name; only the
  // latter becomes "Object not found".
  if (!*type) {
    co_return std::unexpected(AppError::InvalidParameter{fmt::format("Object not found: {}.{}", schema, name)});
  }
  const std::string table_type = RowExt::get_str(**type, "TABLE_TYPE");
  // This flag picks both the SHOW statement and the column its text is read from, and the two must
  // agree.
  const bool is_view = table_type == "VIEW" || table_type == "SYSTEM VIEW";

  std::string sql = is_view ? "SHOW CREATE VIEW " : "SHOW CREATE TABLE ";
  // For shop and orders the text becomes SHOW CREATE TABLE `shop`.`orders`.
  sql.append(schema::qualify_identifiers(schema, name, '`'));
  // A generated text over quoted names: no text scan (a table may be called `get_lock`).
  auto show_op = conn.fetch_named_optional(sql, {});
  auto shown = co_await std::move(show_op);
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  if (!*shown) co_return std::unexpected(AppError::InvalidParameter{"Expected at least one row"});

  ObjectDefinition d;
  d.schema = std::string(schema);
  d.name = std::string(name);
  d.object_kind = is_view ? ObjectKind::View : ObjectKind::Table;
  d.definition = RowExt::get_str(**shown, is_view ? "Create View" : "Create Table");
  d.is_populated = true;
  co_return d;
}

asio::awaitable<Result<void>> analyze_table(const DatabaseConnection& conn, std::string_view schema,
                                           std::string_view table) {
  const std::string sql = "ANALYZE TABLE " + conn.dialect().qualify_table(schema, table);
  auto op = conn.fetch_all_with_params(sql, {});
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The columns and rows are moved out of the answer, so it must not be read after this. A row
  // with Msg_type "status" passes through to the success return.
  for (const auto& row : DatabaseConnection::to_named_rows(std::move(answer->columns), std::move(answer->rows))) {
    if (text::equals_ascii_ci(RowExt::get_str(row, "Msg_type"), "error")) {
      co_return std::unexpected(AppError(types::DbError::server(RowExt::get_str(row, "Msg_text"))));
    }
  }
  co_return Result<void>{};
}

}  // namespace vellumdock::db::mysql
