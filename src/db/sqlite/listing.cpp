/*
 * Reads the catalogue listings out of sqlite_master and turns the rows into schema and table
 * records. The table listing first tries one statement that also brings the join columns for each
 * table. If that fails, it reads the bare names and asks about each table separately, so both
 * paths end in the same loop.
 */
#include "db/sqlite/listing.hpp"

#include "db/sqlite/catalog.hpp"

namespace vellumdock::db::sqlite {

using types::NamedRow;
using types::ObjectKind;
using types::RowExt;
using types::SchemaInfo;
using types::TableInfo;

// LIKE ignores ASCII letter case; the escaped "_" matches only itself.
const std::string_view list_schemas_sql = R"sql(
                SELECT
                    SUM(CASE WHEN type = 'table' AND name NOT LIKE 'sqlite\_%' ESCAPE '\' THEN 1 ELSE 0 END) AS table_count,
                    SUM(CASE WHEN type = 'view' THEN 1 ELSE 0 END) AS view_count
                FROM sqlite_master)sql";

const std::string list_tables_sql = std::string(R"sql(
                SELECT m.name AS name, m.type AS type, )sql") +
                                    std::string(SqliteIntrospector::join_columns_select) + R"sql(
                FROM sqlite_master m
                WHERE m.type IN ('table', 'view')
                  AND m.name NOT LIKE 'sqlite\_%' ESCAPE '\'
                ORDER BY m.name)sql";

// Same filter and order as list_tables_sql, so the loop in list_tables can take rows from either
// statement.
const std::string_view list_names_sql = R"sql(
                SELECT name, type
                FROM sqlite_master
                WHERE type IN ('table', 'view')
                  AND name NOT LIKE 'sqlite\_%' ESCAPE '\'
                ORDER BY name)sql";

// An aggregate without GROUP BY gives exactly one row even when sqlite_master is empty, which is
// why a single row is fetched.
boost::asio::awaitable<Result<std::vector<SchemaInfo>>> list_schemas(const DatabaseConnection& conn) {
  auto op = conn.fetch_named_one(list_schemas_sql);
  auto row = co_await std::move(op);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return std::vector<SchemaInfo>{
      SchemaInfo{"main", RowExt::get_i64(*row, "table_count"), RowExt::get_i64(*row, "view_count")}};
}

boost::asio::awaitable<Result<std::vector<TableInfo>>> list_tables(const DatabaseConnection& conn) {
  auto op = conn.fetch_named(list_tables_sql);
  auto rows = co_await std::move(op);
  // The folded statement fails when one table is a virtual table whose module this build lacks:
  // then the names alone, and one join test per table.
  const bool folded = rows.has_value();
  if (!folded) {
    auto names_op = conn.fetch_named(list_names_sql);
    // This overwrites the first statement's error, so a caller only sees an error when the plain
    // listing fails too.
    rows = co_await std::move(names_op);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
  }
  std::vector<TableInfo> tables;
  tables.reserve(rows->size());
  for (const NamedRow& row : *rows) {
    TableInfo t{"main", RowExt::get_str(row, "name"), ObjectKind::Table, -1, false};
    // Views are settled first and keep the false flag, so neither join test runs for them.
    if (RowExt::get_str(row, "type") == "view") {
      t.object_kind = ObjectKind::View;
    } else if (!folded) {
      auto test = SqliteIntrospector::detect_join_table(conn, t.name);
      // Awaited inside the loop, so the fallback costs at least one more step per table.
      t.is_join_table = co_await std::move(test);
    } else if (types::validate_identifier(t.name)) {
      // A name the describe path would refuse is no join table, as detect_join_table answers.
      t.is_join_table = SqliteIntrospector::join_verdict(row).value_or(false);
    }
    tables.push_back(std::move(t));
  }
  co_return tables;
}

}  // namespace vellumdock::db::sqlite
