/*
 * Holds the SQL texts that read a table's kind, columns, indexes, keys and row estimate from
 * PostgreSQL's catalogues, and turns two of the results into typed values. Statements with shared
 * parts are put together once from pieces: column_statement serves both column reads, with_tail
 * both directions of foreign keys. collect_foreign_key_rows reads the column names that the
 * foreign-key statement selects and relies on its ORDER BY for the order of columns in each
 * record.
 */
#include "db/postgres/catalog.hpp"

#include <tuple>
#include <unordered_map>

namespace vellumdock::db::postgres {

using types::ForeignKeyInfo;
using types::NamedRow;
using types::ObjectKind;
using types::RowExt;

const std::string_view object_kind_sql =
    "SELECT relkind::text AS val FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2";

namespace {

// A column statement: column_name, the type columns, `extra_columns` (each followed by ",\n"),
// is_primary_key; `extra_joins` after the type joins; user columns of $1.$2 in attribute order.
std::string column_statement(std::string_view extra_columns, std::string_view extra_joins) {
  std::string s =
      "SELECT\n"
      "  a.attname AS column_name,\n"
      "  ";
  s.append(PG_TYPE_SELECT).append(",\n").append(extra_columns).append("  ").append(PG_PRIMARY_KEY_FLAG);
  s.append(
      "\n"
      "FROM pg_attribute a\n"
      "JOIN pg_class cls ON a.attrelid = cls.oid\n"
      "JOIN pg_namespace n ON cls.relnamespace = n.oid\n");
  // PG_TYPE_JOIN has no newline at its end, so one is added; extra_joins must bring its own, as
  // WHERE follows directly.
  s.append(PG_TYPE_JOIN).append("\n").append(extra_joins);
  // attnum is negative for system columns such as ctid, and a dropped column keeps its row in
  // pg_attribute, so both need filtering out.
  s.append(
      "WHERE n.nspname = $1\n"
      "  AND cls.relname = $2\n"
      "  AND a.attnum > 0\n"
      "  AND NOT a.attisdropped\n"
      "ORDER BY a.attnum");
  return s;
}

}  // namespace

const std::string& columns_sql() {
  // Built on the first call and kept for the program's life, so the returned reference stays good.
  // In it, ordinal_position is attnum and keeps gaps: dropping the second of three columns leaves
  // 1 and 3. A domain over an enum takes its labels from the base type, and '[]' stands in where
  // json_agg finds no labels and gives NULL.
  static const std::string sql = column_statement(
      "  NOT a.attnotnull AS is_nullable,\n"
      "  pg_get_expr(d.adbin, d.adrelid) AS column_default,\n"
      "  a.attnum::int4 AS ordinal_position,\n"
      "  COALESCE(\n"
      "    (SELECT json_agg(e.enumlabel ORDER BY e.enumsortorder)::text\n"
      "     FROM pg_enum e\n"
      "     JOIN pg_type column_type ON column_type.oid = a.atttypid\n"
      "     WHERE e.enumtypid = CASE\n"
      "       WHEN column_type.typtype = 'd' THEN column_type.typbasetype\n"
      "       ELSE column_type.oid\n"
      "     END),\n"
      "    '[]'\n"
      "  ) AS enum_values,\n",
      "LEFT JOIN pg_attrdef d ON a.attrelid = d.adrelid AND a.attnum = d.adnum\n");
  return sql;
}

const std::string& column_kinds_sql() {
  static const std::string sql = column_statement("", "");
  return sql;
}

// An expression entry has 0 in indkey and matches no pg_attribute row, so the inner join drops it:
// an index on (a, lower(b)) lists only a, and one on lower(b) alone gives no row.
const std::string_view indexes_sql =
    "SELECT\n"
    "  i.relname AS index_name,\n"
    "  array_agg(a.attname ORDER BY x.ordinality)::text[] AS columns,\n"
    "  ix.indisunique AS is_unique,\n"
    "  ix.indisprimary AS is_primary,\n"
    "  am.amname AS index_type\n"
    "FROM pg_index ix\n"
    "JOIN pg_class t ON t.oid = ix.indrelid\n"
    "JOIN pg_class i ON i.oid = ix.indexrelid\n"
    "JOIN pg_namespace n ON n.oid = t.relnamespace\n"
    "JOIN pg_am am ON am.oid = i.relam\n"
    "CROSS JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS x(attnum, ordinality)\n"
    "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = x.attnum\n"
    "WHERE n.nspname = $1 AND t.relname = $2\n"
    "GROUP BY i.relname, ix.indisunique, ix.indisprimary, am.amname\n"
    "ORDER BY i.relname";

const std::string_view row_estimate_sql =
    "SELECT COALESCE(n_live_tup, 0)::bigint AS cnt FROM pg_stat_user_tables "
    "WHERE schemaname = $1 AND relname = $2";

// The key's own table as well as its name and schema: constraint names are unique only per
// table, and two tables' keys of one name would otherwise pool their columns.
const std::string_view join_foreign_key_columns_sql =
    "SELECT DISTINCT kcu.column_name\n"
    "FROM information_schema.table_constraints tc\n"
    "JOIN information_schema.key_column_usage kcu\n"
    "  ON tc.constraint_name = kcu.constraint_name\n"
    "  AND tc.table_schema = kcu.table_schema\n"
    "  AND tc.table_name = kcu.table_name\n"
    "WHERE tc.constraint_type = 'FOREIGN KEY'\n"
    "  AND tc.table_schema = $1\n"
    "  AND tc.table_name = $2";

const std::string_view join_all_columns_sql =
    "SELECT column_name\n"
    "FROM information_schema.columns\n"
    "WHERE table_schema = $1 AND table_name = $2";

// No DISTINCT, unlike the foreign-key read: a table has at most one primary key and a column
// occurs in it once, whereas one column may belong to several foreign keys.
const std::string_view join_primary_key_columns_sql =
    "SELECT kcu.column_name\n"
    "FROM information_schema.table_constraints tc\n"
    "JOIN information_schema.key_column_usage kcu\n"
    "  ON tc.constraint_name = kcu.constraint_name\n"
    "  AND tc.table_schema = kcu.table_schema\n"
    "  AND tc.table_name = kcu.table_name\n"
    "WHERE tc.constraint_type = 'PRIMARY KEY'\n"
    "  AND tc.table_schema = $1\n"
    "  AND tc.table_name = $2";

namespace {

// unnest with two arrays pairs them by position: conkey {2,3} and confkey {1,4} give (2,1) with
// ord 1 and (3,4) with ord 2. The text stops after a WHERE condition, so a tail has to go on with
// AND.
constexpr std::string_view foreign_key_base_sql =
    "SELECT\n"
    "  con.conname AS constraint_name,\n"
    "  nsp.nspname AS from_schema,\n"
    "  rel.relname AS from_table,\n"
    "  a.attname AS from_column,\n"
    "  fnsp.nspname AS to_schema,\n"
    "  frel.relname AS to_table,\n"
    "  fa.attname AS to_column\n"
    "FROM pg_constraint con\n"
    "JOIN pg_class rel ON rel.oid = con.conrelid\n"
    "JOIN pg_namespace nsp ON nsp.oid = rel.relnamespace\n"
    "JOIN pg_class frel ON frel.oid = con.confrelid\n"
    "JOIN pg_namespace fnsp ON fnsp.oid = frel.relnamespace\n"
    "JOIN LATERAL unnest(con.conkey, con.confkey)\n"
    "  WITH ORDINALITY AS u(from_attnum, to_attnum, ord) ON true\n"
    "JOIN pg_attribute a\n"
    "  ON a.attrelid = con.conrelid AND a.attnum = u.from_attnum AND NOT a.attisdropped\n"
    "JOIN pg_attribute fa\n"
    "  ON fa.attrelid = con.confrelid AND fa.attnum = u.to_attnum AND NOT fa.attisdropped\n"
    "WHERE con.contype = 'f'\n";

std::string with_tail(std::string_view tail) {
  std::string s(foreign_key_base_sql);
  s.append(tail);
  return s;
}

}  // namespace

const std::string& foreign_keys_sql(KeyDirection direction) {
  // u.ord comes last in both orders, so a composite key's columns arrive in key position.
  static const std::string outgoing =
      with_tail("  AND nsp.nspname = $1 AND rel.relname = $2\nORDER BY con.conname, u.ord");
  // Keys of one name from several tables come apart in a fixed order.
  static const std::string incoming = with_tail(
      "  AND fnsp.nspname = $1 AND frel.relname = $2\n"
      "ORDER BY con.conname, nsp.nspname, rel.relname, u.ord");
  return direction == KeyDirection::Outgoing ? outgoing : incoming;
}

ObjectKind object_kind_from_relkind(std::string_view relkind) {
  if (relkind == "v") return ObjectKind::View;
  if (relkind == "m") return ObjectKind::MaterializedView;
  return ObjectKind::Table;
}

namespace {

struct ConstraintId {
  std::string from_schema;
  std::string from_table;
  std::string name;
  bool operator==(const ConstraintId&) const = default;
};

struct ConstraintIdHash {
  std::size_t operator()(const ConstraintId& id) const noexcept {
    const std::hash<std::string> h;
    std::size_t seed = h(id.name);
    for (const auto* part : {&id.from_schema, &id.from_table}) {
      // Shifting the running seed makes the order of the parts count, so schema a with table b and
      // schema b with table a tend to hash apart; equality still decides.
      seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

}  // namespace

std::vector<ForeignKeyInfo> collect_foreign_key_rows(std::span<const NamedRow> rows) {
  std::vector<ForeignKeyInfo> keys;  // first-seen order
  std::unordered_map<ConstraintId, std::size_t, ConstraintIdHash> index;
  for (const NamedRow& row : rows) {
    ConstraintId id{RowExt::get_str(row, "from_schema"), RowExt::get_str(row, "from_table"),
                    RowExt::get_str(row, "constraint_name")};
    // `id` is copied into the map, so its strings can be moved into the record below. The stored
    // number is the slot emplace_back is about to fill; a position survives the vector's growth,
    // where a pointer would not.
    auto [at, inserted] = index.try_emplace(id, keys.size());
    if (inserted) {
      ForeignKeyInfo& key = keys.emplace_back();
      key.constraint_name = std::move(id.name);
      key.from_schema = std::move(id.from_schema);
      key.from_table = std::move(id.from_table);
      key.to_schema = RowExt::get_str(row, "to_schema");
      key.to_table = RowExt::get_str(row, "to_table");
    }
    ForeignKeyInfo& key = keys[at->second];
    // The two lists pair up by index: rows (a, x) and (b, y) of one constraint give from_columns
    // {a, b} and to_columns {x, y}.
    if (auto from = RowExt::get_str(row, "from_column"); !from.empty()) key.from_columns.push_back(std::move(from));
    if (auto to = RowExt::get_str(row, "to_column"); !to.empty()) key.to_columns.push_back(std::move(to));
  }
  return keys;
}

}  // namespace vellumdock::db::postgres
