/*
 * Reads the structure of a MySQL table from information_schema and folds the text rows into
 * catalogue records. The fetch helpers bind the schema and table names to a fixed statement; the
 * row functions then work on the result alone and need no connection. The key readers share one
 * path that differs only by direction, and get_relationships joins both directions before handing
 * them to the shared relationship rules. resolve_columns asks the schema cache first and fills it
 * after a miss, while get_columns goes to the server each time. describe_table awaits the single
 * reads one by one and returns at the first one that reports an error.
 */
#include "db/mysql/catalog.hpp"

#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "db/mysql/dialect.hpp"
#include "db/schema/cache.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::mysql {

namespace asio = boost::asio;
using types::DbValue;
using types::ObjectKind;
using types::RowExt;

// The derived table holds the primary-key column names of this one table, and the LEFT JOIN keeps
// columns outside the key, whose pk.COLUMN_NAME is NULL and so read 'NO'. Its own schema and table
// filter is needed because the join compares column names only: without it an "id" would match the
// "id" key of other tables and come back several times. This makes four markers, the inner pair
// first. The constant is visible outside this file because the header declares it extern; a const
// defined without that stays local.
const std::string_view columns_sql =
    "SELECT\n"
    "c.COLUMN_NAME,\n"
    "c.DATA_TYPE,\n"
    "c.COLUMN_TYPE,\n"
    "c.IS_NULLABLE,\n"
    "c.COLUMN_DEFAULT,\n"
    "c.ORDINAL_POSITION,\n"
    "CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN 'YES' ELSE 'NO' END AS is_pk\n"
    "FROM information_schema.COLUMNS c\n"
    "LEFT JOIN (\n"
    "SELECT COLUMN_NAME\n"
    "FROM information_schema.KEY_COLUMN_USAGE\n"
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
    "AND CONSTRAINT_NAME = 'PRIMARY'\n"
    ") pk ON pk.COLUMN_NAME = c.COLUMN_NAME\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

// The same join as columns_sql with only what resolve_columns reads. COLUMN_TYPE is not selected,
// so enum values cannot be taken from these rows. A change to the key test belongs in both
// statements.
const std::string_view resolve_columns_sql =
    "SELECT\n"
    "c.COLUMN_NAME,\n"
    "c.DATA_TYPE,\n"
    "CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN 'YES' ELSE 'NO' END AS is_pk\n"
    "FROM information_schema.COLUMNS c\n"
    "LEFT JOIN (\n"
    "SELECT COLUMN_NAME\n"
    "FROM information_schema.KEY_COLUMN_USAGE\n"
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
    "AND CONSTRAINT_NAME = 'PRIMARY'\n"
    ") pk ON pk.COLUMN_NAME = c.COLUMN_NAME\n"
    "WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ?\n"
    "ORDER BY c.ORDINAL_POSITION";

// Ungrouped: GROUP_CONCAT would split a name holding a comma and is cut at group_concat_max_len.
const std::string_view indexes_sql =
    "SELECT\n"
    "INDEX_NAME,\n"
    "COLUMN_NAME,\n"
    "CASE WHEN NON_UNIQUE = 0 THEN 'YES' ELSE 'NO' END AS is_unique,\n"
    "INDEX_TYPE\n"
    "FROM information_schema.STATISTICS\n"
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
    "ORDER BY INDEX_NAME, SEQ_IN_INDEX";

// KEY_COLUMN_USAGE also lists the columns of primary and unique keys, with NULL in the REFERENCED_
// columns; the IS NOT NULL test leaves just the foreign keys. ORDINAL_POSITION puts the columns of
// a composite key in their declared order, which collect_key_rows keeps as it appends.
const std::string_view foreign_keys_sql = R"(
            SELECT
                kcu.CONSTRAINT_NAME,
                kcu.TABLE_SCHEMA AS from_schema,
                kcu.TABLE_NAME AS from_table,
                kcu.COLUMN_NAME AS from_column,
                kcu.REFERENCED_TABLE_SCHEMA AS to_schema,
                kcu.REFERENCED_TABLE_NAME AS to_table,
                kcu.REFERENCED_COLUMN_NAME AS to_column
            FROM information_schema.KEY_COLUMN_USAGE kcu
            WHERE kcu.TABLE_SCHEMA = ?
              AND kcu.TABLE_NAME = ?
              AND kcu.REFERENCED_TABLE_NAME IS NOT NULL
            ORDER BY kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION
            )";

// Keys of two tables may share a name: the referencing schema and table keep their order fixed.
const std::string_view inverse_foreign_keys_sql = R"(
            SELECT
                kcu.CONSTRAINT_NAME,
                kcu.TABLE_SCHEMA AS from_schema,
                kcu.TABLE_NAME AS from_table,
                kcu.COLUMN_NAME AS from_column,
                kcu.REFERENCED_COLUMN_NAME AS to_column
            FROM information_schema.KEY_COLUMN_USAGE kcu
            WHERE kcu.REFERENCED_TABLE_SCHEMA = ?
              AND kcu.REFERENCED_TABLE_NAME = ?
              AND kcu.REFERENCED_TABLE_NAME IS NOT NULL
            ORDER BY kcu.CONSTRAINT_NAME, kcu.TABLE_SCHEMA, kcu.TABLE_NAME, kcu.ORDINAL_POSITION
            )";

// DISTINCT because a column that takes part in two foreign keys has two rows here. It must count
// once, or a table with a single such column would seem to have two foreign-key columns.
const std::string_view join_foreign_key_columns_sql = R"(
            SELECT DISTINCT kcu.COLUMN_NAME
            FROM information_schema.KEY_COLUMN_USAGE kcu
            WHERE kcu.TABLE_SCHEMA = ?
              AND kcu.TABLE_NAME = ?
              AND kcu.REFERENCED_TABLE_NAME IS NOT NULL
            )";

const std::string_view join_all_columns_sql =
    "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

const std::string_view join_primary_key_columns_sql = R"(
            SELECT COLUMN_NAME
            FROM information_schema.KEY_COLUMN_USAGE
            WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND CONSTRAINT_NAME = 'PRIMARY'
            )";

// COALESCE turns the NULL that a view has for TABLE_ROWS into -1, and the cast makes the result
// signed, since TABLE_ROWS itself is unsigned and the reader takes a signed 64-bit value.
const std::string_view row_estimate_sql =
    "SELECT CAST(COALESCE(TABLE_ROWS, -1) AS SIGNED) AS cnt FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

const std::string_view object_kind_sql =
    "SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

// One pass with a single state, inside or outside a quoted value. Outside, everything but an
// opening quote is skipped, which disposes of the separating commas; inside, a comma is ordinary
// text. A value is added only at its closing quote.
std::vector<std::string> parse_mysql_enum_values(std::string_view column_type) {
  std::vector<std::string> values;
  // The shortest text accepted is "enum()", six characters, so the size - 6 below cannot wrap
  // around; there it gives an empty body and no values.
  if (column_type.size() < 6 || !column_type.starts_with("enum(") || !column_type.ends_with(')')) return values;
  // Quotes and backslashes are ASCII, so a byte scan steps over whole UTF-8 sequences.
  const std::string_view body = column_type.substr(5, column_type.size() - 6);
  std::string current;
  bool inside = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!inside) {
      if (c == '\'') {
        current.clear();
        inside = true;
      }
      continue;
    }
    // The backslash itself is dropped and the next character loses any special meaning: a\'b reads
    // as a'b without closing the value, and \n gives the letter n, not a line break.
    if (c == '\\') {
      if (i + 1 == body.size()) break;  // nothing to escape: the value stays open
      // The escaped character whole, however many bytes it takes.
      const std::size_t len = text::utf8_sequence(body, i + 1).first;
      current.append(body.substr(i + 1, len));
      // Stops on the last byte of the escaped character, and the loop's own ++i then steps past
      // it. With the backslash at 4 and a two-byte character at 5 and 6, i becomes 6 and the scan
      // goes on at 7.
      i += len;
      continue;
    }
    if (c == '\'') {
      // Two quotes in a row are one literal quote; a quote followed by anything else, or by the
      // end of the body, closes the value. For 'it''s' the quote after "it" sees another one, adds
      // ' and skips it, and the quote after "s" closes "it's".
      if (i + 1 < body.size() && body[i + 1] == '\'') {
        current.push_back('\'');
        ++i;
        continue;
      }
      values.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before it is used again.
      current.clear();
      inside = false;
      continue;
    }
    current.push_back(c);
  }
  // A value still open here is dropped, but those closed before it stay: enum('a','b) gives just
  // "a".
  return values;
}

// Grouping goes through the map, so rows of one index need not be adjacent. The column order
// within an index is simply the row order, which is why indexes_sql sorts by SEQ_IN_INDEX.
std::vector<IndexInfo> group_index_rows(std::span<const NamedRow> rows) {
  std::vector<IndexInfo> indexes;  // first-seen order
  // Maps a name to its position in `indexes`, not to a pointer or reference, because emplace_back
  // may move the elements. Rows (a, x), (b, y), (a, z) give a position 0 and b position 1, and the
  // third row adds z to position 0.
  std::unordered_map<std::string, std::size_t, types::StringHash, std::equal_to<>> at;
  for (const NamedRow& row : rows) {
    std::string name = RowExt::get_str(row, "INDEX_NAME");
    // `name` is passed as an lvalue, so the map keeps a copy and the string can still be compared
    // with "PRIMARY" and then moved into the record, in that order.
    auto [found, inserted] = at.try_emplace(name, indexes.size());
    if (inserted) {
      IndexInfo& index = indexes.emplace_back();
      index.is_unique = RowExt::get_str(row, "is_unique") == "YES";
      index.is_primary = name == "PRIMARY";
      index.index_type = RowExt::get_str(row, "INDEX_TYPE");
      index.name = std::move(name);
    }
    indexes[found->second].columns.push_back(RowExt::get_str(row, "COLUMN_NAME"));
  }
  return indexes;
}

// The rows must come from the statement of the same direction. The incoming statement selects no
// to_schema or to_table, so that side can only come from the arguments.
std::vector<ForeignKeyInfo> collect_key_rows(std::span<const NamedRow> rows, KeyDirection direction,
                                             std::string_view schema, std::string_view table) {
  using Id = std::tuple<std::string, std::string, std::string>;  // from schema, from table, name
  // The differing multipliers keep the parts from cancelling: with a plain XOR, a schema and table
  // of the same name would contribute 0, and swapping the two would give the same hash. A
  // collision costs only time, since the map compares the whole tuple.
  struct IdHash {
    std::size_t operator()(const Id& id) const noexcept {
      const std::hash<std::string> h;
      return h(std::get<0>(id)) ^ (h(std::get<1>(id)) * 31) ^ (h(std::get<2>(id)) * 1009);
    }
  };
  std::vector<ForeignKeyInfo> keys;  // first-seen order
  std::unordered_map<Id, std::size_t, IdHash> at;
  const bool outgoing = direction == KeyDirection::Outgoing;
  for (const NamedRow& row : rows) {
    Id id{RowExt::get_str(row, "from_schema"), RowExt::get_str(row, "from_table"),
          RowExt::get_str(row, "CONSTRAINT_NAME")};
    auto [found, inserted] = at.try_emplace(id, keys.size());
    if (inserted) {
      ForeignKeyInfo& key = keys.emplace_back();
      key.constraint_name = std::get<2>(id);
      key.from_schema = outgoing ? std::string(schema) : std::get<0>(id);
      key.from_table = outgoing ? std::string(table) : std::get<1>(id);
      key.to_schema = outgoing ? RowExt::get_str(row, "to_schema") : std::string(schema);
      key.to_table = outgoing ? RowExt::get_str(row, "to_table") : std::string(table);
    }
    // Looked up again by position for new and known keys alike. Both columns come from the same
    // row, so from_columns[i] refers to to_columns[i]. A key over (a, b) that references (x, y)
    // arrives as two rows and ends as one record with two pairs.
    ForeignKeyInfo& key = keys[found->second];
    key.from_columns.push_back(RowExt::get_str(row, "from_column"));
    key.to_columns.push_back(RowExt::get_str(row, "to_column"));
  }
  return keys;
}

namespace {

// The schema then the table, as fresh text values; `twice` for the column statements.
std::vector<DbValue> name_params(std::string_view schema, std::string_view table, bool twice = false) {
  std::vector<DbValue> params;
  params.reserve(twice ? 4 : 2);
  for (int i = 0; i < (twice ? 2 : 1); ++i) {
    params.emplace_back(DbValue::Text{std::string(schema)});
    params.emplace_back(DbValue::Text{std::string(table)});
  }
  return params;
}

// `twice` must agree with the statement's markers: true for columns_sql and resolve_columns_sql,
// which have four, and false for the statements with two.
asio::awaitable<Result<std::vector<NamedRow>>> fetch_rows(const DatabaseConnection& conn, std::string_view sql,
                                                          std::string_view schema, std::string_view table,
                                                          bool twice = false) {
  // A local of this coroutine, so the bound values live until the awaited fetch has finished.
  // Returning the operation without awaiting it here would end them too early.
  const auto params = name_params(schema, table, twice);
  auto op = conn.fetch_named_with(sql, params);
  co_return co_await std::move(op);
}

// There are two levels to test: the Result says whether the statement ran, and the optional inside
// it whether a row matched. Callers check them in that order before they dereference twice.
asio::awaitable<Result<std::optional<NamedRow>>> fetch_one(const DatabaseConnection& conn, std::string_view sql,
                                                           std::string_view schema, std::string_view table) {
  const auto params = name_params(schema, table);
  auto op = conn.fetch_named_optional(sql, params);
  co_return co_await std::move(op);
}

// The kind comes from the bare DATA_TYPE, but the enum values need COLUMN_TYPE, which alone
// carries the quoted list. The parser is run for every column and returns an empty list for other
// types, so no test of the kind is needed.
ColumnInfo column_from_row(const NamedRow& row) {
  ColumnInfo c;
  c.name = RowExt::get_str(row, "COLUMN_NAME");
  c.data_type = RowExt::get_str(row, "DATA_TYPE");
  c.column_kind = MysqlDialect::column_kind_from_mysql_type(c.data_type);
  c.enum_values = parse_mysql_enum_values(RowExt::get_str(row, "COLUMN_TYPE"));
  c.is_nullable = RowExt::get_str(row, "IS_NULLABLE") == "YES";
  c.column_default = RowExt::get_optional_str(row, "COLUMN_DEFAULT");
  c.is_primary_key = RowExt::get_str(row, "is_pk") == "YES";
  c.ordinal_position = RowExt::get_i32(row, "ORDINAL_POSITION");
  return c;
}

// One `direction` picks both the statement and the way its rows are folded, so the two cannot
// disagree. The names are used again after the wait, so the caller's text must outlive the whole
// call.
asio::awaitable<Result<std::vector<ForeignKeyInfo>>> read_keys(const DatabaseConnection& conn, KeyDirection direction,
                                                               std::string_view schema, std::string_view table) {
  const std::string_view sql = direction == KeyDirection::Outgoing ? foreign_keys_sql : inverse_foreign_keys_sql;
  auto op = fetch_rows(conn, sql, schema, table);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return collect_key_rows(*rows, direction, schema, table);
}

}  // namespace

asio::awaitable<Result<std::vector<ColumnInfo>>> MysqlIntrospector::get_columns(const DatabaseConnection& conn,
                                                                                std::string_view schema,
                                                                                std::string_view table) {
  auto op = fetch_rows(conn, columns_sql, schema, table, /*twice=*/true);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  std::vector<ColumnInfo> columns;
  columns.reserve(rows->size());
  for (const NamedRow& row : *rows) columns.push_back(column_from_row(row));
  co_return columns;
}

asio::awaitable<Result<std::vector<IndexInfo>>> MysqlIntrospector::get_indexes(const DatabaseConnection& conn,
                                                                               std::string_view schema,
                                                                               std::string_view table) {
  auto op = fetch_rows(conn, indexes_sql, schema, table);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return group_index_rows(*rows);
}

asio::awaitable<Result<ResolvedColumns>> MysqlIntrospector::resolve_columns(const DatabaseConnection& conn,
                                                                            std::string_view schema,
                                                                            std::string_view table) {
  const auto& cache = conn.schema_cache();
  std::string key = conn.cache_key(schema, table);
  // The cache is optional. A hit returns before any statement is run.
  if (cache) {
    auto hit_op = cache->get_resolved_columns(key);
    auto hit = co_await std::move(hit_op);
    if (hit) co_return std::move(*hit);
  }
  auto op = fetch_rows(conn, resolve_columns_sql, schema, table, /*twice=*/true);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  ResolvedColumns resolved;
  for (const NamedRow& row : *rows) {
    std::string name = RowExt::get_str(row, "COLUMN_NAME");
    std::string type = RowExt::get_str(row, "DATA_TYPE");
    // The order of these steps matters: the kind is worked out before `type` is moved into the
    // second map, and `name` is copied by each earlier use and moved only by the last one.
    resolved.column_kinds.insert_or_assign(name, MysqlDialect::column_kind_from_mysql_type(type));
    resolved.column_data_types.insert_or_assign(name, std::move(type));
    if (RowExt::get_str(row, "is_pk") == "YES") resolved.primary_key.push_back(name);
    resolved.column_names.push_back(std::move(name));
  }
  if (cache) {
    // The key is moved because this is its last use, while the record is passed as it is because
    // it is still returned below. A table with no rows gets this far too, so its empty record is
    // handed to the cache as well; a failed statement has already returned.
    auto store = cache->put_resolved_columns(std::move(key), resolved);
    co_await std::move(store);
  }
  co_return resolved;
}

asio::awaitable<Result<std::map<std::string, types::ColumnKind, std::less<>>>> MysqlIntrospector::resolve_column_types(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  auto op = resolve_columns(conn, schema, table);
  auto resolved = co_await std::move(op);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // The map is moved out of this call's own record, which nothing else uses afterwards.
  co_return std::move(resolved->column_kinds);
}

asio::awaitable<Result<std::vector<ForeignKeyInfo>>> MysqlIntrospector::get_foreign_keys(const DatabaseConnection& conn,
                                                                                         std::string_view schema,
                                                                                         std::string_view table) {
  auto op = read_keys(conn, KeyDirection::Outgoing, schema, table);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<ForeignKeyInfo>>> MysqlIntrospector::get_inverse_foreign_keys(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  auto op = read_keys(conn, KeyDirection::Incoming, schema, table);
  co_return co_await std::move(op);
}

asio::awaitable<bool> MysqlIntrospector::detect_join_table(const DatabaseConnection& conn, std::string_view schema,
                                                           std::string_view table) {
  // The three statements are told apart by position alone: foreign-key columns, all columns,
  // primary-key columns. Since they share a type, a swapped pair would still compile. The last
  // entry is the result column that all three select.
  static const relationships::JoinTestStatements statements{
      join_foreign_key_columns_sql, join_all_columns_sql, join_primary_key_columns_sql, "COLUMN_NAME"};
  auto op = relationships::detect_join_table(conn, statements, schema, table);
  co_return co_await std::move(op);
}

// A failure of the outgoing read returns before the incoming statement is sent. Both lists are
// locals of this coroutine, so they stay alive while the build that receives them is awaited.
asio::awaitable<Result<std::vector<Relationship>>> MysqlIntrospector::get_relationships(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table,
    const relationships::JoinTableVerdicts& known) {
  auto out_op = get_foreign_keys(conn, schema, table);
  auto outgoing = co_await std::move(out_op);
  if (!outgoing) co_return std::unexpected(std::move(outgoing.error()));
  auto in_op = get_inverse_foreign_keys(conn, schema, table);
  auto incoming = co_await std::move(in_op);
  if (!incoming) co_return std::unexpected(std::move(incoming.error()));
  // Pointers to this reader's own functions give the shared rules the MySQL join test and key read
  // without tying them to this dialect.
  static constexpr relationships::KeyReaders readers{&MysqlIntrospector::detect_join_table,
                                                     &MysqlIntrospector::get_foreign_keys};
  auto build = relationships::build(conn, readers, schema, table, *outgoing, *incoming, known);
  co_return co_await std::move(build);
}

asio::awaitable<Result<TableDescription>> MysqlIntrospector::describe_table(const DatabaseConnection& conn,
                                                                             std::string_view schema,
                                                                             std::string_view table) {
  TableDescription d;
  d.table.schema = std::string(schema);
  d.table.name = std::string(table);
  // The copies, not the borrowed views, from here on.
  const std::string& s = d.table.schema;
  // Both references point into `d`, which lives in the coroutine's frame until the return;
  // assigning a new value to d.table would change the names used by the later reads.
  const std::string& t = d.table.name;

  auto columns_op = get_columns(conn, s, t);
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

  auto index_op = get_indexes(conn, s, t);
  auto indexes = co_await std::move(index_op);
  if (!indexes) co_return std::unexpected(std::move(indexes.error()));
  d.indexes = std::move(*indexes);

  auto join_op = detect_join_table(conn, s, t);
  // The only read here with no error to check: its answer is a plain bool.
  d.table.is_join_table = co_await std::move(join_op);

  auto estimate_op = fetch_one(conn, row_estimate_sql, s, t);
  auto estimate = co_await std::move(estimate_op);
  if (!estimate) co_return std::unexpected(std::move(estimate.error()));
  // A name that matches no row and a NULL estimate both arrive as -1. With the next line, 120
  // stays 120, while 0 and -1 both end as -1.
  const std::int64_t rows = *estimate ? RowExt::get_i64(**estimate, "cnt") : -1;
  d.table.estimated_row_count = rows > 0 ? rows : -1;  // 0 is as unknown as NULL

  auto kind_op = fetch_one(conn, object_kind_sql, s, t);
  auto kind_row = co_await std::move(kind_op);
  if (!kind_row) co_return std::unexpected(std::move(kind_row.error()));
  const std::string type = *kind_row ? RowExt::get_str(**kind_row, "TABLE_TYPE") : std::string();
  // Anything but the two view types counts as a table, including the empty text left when no row
  // matched, so an unknown name goes on to the relationship step as well.
  d.table.object_kind = type == "VIEW" || type == "SYSTEM VIEW" ? ObjectKind::View : ObjectKind::Table;

  if (d.table.object_kind == ObjectKind::Table) {
    const relationships::JoinTableVerdicts none;  // every referencing table takes the test
    // Reads both key lists again with statements of its own; the lists already stored in `d` are
    // not passed on. For a table, each key statement therefore runs at least twice in one
    // description.
    auto rel_op = get_relationships(conn, s, t, none);
    auto relationships = co_await std::move(rel_op);
    if (!relationships) co_return std::unexpected(std::move(relationships.error()));
    d.relationships = std::move(*relationships);
  }
  co_return d;
}

}  // namespace vellumdock::db::mysql
