// DbValue: conversions from JSON per kind, the JSON / text / literal forms, the time layouts and
// the named-row getters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::types {
namespace {

using json = nlohmann::ordered_json;
using K = ColumnKind;
using schema::DatabaseEngine;

// Cases compare text rather than JSON values, so that 3 and 3.0, or two key orders, count as
// different.
std::string compact(const json& v) { return codec::to_json(v); }

std::string kind_name(K kind) { return std::string(spelling(kind)); }

// One conversion that must succeed. The input is parsed as JSON first, so a string case carries
// its own quotes: "5" is a number and R"("5")" is text.
struct Accepted {
  std::string input;  // JSON text
  K kind;
  std::string json_out;  // compact JSON of to_json
};

TEST(DbValueFromJson, AcceptedValuesPerKind) {
  // Integers may carry a plus sign. Decimals lose leading zeros and the sign of zero but keep
  // trailing zeros. Fractions of a second are cut at six digits, not rounded: .999999999 becomes
  // .999999, so the time can't roll over to 24:00:00. Time drops trailing zeros, while Timestamp
  // writes six digits. TimestampTz is moved to UTC, so 00:30 at +01:00 on January 1 becomes 23:30
  // on December 31; without an offset the text is taken as UTC.
  const std::vector<Accepted> cases = {
      {"5", K::Integer, "5"},
      {"-9223372036854775808", K::Integer, "-9223372036854775808"},
      {"9223372036854775807", K::Integer, "9223372036854775807"},
      {R"("+5")", K::Integer, "5"},
      {R"("-12")", K::Integer, "-12"},
      {R"("-9223372036854775808")", K::Integer, "-9223372036854775808"},
      {"1.5", K::Float, "1.5"},
      {"3", K::Float, "3.0"},
      {R"("-2.5e3")", K::Float, "-2500.0"},
      {R"(".5")", K::Float, "0.5"},
      {R"("NaN")", K::Float, "null"},
      {R"("-Infinity")", K::Float, "null"},
      {R"("INF")", K::Float, "null"},
      {R"("12.50")", K::Numeric, R"("12.50")"},
      {R"("-007.10")", K::Numeric, R"("-7.10")"},
      {R"("+3")", K::Numeric, R"("3")"},
      {R"("-0.00")", K::Numeric, R"("0.00")"},
      {R"("123456789012345678901234567890.000000000000000000001")", K::Numeric,
       R"("123456789012345678901234567890.000000000000000000001")"},
      {"12.50", K::Numeric, R"("12.5")"},  // the document holds the double 12.5
      {"18446744073709551615", K::Numeric, R"("18446744073709551615")"},
      {"-3", K::Numeric, R"("-3")"},
      {"true", K::Boolean, "true"},
      {R"("YES")", K::Boolean, "true"},
      {R"("T")", K::Boolean, "true"},
      {R"("1")", K::Boolean, "true"},
      {R"("0")", K::Boolean, "false"},
      {R"("No")", K::Boolean, "false"},
      {R"("f")", K::Boolean, "false"},
      {R"("2024-02-29")", K::Date, R"("2024-02-29")"},
      {R"("0001-01-01")", K::Date, R"("0001-01-01")"},
      {R"("12:34:56.5")", K::Time, R"("12:34:56.5")"},
      {R"("12:34:56.000")", K::Time, R"("12:34:56")"},
      {R"("00:00:00.0005")", K::Time, R"("00:00:00.0005")"},
      {R"("23:59:59.999999999")", K::Time, R"("23:59:59.999999")"},
      {R"("12:34:56+02:00")", K::TimeTz, R"("12:34:56+02:00")"},
      {R"("12:34:56.120-05:30")", K::TimeTz, R"("12:34:56.12-05:30")"},
      {R"("00:00:00-00:00")", K::TimeTz, R"("00:00:00+00:00")"},
      {R"("2024-01-02 03:04")", K::Timestamp, R"("2024-01-02T03:04:00.000000")"},
      {R"("2024-01-02T03:04:05")", K::Timestamp, R"("2024-01-02T03:04:05.000000")"},
      {R"("2024-01-02T03:04:05.123456789")", K::Timestamp, R"("2024-01-02T03:04:05.123456")"},
      {R"("2024-01-02 03:04:05.5")", K::Timestamp, R"("2024-01-02T03:04:05.500000")"},
      {R"("2024-01-02T03:04:05+02:00")", K::TimestampTz, R"("2024-01-02T01:04:05.000000Z")"},
      {R"("2024-01-02 03:04:05")", K::TimestampTz, R"("2024-01-02T03:04:05.000000Z")"},
      {R"("2024-01-01T00:30:00.25+01:00")", K::TimestampTz, R"("2023-12-31T23:30:00.250000Z")"},
      {R"("2023-12-31T23:30:00-01:00")", K::TimestampTz, R"("2024-01-01T00:30:00.000000Z")"},
      {R"("2024-03-01T01:00:00Z")", K::TimestampTz, R"("2024-03-01T01:00:00.000000Z")"},
      {"1.5", K::Text, R"("1.5")"},
      {"true", K::Text, R"("true")"},
      {R"({"a":[1,"x"]})", K::Text, R"("{\"a\":[1,\"x\"]}")"},
      {R"("10.0.0.1")", K::Inet, R"("10.0.0.1")"},
      {"7", K::Unknown, R"("7")"},
      {R"("1 day 02:00:00")", K::Interval, R"("1 day 02:00:00")"},
      {R"("x")", K::Json, R"("x")"},
      {R"({"b":1,"a":2})", K::Json, R"({"b":1,"a":2})"},
      {R"("not an array")", K::Array, R"("not an array")"},
      {"[1,2]", K::Array, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " as " + kind_name(c.kind));
    auto v = DbValue::from_json(json::parse(c.input), c.kind);
    // Must be an ASSERT: the next line dereferences the result. It also ends the whole test, so
    // later rows are not tried after a refusal.
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(compact(v->to_json()), c.json_out);
  }
}

TEST(DbValueFromJson, VariantsChosenByKind) {
  // Output alone can't tell these apart, since an interval and a text are both written as JSON
  // strings. The variant held is therefore checked directly.
  EXPECT_TRUE(DbValue::from_json(json("1 day"), K::Interval)->get_if<DbValue::Interval>());
  EXPECT_TRUE(DbValue::from_json(json("::1"), K::Cidr)->get_if<DbValue::Text>());
  // json("[1]") is a string of three characters, not an array. The call two lines down uses
  // json::parse to get a real array.
  EXPECT_TRUE(DbValue::from_json(json("[1]"), K::Vector)->get_if<DbValue::Text>());
  auto arr = DbValue::from_json_with_elem(json::parse("[1]"), K::Array, ArrayElemType::Int4);
  ASSERT_TRUE(arr->get_if<DbValue::Array>());
  EXPECT_EQ(arr->get_if<DbValue::Array>()->elem, ArrayElemType::Int4);
  // The element type is used for arrays only.
  auto text = DbValue::from_json_with_elem(json("x"), K::Text, ArrayElemType::Int4);
  EXPECT_TRUE(text->get_if<DbValue::Text>());
}

TEST(DbValueFromJson, NullKeepsTheKindForEveryKind) {
  // Runs over each position of the spelling table, so a kind added there is covered without a
  // change here.
  for (std::size_t i = 0; i < column_kind_spellings.size(); ++i) {
    const auto kind = static_cast<K>(i);
    auto v = DbValue::from_json(json(nullptr), kind);
    ASSERT_TRUE(v.has_value());
    // A null cell still knows its column's kind. Its text is absent rather than empty, and its SQL
    // literal is the bare word NULL, without quotes.
    const auto* null = v->get_if<DbValue::Null>();
    ASSERT_NE(null, nullptr) << kind_name(kind);
    EXPECT_EQ(null->kind, kind);
    EXPECT_TRUE(v->to_json().is_null());
    EXPECT_FALSE(v->to_text().has_value());
    EXPECT_EQ(v->to_sql_literal(DatabaseEngine::Postgres), "NULL");
  }
}

// One conversion that must fail. The message leaves out the "Invalid parameter: " prefix, which
// display() puts in front and the loop checks separately.
struct Refused {
  std::string input;  // JSON text
  K kind;
  std::string message;
};

TEST(DbValueFromJson, RefusedValuesNameTheValueAsGiven) {
  // The message quotes the value as JSON, so text keeps its quotes and a number is shown as
  // parsed: 0.0000001 comes back as 1e-7. That exponent is also why Numeric refuses it. Text isn't
  // trimmed, and a leap second such as 23:59:60 is refused for the time kinds. The nan(1) row
  // needs the x delimiter, because its text contains the two characters that would end a plain raw
  // string.
  const std::vector<Refused> cases = {
      {"1.0", K::Integer, "cannot parse 1.0 as Integer"},
      {R"("1.0")", K::Integer, R"(cannot parse "1.0" as Integer)"},
      {"18446744073709551615", K::Integer, "cannot parse 18446744073709551615 as Integer"},
      {R"("9223372036854775808")", K::Integer, R"(cannot parse "9223372036854775808" as Integer)"},
      {R"(" 5")", K::Integer, R"(cannot parse " 5" as Integer)"},
      {R"("+")", K::Integer, R"(cannot parse "+" as Integer)"},
      {"true", K::Integer, "cannot parse true as Integer"},
      {"[1]", K::Integer, "cannot parse [1] as Integer"},
      {R"("abc")", K::Float, R"(cannot parse "abc" as Float)"},
      {R"("1e")", K::Float, R"(cannot parse "1e" as Float)"},
      {R"("1e400")", K::Float, R"(cannot parse "1e400" as Float)"},
      {R"x("nan(1)")x", K::Float, R"x(cannot parse "nan(1)" as Float)x"},
      {"false", K::Float, "cannot parse false as Float"},
      {"0.0000001", K::Numeric, "cannot parse 1e-7 as Numeric"},
      {R"("1e5")", K::Numeric, R"(cannot parse "1e5" as Numeric)"},
      {R"(".5")", K::Numeric, R"(cannot parse ".5" as Numeric)"},
      {R"("5.")", K::Numeric, R"(cannot parse "5." as Numeric)"},
      {R"("NaN")", K::Numeric, R"(cannot parse "NaN" as Numeric)"},
      {"{}", K::Numeric, "cannot parse {} as Numeric"},
      {"1", K::Boolean, "cannot parse 1 as Boolean"},
      {R"(" yes")", K::Boolean, R"(cannot parse " yes" as Boolean)"},
      {R"("YESS")", K::Boolean, R"(cannot parse "YESS" as Boolean)"},
      {R"("URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")", K::Uuid,
       R"(cannot parse "URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8" as Uuid)"},
      {R"("67e5504410b1426f9247bb680e5fe0c")", K::Uuid,
       R"(cannot parse "67e5504410b1426f9247bb680e5fe0c" as Uuid)"},
      {R"("67e55044-10b1-426f-9247bb68-0e5fe0c8")", K::Uuid,
       R"(cannot parse "67e55044-10b1-426f-9247bb68-0e5fe0c8" as Uuid)"},
      {R"("{67e55044-10b1-426f-9247-bb680e5fe0c8")", K::Uuid,
       R"(cannot parse "{67e55044-10b1-426f-9247-bb680e5fe0c8" as Uuid)"},
      {"5", K::Uuid, "cannot parse 5 as Uuid"},
      {R"("2024-02-30")", K::Date, R"(cannot parse "2024-02-30" as Date)"},
      {R"("2024-1-02")", K::Date, R"(cannot parse "2024-1-02" as Date)"},
      {R"("2024-01-02T00:00")", K::Date, R"(cannot parse "2024-01-02T00:00" as Date)"},
      {"20240102", K::Date, "cannot parse 20240102 as Date"},
      {R"("12:34")", K::Time, R"(cannot parse "12:34" as Time)"},
      {R"("24:00:00")", K::Time, R"(cannot parse "24:00:00" as Time)"},
      {R"("23:59:60")", K::Time, R"(cannot parse "23:59:60" as Time)"},
      {R"("12:34:56.")", K::Time, R"(cannot parse "12:34:56." as Time)"},
      {R"("12:34:56.1234567891")", K::Time, R"(cannot parse "12:34:56.1234567891" as Time)"},
      {R"("12:34:56+01:00")", K::Time, R"(cannot parse "12:34:56+01:00" as Time)"},
      {R"("12:34:56Z")", K::TimeTz, R"(cannot parse "12:34:56Z" as TimeTz)"},
      {R"("12:34:56")", K::TimeTz, R"(cannot parse "12:34:56" as TimeTz)"},
      {R"("12:34:56+02")", K::TimeTz, R"(cannot parse "12:34:56+02" as TimeTz)"},
      {R"("1:34:56+02:00")", K::TimeTz, R"(cannot parse "1:34:56+02:00" as TimeTz)"},
      {R"("12:34:60+02:00")", K::TimeTz, R"(cannot parse "12:34:60+02:00" as TimeTz)"},
      {R"("12:34:56+02:00 ")", K::TimeTz, R"(cannot parse "12:34:56+02:00 " as TimeTz)"},
      {R"("2024-01-02T03:04:05Z")", K::Timestamp,
       R"(cannot parse "2024-01-02T03:04:05Z" as Timestamp)"},
      {R"("2024-01-02T03:04:60")", K::Timestamp,
       R"(cannot parse "2024-01-02T03:04:60" as Timestamp)"},
      {R"("2024-01-02")", K::Timestamp, R"(cannot parse "2024-01-02" as Timestamp)"},
      {R"("2024-01-02T03:04:05+2:00")", K::TimestampTz,
       R"(cannot parse "2024-01-02T03:04:05+2:00" as TimestampTz)"},
      {R"("2016-12-31T23:59:60Z")", K::TimestampTz,
       R"(cannot parse "2016-12-31T23:59:60Z" as TimestampTz)"},
      {"0", K::TimestampTz, "cannot parse 0 as TimestampTz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " as " + kind_name(c.kind));
    auto v = DbValue::from_json(json::parse(c.input), c.kind);
    ASSERT_FALSE(v.has_value());
    ASSERT_EQ(v.error().kind(), AppError::Kind::InvalidParameter);
    // The stored message and the displayed one are checked apart, so a change to the prefix fails
    // just the second check.
    EXPECT_EQ(v.error().get_if<AppError::InvalidParameter>()->message, c.message);
    EXPECT_EQ(v.error().display(), "Invalid parameter: " + c.message);
  }
}

TEST(DbValueFromJson, TheFourUuidFormsReadAsOneValue) {
  // Hyphenated, plain, braced and urn:uuid: forms, with letter case mixed on purpose. The prefix
  // itself must be lower case: RefusedValuesNameTheValueAsGiven has URN: refused. The output is
  // lower case with hyphens, whichever form came in.
  const char* forms[] = {
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-BB680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    auto v = DbValue::from_json(json(form), K::Uuid);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->to_json(), json("67e55044-10b1-426f-9247-bb680e5fe0c8"));
    EXPECT_EQ(v->to_sql_literal(DatabaseEngine::Sqlite), "'67e55044-10b1-426f-9247-bb680e5fe0c8'");
  }
}

// Unlike TimestampTz, the time isn't moved to UTC. Both parts are kept, with the offset in seconds
// east of UTC: -05:30 is -(5 x 3600 + 30 x 60) = -19800, and +23:59 is 86340.
TEST(DbValueFromJson, TimeWithZoneKeepsTimeAndOffsetAsWritten) {
  struct Case {
    const char* input;
    std::uint8_t hour, minute, second;
    std::uint32_t nanosecond;
    std::int32_t offset;
  };
  const Case cases[] = {
      {"12:34:56+02:00", 12, 34, 56, 0, 7200},
      {"23:00:00.000000001-05:30", 23, 0, 0, 1, -19800},
      {"00:00:00+23:59", 0, 0, 0, 0, 86340},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = DbValue::from_json(json(c.input), K::TimeTz);
    ASSERT_TRUE(v.has_value());
    const auto* t = v->get_if<DbValue::TimeTz>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->time.hour, c.hour);
    EXPECT_EQ(t->time.minute, c.minute);
    EXPECT_EQ(t->time.second, c.second);
    EXPECT_EQ(t->time.nanosecond, c.nanosecond);
    EXPECT_EQ(t->offset_seconds, c.offset);
    // Written back and read again: the same value.
    auto again = DbValue::from_json(v->to_json(), K::TimeTz);
    ASSERT_TRUE(again.has_value());
    // The texts are compared, not the nanosecond fields, so digits finer than the written form
    // don't count in this check.
    EXPECT_EQ(again->to_text(), v->to_text());
  }
}

// from_json_source gets the raw text instead of a parsed document. That is what saves the scale:
// in AcceptedValuesPerKind the parsed number 12.50 has already become the double 12.5, while here
// it stays 12.50.
TEST(DbValueFromJsonSource, NumbersForNumericKeepEveryDigitAndTheScale) {
  struct Case {
    const char* text;
    const char* decimal;
  };
  // Spaces around the number are allowed, as JSON allows them around any value. The long rows have
  // more digits than a double or a 64-bit integer can hold, so a detour through either would show.
  const Case cases[] = {
      {"12.50", "12.50"},
      {" 1.0 ", "1.0"},
      {"12345678901234567890.123456789012345678901", "12345678901234567890.123456789012345678901"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},  // beyond 64 bits
      {"-0.10", "-0.10"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = DbValue::from_json_source(c.text, K::Numeric);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    ASSERT_NE(v->get_if<DbValue::Decimal>(), nullptr);
    EXPECT_EQ(v->to_text(), c.decimal);
  }
  // Reading from the source doesn't widen what Numeric takes: a number with an exponent is refused
  // with the same message as in from_json.
  auto exp = DbValue::from_json_source("1e-7", K::Numeric);
  ASSERT_FALSE(exp.has_value());
  EXPECT_EQ(exp.error().display(), "Invalid parameter: cannot parse 1e-7 as Numeric");
  // Other kinds and non-numbers read like from_json.
  EXPECT_EQ(DbValue::from_json_source(R"("12.50")", K::Numeric)->to_text(), "12.50");
  EXPECT_EQ(DbValue::from_json_source("2.5", K::Float)->to_text(), "2.5");
  EXPECT_FALSE(DbValue::from_json_source("1.5", K::Integer).has_value());
  // The element type is the optional last argument and ends up in the array value.
  EXPECT_EQ(DbValue::from_json_source("[1,2]", K::Array, ArrayElemType::Int8)
                ->get_if<DbValue::Array>()
                ->elem,
            ArrayElemType::Int8);
  // Text that isn't valid JSON comes back as an error value of the same kind as a failed
  // conversion.
  EXPECT_EQ(DbValue::from_json_source("{", K::Text).error().kind(),
            AppError::Kind::InvalidParameter);
  // Numeric array elements: plain decimals keep their text; integers, exponents and nulls stay
  // numbers as parsed.
  auto numeric = DbValue::from_json_source(
      "[1.00000000000000000001, 123456789012345678901234567890, 2, null, 1e2, [0.10]]", K::Array,
      ArrayElemType::Numeric);
  ASSERT_TRUE(numeric.has_value()) << numeric.error().display();
  // The first two elements and the nested 0.10 became strings, since a JSON number would lose
  // digits or the trailing zero. The second is an integer, but too large for 64 bits, so it is
  // kept as text while 2 stays a number. 1e2 was parsed as a double and is written as 100.0.
  EXPECT_EQ(compact(numeric->to_json()),
            R"(["1.00000000000000000001","123456789012345678901234567890",2,null,100.0,["0.10"]])");
  EXPECT_FALSE(DbValue::from_json_source("[1.5,", K::Array, ArrayElemType::Numeric).has_value());
}

TEST(ExactDecimalParse, CanonicalTextAndScale) {
  struct Case {
    // Scale is the number of digits after the point, trailing zeros included: 007.10 gives 7.10
    // with scale 2. Leading zeros go, as do a plus sign and the minus of a zero, so -0.00 becomes
    // 0.00.
    const char* text;
    std::optional<std::string> canonical;  // absent: refused
    std::uint32_t scale = 0;
  };
  const Case cases[] = {
      {"1.50", "1.50", 2},   {"-1.50", "-1.50", 2}, {"+1.5", "1.5", 1},  {"007.10", "7.10", 2},
      {"-007", "-7", 0},     {"00", "0", 0},        {"0", "0", 0},       {"-0", "0", 0},
      {"-0.00", "0.00", 2},  {"+0", "0", 0},        {"0.001", "0.001", 3},
      {"", std::nullopt},    {"-", std::nullopt},   {".5", std::nullopt}, {"1.", std::nullopt},
      {"1.2.3", std::nullopt}, {"1e5", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt},
      {"--1", std::nullopt}, {"1.-2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = ExactDecimal::parse(c.text);
    // Refused rows must agree here before the loop skips them; past that point both optionals hold
    // a value, so the dereferences below are valid.
    ASSERT_EQ(d.has_value(), c.canonical.has_value());
    if (!d) continue;
    EXPECT_EQ(d->text(), *c.canonical);
    EXPECT_EQ(d->scale(), c.scale);
  }
}

TEST(JsonDocumentStorage, CopiesAreDeepAndMovedFromIsNull) {
  JsonDocument a(json::parse(R"({"k":[1,{"x":"y"}]})"));
  JsonDocument b = a;
  // Changing the copy shows whether storage is shared: if it were, the 2 would turn up in `a` as
  // well.
  b.get()["k"].push_back(2);
  JsonDocument c = std::move(b);
  EXPECT_TRUE(b.get().is_null());  // NOLINT: the moved-from state is specified
  EXPECT_EQ(compact(a.get()), R"({"k":[1,{"x":"y"}]})");
  EXPECT_EQ(compact(c.get()), R"({"k":[1,{"x":"y"},2]})");
  // The same check for assignment: `c` is replaced right after the copy, and `a` must still hold
  // the full document.
  a = c;
  c = JsonDocument();
  EXPECT_EQ(compact(a.get()), R"({"k":[1,{"x":"y"},2]})");
  EXPECT_TRUE(c.get().is_null());
}

// ── Output forms ────────────────────────────────────────────────────────────────────────────

struct Forms {
  const char* name;
  DbValue value;
  // Absent for a null cell, which differs from an empty string.
  std::optional<std::string> text;
  // One literal for both engines, so rows whose text holds a backslash belong in
  // MysqlLiteralsDoubleBackslashes, where engines differ.
  std::string literal;  // PostgreSQL and SQLite
};

// The input must be valid JSON that the kind accepts, because the result is dereferenced without a
// check. Refusals are tested through DbValue::from_json directly.
DbValue from(const char* json_text, K kind) {
  return *DbValue::from_json(json::parse(json_text), kind);
}

TEST(DbValueForms, TextAndLiteralPerVariant) {
  const double inf = std::numeric_limits<double>::infinity();
  // Null, numbers and booleans are written bare; other literals are quoted, with each inner quote
  // doubled, so O'Brien becomes 'O''Brien'. Floats are written out without an exponent: 1e-7 is
  // 0.0000001. Non-finite floats differ between the two forms: the text is inf, but the literal is
  // the quoted word 'Infinity', since a bare inf would read as a name in SQL.
  const std::vector<Forms> cases = {
      {"null", DbValue::Null{K::Json}, std::nullopt, "NULL"},
      {"int", DbValue::Int{-42}, "-42", "-42"},
      {"float", DbValue::Float{0.1}, "0.1", "0.1"},
      {"whole float", DbValue::Float{1e21}, "1000000000000000000000", "1000000000000000000000"},
      {"small float", DbValue::Float{1e-7}, "0.0000001", "0.0000001"},
      {"nan", DbValue::Float{std::nan("")}, "NaN", "'NaN'"},
      {"inf", DbValue::Float{inf}, "inf", "'Infinity'"},
      {"-inf", DbValue::Float{-inf}, "-inf", "'-Infinity'"},
      {"decimal", from(R"("1.50")", K::Numeric), "1.50", "1.50"},
      {"bool", DbValue::Bool{true}, "true", "true"},
      {"text", DbValue::Text{"O'Brien"}, "O'Brien", "'O''Brien'"},
      {"uuid", from(R"("67e5504410b1426f9247bb680e5fe0c8")", K::Uuid),
       "67e55044-10b1-426f-9247-bb680e5fe0c8", "'67e55044-10b1-426f-9247-bb680e5fe0c8'"},
      {"date", from(R"("2024-01-02")", K::Date), "2024-01-02", "'2024-01-02'"},
      {"time", from(R"("03:04:05.12")", K::Time), "03:04:05.12", "'03:04:05.12'"},
      {"timetz", from(R"("03:04:05-05:30")", K::TimeTz), "03:04:05-05:30", "'03:04:05-05:30'"},
      {"timestamp", from(R"("2024-01-02 03:04")", K::Timestamp), "2024-01-02T03:04:00.000000",
       "'2024-01-02T03:04:00.000000'"},
      {"timestamptz", from(R"("2024-01-02T03:04:05+02:00")", K::TimestampTz),
       "2024-01-02T01:04:05.000000Z", "'2024-01-02T01:04:05.000000Z'"},
      {"interval", DbValue::Interval{"1 day"}, "1 day", "'1 day'"},
      {"json", from(R"({"name":"it's"})", K::Json), R"({"name":"it's"})", R"('{"name":"it''s"}')"},
      {"array", from(R"(["a","b"])", K::Array), R"(["a","b"])", R"('["a","b"]')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.to_text(), c.text);
    EXPECT_EQ(c.value.to_sql_literal(DatabaseEngine::Postgres), c.literal);
    EXPECT_EQ(c.value.to_sql_literal(DatabaseEngine::Sqlite), c.literal);
  }
}

TEST(DbValueForms, MysqlLiteralsDoubleBackslashes) {
  DbValue text = DbValue::Text{R"(C:\temp\it's)"};
  // By default MySQL treats a backslash in a string literal as an escape, so a single one would be
  // lost or change the next character: \t would become a tab. With PostgreSQL's standard strings a
  // backslash is an ordinary character, and doubling it would alter the data.
  EXPECT_EQ(text.to_sql_literal(DatabaseEngine::Mysql), R"('C:\\temp\\it''s')");
  EXPECT_EQ(text.to_sql_literal(DatabaseEngine::Postgres), R"('C:\temp\it''s')");
  DbValue doc = from(R"({"q":"say \"hi\""})", K::Json);
  // JSON writes an inner quote as \", and the MySQL literal doubles that backslash. After the
  // server undoes its own escape, the document holds \" again and is still valid JSON.
  EXPECT_EQ(doc.to_sql_literal(DatabaseEngine::Mysql), R"('{"q":"say \\"hi\\""}')");
}

TEST(DbValueForms, NonFiniteFloatsAreNullInJson) {
  EXPECT_TRUE(DbValue(DbValue::Float{std::nan("")}).to_json().is_null());
  EXPECT_TRUE(
      DbValue(DbValue::Float{-std::numeric_limits<double>::infinity()}).to_json().is_null());
  // A finite float stays a JSON number; the null is for NaN and the infinities.
  EXPECT_EQ(DbValue(DbValue::Float{2.5}).to_json(), json(2.5));
}

TEST(DbValueForms, JsonNullDocumentDiffersFromNullValue) {
  auto null_value = DbValue::from_json(json(nullptr), K::Json);
  EXPECT_TRUE(null_value->is_null());
  // A json column can hold the document null, which isn't the same as having no value. Both look
  // alike in to_json, but this one has the text "null" and the quoted literal 'null', where a null
  // cell has no text and the literal NULL.
  DbValue null_doc = DbValue::Json{JsonDocument(json(nullptr))};
  EXPECT_TRUE(null_doc.to_json().is_null());
  EXPECT_EQ(null_doc.to_text(), "null");
  EXPECT_EQ(null_doc.to_sql_literal(DatabaseEngine::Postgres), "'null'");
}

TEST(DbValueForms, CloneIsDeep) {
  DbValue original = from(R"({"a":[1,2]})", K::Json);
  DbValue copy = original.clone();
  // Edits the clone's document in place through the variant. With shared storage the 3 would also
  // appear in the original.
  std::get<DbValue::Json>(copy.value).value.get()["a"].push_back(3);
  EXPECT_EQ(compact(original.to_json()), R"({"a":[1,2]})");
  EXPECT_EQ(compact(copy.to_json()), R"({"a":[1,2,3]})");
}

TEST(DbValueForms, DatesOutsideFourDigitYearsCarryASign) {
  // A year above 9999 takes a plus, and a negative one a minus with the year padded to four
  // digits. Year 0000 fits in four digits and stays unsigned. Each text must come back exactly as
  // it was read.
  for (const char* text : {"+10000-01-01", "-0044-03-15", "0000-12-31"}) {
    SCOPED_TRACE(text);
    auto v = DbValue::from_json(json(text), K::Date);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->to_text(), text);
  }
}

// ── Time layouts ────────────────────────────────────────────────────────────────────────────

TEST(TimeLayouts, FormatTimeOfDay) {
  // The fourth argument is in microseconds: 120000 is .120000, written .12, and 500 is .0005. The
  // zeros in front count and stay, those at the end go, and a zero fraction drops the point as
  // well. The last argument is appended as given.
  EXPECT_EQ(format_time_of_day(1, 2, 3, 0, ""), "01:02:03");
  EXPECT_EQ(format_time_of_day(1, 2, 3, 120000, ""), "01:02:03.12");
  EXPECT_EQ(format_time_of_day(1, 2, 3, 500, ""), "01:02:03.0005");
  EXPECT_EQ(format_time_of_day(23, 59, 59, 999999, "Z"), "23:59:59.999999Z");
}

// TimeOfDay holds nanoseconds, unlike the microseconds taken by format_time_of_day: 1'500'000 ns
// are 1500 microseconds, hence .0015. The offset 3600 + 59 is shown as +01:00, its 59 seconds cut
// rather than rounded up to a minute.
TEST(TimeLayouts, FormatTimetz) {
  EXPECT_EQ(format_timetz({TimeOfDay{14, 5, 9, 0}, -(5 * 3600 + 30 * 60)}), "14:05:09-05:30");
  EXPECT_EQ(format_timetz({TimeOfDay{14, 5, 9, 0}, 0}), "14:05:09+00:00");
  // Offset seconds are not shown.
  EXPECT_EQ(format_timetz({TimeOfDay{0, 0, 0, 1'500'000}, 3600 + 59}), "00:00:00.0015+01:00");
}

TEST(TimeLayouts, ParseNaiveDatetime) {
  struct Case {
    const char* text;
    std::optional<std::string> written;  // to_text of the Timestamp, absent when refused
  };
  // The separator is one capital T or one space. Seconds may be left out, but a fraction needs
  // them, so 03:04.5 is refused. Fields have two digits, and an offset or Z is refused rather than
  // ignored.
  const Case cases[] = {
      {"2024-01-02T03:04:05.6", "2024-01-02T03:04:05.600000"},
      {"2024-01-02T03:04:05", "2024-01-02T03:04:05.000000"},
      {"2024-01-02T03:04", "2024-01-02T03:04:00.000000"},
      {"2024-01-02 03:04:05.000001", "2024-01-02T03:04:05.000001"},
      {"2024-01-02 03:04", "2024-01-02T03:04:00.000000"},
      {"2024-01-02T03:04.5", std::nullopt},
      {"2024-01-02t03:04", std::nullopt},
      {"2024-01-02  03:04", std::nullopt},
      {"2024-01-02T3:04", std::nullopt},
      {"2024-01-02T03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dt = parse_naive_datetime(c.text);
    ASSERT_EQ(dt.has_value(), c.written.has_value());
    if (dt) {
      // Compared through the Timestamp text, which writes six fraction digits, so .6 shows up as
      // .600000.
      EXPECT_EQ(DbValue(DbValue::Timestamp{*dt}).to_text(), c.written);
    }
  }
}

// The forms of the one reader per text: the servers' and the interface's differ on purpose.
TEST(TimeLayouts, ReaderFormsTakeTheirOwnLayoutsOnly) {
  using Read = std::function<std::optional<std::string>(std::string_view)>;
  // Wraps a reader so that all three kinds fit one table of text in, text out. A refused date
  // stays an empty optional, because transform doesn't call the formatter then.
  const auto date = [](DateForm form) -> Read {
    return [form](std::string_view t) { return parse_date(t, form).transform(format_date); };
  };
  const auto offset = [](OffsetForm form) -> Read {
    return [form](std::string_view t) -> std::optional<std::string> {
      TextCursor c{t};
      const auto o = read_offset(c, form);
      // The whole text must be used up. Without done(), an offset followed by characters the
      // reader left alone would count as accepted.
      if (!o || !c.done()) return std::nullopt;
      return std::to_string(*o);
    };
  };
  const auto uuid = [](UuidForm form) -> Read {
    return [form](std::string_view t) { return parse_uuid(t, form).transform(format_uuid); };
  };
  const std::string u = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    const char* name;
    Read read;
    std::string text;
    std::optional<std::string> got;
  };
  // Server dates take long years without a sign (012345 is written +12345) and refuse a minus;
  // JSON dates need a sign beyond four digits and refuse a padded +012345. HourToSecond lets
  // minutes and seconds be left out: -05:30:15 is -(18000 + 1800 + 15) = -19815. Lenient drops the
  // need for colons and two-digit hours and takes 90 minutes, so -0:90 is -5400, yet it still
  // wants a sign. Hyphenated refuses the braced and plain UUIDs, and Any takes the plain one.
  const Case cases[] = {
      {"server date", date(DateForm::Server), "2024-02-29", "2024-02-29"},
      {"server date", date(DateForm::Server), "012345-06-07", "+12345-06-07"},
      {"server date", date(DateForm::Server), "-0044-03-15", std::nullopt},
      {"server date", date(DateForm::Server), "2023-02-29", std::nullopt},
      {"json date", date(DateForm::Json), "-0044-03-15", "-0044-03-15"},
      {"json date", date(DateForm::Json), "+10000-01-01", "+10000-01-01"},
      {"json date", date(DateForm::Json), "10000-01-01", std::nullopt},
      {"json date", date(DateForm::Json), "+012345-06-07", std::nullopt},
      {"hour minute", offset(OffsetForm::HourMinute), "-05:30", "-19800"},
      {"hour minute", offset(OffsetForm::HourMinute), "+05", std::nullopt},
      {"hour minute", offset(OffsetForm::HourMinute), "+24:00", std::nullopt},
      {"hour minute", offset(OffsetForm::HourMinute), "+05:30:15", std::nullopt},
      {"hour to second", offset(OffsetForm::HourToSecond), "+05", "18000"},
      {"hour to second", offset(OffsetForm::HourToSecond), "-05:30:15", "-19815"},
      {"hour to second", offset(OffsetForm::HourToSecond), "+05:3", std::nullopt},
      {"hour to second", offset(OffsetForm::HourToSecond), "+0530", std::nullopt},
      {"lenient", offset(OffsetForm::Lenient), "+0530", "19800"},
      {"lenient", offset(OffsetForm::Lenient), "-0:90", "-5400"},
      {"lenient", offset(OffsetForm::Lenient), "+23:59:60", std::nullopt},
      {"lenient", offset(OffsetForm::Lenient), "05:30", std::nullopt},
      {"hyphenated uuid", uuid(UuidForm::Hyphenated), "67E55044-10B1-426F-9247-BB680E5FE0C8", u},
      {"hyphenated uuid", uuid(UuidForm::Hyphenated), "{" + u + "}", std::nullopt},
      {"hyphenated uuid", uuid(UuidForm::Hyphenated), "67e5504410b1426f9247bb680e5fe0c8",
       std::nullopt},
      {"any uuid", uuid(UuidForm::Any), "67e5504410b1426f9247bb680e5fe0c8", u},
      {"any uuid", uuid(UuidForm::Any), "67e55044-10b1-426f-9247-bb680e5fe0c", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    EXPECT_EQ(c.read(c.text), c.got);
  }
}

TEST(TimeLayouts, ParseErr) {
  // The value is quoted as JSON, so the inner quote shows as \". The kind appears by its display
  // name, TimestampTz, not by its spelling timestamp_tz.
  AppError e = parse_err(K::TimestampTz, json("x\"y"));
  EXPECT_EQ(e.display(), R"(Invalid parameter: cannot parse "x\"y" as TimestampTz)");
}

// ── Named rows ──────────────────────────────────────────────────────────────────────────────

TEST(RowExt, TypedGettersGiveDefaultsForOtherCells) {
  NamedRow row;
  row.emplace("text", DbValue::Text{"hello"});
  row.emplace("interval", DbValue::Interval{"1 day"});
  // These three are picked to expose wrapping. Cut to 32 bits, 4294967297 (2^32 + 1) would be 1,
  // while 4294967295 and -4294967297 would both be -1. Clamping gives the 32-bit limits instead.
  row.emplace("big", DbValue::Int{4294967297});
  row.emplace("max32", DbValue::Int{4294967295});
  row.emplace("negative", DbValue::Int{-4294967297});
  row.emplace("small", DbValue::Int{-7});
  row.emplace("float", DbValue::Float{2.5});
  row.emplace("flag", DbValue::Bool{true});
  row.emplace("null", DbValue::Null{K::Text});
  // Mixed on purpose: each list getter picks out its own element type. The next two cells hold a
  // list under the Json kind and a lone string under the Array kind, and neither counts as a list.
  row.emplace("names", from(R"(["a",1,"b",null,2.5])", K::Array));
  row.emplace("doc", from(R"(["a"])", K::Json));
  row.emplace("scalar_array", from(R"("a")", K::Array));

  EXPECT_EQ(RowExt::get_str(row, "text"), "hello");
  // An interval is written like text but is a variant of its own, so get_str doesn't return it.
  EXPECT_EQ(RowExt::get_str(row, "interval"), "");
  EXPECT_EQ(RowExt::get_str(row, "Text"), "");  // names are case-sensitive
  EXPECT_EQ(RowExt::get_optional_str(row, "text"), "hello");
  EXPECT_EQ(RowExt::get_optional_str(row, "null"), std::nullopt);
  EXPECT_EQ(RowExt::get_optional_str(row, "missing"), std::nullopt);

  EXPECT_EQ(RowExt::get_i64(row, "big"), 4294967297);
  // A float isn't cut to 2 for an integer getter. The other way works: get_f64 turns the integer
  // -7 into -7.0, but doesn't take a boolean.
  EXPECT_EQ(RowExt::get_i64(row, "float"), 0);
  EXPECT_EQ(RowExt::get_i32(row, "small"), -7);
  EXPECT_EQ(RowExt::get_i32(row, "big"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(RowExt::get_i32(row, "max32"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(RowExt::get_i32(row, "negative"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(RowExt::get_i32(row, "text"), 0);

  EXPECT_EQ(RowExt::get_f64(row, "float"), 2.5);
  EXPECT_EQ(RowExt::get_f64(row, "small"), -7.0);
  EXPECT_EQ(RowExt::get_f64(row, "flag"), 0.0);
  EXPECT_TRUE(RowExt::get_bool(row, "flag"));
  EXPECT_FALSE(RowExt::get_bool(row, "null"));

  // Elements of other types are left out, not replaced by defaults, so positions in the result
  // don't match those in the array.
  EXPECT_EQ(RowExt::get_str_vec(row, "names"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(RowExt::get_str_vec(row, "doc").empty());
  EXPECT_TRUE(RowExt::get_str_vec(row, "scalar_array").empty());
  // The integer 1 is widened to 1.0, while strings and the null are skipped. For a cell that isn't
  // a list this getter gives no value at all, where get_str_vec gives an empty vector.
  EXPECT_EQ(RowExt::get_optional_f64_vec(row, "names"), (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(RowExt::get_optional_f64_vec(row, "doc"), std::nullopt);
  EXPECT_EQ(RowExt::get_optional_f64_vec(row, "scalar_array"), std::nullopt);
}

}  // namespace
}  // namespace vellumdock::db::types
