#include "db/sqlite/catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "db/schema/cache.hpp"
#include "db/sqlite/dialect.hpp"
#include "db/types/value.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::sqlite {

namespace asio = boost::asio;
using introspector::SchemaIntrospector;
using types::DbValue;
using types::NamedRow;
using types::ObjectKind;
using types::RowExt;

namespace {

constexpr std::string_view user_tables_sql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
constexpr std::string_view object_kind_sql =
    "SELECT type FROM sqlite_master WHERE name = ? COLLATE NOCASE AND type IN ('table', 'view')";

// `head` followed by the escaped name between double quotes and `tail`.
std::string with_name(std::string_view head, std::string_view name, std::string_view tail) {
  std::string sql(head);
  sql.push_back('"');
  sql.append(escape_ident(name));
  sql.push_back('"');
  sql.append(tail);
  return sql;
}

std::string pragma(std::string_view which, std::string_view name) {
  std::string head = "PRAGMA ";
  head.append(which).append("(");
  return with_name(head, name, ")");
}

// The rows of PRAGMA which("name") for a name that passes the check.
asio::awaitable<Result<std::vector<NamedRow>>> read_pragma(const DatabaseConnection& conn, std::string_view which,
                                                           std::string_view name) {
  if (auto valid = types::validate_identifier(name); !valid) co_return std::unexpected(std::move(valid.error()));
  const std::string sql = pragma(which, name);
  auto op = conn.fetch_named(sql);
  co_return co_await std::move(op);
}

ColumnInfo column_from_row(const NamedRow& row) {
  ColumnInfo c;
  c.name = RowExt::get_str(row, "name");
  c.data_type = RowExt::get_str(row, "type");
  c.column_kind = SqliteDialect::column_kind_from_sqlite_type(c.data_type);
  c.is_nullable = RowExt::get_i64(row, "notnull") == 0;
  c.column_default = RowExt::get_optional_str(row, "dflt_value");
  c.is_primary_key = RowExt::get_i64(row, "pk") > 0;
  c.ordinal_position = RowExt::get_i32(row, "cid");
  return c;
}

// A key under construction; `implicit_target` when its parent was named without columns.
struct PendingKey {
  ForeignKeyInfo key;
  bool implicit_target = false;
};

// foreign_key_list rows of `from_table` folded into one record per key number, in first-seen
// order. With `parent`, only rows whose parent is that table (ASCII case ignored), and the
// records name it as given.
std::vector<PendingKey> group_key_rows(const std::vector<NamedRow>& rows, std::string_view schema,
                                       std::string_view from_table, std::optional<std::string_view> parent) {
  std::vector<PendingKey> keys;
  std::unordered_map<std::int64_t, std::size_t> by_id;
  for (const NamedRow& row : rows) {
    std::string to_table = RowExt::get_str(row, "table");
    if (parent && !text::equals_ascii_ci(to_table, *parent)) continue;
    const std::int64_t id = RowExt::get_i64(row, "id");
    std::optional<std::string> to = RowExt::get_optional_str(row, "to");
    auto [at, inserted] = by_id.try_emplace(id, keys.size());
    if (inserted) {
      PendingKey& pending = keys.emplace_back();
      ForeignKeyInfo& key = pending.key;
      key.constraint_name = "fk_";
      key.constraint_name.append(from_table).append("_").append(std::to_string(id));
      key.from_schema = std::string(schema);
      key.from_table = std::string(from_table);
      key.to_schema = std::string(schema);
      key.to_table = parent ? std::string(*parent) : std::move(to_table);
      pending.implicit_target = !to.has_value();
    }
    ForeignKeyInfo& key = keys[at->second].key;
    key.from_columns.push_back(RowExt::get_str(row, "from"));
    key.to_columns.push_back(std::move(to).value_or(std::string()));
  }
  return keys;
}

// The primary-key columns of a table in key order; none for a missing table or a name that
// fails the check (it cannot be read).
asio::awaitable<Result<std::vector<std::string>>> primary_key_columns(const DatabaseConnection& conn,
                                                                      std::string_view table) {
  if (!types::validate_identifier(table)) co_return std::vector<std::string>{};
  auto op = read_pragma(conn, "table_info", table);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::int64_t, std::string>> ranked;
  for (const NamedRow& row : *rows) {
    if (const std::int64_t pk = RowExt::get_i64(row, "pk"); pk > 0) ranked.emplace_back(pk, RowExt::get_str(row, "name"));
  }
  std::ranges::stable_sort(ranked, {}, &std::pair<std::int64_t, std::string>::first);
  std::vector<std::string> names;
  names.reserve(ranked.size());
  for (auto& [rank, name] : ranked) names.push_back(std::move(name));
  co_return names;
}

// Gives keys named without parent columns the parent's primary-key columns, position by
// position, each parent read once; entries past the key's end stay empty.
asio::awaitable<Result<std::vector<ForeignKeyInfo>>> finish_keys(const DatabaseConnection& conn,
                                                                 std::vector<PendingKey> pending) {
  std::unordered_map<std::string, std::vector<std::string>> parents;
  std::vector<ForeignKeyInfo> keys;
  keys.reserve(pending.size());
  for (PendingKey& p : pending) {
    if (p.implicit_target) {
      auto found = parents.find(p.key.to_table);
      if (found == parents.end()) {
        auto op = primary_key_columns(conn, p.key.to_table);
        auto columns = co_await std::move(op);
        if (!columns) co_return std::unexpected(std::move(columns.error()));
        found = parents.emplace(p.key.to_table, std::move(*columns)).first;
      }
      const std::vector<std::string>& pk = found->second;
      for (std::size_t i = 0; i < p.key.to_columns.size() && i < pk.size(); ++i) {
        if (p.key.to_columns[i].empty()) p.key.to_columns[i] = pk[i];
      }
    }
    keys.push_back(std::move(p.key));
  }
  co_return keys;
}

}  // namespace

std::string escape_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

asio::awaitable<Result<std::vector<ColumnInfo>>> SqliteIntrospector::get_columns(const DatabaseConnection& conn,
                                                                                 std::string_view table) {
  auto op = read_pragma(conn, "table_info", table);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<ColumnInfo> columns;
  columns.reserve(rows->size());
  for (const NamedRow& row : *rows) columns.push_back(column_from_row(row));
  co_return columns;
}

asio::awaitable<Result<std::vector<IndexInfo>>> SqliteIntrospector::get_indexes(const DatabaseConnection& conn,
                                                                                std::string_view table) {
  auto list_op = read_pragma(conn, "index_list", table);
  auto rows = co_await std::move(list_op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<IndexInfo> indexes;
  indexes.reserve(rows->size());
  for (const NamedRow& row : *rows) {
    IndexInfo index;
    index.name = RowExt::get_str(row, "name");
    if (!types::validate_identifier(index.name)) continue;
    index.is_unique = RowExt::get_i64(row, "unique") == 1;
    index.is_primary = RowExt::get_str(row, "origin") == "pk";
    index.index_type = "btree";
    auto info_op = read_pragma(conn, "index_info", index.name);
    auto parts = co_await std::move(info_op);
    if (parts) {  // a failed read leaves the index without columns
      index.columns.reserve(parts->size());
      for (const NamedRow& part : *parts) index.columns.push_back(RowExt::get_str(part, "name"));
    }
    indexes.push_back(std::move(index));
  }
  co_return indexes;
}

asio::awaitable<Result<ResolvedColumns>> SqliteIntrospector::resolve_columns(const DatabaseConnection& conn,
                                                                             std::string_view schema,
                                                                             std::string_view table) {
  const std::shared_ptr<schema::SchemaCache>& cache = conn.schema_cache();
  std::string key = conn.cache_key(schema, table);
  if (cache) {
    auto lookup = cache->get_resolved_columns(key);
    auto found = co_await std::move(lookup);
    if (found) co_return std::move(*found);
  }
  auto op = get_columns(conn, table);
  auto columns = co_await std::move(op);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  ResolvedColumns resolved = ResolvedColumns::from_columns(*columns);
  if (cache) {
    auto store = cache->put_resolved_columns(std::move(key), resolved);
    co_await std::move(store);
  }
  co_return resolved;
}

asio::awaitable<Result<ColumnKinds>> SqliteIntrospector::resolve_column_types(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view table) {
  auto op = resolve_columns(conn, schema, table);
  auto resolved = co_await std::move(op);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return std::move(resolved->column_kinds);
}

asio::awaitable<Result<std::vector<ForeignKeyInfo>>> SqliteIntrospector::get_foreign_keys(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  auto op = read_pragma(conn, "foreign_key_list", table);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto finish = finish_keys(conn, group_key_rows(*rows, schema, table, std::nullopt));
  co_return co_await std::move(finish);
}

asio::awaitable<Result<std::vector<ForeignKeyInfo>>> SqliteIntrospector::get_inverse_foreign_keys(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  auto list_op = conn.fetch_named(user_tables_sql);
  auto tables = co_await std::move(list_op);
  if (!tables) co_return std::unexpected(std::move(tables.error()));
  std::vector<PendingKey> pending;
  for (const NamedRow& listed : *tables) {
    const std::string name = RowExt::get_str(listed, "name");
    if (!types::validate_identifier(name)) continue;  // cannot be read; not scanned
    auto keys_op = read_pragma(conn, "foreign_key_list", name);
    auto rows = co_await std::move(keys_op);
    if (!rows) continue;  // counts as having no keys
    for (PendingKey& key : group_key_rows(*rows, schema, name, table)) pending.push_back(std::move(key));
  }
  auto finish = finish_keys(conn, std::move(pending));
  co_return co_await std::move(finish);
}

asio::awaitable<bool> SqliteIntrospector::detect_join_table(const DatabaseConnection& conn, std::string_view table) {
  auto keys_op = read_pragma(conn, "foreign_key_list", table);
  auto key_rows = co_await std::move(keys_op);
  if (!key_rows || key_rows->size() < 2) co_return false;
  std::vector<std::string> key_columns;  // one entry per row: a column in two keys counts twice
  key_columns.reserve(key_rows->size());
  for (const NamedRow& row : *key_rows) key_columns.push_back(RowExt::get_str(row, "from"));
  auto columns_op = read_pragma(conn, "table_info", table);
  auto column_rows = co_await std::move(columns_op);
  if (!column_rows) co_return false;
  for (const NamedRow& row : *column_rows) {
    if (RowExt::get_i64(row, "pk") > 0) continue;
    if (std::ranges::find(key_columns, RowExt::get_str(row, "name")) == key_columns.end()) co_return false;
  }
  co_return true;
}

asio::awaitable<Result<std::vector<Relationship>>> SqliteIntrospector::get_relationships(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table, const JoinTableVerdicts& known) {
  auto out_op = get_foreign_keys(conn, schema, table);
  auto outgoing = co_await std::move(out_op);
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  auto in_op = get_inverse_foreign_keys(conn, schema, table);
  auto incoming = co_await std::move(in_op);
  if (!incoming) co_return std::unexpected(std::move(incoming.error()));
  auto build = SchemaIntrospector::build_relationships(conn, schema, table, *outgoing, *incoming, known);
  co_return co_await std::move(build);
}

asio::awaitable<Result<TableDescription>> SqliteIntrospector::describe_table(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view table) {
  if (auto valid = types::validate_identifier(table); !valid) co_return std::unexpected(std::move(valid.error()));
  TableDescription d;
  d.table.schema = std::string(schema);
  d.table.name = std::string(table);
  // The copies, not the borrowed views, from here on.
  const std::string& s = d.table.schema;
  const std::string& t = d.table.name;

  auto columns_op = get_columns(conn, t);
  auto columns = co_await std::move(columns_op);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  d.columns = std::move(*columns);

  auto out_op = get_foreign_keys(conn, s, t);
  auto outgoing = co_await std::move(out_op);
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  d.foreign_keys = std::move(*outgoing);

  auto in_op = get_inverse_foreign_keys(conn, s, t);
  auto incoming = co_await std::move(in_op);
  if (!incoming) co_return std::unexpected(std::move(incoming.error()));
  d.inverse_foreign_keys = std::move(*incoming);

  auto index_op = get_indexes(conn, t);
  auto indexes = co_await std::move(index_op);
  if (!indexes) co_return std::unexpected(std::move(indexes.error()));
  d.indexes = std::move(*indexes);

  auto join_op = detect_join_table(conn, t);
  d.table.is_join_table = co_await std::move(join_op);

  const std::vector<DbValue> name_param{DbValue::Text{t}};
  auto kind_op = conn.fetch_named_optional(object_kind_sql, name_param);
  auto kind_row = co_await std::move(kind_op);
  if (!kind_row) co_return std::unexpected(std::move(kind_row.error()));
  const bool is_view = *kind_row && RowExt::get_str(**kind_row, "type") == "view";
  d.table.object_kind = is_view ? ObjectKind::View : ObjectKind::Table;
  if (is_view) {
    d.table.estimated_row_count = -1;
    co_return d;
  }

  const std::string count_sql = with_name("SELECT COUNT(*) AS cnt FROM ", t, "");
  auto count_op = conn.fetch_named(count_sql);
  auto counted = co_await std::move(count_op);
  d.table.estimated_row_count = counted && !counted->empty() ? RowExt::get_i64(counted->front(), "cnt") : -1;

  const JoinTableVerdicts none;  // every referencing table takes the test
  auto rel_op = SchemaIntrospector::build_relationships(conn, s, t, d.foreign_keys, d.inverse_foreign_keys, none);
  auto relationships = co_await std::move(rel_op);
  if (!relationships) co_return std::unexpected(std::move(relationships.error()));
  d.relationships = std::move(*relationships);
  co_return d;
}

}  // namespace vellumdock::db::sqlite
