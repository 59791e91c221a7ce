#pragma once
// Typed cell values: DbValue with its JSON, text and SQL-literal forms, and the typed getters of
// a named row. The date, time and UUID texts are datetime.hpp's and uuid.hpp's.
//
//   auto v = DbValue::from_json(json("12.50"), ColumnKind::Numeric);   // Result<DbValue>
//   v->to_json();                              // "12.50" (a JSON string)
//   v->to_text();                              // optional text, absent only for Null
//   v->to_sql_literal(DatabaseEngine::Mysql);  // 12.50; texts quoted: 'O''Brien'
//   if (auto* t = v->get_if<DbValue::Text>()) use(t->value);
//   RowExt::get_i64(row, "cnt");               // 0 when missing or not an integer
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/schema/traits.hpp"
#include "db/types/datetime.hpp"
#include "db/types/error.hpp"
#include "db/types/schema.hpp"
#include "db/types/uuid.hpp"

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

// An exact decimal number kept as its plain text, scale included: 1.50 stays 1.50.
class ExactDecimal {
 public:
  ExactDecimal() = default;  // 0
  // Optional sign, digits, optional point and fraction digits; no exponent, no blanks.
  static std::optional<ExactDecimal> parse(std::string_view text);

  // "-" before a negative value, leading zeros cut, trailing fraction zeros kept.
  const std::string& text() const noexcept { return text_; }
  // Digits after the point.
  std::uint32_t scale() const noexcept;

 private:
  std::string text_ = "0";
};

// A JSON document held by value, in place (no allocation of its own); copies are deep. Keeps
// nlohmann out of this header. A moved-from document is null.
class JsonDocument {
 public:
  JsonDocument();  // null
  JsonDocument(const nlohmann::ordered_json& value);  // NOLINT: implicit
  JsonDocument(nlohmann::ordered_json&& value);       // NOLINT: implicit
  JsonDocument(const JsonDocument& other);
  JsonDocument(JsonDocument&& other) noexcept;
  JsonDocument& operator=(const JsonDocument& other);
  JsonDocument& operator=(JsonDocument&& other) noexcept;
  ~JsonDocument();

  const nlohmann::ordered_json& get() const noexcept;
  nlohmann::ordered_json& get() noexcept;

 private:
  alignas(8) unsigned char storage_[16];  // one nlohmann::ordered_json (checked in value.cpp)
};

// One cell value with its type.
class DbValue {
 public:
  struct Null {
    ColumnKind kind = ColumnKind::Unknown;  // what the null was typed as
  };
  struct Int {
    std::int64_t value = 0;
  };
  struct Float {
    double value = 0;  // NaN and the infinities allowed
  };
  struct Decimal {
    ExactDecimal value;
  };
  struct Bool {
    bool value = false;
  };
  struct Text {
    std::string value;  // also inet, cidr, vector and unknown columns
  };
  struct Uuid {
    boost::uuids::uuid value{};
  };
  struct Date {
    std::chrono::year_month_day value{};
  };
  struct Time {
    TimeOfDay value;
  };
  using TimeTz = ZonedTime;
  struct Timestamp {
    DateTime value;
  };
  struct TimestampTz {
    DateTime value;  // in UTC
  };
  struct Interval {
    std::string value;  // the database's own text
  };
  struct Json {
    JsonDocument value;
  };
  struct Array {
    JsonDocument value;  // normally a JSON array
    ArrayElemType elem = ArrayElemType::Other;
  };

  using Variant = std::variant<Null, Int, Float, Decimal, Bool, Text, Uuid, Date, Time, TimeTz,
                               Timestamp, TimestampTz, Interval, Json, Array>;
  Variant value;

  DbValue() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, DbValue>)
  DbValue(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit from every variant

  // The value converted for a column of `kind`; `elem` is kept only for Array.
  // InvalidParameter "cannot parse <json> as <Kind>" when it does not fit.
  static Result<DbValue> from_json_with_elem(const nlohmann::ordered_json& value, ColumnKind kind,
                                             ArrayElemType elem);
  static Result<DbValue> from_json(const nlohmann::ordered_json& value, ColumnKind kind);
  // The same for one JSON value given as text, so that a number for a numeric column keeps
  // every digit and its scale as written (a parsed document holds only the nearest double).
  static Result<DbValue> from_json_source(std::string_view json_text, ColumnKind kind,
                                          ArrayElemType elem = ArrayElemType::Other);

  nlohmann::ordered_json to_json() const;
  // The same, moving texts and documents out of this value instead of copying them.
  nlohmann::ordered_json into_json() &&;
  // Absent only for Null.
  std::optional<std::string> to_text() const;
  // A literal for a statement preview in `engine`'s syntax (statements that run bind instead).
  std::string to_sql_literal(schema::DatabaseEngine engine) const;
  DbValue clone() const { return *this; }

  bool is_null() const noexcept { return std::holds_alternative<Null>(value); }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
};

// InvalidParameter "cannot parse <json> as <Kind>".
AppError parse_err(ColumnKind kind, const nlohmann::ordered_json& value);

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// One row of a catalogue query: cells by exact, case-sensitive column name.
using NamedRow = std::unordered_map<std::string, DbValue, StringHash, std::equal_to<>>;

// Typed reads of a named row; a missing column, a Null and any other variant give the default.
struct RowExt {
  static std::string get_str(const NamedRow& row, std::string_view column);  // Text
  static std::optional<std::string> get_optional_str(const NamedRow& row, std::string_view column);
  static std::int64_t get_i64(const NamedRow& row, std::string_view column);  // Int
  // Int, saturated to the 32-bit range (4294967295 gives 2147483647, not -1).
  static std::int32_t get_i32(const NamedRow& row, std::string_view column);
  static double get_f64(const NamedRow& row, std::string_view column);  // Float, or Int widened
  static bool get_bool(const NamedRow& row, std::string_view column);   // Bool
  // The string elements of an Array holding a JSON array; other elements skipped.
  static std::vector<std::string> get_str_vec(const NamedRow& row, std::string_view column);
  // Its number elements as floats; absent unless the cell is such an Array.
  static std::optional<std::vector<double>> get_optional_f64_vec(const NamedRow& row,
                                                                 std::string_view column);
};

}  // namespace vellumdock::db::types
