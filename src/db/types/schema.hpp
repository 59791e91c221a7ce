#pragma once
// Column kinds and result columns. (The catalogue records live here too.)
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/codec.hpp"

namespace vellumdock::db::types {

// The system's classification of a column's SQL type.
enum class ColumnKind : std::uint8_t {
  Integer,
  Float,
  Numeric,
  Text,
  Boolean,
  Uuid,
  Date,
  Time,
  TimeTz,
  Timestamp,
  TimestampTz,
  Interval,
  Json,
  Array,
  Inet,
  Cidr,
  Vector,
  Unknown,
};

inline constexpr std::array<std::string_view, 18> column_kind_spellings{
    "integer", "float",        "numeric",  "text", "boolean", "uuid",
    "date",    "time",         "time_tz",  "timestamp", "timestamp_tz", "interval",
    "json",    "array",        "inet",     "cidr", "vector",  "unknown"};

constexpr auto codec_shape(std::type_identity<ColumnKind>) {
  return codec::enumeration<ColumnKind>("ColumnKind", column_kind_spellings);
}

// "time_tz" for TimeTz; the JSON and MessagePack spelling.
constexpr std::string_view spelling(ColumnKind kind) { return codec::spelling(kind); }
// "TimeTz" for TimeTz; what messages print.
std::string_view display_name(ColumnKind kind);
std::optional<ColumnKind> parse_column_kind(std::string_view spelling);

// One column of a statement's result.
struct ColumnMeta {
  std::string name;
  std::string data_type;  // the database's type name
  ColumnKind column_kind = ColumnKind::Unknown;
};

constexpr auto codec_shape(std::type_identity<ColumnMeta>) {
  return codec::record("ColumnMeta", codec::field("name", &ColumnMeta::name),
                       codec::field("data_type", &ColumnMeta::data_type),
                       codec::field("column_kind", &ColumnMeta::column_kind));
}

}  // namespace vellumdock::db::types

// The catalogue records, which build on ColumnKind.
#include "db/types/catalog.hpp"  // IWYU pragma: export
