/*
 * Turns a reported type name into a column kind by trying exact names first, then pgvector names,
 * then the shape of an array name; the first match wins.
 */
#include "db/postgres/types.hpp"

#include "db/postgres/decode.hpp"
#include "db/schema/type_names.hpp"

namespace vellumdock::db::postgres {

using types::ColumnKind;

namespace {

constexpr schema::NamedKinds<ColumnKind> pg_wire_names[] = {
    {ColumnKind::Integer, "OID|INT2|INT4|INT8"},
    {ColumnKind::Float, "FLOAT4|FLOAT8"},
    {ColumnKind::Numeric, "NUMERIC|MONEY"},
    {ColumnKind::Text, "TEXT|CHAR|NAME|BPCHAR|CITEXT|VARCHAR"},
    {ColumnKind::Boolean, "BOOL"},
    {ColumnKind::Uuid, "UUID"},
    {ColumnKind::Date, "DATE"},
    {ColumnKind::Time, "TIME"},
    {ColumnKind::TimeTz, "TIMETZ"},
    {ColumnKind::Timestamp, "TIMESTAMP"},
    {ColumnKind::TimestampTz, "TIMESTAMPTZ"},
    {ColumnKind::Interval, "INTERVAL"},
    {ColumnKind::Json, "JSON|JSONB"},
};

}  // namespace

ColumnKind column_kind_from_pg_wire_type(std::string_view name) {
  if (const auto kind = schema::find_kind<ColumnKind>(pg_wire_names, name)) return *kind;
  // Has to run before the array test: a pgvector array name also begins with "_" and would
  // otherwise come out as Array. "_INT4" passes through here and becomes Array below.
  if (pgvector_base_type(name)) return ColumnKind::Vector;
  if (name.starts_with('_') || name.ends_with("[]")) return ColumnKind::Array;
  return ColumnKind::Unknown;
}

}  // namespace vellumdock::db::postgres
