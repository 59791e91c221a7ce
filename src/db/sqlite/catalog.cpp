#include "db/sqlite/catalog.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/relationships.hpp"
#include "db/schema/cache.hpp"
#include "db/sqlite/catalog_session.hpp"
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

// Every user table's key rows toward one parent (?), ASCII case ignored as SQLite resolves
// parents, tables in catalogue order and each table's rows in its own order; with each row, what
// the join-table rule reads of its table: the "from" of every key row and the columns outside the
// primary key. One statement rather than one per table and two per join test: a description
// pays for each statement far more than for the rows.
const std::string incoming_keys_sql =
    std::string("SELECT m.name AS from_table, f.id AS id, f.\"table\" AS \"table\", f.\"from\" AS \"from\", "
                "f.\"to\" AS \"to\", ") +
    std::string(SqliteIntrospector::join_columns_select) +
    " FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
    "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND f.\"table\" = ? COLLATE NOCASE "
    "ORDER BY m.rowid, f.id, f.seq";
// The type filter keeps out indexes and triggers, which sqlite_master lists as well.
constexpr std::string_view object_kind_sql =
    "SELECT type FROM sqlite_master WHERE name = ? COLLATE NOCASE AND type IN ('table', 'view')";

// `head` followed by the escaped name between double quotes and `tail`.
std::string with_name(std::string_view head, std::string_view name, std::string_view tail) {
  // An identifier cannot be a bound parameter, so it is spliced into the text; doubling its inner
  // quotes keeps the whole name inside one quoted identifier.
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
Result<std::vector<NamedRow>> read_pragma(CatalogSession& s, std::string_view which, std::string_view name) {
  if (auto valid = types::validate_identifier(name); !valid) return std::unexpected(std::move(valid.error()));
  return s.fetch_named(pragma(which, name));
}

// Maps one table_info row. SQLite reports `pk` as 0 outside the primary key and as the 1-based
// place within it otherwise, so the second column of a composite key has 2 and still counts. `cid`
// starts at 0. The kind is worked out from the declared type, which must be set first.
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

// The join-table rule: two or more key rows, and every column outside the primary key in a key.
bool join_table_rule(const std::vector<std::string>& key_columns, const std::vector<std::string>& other_columns) {
  // The count is of key rows, and a composite key gives one per column. A table with keys on
  // user_id and role_id and both in its primary key has no other columns, so all_of over the empty
  // list makes it a join table; an extra created_at outside the primary key makes it an ordinary
  // one.
  if (key_columns.size() < 2) return false;
  return std::ranges::all_of(other_columns, [&](const std::string& name) {
    return std::ranges::find(key_columns, name) != key_columns.end();
  });
}

// A JSON array of texts; nothing for anything else.
std::optional<std::vector<std::string>> text_array(const std::string& json_text) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and so ends
  // as nullopt on the next line.
  const auto json = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(json.size());
  for (const auto& item : json) {
    // One item that is not a text rejects the whole array, so no verdict is drawn from a partial
    // column list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A key under construction; `implicit_target` when its parent was named without columns.
struct PendingKey {
  ForeignKeyInfo key;
  bool implicit_target = false;
};

// foreign_key_list rows of `from_table` folded into one record per key number, in first-seen
// order. With `parent`, only rows whose parent is that table (ASCII case ignored), and the
// records name it as given.
std::vector<PendingKey> group_key_rows(std::span<const NamedRow> rows, std::string_view schema,
                                       std::string_view from_table, std::optional<std::string_view> parent) {
  std::vector<PendingKey> keys;
  // Maps a key number to its place in `keys`. An index is stored because emplace_back may move the
  // records and would leave a pointer dangling. Key numbers are unique only within one table, so
  // `rows` must come from a single table.
  std::unordered_map<std::int64_t, std::size_t> by_id;
  for (const NamedRow& row : rows) {
    std::string to_table = RowExt::get_str(row, "table");
    if (parent && !text::equals_ascii_ci(to_table, *parent)) continue;
    const std::int64_t id = RowExt::get_i64(row, "id");
    std::optional<std::string> to = RowExt::get_optional_str(row, "to");
    // keys.size() is the place the new record is about to take. Rows with ids 0, 0, 1 give two
    // records: the first row of each id creates one, and the second row of id 0 only adds its
    // columns.
    auto [at, inserted] = by_id.try_emplace(id, keys.size());
    if (inserted) {
      PendingKey& pending = keys.emplace_back();
      ForeignKeyInfo& key = pending.key;
      key.constraint_name = "fk_";
      // SQLite's foreign_key_list reports no constraint name, so one is made from table and key
      // number: key 0 of orders becomes fk_orders_0.
      key.constraint_name.append(from_table).append("_").append(std::to_string(id));
      key.from_schema = std::string(schema);
      key.from_table = std::string(from_table);
      key.to_schema = std::string(schema);
      key.to_table = parent ? std::string(*parent) : std::move(to_table);
      // SQLite reports a NULL "to" when REFERENCES names a parent without columns. That holds for
      // all columns of a key or for none, so its first row decides.
      pending.implicit_target = !to.has_value();
    }
    ForeignKeyInfo& key = keys[at->second].key;
    key.from_columns.push_back(RowExt::get_str(row, "from"));
    // An empty text holds the place of a missing parent column, so from_columns and to_columns
    // stay equally long and pair up by position until finish_keys fills the gaps.
    key.to_columns.push_back(std::move(to).value_or(std::string()));
  }
  return keys;
}

// The primary-key columns of a table in key order; none for a missing table or a name that
// fails the check (it cannot be read).
Result<std::vector<std::string>> primary_key_columns(CatalogSession& s, std::string_view table) {
  // The parent's name comes from the schema and not from the caller, so a name that cannot be read
  // gives an empty key instead of failing the whole key list.
  if (!types::validate_identifier(table)) return std::vector<std::string>{};
  auto rows = read_pragma(s, "table_info", table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::int64_t, std::string>> ranked;
  for (const NamedRow& row : *rows) {
    if (const std::int64_t pk = RowExt::get_i64(row, "pk"); pk > 0) ranked.emplace_back(pk, RowExt::get_str(row, "name"));
  }
  // table_info lists columns in declaration order, which need not be key order. For columns a, b
  // with PRIMARY KEY (b, a) the ranks are a=2 and b=1, and sorting gives b, a, the order that the
  // key's columns refer to.
  std::ranges::stable_sort(ranked, {}, &std::pair<std::int64_t, std::string>::first);
  std::vector<std::string> names;
  names.reserve(ranked.size());
  for (auto& [rank, name] : ranked) names.push_back(std::move(name));
  return names;
}

// Gives keys named without parent columns the parent's primary-key columns, position by
// position, each parent read once; a position the primary key does not reach stays empty.
Result<std::vector<ForeignKeyInfo>> finish_keys(CatalogSession& s, std::vector<PendingKey> pending) {
  std::unordered_map<std::string, std::vector<std::string>> parents;
  std::vector<ForeignKeyInfo> keys;
  keys.reserve(pending.size());
  for (PendingKey& p : pending) {
    if (p.implicit_target) {
      // The map is keyed by the parent's name as the record spells it. An empty column list is
      // stored too, so a missing parent is not read again for the next key.
      auto found = parents.find(p.key.to_table);
      if (found == parents.end()) {
        auto columns = primary_key_columns(s, p.key.to_table);
        if (!columns) return std::unexpected(std::move(columns.error()));
        found = parents.emplace(p.key.to_table, std::move(*columns)).first;
      }
      const std::vector<std::string>& pk = found->second;
      // Both bounds are needed because a key may have more columns than the parent's primary key.
      // Two empty positions against a primary key of just id become "id" and an empty text.
      for (std::size_t i = 0; i < p.key.to_columns.size() && i < pk.size(); ++i) {
        if (p.key.to_columns[i].empty()) p.key.to_columns[i] = pk[i];
      }
    }
    keys.push_back(std::move(p.key));
  }
  return keys;
}

// An unknown table gives an empty list, not an error. Hidden and generated columns do not appear,
// since table_info leaves them out.
Result<std::vector<ColumnInfo>> columns_of(CatalogSession& s, std::string_view table) {
  auto rows = read_pragma(s, "table_info", table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ColumnInfo> columns;
  columns.reserve(rows->size());
  for (const NamedRow& row : *rows) columns.push_back(column_from_row(row));
  return columns;
}

// Runs index_list once and index_info once per index. A failure of the first is returned, while a
// failure of the second costs only that index its columns.
Result<std::vector<IndexInfo>> indexes_of(CatalogSession& s, std::string_view table) {
  auto rows = read_pragma(s, "index_list", table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IndexInfo> indexes;
  indexes.reserve(rows->size());
  for (const NamedRow& row : *rows) {
    IndexInfo index;
    index.name = RowExt::get_str(row, "name");
    // The name is needed for the index_info read below, so an index whose name fails the check is
    // dropped from the list.
    if (!types::validate_identifier(index.name)) continue;
    index.is_unique = RowExt::get_i64(row, "unique") == 1;
    // `origin` is "pk" only for an index SQLite made for a PRIMARY KEY. A table whose key is a
    // plain INTEGER PRIMARY KEY has no such index, as the rowid serves as its key.
    index.is_primary = RowExt::get_str(row, "origin") == "pk";
    index.index_type = "btree";
    auto parts = read_pragma(s, "index_info", index.name);
    if (parts) {  // a failed read leaves the index without columns
      index.columns.reserve(parts->size());
      for (const NamedRow& part : *parts) index.columns.push_back(RowExt::get_str(part, "name"));
    }
    indexes.push_back(std::move(index));
  }
  return indexes;
}

Result<std::vector<ForeignKeyInfo>> outgoing_keys(CatalogSession& s, std::string_view schema, std::string_view table) {
  auto rows = read_pragma(s, "foreign_key_list", table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return finish_keys(s, group_key_rows(*rows, schema, table, std::nullopt));
}

// Counts by query, since SQLite stores no row count, so the cost grows with the table. -1 means
// the count is unknown, whatever the cause, which lets a description go on without it.
std::int64_t row_count(CatalogSession& s, std::string_view table) {
  if (!types::validate_identifier(table)) return -1;
  // A generated text over a checked, quoted name: no text scan (a table may be called
  // "load_extension").
  auto counted = s.fetch_named_optional(row_count_sql(table), {});
  // The outer test is for a failed statement, the inner one for a missing row; both must pass
  // before the double dereference.
  return counted && *counted ? RowExt::get_i64(**counted, "cnt") : -1;
}

bool join_test(CatalogSession& s, std::string_view table) {
  auto key_rows = read_pragma(s, "foreign_key_list", table);
  // With fewer than two key rows the rule cannot hold, so the column read is spared.
  if (!key_rows || key_rows->size() < 2) return false;
  std::vector<std::string> key_columns;  // one entry per row: a column in two keys counts twice
  key_columns.reserve(key_rows->size());
  for (const NamedRow& row : *key_rows) key_columns.push_back(RowExt::get_str(row, "from"));
  auto column_rows = read_pragma(s, "table_info", table);
  if (!column_rows) return false;
  std::vector<std::string> other_columns;
  for (const NamedRow& row : *column_rows) {
    if (RowExt::get_i64(row, "pk") <= 0) other_columns.push_back(RowExt::get_str(row, "name"));
  }
  return join_table_rule(key_columns, other_columns);
}

// What one run of incoming_keys_sql yields. A table is missing from `verdicts` when its column
// lists could not be read as JSON arrays of texts.
struct IncomingKeys {
  std::vector<ForeignKeyInfo> keys;
  JoinTableVerdicts verdicts;  // of every referencing table, "schema.table"
};

Result<IncomingKeys> incoming_keys(CatalogSession& s, std::string_view schema, std::string_view table) {
  const std::vector<DbValue> parent{DbValue::Text{std::string(table)}};
  auto rows = s.fetch_named(incoming_keys_sql, parent);
  if (!rows) return std::unexpected(std::move(rows.error()));
  IncomingKeys out;
  std::vector<PendingKey> pending;
  // The rows of one referencing table are adjacent; each table is grouped on its own.
  for (auto first = rows->begin(); first != rows->end();) {
    // The query's ORDER BY m.rowid puts the rows of a table side by side. They must be grouped per
    // table because key numbers start again in each: key 0 of orders and key 0 of invoices would
    // otherwise merge into one record.
    const std::string name = RowExt::get_str(*first, "from_table");
    auto last = std::find_if(first, rows->end(),
                             [&name](const NamedRow& row) { return RowExt::get_str(row, "from_table") != name; });
    // A table whose name the other reads could not take is left out, as everywhere.
    if (types::validate_identifier(name)) {
      // Giving `table` as the parent makes the records spell it as the caller did, even where the
      // schema uses another letter case. It also leaves finish_keys a single parent name to look
      // up.
      for (PendingKey& key : group_key_rows(std::span(first, last), schema, name, table)) {
        pending.push_back(std::move(key));
      }
      // Each row carries the column lists of its whole table, so the first row of the group is
      // enough.
      if (const auto verdict = SqliteIntrospector::join_verdict(*first)) {
        std::string verdict_key(schema);
        verdict_key.append(".").append(name);
        out.verdicts.insert_or_assign(std::move(verdict_key), *verdict);
      }
    }
    first = last;
  }
  // Runs after the scan so that all implicit keys share one read of the parent's primary key.
  auto keys = finish_keys(s, std::move(pending));
  if (!keys) return std::unexpected(std::move(keys.error()));
  out.keys = std::move(*keys);
  return out;
}

// The relationship rules over key lists already read: a referencing table without a verdict is
// tested, each join table's own keys read, one incoming key after another as the rules ask.
Result<std::vector<Relationship>> relationships_of(CatalogSession& s, std::string_view schema, std::string_view table,
                                                   std::span<const ForeignKeyInfo> outgoing,
                                                   std::span<const ForeignKeyInfo> incoming,
                                                   const JoinTableVerdicts& verdicts) {
  // Both callbacks use the session already open, so they must run before it ends. The first is the
  // fallback for a table without a verdict; the second reads the keys through which a join table
  // reaches its far side.
  auto far = relationships::read_join_table_keys(
      incoming, verdicts, [&s](const ForeignKeyInfo& key) { return join_test(s, key.from_table); },
      [&s](const ForeignKeyInfo& key) { return outgoing_keys(s, key.from_schema, key.from_table); });
  if (!far) return std::unexpected(std::move(far.error()));
  return relationships::assemble(db::schema::DatabaseEngine::Sqlite, schema, table, outgoing, incoming, std::move(*far));
}

// The verdicts the scan found, under the caller's.
JoinTableVerdicts with_known(JoinTableVerdicts found, const JoinTableVerdicts& known) {
  // A caller's entry replaces the scanned one for the same "schema.table": found false and known
  // true gives true.
  for (const auto& [key, verdict] : known) found.insert_or_assign(key, verdict);
  return found;
}

// Gathers everything about one table or view within a single session. A failed read ends the
// description with its error, except for the row count, which turns into -1, and the reads of
// single indexes.
Result<TableDescription> describe(CatalogSession& s, const std::string& schema, const std::string& table) {
  TableDescription d;
  d.table.schema = schema;
  d.table.name = table;
  // Refers to the string inside `d`, so `d.table.name` must keep its value until the last read
  // below.
  const std::string& t = d.table.name;

  auto columns = columns_of(s, t);
  if (!columns) return std::unexpected(std::move(columns.error()));
  d.columns = std::move(*columns);

  auto outgoing = outgoing_keys(s, schema, t);
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  d.foreign_keys = std::move(*outgoing);

  auto incoming = incoming_keys(s, schema, t);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  // Only the keys are moved out; incoming->verdicts is still needed for the relationships at the
  // end.
  d.inverse_foreign_keys = std::move(incoming->keys);

  auto indexes = indexes_of(s, t);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  d.indexes = std::move(*indexes);

  // The join test's two reads are the columns and keys already read.
  std::vector<std::string> key_columns, other_columns;
  // Adds one entry per key column, which matches the one entry per key row that join_test counts.
  for (const ForeignKeyInfo& key : d.foreign_keys) key_columns.insert(key_columns.end(), key.from_columns.begin(), key.from_columns.end());
  for (const ColumnInfo& c : d.columns) {
    if (!c.is_primary_key) other_columns.push_back(c.name);
  }
  d.table.is_join_table = join_table_rule(key_columns, other_columns);

  const std::vector<DbValue> name_param{DbValue::Text{t}};
  auto kind_row = s.fetch_named_optional(object_kind_sql, name_param);
  if (!kind_row) return std::unexpected(std::move(kind_row.error()));
  // A name sqlite_master does not list gives no row and is described as a table.
  const bool is_view = *kind_row && RowExt::get_str(**kind_row, "type") == "view";
  d.table.object_kind = is_view ? ObjectKind::View : ObjectKind::Table;
  // Counting a view would run its whole query, so it gets -1. It also leaves before the
  // relationship rules, so `relationships` keeps its default.
  if (is_view) {
    d.table.estimated_row_count = -1;
    return d;
  }

  d.table.estimated_row_count = row_count(s, t);

  // No verdicts come from a caller here, so those of the incoming scan are used as they are.
  auto relationships =
      relationships_of(s, schema, t, d.foreign_keys, d.inverse_foreign_keys, incoming->verdicts);
  if (!relationships) return std::unexpected(std::move(relationships.error()));
  d.relationships = std::move(*relationships);
  return d;
}

}  // namespace

// Doubles each double quote, so a"b becomes a""b. The surrounding quotes are not added; with_name
// puts them on, and other callers must do the same.
std::string escape_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out;
}

// The alias `cnt` is the column row_count reads, so both must change together. The name is escaped
// here but not checked; row_count does that first.
std::string row_count_sql(std::string_view table) { return with_name("SELECT COUNT(*) AS cnt FROM ", table, ""); }

// Returns -1 for a refused name, a session that fails or a count that fails, so a caller cannot
// tell these apart. An empty table gives 0.
asio::awaitable<std::int64_t> exact_row_count(const DatabaseConnection& conn, std::string_view table) {
  if (!types::validate_identifier(table)) co_return -1;
  // The callable owns a copy of the name, so it does not depend on the caller's view while the
  // session runs.
  auto op = run_catalog_session<std::int64_t>(
      conn, [t = std::string(table)](CatalogSession& s) -> Result<std::int64_t> { return row_count(s, t); });
  auto counted = co_await std::move(op);
  co_return counted.value_or(-1);
}

asio::awaitable<Result<std::vector<ColumnInfo>>> SqliteIntrospector::get_columns(const DatabaseConnection& conn,
                                                                                 std::string_view table) {
  // Checked before the session is started, so a refused name costs no work on the connection.
  if (auto valid = types::validate_identifier(table); !valid) co_return std::unexpected(std::move(valid.error()));
  auto op = run_catalog_session<std::vector<ColumnInfo>>(
      conn, [t = std::string(table)](CatalogSession& s) { return columns_of(s, t); });
  co_return co_await std::move(op);
}

// A refused table name is an error here, whereas a refused index name inside indexes_of only drops
// that index.
asio::awaitable<Result<std::vector<IndexInfo>>> SqliteIntrospector::get_indexes(const DatabaseConnection& conn,
                                                                                std::string_view table) {
  if (auto valid = types::validate_identifier(table); !valid) co_return std::unexpected(std::move(valid.error()));
  auto op = run_catalog_session<std::vector<IndexInfo>>(
      conn, [t = std::string(table)](CatalogSession& s) { return indexes_of(s, t); });
  co_return co_await std::move(op);
}

// Gives code that already holds a session the same column read, without starting another one and
// without the schema cache.
Result<std::vector<ColumnInfo>> SqliteIntrospector::read_columns(CatalogSession& s, std::string_view table) {
  return columns_of(s, table);
}

// nullopt stands for both "no cache" and "not cached", so the caller handles the two alike by
// reading the columns.
asio::awaitable<std::optional<ResolvedColumns>> SqliteIntrospector::cached_columns(const DatabaseConnection& conn,
                                                                                  std::string_view schema,
                                                                                  std::string_view table) {
  const std::shared_ptr<schema::SchemaCache>& cache = conn.schema_cache();
  if (!cache) co_return std::nullopt;
  const std::string key = conn.cache_key(schema, table);  // the lookup borrows it until it ends
  auto lookup = cache->get_resolved_columns(key);
  co_return co_await std::move(lookup);
}

// Does nothing for a connection without a cache. The key is built from schema and table just as in
// cached_columns; the two must stay alike or stored columns are never found.
asio::awaitable<void> SqliteIntrospector::store_columns(const DatabaseConnection& conn, std::string_view schema,
                                                        std::string_view table, ResolvedColumns resolved) {
  const std::shared_ptr<schema::SchemaCache>& cache = conn.schema_cache();
  if (!cache) co_return;
  auto store = cache->put_resolved_columns(conn.cache_key(schema, table), std::move(resolved));
  co_await std::move(store);
}

// Looks in the cache, reads the table on a miss and stores the result. An error returns before the
// store, so a failed read is not remembered and the next call tries again.
asio::awaitable<Result<ResolvedColumns>> SqliteIntrospector::resolve_columns(const DatabaseConnection& conn,
                                                                             std::string_view schema,
                                                                             std::string_view table) {
  auto lookup = cached_columns(conn, schema, table);
  if (auto found = co_await std::move(lookup)) co_return std::move(*found);
  auto op = get_columns(conn, table);
  auto columns = co_await std::move(op);
  if (!columns) co_return std::unexpected(std::move(columns.error()));
  ResolvedColumns resolved = ResolvedColumns::from_columns(*columns);
  // Passed as a copy, because `resolved` is still returned after the store.
  auto store = store_columns(conn, schema, table, resolved);
  co_await std::move(store);
  co_return resolved;
}

// Takes only the kinds from resolve_columns, so it shares that cache entry and fills it on a miss.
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
  if (auto valid = types::validate_identifier(table); !valid) co_return std::unexpected(std::move(valid.error()));
  auto op = run_catalog_session<std::vector<ForeignKeyInfo>>(
      conn, [s = std::string(schema), t = std::string(table)](CatalogSession& session) {
        return outgoing_keys(session, s, t);
      });
  co_return co_await std::move(op);
}

// Makes no identifier check, since the name is bound as a parameter. For a name that would fail
// it, explicit parent columns are still reported, while implicit ones stay empty.
asio::awaitable<Result<std::vector<ForeignKeyInfo>>> SqliteIntrospector::get_inverse_foreign_keys(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  auto op = run_catalog_session<std::vector<ForeignKeyInfo>>(
      conn, [s = std::string(schema), t = std::string(table)](CatalogSession& session) -> Result<std::vector<ForeignKeyInfo>> {
        auto incoming = incoming_keys(session, s, t);
        if (!incoming) return std::unexpected(std::move(incoming.error()));
        // The keys are a member of a local, which a plain return would copy; the move hands them
        // over.
        return std::move(incoming->keys);
      });
  co_return co_await std::move(op);
}

// Expects a row selected with join_columns_select, whose two JSON arrays it reads. nullopt means
// "unknown", not "no": relationships_of then tests the table with join_test.
std::optional<bool> SqliteIntrospector::join_verdict(const NamedRow& row) {
  const auto key_columns = text_array(RowExt::get_str(row, "key_columns"));
  const auto other_columns = text_array(RowExt::get_str(row, "other_columns"));
  if (!key_columns || !other_columns) return std::nullopt;
  return join_table_rule(*key_columns, *other_columns);
}

// Every failure, from a refused name to a failed session, reads as false, so false is no proof
// that the table was examined.
asio::awaitable<bool> SqliteIntrospector::detect_join_table(const DatabaseConnection& conn, std::string_view table) {
  if (!types::validate_identifier(table)) co_return false;
  auto op = run_catalog_session<bool>(conn, [t = std::string(table)](CatalogSession& s) -> Result<bool> {
    return join_test(s, t);
  });
  auto verdict = co_await std::move(op);
  co_return verdict.value_or(false);
}

// Reads both key directions in one session and applies the relationship rules to them. `known` is
// copied into the callable like the names, and its entries win over what the scan finds.
asio::awaitable<Result<std::vector<Relationship>>> SqliteIntrospector::get_relationships(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table, const JoinTableVerdicts& known) {
  if (auto valid = types::validate_identifier(table); !valid) co_return std::unexpected(std::move(valid.error()));
  auto op = run_catalog_session<std::vector<Relationship>>(
      conn, [s = std::string(schema), t = std::string(table), known](CatalogSession& session)
                -> Result<std::vector<Relationship>> {
        auto outgoing = outgoing_keys(session, s, t);
        if (!outgoing) return std::unexpected(std::move(outgoing.error()));
        auto incoming = incoming_keys(session, s, t);
        if (!incoming) return std::unexpected(std::move(incoming.error()));
        // Moves out the verdicts alone, so incoming->keys can still be used on the next line.
        const JoinTableVerdicts verdicts = with_known(std::move(incoming->verdicts), known);
        return relationships_of(session, s, t, *outgoing, incoming->keys, verdicts);
      });
  co_return co_await std::move(op);
}

// Checks the name once for all the reads in describe, then runs them in one session. The result
// does not go through the schema cache.
asio::awaitable<Result<TableDescription>> SqliteIntrospector::describe_table(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view table) {
  if (auto valid = types::validate_identifier(table); !valid) co_return std::unexpected(std::move(valid.error()));
  auto op = run_catalog_session<TableDescription>(
      conn, [s = std::string(schema), t = std::string(table)](CatalogSession& session) { return describe(session, s, t); });
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::sqlite
