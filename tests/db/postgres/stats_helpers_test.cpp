// The pure helpers of the PostgreSQL statistics and definitions: range types, pg_stats text
// values as JSON, the most-common-values array with its frequencies, n_distinct as a count, and
// the CREATE TABLE text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/introspector.hpp"

namespace vellumdock::db::introspector {
namespace {

using json = nlohmann::ordered_json;
using Freqs = std::optional<std::vector<double>>;

// Matching ignores letter case and depends on where the name starts. "int4range" and "integer[]"
// are accepted, while "tinyint" and "point" hold "int" only further in and are refused. The array
// forms of money, real and double precision are refused although their plain names pass, so a
// looser match on those three would break this table.
TEST(IsRangeType, AcceptsNumericAndDateTimeNamesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"INTEGER", true},        {"Numeric(10,2)", true},       {"interval", true},
      {"int", true},            {"int4range", true},           {"integer[]", true},
      {"double precision", true}, {"double precision[]", false}, {"money", true},
      {"money[]", false},       {"real", true},                {"real[]", false},
      {"timestamp with time zone", true}, {"timetz", true},    {"daterange", true},
      {"bigserial", true},      {"smallserial", true},         {"float8", true},
      {"in", false},            {"", false},                   {"boolean", false},
      {"text", false},          {"uuid", false},               {"character varying(40)", false},
      {"tinyint", false},       {"point", false},
  };
  for (const auto& [name, accepted] : cases) EXPECT_EQ(SchemaIntrospector::is_range_type(name), accepted) << name;
}

TEST(PgTextToJson, EachRuleAndItsNeighbours) {
  // Surrounding white space goes first, even from plain text. Integers stay integers up to both
  // ends of the 64-bit range, and one past the maximum becomes a double. An exponent too large for
  // a double keeps its text ("1e999"), but one too small becomes zero. The one-letter booleans
  // count in lower case only: "t" is true, "T" stays text.
  const std::pair<const char*, json> cases[] = {
      {" 12 ", 12},
      {"+5", 5},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 9223372036854775808.0},
      {"99999999999999999999", 1e20},
      {"1.50", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"-2.5E-3", -0.0025},
      {"1e-999", 0.0},
      {"1e999", "1e999"},
      {"-1e999", "-1e999"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"-inf", "-inf"},
      {"0x10", "0x10"},
      {"1e", "1e"},
      {".", "."},
      {"+", "+"},
      {"1 2", "1 2"},
      {"TRUE", true},
      {"t", true},
      {"T", "T"},
      {"false", false},
      {"f", false},
      {"F", "F"},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"", ""},
      {"   ", ""},
      {" 2024-01-02 ", "2024-01-02"},
      {"hello world", "hello world"},
  };
  for (const auto& [text, expected] : cases) {
    const json got = SchemaIntrospector::pg_text_to_json(text);
    EXPECT_EQ(got, expected) << '"' << text << "\" gave " << got.dump();
    // JSON numbers compare by value, so an integer 5 equals a double 5.0 and the check above
    // passes for either. Comparing the types as well is what keeps "5." a double and "+5" an
    // integer.
    EXPECT_EQ(got.type(), expected.type()) << '"' << text << "\" gave " << got.dump();
  }
  // Negative zero compares equal to zero, so only the sign bit shows that an underflowing negative
  // number keeps its sign.
  EXPECT_TRUE(std::signbit(SchemaIntrospector::pg_text_to_json("-1e-999").get<double>()));
}

// One wanted item, in array order. The count is the fraction times the row count, rounded to a
// whole number.
struct Top {
  json value;
  std::int64_t count;
  double fraction;
};

// A failed ASSERT returns from this helper only, so the calling loop still goes on to its next
// case. The presence and size checks must come before the loop, which dereferences the result and
// indexes it by the wanted size.
void expect_top(const std::optional<std::vector<types::TopValue>>& got, const std::vector<Top>& want,
                const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what;
  ASSERT_EQ(got->size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].value, want[i].value) << what << " #" << i;
    EXPECT_EQ((*got)[i].value.type(), want[i].value.type()) << what << " #" << i;
    EXPECT_EQ((*got)[i].count, want[i].count) << what << " #" << i;
    // Compared exactly, without a tolerance: the frequency has to come through as it was given,
    // not be worked out again from the rounded count.
    EXPECT_EQ((*got)[i].fraction, want[i].fraction) << what << " #" << i;
  }
}

TEST(ParseTopValues, ItemsPairedWithFrequencies) {
  struct Case {
    const char* what;
    const char* literal;
    std::vector<double> freqs;
    std::int64_t rows;
    std::vector<Top> want;
  };
  // Items go through the same text rules as single values after their quotes are removed, so a
  // quoted NULL is null too and quoted spaces are trimmed. An empty item before a comma counts as
  // an empty string, but nothing follows a trailing comma: "{,b}" has two items, "{a,}" one. For
  // rounding, 0.25 of 10 rows is 2.5 and gives 3, where rounding half to even would give 2.
  const Case cases[] = {
      {"plain", "{a,b}", {0.5, 0.25}, 1000, {{"a", 500, 0.5}, {"b", 250, 0.25}}},
      {"typed", "{1,2.5,t}", {0.1, 0.1, 0.1}, 1000, {{1, 100, 0.1}, {2.5, 100, 0.1}, {true, 100, 0.1}}},
      {"quoted comma", R"({"a,b",c})", {0.5, 0.5}, 1000, {{"a,b", 500, 0.5}, {"c", 500, 0.5}}},
      {"doubled quote", R"({"say ""hi"""})", {1.0}, 1000, {{R"(say "hi")", 1000, 1.0}}},
      {"escaped backslash", R"({"a\\b","\"q\""})", {0.5, 0.5}, 1000, {{R"(a\b)", 500, 0.5}, {R"("q")", 500, 0.5}}},
      {"NULL", R"({NULL,"NULL"})", {0.5, 0.5}, 1000, {{nullptr, 500, 0.5}, {nullptr, 500, 0.5}}},
      {"trailing comma", "{a,}", {0.5}, 1000, {{"a", 500, 0.5}}},
      {"leading comma", "{,b}", {0.5, 0.5}, 1000, {{"", 500, 0.5}, {"b", 500, 0.5}}},
      {"quotes inside an item", R"({a"b"c})", {1.0}, 1000, {{"abc", 1000, 1.0}}},
      {"quoted spaces trimmed", R"({" x "})", {1.0}, 1000, {{"x", 1000, 1.0}}},
      {"white space around", "  {a}  ", {1.0}, 1000, {{"a", 1000, 1.0}}},
      {"half rounds away from zero", "{a}", {0.25}, 10, {{"a", 3, 0.25}}},
      {"nested array kept whole when quoted", R"({"{1,2}","{3}"})", {0.5, 0.5}, 4, {{"{1,2}", 2, 0.5}, {"{3}", 2, 0.5}}},
      {"a quote at the very end", R"({"a"})", {1.0}, 1000, {{"a", 1000, 1.0}}},
      {"a backslash at the very end", R"({"a\})", {1.0}, 1000, {{"a", 1000, 1.0}}},
  };
  for (const auto& c : cases) {
    expect_top(SchemaIntrospector::parse_top_values(std::string(c.literal), c.freqs, c.rows), c.want, c.what);
  }
}

TEST(ParseTopValues, MalformedOrInconsistentInputGivesNothing) {
  // Both braces and one frequency for each item are required, and a mismatch in either direction
  // discards the whole array instead of pairing what fits. An empty array gives no value, not an
  // empty list. "{,}" holds one empty item by the trailing comma rule, so zero frequencies do not
  // match it.
  const std::pair<std::optional<std::string>, Freqs> cases[] = {
      {"{}", std::vector<double>{}},
      {" {} ", std::vector<double>{}},
      {"a,b", std::vector<double>{0.5, 0.5}},
      {"{a,b", std::vector<double>{0.5, 0.5}},
      {"a,b}", std::vector<double>{0.5, 0.5}},
      {"", std::vector<double>{}},
      {"{", std::vector<double>{}},
      {std::nullopt, std::vector<double>{0.5}},
      {"{a}", std::nullopt},
      {"{a,b,c}", std::vector<double>{0.5, 0.25}},
      {"{a,b}", std::vector<double>{0.5, 0.25, 0.125}},
      {"{,}", std::vector<double>{}},
  };
  for (const auto& [literal, freqs] : cases) {
    EXPECT_FALSE(SchemaIntrospector::parse_top_values(literal, freqs, 1000).has_value())
        << (literal ? *literal : "(absent)") << " with " << (freqs ? freqs->size() : 0) << " frequencies";
  }
}

TEST(ParseTopValues, CountsSaturateAndNaNCountsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Twice the largest 64-bit count does not fit in the result, and converting an out-of-range or
  // NaN double to an integer is undefined in C++. These inputs therefore need handling before the
  // conversion; the items are still returned.
  auto got = SchemaIntrospector::parse_top_values("{a,b,c}", std::vector<double>{nan, 2.0, -2.0},
                                                  std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].count, 0);
  EXPECT_EQ((*got)[1].count, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ((*got)[2].count, std::numeric_limits<std::int64_t>::min());
}

TEST(DistinctCount, NegativeIsAFractionOfTheRows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Only negative values are scaled by the rows, and they are rounded: -0.3333 of 1000 gives 333,
  // and -0.0005 gives 0.5, hence 1. Positive values are already counts and lose their fraction, so
  // 42.9 gives 42. They are not capped at the row count: 1e300 with one row saturates at the
  // 64-bit maximum.
  const std::tuple<double, std::int64_t, std::int64_t> cases[] = {
      {-1.0, 1000, 1000}, {-0.25, 1000, 250}, {42.0, 1000, 42}, {-0.3333, 1000, 333}, {-0.0005, 1000, 1},
      {42.9, 1000, 42},   {0.0, 1000, 0},     {nan, 1000, 0},   {1e300, 1, std::numeric_limits<std::int64_t>::max()},
      {-1.0, 0, 0},
  };
  for (const auto& [d, rows, want] : cases) EXPECT_EQ(postgres::distinct_count(d, rows), want) << d << " × " << rows;
}

TEST(AssembleCreateTableDdl, PiecesNamesAndLayout) {
  using S = std::optional<std::string>;
  struct Case {
    const char* what;
    const char* schema;
    const char* table;
    S columns, pk, extra;
    const char* want;
  };
  // Absent and empty pieces are both skipped, so no stray comma is left, while a single space is
  // kept as a piece. The others are joined by a comma and a line break in the order columns, key,
  // extra, and bring their own indentation. With none, the empty body leaves a blank line between
  // the parentheses. A double quote inside a name is doubled.
  const Case cases[] = {
      {"all absent", "public", "t", {}, {}, {}, "CREATE TABLE \"public\".\"t\" (\n\n);"},
      {"all empty", "public", "t", "", "", "", "CREATE TABLE \"public\".\"t\" (\n\n);"},
      {"columns only", "public", "t", "  id integer", {}, {}, "CREATE TABLE \"public\".\"t\" (\n  id integer\n);"},
      {"empty pk skipped", "public", "t", "  id integer", "", "  CONSTRAINT c CHECK ((id > 0))",
       "CREATE TABLE \"public\".\"t\" (\n  id integer,\n  CONSTRAINT c CHECK ((id > 0))\n);"},
      {"all three", "s", "t", "  a integer NOT NULL,\n  b text", "  PRIMARY KEY (b, a)", "  CONSTRAINT u UNIQUE (b)",
       "CREATE TABLE \"s\".\"t\" (\n  a integer NOT NULL,\n  b text,\n  PRIMARY KEY (b, a),\n  CONSTRAINT u UNIQUE (b)\n);"},
      {"quote in names", "my\"schema", "ta\"ble", "  x int", {}, {},
       "CREATE TABLE \"my\"\"schema\".\"ta\"\"ble\" (\n  x int\n);"},
      {"spaces count as present", "s", "t", " ", {}, {}, "CREATE TABLE \"s\".\"t\" (\n \n);"},
  };
  for (const auto& c : cases) {
    const std::string got = assemble_create_table_ddl(c.schema, c.table, c.columns, c.pk, c.extra);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_FALSE(got.ends_with("\n")) << c.what;
  }
}

TEST(MinMaxSql, NamesQuotedAsTheTemplateHasThem) {
  // The arguments are column, schema, table. Reserved words serve as names here because they would
  // be syntax errors if left unquoted. The line break and the spaces before FROM are part of the
  // compared text.
  EXPECT_EQ(postgres::min_max_sql("update", "public", "delete"),
            "SELECT min(\"update\")::text AS min_val, max(\"update\")::text AS max_val\n"
            "               FROM \"public\".\"delete\"");
}

}  // namespace
}  // namespace vellumdock::db::introspector
