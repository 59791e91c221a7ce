#include "db/sqlite/listing.hpp"

#include "db/sqlite/catalog.hpp"

namespace vellumdock::db::sqlite {

using types::NamedRow;
using types::ObjectKind;
using types::RowExt;
using types::SchemaInfo;
using types::TableInfo;

// LIKE ignores ASCII letter case; the escaped "_" matches only itself.
const std::string_view list_schemas_sql =
    "SELECT\n"
    "  SUM(CASE WHEN type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' THEN 1 ELSE 0 END) AS table_count,\n"
    "  SUM(CASE WHEN type = 'view' THEN 1 ELSE 0 END) AS view_count\n"
    "FROM sqlite_master";

const std::string list_tables_sql = std::string("SELECT m.name AS name, m.type AS type, ") +
                                    std::string(SqliteIntrospector::join_columns_select) +
                                    "\nFROM sqlite_master m\n"
                                    "WHERE m.type IN ('table', 'view')\n"
                                    "  AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\'\n"
                                    "ORDER BY m.name";

const std::string_view list_names_sql =
    "SELECT name, type\n"
    "FROM sqlite_master\n"
    "WHERE type IN ('table', 'view')\n"
    "  AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'\n"
    "ORDER BY name";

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
    rows = co_await std::move(names_op);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
  }
  std::vector<TableInfo> tables;
  tables.reserve(rows->size());
  for (const NamedRow& row : *rows) {
    TableInfo t{"main", RowExt::get_str(row, "name"), ObjectKind::Table, -1, false};
    if (RowExt::get_str(row, "type") == "view") {
      t.object_kind = ObjectKind::View;
    } else if (!folded) {
      auto test = SqliteIntrospector::detect_join_table(conn, t.name);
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
