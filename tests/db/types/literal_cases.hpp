/*
 * Supplies tables of values with the text each database engine should answer when the value's SQL
 * literal is selected. literal_cases() covers PostgreSQL, MySQL and SQLite side by side, and
 * float_cast_cases() covers floats cast to double precision in PostgreSQL. The functions are
 * inline so that several test sources can include this header.
 */
#pragma once
// Literals checked against the real engines: SELECT <literal> must give back the value.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/types/value.hpp"

namespace vellumdock::db::types::testing {

struct LiteralCase {
  std::string name;
  DbValue value;
  // What the engine answers as text; absent: SQL NULL.
  std::optional<std::string> postgres, mysql, sqlite;
};

// Builds values through the JSON decoder. The result is dereferenced without a check, so json_text
// must be well-formed and decode for the given kind.
inline DbValue parsed(const char* json_text, ColumnKind kind) {
  return *DbValue::from_json(nlohmann::ordered_json::parse(json_text), kind);
}

inline std::vector<LiteralCase> literal_cases() {
  using K = ColumnKind;
  const double inf = std::numeric_limits<double>::infinity();
  // A raw string, so each backslash is a character of the value: \\n is two backslashes and an n,
  // not a line break.
  const std::string tricky = R"(O'Brien \ 'quoted' \' \\n Grüße)";
  const std::string uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Expected texts differ where the engines do: true is t in PostgreSQL and 1 elsewhere, and
  // SQLite gives 1.50 back as 1.5 and prints the long float with 15 significant digits. The
  // timestamp changes before it reaches an engine: 2024-01-02 03:04 gains a T, seconds and six
  // fraction digits.
  return {
      {"null", DbValue::Null{K::Integer}, std::nullopt, std::nullopt, std::nullopt},
      {"quote", DbValue::Text{"O'Brien"}, "O'Brien", "O'Brien", "O'Brien"},
      {"quotes and backslashes", DbValue::Text{tricky}, tricky, tricky, tricky},
      {"empty text", DbValue::Text{""}, "", "", ""},
      {"json", parsed(R"({"q":"it's \"x\" \\ y"})", K::Json), R"({"q":"it's \"x\" \\ y"})",
       R"({"q":"it's \"x\" \\ y"})", R"({"q":"it's \"x\" \\ y"})"},
      {"array", parsed(R"(["a\\b","c'd"])", K::Array), R"(["a\\b","c'd"])", R"(["a\\b","c'd"])",
       R"(["a\\b","c'd"])"},
      {"int", DbValue::Int{-9223372036854775807}, "-9223372036854775807", "-9223372036854775807",
       "-9223372036854775807"},
      {"bool", DbValue::Bool{true}, "t", "1", "1"},
      {"float", DbValue::Float{0.1}, "0.1", "0.1", "0.1"},
      {"float with many digits", DbValue::Float{-1234.5678901234567}, "-1234.5678901234567",
       "-1234.5678901234567", "-1234.56789012346"},
      {"nan", DbValue::Float{std::nan("")}, "NaN", "NaN", "NaN"},
      {"infinity", DbValue::Float{inf}, "Infinity", "Infinity", "Infinity"},
      {"-infinity", DbValue::Float{-inf}, "-Infinity", "-Infinity", "-Infinity"},
      {"decimal", parsed(R"("1.50")", K::Numeric), "1.50", "1.50", "1.5"},
      {"negative decimal", parsed(R"("-0.000123")", K::Numeric), "-0.000123", "-0.000123",
       "-0.000123"},
      {"uuid", parsed(("\"" + uuid + "\"").c_str(), K::Uuid), uuid, uuid, uuid},
      {"date", parsed(R"("2024-02-29")", K::Date), "2024-02-29", "2024-02-29", "2024-02-29"},
      {"time", parsed(R"("12:34:56.5")", K::Time), "12:34:56.5", "12:34:56.5", "12:34:56.5"},
      {"timestamp", parsed(R"("2024-01-02 03:04")", K::Timestamp), "2024-01-02T03:04:00.000000",
       "2024-01-02T03:04:00.000000", "2024-01-02T03:04:00.000000"},
      {"interval", DbValue::Interval{"1 day 02:00:00"}, "1 day 02:00:00", "1 day 02:00:00",
       "1 day 02:00:00"},
  };
}

// Float literals that the engine must read as floating-point numbers when cast: the text
// PostgreSQL gives back for CAST(<literal> AS double precision).
struct FloatCastCase {
  DbValue value;
  std::string postgres;
};

inline std::vector<FloatCastCase> float_cast_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  // The text follows PostgreSQL's own float output, so 1e21 comes back with an explicit sign in
  // the exponent, as 1e+21.
  return {{DbValue::Float{std::nan("")}, "NaN"},
          {DbValue::Float{inf}, "Infinity"},
          {DbValue::Float{-inf}, "-Infinity"},
          {DbValue::Float{2.5}, "2.5"},
          {DbValue::Float{1e21}, "1e+21"}};
}

}  // namespace vellumdock::db::types::testing
