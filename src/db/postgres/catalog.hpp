#pragma once
// The PostgreSQL catalogue statements of a table description, and the folding of foreign-key
// rows into one record per constraint. Pure texts and functions: running them is the
// introspector's (db/introspector.hpp).
//
//   auto rows = co_await conn.fetch_named_with(foreign_keys_sql(KeyDirection::Incoming), params);
//   std::vector<ForeignKeyInfo> keys = collect_foreign_key_rows(*rows);
//   ObjectKind kind = object_kind_from_relkind("m");          // MaterializedView
//
// Every statement takes the schema as $1 and the table as $2, both bound as text; no name is
// ever written into a statement's text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/types/catalog.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::postgres {

// The type columns of a column statement, for a `pg_attribute` row under the alias `a`:
// `type_name`, the type's name (a domain's base type), and `format_type`, the formatted type with
// its modifier. A domain's own modifier counts: its columns carry -1 in atttypmod, so a domain
// over numeric(10,2) would otherwise read "numeric". One level of domain is resolved.
inline constexpr std::string_view PG_TYPE_SELECT =
    "COALESCE(bt.typname, t.typname)::text AS type_name,\n"
    "  format_type(\n"
    "    CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE a.atttypid END,\n"
    "    CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END\n"
    "  )::text AS format_type";
// The joins behind PG_TYPE_SELECT.
inline constexpr std::string_view PG_TYPE_JOIN =
    "JOIN pg_type t ON t.oid = a.atttypid\n"
    "LEFT JOIN pg_type bt ON t.typtype = 'd' AND bt.oid = t.typbasetype";

// `is_primary_key` of a column statement (a `pg_attribute` row `a` of the relation `cls`): true
// when the column is a key column of the primary key's index. INCLUDE columns follow the key
// columns in indkey and are no key columns, so only the first indnkeyatts entries count.
inline constexpr std::string_view PG_PRIMARY_KEY_FLAG =
    "COALESCE(\n"
    "    (SELECT true FROM pg_index i\n"
    "     JOIN pg_constraint con ON con.conindid = i.indexrelid\n"
    "     WHERE i.indrelid = cls.oid\n"
    "       AND con.contype = 'p'\n"
    "       AND a.attnum = ANY((i.indkey::int2[])[0:i.indnkeyatts - 1])\n"
    "     LIMIT 1),\n"
    "    false\n"
    "  ) AS is_primary_key";

// `val`: the relation's relkind; at most one row.
extern const std::string_view object_kind_sql;
// One row per user column in attribute order: column_name, type_name, format_type, is_nullable,
// column_default, ordinal_position, enum_values (a JSON array text), is_primary_key.
const std::string& columns_sql();
// The column typing's read: column_name, type_name, format_type, is_primary_key, one row per user
// column in attribute order, of any relation kind.
const std::string& column_kinds_sql();
// One row per index that has a plain column, by name: index_name, columns (text[] in key order,
// included columns last), is_unique, is_primary, index_type.
extern const std::string_view indexes_sql;
// `cnt`: the statistics' live-row count; no row for relations without statistics.
extern const std::string_view row_estimate_sql;

// The join-table test's three reads, each giving `column_name`: the distinct foreign-key
// columns, all columns, the primary-key columns.
extern const std::string_view join_foreign_key_columns_sql;
extern const std::string_view join_all_columns_sql;
extern const std::string_view join_primary_key_columns_sql;

enum class KeyDirection : unsigned char { Outgoing, Incoming };
// One row per key position: constraint_name, from_schema, from_table, from_column, to_schema,
// to_table, to_column. Outgoing: keys declared on the table; incoming: keys of any table in any
// schema that reference it. Ordered by constraint name (then, incoming, by the referencing table),
// then key position.
const std::string& foreign_keys_sql(KeyDirection direction);

// "v" a view, "m" a materialized view; anything else (no row included) a table.
types::ObjectKind object_kind_from_relkind(std::string_view relkind);

// Rows of foreign_keys_sql folded into records, in the order constraints are first seen. A
// constraint is its referencing schema, table and name: two tables may each hold a key of the
// same name. Empty column texts are not appended; missing texts read as empty. Never fails.
std::vector<types::ForeignKeyInfo> collect_foreign_key_rows(std::span<const types::NamedRow> rows);

}  // namespace vellumdock::db::postgres
