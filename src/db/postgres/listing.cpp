#include "db/postgres/listing.hpp"

#include "db/listing.hpp"

namespace vellumdock::db::postgres {

using types::NamedRow;
using types::ObjectKind;
using types::RowExt;
using types::TableInfo;

const std::string_view list_databases_sql =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";

const std::string_view list_schemas_sql =
    "SELECT\n"
    "  n.nspname AS schema_name,\n"
    "  COUNT(CASE WHEN c.relkind = 'r' THEN 1 END)::bigint AS table_count,\n"
    "  COUNT(CASE WHEN c.relkind IN ('v', 'm') THEN 1 END)::bigint AS view_count\n"
    "FROM pg_namespace n\n"
    "LEFT JOIN pg_class c ON c.relnamespace = n.oid AND c.relkind IN ('r', 'v', 'm')\n"
    "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')\n"
    "  AND n.nspname NOT LIKE 'pg_temp_%'\n"
    "  AND n.nspname NOT LIKE 'pg_toast_temp_%'\n"
    "GROUP BY n.nspname\n"
    "ORDER BY n.nspname";

const std::string_view list_tables_sql =
    "WITH fk_cols AS (\n"
    "  SELECT DISTINCT kcu.table_schema, kcu.table_name, kcu.column_name\n"
    "  FROM information_schema.table_constraints tc\n"
    "  JOIN information_schema.key_column_usage kcu\n"
    "    ON tc.constraint_name = kcu.constraint_name\n"
    "    AND tc.table_schema = kcu.table_schema\n"
    "    AND tc.table_name = kcu.table_name\n"
    "  WHERE tc.constraint_type = 'FOREIGN KEY'\n"
    "    AND tc.table_schema = $1\n"
    "),\n"
    "pk_cols AS (\n"
    "  SELECT DISTINCT kcu.table_schema, kcu.table_name, kcu.column_name\n"
    "  FROM information_schema.table_constraints tc\n"
    "  JOIN information_schema.key_column_usage kcu\n"
    "    ON tc.constraint_name = kcu.constraint_name\n"
    "    AND tc.table_schema = kcu.table_schema\n"
    "    AND tc.table_name = kcu.table_name\n"
    "  WHERE tc.constraint_type = 'PRIMARY KEY'\n"
    "    AND tc.table_schema = $1\n"
    "),\n"
    "all_cols AS (\n"
    "  SELECT table_schema, table_name, column_name\n"
    "  FROM information_schema.columns\n"
    "  WHERE table_schema = $1\n"
    "),\n"
    "join_eval AS (\n"
    "  SELECT\n"
    "    a.table_schema,\n"
    "    a.table_name,\n"
    "    COUNT(*) FILTER (WHERE f.column_name IS NOT NULL) AS fk_col_count,\n"
    "    COUNT(*) FILTER (WHERE f.column_name IS NULL AND p.column_name IS NULL) AS non_keyed_count\n"
    "  FROM all_cols a\n"
    "  LEFT JOIN fk_cols f USING (table_schema, table_name, column_name)\n"
    "  LEFT JOIN pk_cols p USING (table_schema, table_name, column_name)\n"
    "  GROUP BY a.table_schema, a.table_name\n"
    ")\n"
    "SELECT t.table_schema, t.table_name, 'table' AS object_kind,\n"
    "       COALESCE(c.reltuples, 0)::bigint AS estimated_row_count,\n"
    "       COALESCE(je.fk_col_count >= 2 AND je.non_keyed_count = 0, false) AS is_join_table\n"
    "FROM information_schema.tables t\n"
    "LEFT JOIN pg_class c\n"
    "  ON c.relname = t.table_name\n"
    "  AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = t.table_schema)\n"
    "LEFT JOIN join_eval je\n"
    "  ON je.table_schema = t.table_schema AND je.table_name = t.table_name\n"
    "WHERE t.table_schema = $1 AND t.table_type = 'BASE TABLE'\n"
    "\n"
    "UNION ALL\n"
    "\n"
    "SELECT table_schema, table_name, 'view' AS object_kind, 0::bigint, false\n"
    "FROM information_schema.views\n"
    "WHERE table_schema = $1\n"
    "\n"
    "UNION ALL\n"
    "\n"
    "SELECT n.nspname, c.relname, 'materialized_view' AS object_kind,\n"
    "       COALESCE(c.reltuples, 0)::bigint, false\n"
    "FROM pg_class c\n"
    "JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname = $1 AND c.relkind = 'm'\n"
    "\n"
    "ORDER BY table_name";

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
