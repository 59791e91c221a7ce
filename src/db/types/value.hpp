#pragma once
// Typed cell values.
#include <cstdint>
#include <string_view>

namespace vellumdock::db::types {

// Element type of a PostgreSQL array value, carried by DbValue::Array. The names are the
// PostgreSQL type names written in array casts; Other (also spelt Unknown) is cast and bound
// like text.
enum class ArrayElemType : std::uint8_t {
  Text = 0,
  Int4 = 1,
  Int8 = 2,
  Float4 = 3,
  Float8 = 4,
  Bool = 5,
  Uuid = 6,
  Numeric = 7,
  Date = 8,
  Time = 9,
  TimeTz = 10,
  Timestamp = 11,
  TimestampTz = 12,
  Other = 13,
  Unknown = Other,
};
using ArrayElemKind = ArrayElemType;

// The PostgreSQL type name used to cast an element type ("text" for Other).
constexpr std::string_view array_elem_pg_name(ArrayElemType t) {
  switch (t) {
    case ArrayElemType::Text: return "text";
    case ArrayElemType::Int4: return "int4";
    case ArrayElemType::Int8: return "int8";
    case ArrayElemType::Float4: return "float4";
    case ArrayElemType::Float8: return "float8";
    case ArrayElemType::Bool: return "bool";
    case ArrayElemType::Uuid: return "uuid";
    case ArrayElemType::Numeric: return "numeric";
    case ArrayElemType::Date: return "date";
    case ArrayElemType::Time: return "time";
    case ArrayElemType::TimeTz: return "timetz";
    case ArrayElemType::Timestamp: return "timestamp";
    case ArrayElemType::TimestampTz: return "timestamptz";
    case ArrayElemType::Other: return "text";
  }
  return "text";
}

}  // namespace vellumdock::db::types
