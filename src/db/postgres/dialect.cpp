/*
 * Builds the PostgreSQL-specific pieces of SQL text and sorts declared type names into column and
 * array element kinds. A declared type first loses its parenthesised modifier and is then matched
 * against a name table, with separate tables for whole columns and for array elements. The
 * resulting kind comes back to the cast builders, which choose the suffix to put after a parameter
 * or written value. No state is kept between calls, so they may come in any order.
 */
#include "db/postgres/dialect.hpp"

#include <array>

#include "db/postgres/decode.hpp"
#include "db/schema/type_names.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::postgres {

using types::ArrayElemKind;
using types::ColumnKind;

namespace {

// Holds the long spellings PostgreSQL uses when it formats a type. Short aliases such as
// timestamptz are absent here, although the element table below accepts them.
constexpr schema::NamedKinds<ColumnKind> pg_declared_names[] = {
    {ColumnKind::Integer, "int|integer|smallint|bigint|serial|bigserial|smallserial"},
    {ColumnKind::Float, "real|double precision"},
    {ColumnKind::Numeric, "numeric|decimal|money"},
    {ColumnKind::Text, "text|name|char|bpchar|citext|character|character varying"},
    {ColumnKind::Boolean, "boolean"},
    {ColumnKind::Uuid, "uuid"},
    {ColumnKind::Date, "date"},
    {ColumnKind::Time, "time without time zone"},
    {ColumnKind::TimeTz, "time with time zone"},
    {ColumnKind::Timestamp, "timestamp without time zone"},
    {ColumnKind::TimestampTz, "timestamp with time zone"},
    {ColumnKind::Interval, "interval"},
    {ColumnKind::Json, "json|jsonb"},
    {ColumnKind::Inet, "inet"},
    {ColumnKind::Cidr, "cidr"},
};

// Several widths share a kind: smallint elements are read as Int4. An oid is unsigned 32-bit and
// can exceed the Int4 range, so it goes to Int8.
constexpr schema::NamedKinds<ArrayElemKind> pg_element_names[] = {
    {ArrayElemKind::Text, "text|name|char|bpchar|citext|character|character varying"},
    {ArrayElemKind::Int4, "int|int2|int4|integer|smallint|serial|smallserial"},
    {ArrayElemKind::Int8, "int8|bigint|bigserial|oid"},
    {ArrayElemKind::Float4, "real|float4"},
    {ArrayElemKind::Float8, "float8|double precision"},
    {ArrayElemKind::Bool, "bool|boolean"},
    {ArrayElemKind::Uuid, "uuid"},
    {ArrayElemKind::Numeric, "numeric|decimal"},
    {ArrayElemKind::Date, "date"},
    {ArrayElemKind::Time, "time|time without time zone"},
    {ArrayElemKind::TimeTz, "timetz|time with time zone"},
    {ArrayElemKind::Timestamp, "timestamp|timestamp without time zone"},
    {ArrayElemKind::TimestampTz, "timestamptz|timestamp with time zone"},
};

// Parameter casts of the kinds uuid .. timestamp_tz, indexed by the distance from uuid.
constexpr std::array<std::string_view, 6> pg_param_casts{"::uuid",   "::date",      "::time",
                                                         "::timetz", "::timestamp", "::timestamptz"};

}  // namespace

// Text after the group is kept because it can carry meaning: "timestamp(3) without time zone"
// becomes "timestamp without time zone", which the name tables can match.
StrippedTypeName strip_pg_typmod(std::string_view name) {
  const auto open = name.find('(');
  if (open == std::string_view::npos) return StrippedTypeName{name};
  const auto close = name.find(')', open);
  if (close == std::string_view::npos) return StrippedTypeName{name};
  std::string out;
  out.reserve(name.size() - (close + 1 - open));
  out.append(name.substr(0, open)).append(name.substr(close + 1));
  return StrippedTypeName{std::move(out)};
}

std::string PostgresDialect::quote_ident(std::string_view name) const {
  return schema::quote_identifier(name, '"');
}

std::string PostgresDialect::qualify_table(std::string_view schema, std::string_view table) const {
  return schema::qualify_identifiers(schema, table, '"');
}

// PostgreSQL numbers parameters from 1 and the position is written unchanged, so callers must
// count from 1.
std::string PostgresDialect::param_placeholder(std::size_t position) const {
  return "$" + std::to_string(position);
}

std::string PostgresDialect::param_cast(std::size_t position, ColumnKind kind) const {
  auto out = param_placeholder(position);
  // Relies on the enumerators from Uuid to TimestampTz being consecutive and in the order of
  // pg_param_casts; reordering them would attach wrong casts. Date has offset 1, so position 2
  // gives "$2::date". A kind outside the range keeps the bare placeholder.
  const auto offset = static_cast<int>(kind) - static_cast<int>(ColumnKind::Uuid);
  if (offset >= 0 && offset < static_cast<int>(pg_param_casts.size())) {
    out += pg_param_casts[static_cast<std::size_t>(offset)];
  }
  return out;
}

std::string PostgresDialect::column_text_cast(std::string_view column) const {
  return quote_ident(column) + "::text";
}

ColumnKind PostgresDialect::canonicalize_type(std::string_view declared_type) const {
  return column_kind_from_pg_type(declared_type);
}

std::string PostgresDialect::write_cast(ColumnKind kind,
                                        std::optional<std::string_view> declared_type) const {
  switch (kind) {
    case ColumnKind::Vector:
    case ColumnKind::Unknown:
      // The declared text is used whole, modifier included, so "vector(3)" gives "::vector(3)";
      // without a declared type there is no cast.
      return declared_type ? "::" + std::string(*declared_type) : std::string();
    case ColumnKind::Interval: return "::interval";
    case ColumnKind::Array: {
      // The cast is rebuilt from the element kind, so a modifier is lost: "numeric(10,2)[]" is
      // classified as Numeric before its name is written.
      const auto elem =
          declared_type ? array_elem_from_pg_type(*declared_type) : ArrayElemKind::Unknown;
      return "::" + std::string(types::array_elem_pg_name(elem)) + "[]";
    }
    // Inet and cidr values are bound as text, which PostgreSQL stores into such a column only
    // through an explicit cast.
    case ColumnKind::Inet: return "::inet";
    case ColumnKind::Cidr: return "::cidr";
    default: return {};
  }
}

// SET LOCAL lasts until the current transaction ends and has no effect outside one, so this must
// run in the same transaction as the statements relying on it.
std::optional<std::string> PostgresDialect::set_search_path_sql(std::string_view schema) const {
  return "SET LOCAL search_path TO " + quote_ident(schema) + ", public";
}

// Unlike a ::text cast, format with %s turns NULL into an empty string.
std::string PostgresDialect::format_as_text(std::string_view expression) const {
  std::string out = "format('%s', ";
  out.append(expression).append(")");
  return out;
}

ColumnKind PostgresDialect::column_kind_from_pg_type(std::string_view name) {
  // Keep this in a named local: bare may point into the string it owns.
  const auto stripped = strip_pg_typmod(name);
  const auto bare = stripped.view();
  if (const auto kind = schema::find_kind<ColumnKind>(pg_declared_names, bare)) return *kind;
  if (pgvector_base_type(bare)) return ColumnKind::Vector;
  if ((bare.size() >= 2 && bare.ends_with("[]")) || (bare.size() >= 5 && bare.starts_with("ARRAY"))) {
    return ColumnKind::Array;
  }
  return ColumnKind::Unknown;
}

// Also accepts a plain element name. A lone "ARRAY" counts as an array column above but names no
// element, so it gives Unknown here.
ArrayElemKind PostgresDialect::array_elem_from_pg_type(std::string_view name) {
  std::string_view element = name;
  if (element.ends_with("[]")) {
    element.remove_suffix(2);
  } else if (element.starts_with("ARRAY ")) {
    element.remove_prefix(6);
  }
  // Runs after the array marker is gone: "numeric(10,2)[]" becomes "numeric(10,2)", then
  // "numeric". Just one "[]" is removed, so "integer[][]" ends as Unknown.
  const auto stripped = strip_pg_typmod(text::trim_space(element));
  return schema::find_kind<ArrayElemKind>(pg_element_names, stripped.view())
      .value_or(ArrayElemKind::Unknown);
}

}  // namespace vellumdock::db::postgres
