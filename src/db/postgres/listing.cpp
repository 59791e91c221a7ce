#include "db/postgres/listing.hpp"

#include "db/listing.hpp"

namespace vellumdock::db::postgres {

using types::NamedRow;
using types::ObjectKind;
using types::RowExt;
using types::TableInfo;

const std::string_view list_databases_sql =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";

const std::string_view list_schemas_sql = R"sql(
            SELECT
                n.nspname AS schema_name,
                COUNT(CASE WHEN c.relkind = 'r' THEN 1 END)::bigint AS table_count,
                COUNT(CASE WHEN c.relkind IN ('v', 'm') THEN 1 END)::bigint AS view_count
            FROM pg_namespace n
            LEFT JOIN pg_class c ON c.relnamespace = n.oid AND c.relkind IN ('r', 'v', 'm')
            WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
              AND n.nspname NOT LIKE 'pg_temp_%'
              AND n.nspname NOT LIKE 'pg_toast_temp_%'
            GROUP BY n.nspname
            ORDER BY n.nspname)sql";

const std::string_view list_tables_sql = R"sql(
            WITH fk_cols AS (
                SELECT DISTINCT kcu.table_schema, kcu.table_name, kcu.column_name
                FROM information_schema.table_constraints tc
                JOIN information_schema.key_column_usage kcu
                    ON tc.constraint_name = kcu.constraint_name
                    AND tc.table_schema = kcu.table_schema
                    AND tc.table_name = kcu.table_name
                WHERE tc.constraint_type = 'FOREIGN KEY'
                  AND tc.table_schema = $1
            ),
            pk_cols AS (
                SELECT DISTINCT kcu.table_schema, kcu.table_name, kcu.column_name
                FROM information_schema.table_constraints tc
                JOIN information_schema.key_column_usage kcu
                    ON tc.constraint_name = kcu.constraint_name
                    AND tc.table_schema = kcu.table_schema
                    AND tc.table_name = kcu.table_name
                WHERE tc.constraint_type = 'PRIMARY KEY'
                  AND tc.table_schema = $1
            ),
            all_cols AS (
                SELECT table_schema, table_name, column_name
                FROM information_schema.columns
                WHERE table_schema = $1
            ),
            join_eval AS (
                SELECT
                    a.table_schema,
                    a.table_name,
                    COUNT(*) FILTER (WHERE f.column_name IS NOT NULL) AS fk_col_count,
                    COUNT(*) FILTER (WHERE f.column_name IS NULL AND p.column_name IS NULL) AS non_keyed_count
                FROM all_cols a
                LEFT JOIN fk_cols f USING (table_schema, table_name, column_name)
                LEFT JOIN pk_cols p USING (table_schema, table_name, column_name)
                GROUP BY a.table_schema, a.table_name
            )
            SELECT t.table_schema, t.table_name, 'table' AS object_kind,
                   COALESCE(c.reltuples, 0)::bigint AS estimated_row_count,
                   COALESCE(je.fk_col_count >= 2 AND je.non_keyed_count = 0, false) AS is_join_table
            FROM information_schema.tables t
            LEFT JOIN pg_class c
                ON c.relname = t.table_name
                AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = t.table_schema)
            LEFT JOIN join_eval je
                ON je.table_schema = t.table_schema AND je.table_name = t.table_name
            WHERE t.table_schema = $1 AND t.table_type = 'BASE TABLE'

            UNION ALL

            SELECT table_schema, table_name, 'view' AS object_kind, 0::bigint, false
            FROM information_schema.views
            WHERE table_schema = $1

            UNION ALL

            SELECT n.nspname, c.relname, 'materialized_view' AS object_kind,
                   COALESCE(c.reltuples, 0)::bigint, false
            FROM pg_class c
            JOIN pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = $1 AND c.relkind = 'm'

            ORDER BY table_name)sql";

TableInfo table_info_from_row(const NamedRow& row) {
  TableInfo t;
  t.schema = RowExt::get_str(row, "table_schema");
  t.name = RowExt::get_str(row, "table_name");
  const std::string kind = RowExt::get_str(row, "object_kind");
  t.object_kind = kind == "materialized_view" ? ObjectKind::MaterializedView
                  : kind == "view"            ? ObjectKind::View
                                              : ObjectKind::Table;
  t.estimated_row_count = RowExt::get_i64(row, "estimated_row_count");
  t.is_join_table = RowExt::get_bool(row, "is_join_table");
  return t;
}

boost::asio::awaitable<Result<std::vector<std::string>>> PostgresIntrospector::list_databases(
    const DatabaseConnection& conn) {
  auto op = listing::fetch_texts(conn, list_databases_sql, "datname");
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::postgres
