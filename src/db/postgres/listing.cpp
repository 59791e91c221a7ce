/*
 * Holds the catalogue queries as constant text and turns their rows into values. The column names
 * a statement gives are its contract with the code that reads it: table_info_from_row looks cells
 * up by the aliases of list_tables_sql, and list_databases by datname. A name changed on one side
 * only raises no error there; the cells just read as empty, 0 or false. The database listing is
 * also run here, while the schema and table statements are left to callers to execute.
 */
#include "db/postgres/listing.hpp"

#include "db/listing.hpp"

namespace vellumdock::db::postgres {

using types::NamedRow;
using types::ObjectKind;
using types::RowExt;
using types::TableInfo;

// A database that refuses connections is still listed, because only datistemplate is tested.
const std::string_view list_databases_sql =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";

// The relkind test sits in the join condition, not in WHERE, so a schema without matching
// relations keeps one row with c all null; both CASEs then give null, which COUNT skips. Two
// tables, one view and one materialized view give 2 and 2. Partitioned parents (relkind p) are not
// counted, though list_tables_sql returns them.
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

// One pass over the schema's pg_class rows, keys and columns read per table through their
// indexes: the information_schema views would each scan the whole catalogue. The visibility
// rules are those views' own (owner, table and column privileges, other sessions' temporary
// schemas), so the records are the same; OFFSET 0 keeps the privilege checks off the rows of
// other schemas.
const std::string_view list_tables_sql =
    "\n"
    "            SELECT r.nspname AS table_schema, r.relname AS table_name,\n"
    "                   CASE r.relkind WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized_view'\n"
    "                                  ELSE 'table' END AS object_kind,\n"
    "                   CASE WHEN r.relkind = 'v' THEN 0 ELSE r.reltuples END::bigint AS estimated_row_count,\n"
    "                   r.relkind IN ('r', 'p')\n"
    "                       AND COALESCE(je.fk_col_count >= 2 AND je.non_keyed_count = 0, false) AS is_join_table\n"
    "            FROM (\n"
    "                SELECT n.oid AS nspoid, n.nspname, c.oid, c.relname, c.relkind, c.reltuples, c.relowner\n"
    "                FROM pg_namespace n\n"
    "                JOIN pg_class c ON c.relnamespace = n.oid\n"
    "                WHERE n.nspname = $1 AND c.relkind IN ('r', 'p', 'v', 'm')\n"
    "                OFFSET 0\n"
    "            ) r\n"
    "            LEFT JOIN LATERAL (\n"
    "                SELECT COALESCE(array_agg(u.attnum) FILTER (WHERE x.contype = 'f'), '{}') AS fk,\n"
    "                       COALESCE(array_agg(u.attnum) FILTER (WHERE x.contype = 'p'), '{}') AS pk\n"
    "                FROM pg_constraint x\n"
    "                CROSS JOIN LATERAL unnest(x.conkey) AS u(attnum)\n"
    "                WHERE x.conrelid = r.oid AND x.contype IN ('f', 'p')\n"
    "                  AND (pg_has_role(r.relowner, 'USAGE')\n"
    "                       OR has_table_privilege(r.oid, 'INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')\n"
    "                       OR has_any_column_privilege(r.oid, 'INSERT, UPDATE, REFERENCES'))\n"
    "            ) k ON r.relkind IN ('r', 'p')\n"
    "            LEFT JOIN LATERAL (\n"
    "                SELECT COUNT(*) FILTER (WHERE a.attnum = ANY (k.fk)) AS fk_col_count,\n"
    "                       COUNT(*) FILTER (WHERE NOT a.attnum = ANY (k.fk)\n"
    "                                          AND NOT a.attnum = ANY (k.pk)) AS non_keyed_count\n"
    "                FROM pg_attribute a\n"
    "                WHERE a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped\n"
    "                  AND (pg_has_role(r.relowner, 'USAGE')\n"
    "                       OR has_column_privilege(r.oid, a.attnum, 'SELECT, INSERT, UPDATE, REFERENCES'))\n"
    "            ) je ON r.relkind IN ('r', 'p')\n"
    "            WHERE r.relkind = 'm'\n"
    "               OR (NOT pg_is_other_temp_schema(r.nspoid)\n"
    "                   AND (r.relkind = 'v' OR r.nspoid <> pg_my_temp_schema())\n"
    "                   AND (pg_has_role(r.relowner, 'USAGE')\n"
    "                        OR has_table_privilege(r.oid,\n"
    "                                               'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')\n"
    "                        OR has_any_column_privilege(r.oid, 'SELECT, INSERT, UPDATE, REFERENCES')))\n"
    "            ORDER BY table_name";

TableInfo table_info_from_row(const NamedRow& row) {
  TableInfo t;
  t.schema = RowExt::get_str(row, "table_schema");
  t.name = RowExt::get_str(row, "table_name");
  const std::string kind = RowExt::get_str(row, "object_kind");
  // These texts must match the CASE in list_tables_sql letter for letter. Ordinary and partitioned
  // tables both arrive as "table" and take the last branch.
  t.object_kind = kind == "materialized_view" ? ObjectKind::MaterializedView
                  : kind == "view"            ? ObjectKind::View
                                              : ObjectKind::Table;
  // This is the planner's figure, not a count; newer servers store -1 for a table never vacuumed
  // or analysed, so it can be negative.
  t.estimated_row_count = RowExt::get_i64(row, "estimated_row_count");
  // The SQL tests relkind first, so views and materialized views arrive as false. A table of two
  // foreign-key columns has 2 keyed and 0 other columns and gives true; one extra plain column
  // makes the second count 1 and the flag false.
  t.is_join_table = RowExt::get_bool(row, "is_join_table");
  return t;
}

// The coroutine keeps conn by reference, so the caller must keep the connection alive until the
// result arrives.
boost::asio::awaitable<Result<std::vector<std::string>>> PostgresIntrospector::list_databases(
    const DatabaseConnection& conn) {
  auto op = listing::fetch_texts(conn, list_databases_sql, "datname");
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::postgres
