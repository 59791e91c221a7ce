/*
 * Lists databases, schemas and tables by running fixed information_schema queries and turning
 * named rows into catalogue types. Each coroutine binds its parameters, awaits one fetch and
 * returns the error before it touches a row. The column aliases in the SQL are the keys the row
 * readers look up, so the two must change together.
 */
#include "db/mysql/listing.hpp"

#include "db/listing.hpp"

namespace vellumdock::db::mysql {

using types::DbValue;
using types::NamedRow;
using types::ObjectKind;
using types::RowExt;
using types::SchemaInfo;
using types::TableInfo;

const std::string_view list_databases_sql = R"sql(
            SELECT SCHEMA_NAME AS database_name
            FROM information_schema.SCHEMATA
            WHERE SCHEMA_NAME NOT IN ('information_schema', 'performance_schema', 'mysql', 'sys')
            ORDER BY SCHEMA_NAME)sql";

// SUM over integers yields a DECIMAL in MySQL, so both counts are cast back to integers. A row of
// another type, such as SYSTEM VIEW, adds to neither count.
const std::string_view list_schemas_sql = R"sql(
            SELECT
                TABLE_SCHEMA AS schema_name,
                CAST(SUM(CASE WHEN TABLE_TYPE = 'BASE TABLE' THEN 1 ELSE 0 END) AS SIGNED) AS table_count,
                CAST(SUM(CASE WHEN TABLE_TYPE = 'VIEW' THEN 1 ELSE 0 END) AS SIGNED) AS view_count
            FROM information_schema.TABLES
            WHERE TABLE_SCHEMA = ?
            GROUP BY TABLE_SCHEMA)sql";

// A join table is a base table with at least two foreign key columns and no column outside the
// foreign and primary keys. With order_id and item_id both foreign keys, the counts are 2 and 0
// and the flag is 1; a plain quantity column makes the second count 1 and the flag 0. DISTINCT
// matters because a column can belong to several foreign keys, and the joins would then count it
// more than once. The outer LEFT JOIN keeps a table that has no row in join_eval.
const std::string_view list_tables_sql = R"sql(
            WITH fk_cols AS (
                SELECT DISTINCT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME
                FROM information_schema.KEY_COLUMN_USAGE
                WHERE TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL
            ),
            pk_cols AS (
                SELECT DISTINCT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME
                FROM information_schema.KEY_COLUMN_USAGE
                WHERE TABLE_SCHEMA = ? AND CONSTRAINT_NAME = 'PRIMARY'
            ),
            all_cols AS (
                SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME
                FROM information_schema.COLUMNS
                WHERE TABLE_SCHEMA = ?
            ),
            join_eval AS (
                SELECT
                    a.TABLE_SCHEMA,
                    a.TABLE_NAME,
                    SUM(CASE WHEN f.COLUMN_NAME IS NOT NULL THEN 1 ELSE 0 END) AS fk_col_count,
                    SUM(CASE WHEN f.COLUMN_NAME IS NULL AND p.COLUMN_NAME IS NULL THEN 1 ELSE 0 END) AS non_keyed_count
                FROM all_cols a
                LEFT JOIN fk_cols f
                    ON f.TABLE_SCHEMA = a.TABLE_SCHEMA AND f.TABLE_NAME = a.TABLE_NAME AND f.COLUMN_NAME = a.COLUMN_NAME
                LEFT JOIN pk_cols p
                    ON p.TABLE_SCHEMA = a.TABLE_SCHEMA AND p.TABLE_NAME = a.TABLE_NAME AND p.COLUMN_NAME = a.COLUMN_NAME
                GROUP BY a.TABLE_SCHEMA, a.TABLE_NAME
            )
            SELECT
                t.TABLE_SCHEMA AS table_schema,
                t.TABLE_NAME AS table_name,
                t.TABLE_TYPE,
                CAST(COALESCE(t.TABLE_ROWS, -1) AS SIGNED) AS estimated_row_count,
                CASE
                    WHEN t.TABLE_TYPE = 'BASE TABLE'
                     AND COALESCE(je.fk_col_count, 0) >= 2
                     AND COALESCE(je.non_keyed_count, 0) = 0
                    THEN 1 ELSE 0
                END AS is_join_table
            FROM information_schema.TABLES t
            LEFT JOIN join_eval je
                ON je.TABLE_SCHEMA = t.TABLE_SCHEMA AND je.TABLE_NAME = t.TABLE_NAME
            WHERE t.TABLE_SCHEMA = ?
            ORDER BY t.TABLE_NAME)sql";

TableInfo table_info_from_row(const NamedRow& row) {
  TableInfo t;
  t.schema = RowExt::get_str(row, "table_schema");
  t.name = RowExt::get_str(row, "table_name");
  // This key is in upper case because the query selects the column without an alias.
  const std::string type = RowExt::get_str(row, "TABLE_TYPE");
  t.object_kind = type == "VIEW" || type == "SYSTEM VIEW" ? ObjectKind::View : ObjectKind::Table;
  const std::int64_t estimate = RowExt::get_i64(row, "estimated_row_count");
  // TABLE_ROWS is only an estimate for engines such as InnoDB, so 0 does not prove a table empty
  // and becomes -1 like a missing value; 12 stays 12.
  t.estimated_row_count = estimate > 0 ? estimate : -1;
  t.is_join_table = RowExt::get_i64(row, "is_join_table") != 0;
  return t;
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const DatabaseConnection& conn) {
  auto op = listing::fetch_texts(conn, list_databases_sql, "database_name");
  co_return co_await std::move(op);
}

// The connection is read again after the await for the fallback entry, so it must outlive the
// whole operation, not just the fetch.
boost::asio::awaitable<Result<std::vector<SchemaInfo>>> list_schemas(const DatabaseConnection& conn) {
  const std::vector<DbValue> params{DbValue::Text{std::string(conn.database_name())}};
  auto op = conn.fetch_named_with(list_schemas_sql, params);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<SchemaInfo> schemas;
  for (const NamedRow& row : *rows) schemas.push_back(listing::schema_info_from_row(row));
  // A database without tables and views is still the connection's one schema.
  if (schemas.empty()) schemas.push_back(SchemaInfo{std::string(conn.database_name()), 0, 0});
  co_return schemas;
}

boost::asio::awaitable<Result<std::vector<TableInfo>>> list_tables(const DatabaseConnection& conn,
                                                                   std::string_view schema) {
  // An awaitable does not run until it is awaited, so the text behind schema must live until then;
  // from here on the coroutine holds its own copy.
  const DbValue name = DbValue::Text{std::string(schema)};
  // One value for each "?" in list_tables_sql, all the same schema; a marker added to or removed
  // from the query needs the same change here.
  const std::vector<DbValue> params{name, name, name, name};
  auto op = conn.fetch_named_with(list_tables_sql, params);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<TableInfo> tables;
  tables.reserve(rows->size());
  for (const NamedRow& row : *rows) tables.push_back(table_info_from_row(row));
  co_return tables;
}

}  // namespace vellumdock::db::mysql
