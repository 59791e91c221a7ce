/*
 * Checks how row counts are estimated from fractions, and how column and table statistics are
 * written as JSON. The first test covers rounding and the limits of the arithmetic; the writing
 * tests then build statistics, partly through the same estimate, and compare whole strings, so
 * field order and number format are fixed too.
 */
#include "db/types/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellumdock::db::types {
namespace {

using json = nlohmann::ordered_json;
constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(TopValueCount, RoundsSaturatesAndZeroesNaN) {
  struct Case {
    std::int64_t rows;
    double fraction;
    std::int64_t count;
  };
  // A row count times a fraction is computed in floating point, where the result can leave the
  // 64-bit range. It must be clamped before the conversion back to an integer, which C++ leaves
  // undefined for values out of range. NaN has no nearest integer and gives 0.
  for (const auto& c : std::vector<Case>{
           {3, 0.5, 2},           // 1.5: half away from zero
           {5, 0.5, 3},           // 2.5 rounds up, not to even
           {-3, 0.5, -2},         // -1.5
           {1000, 0.1234, 123},   // 123.4
           {1000, 0.1236, 124},   // 123.6
           {0, 0.7, 0},
           {10, nan, 0},
           {0, inf, 0},           // 0 × ∞ is not a number
           {1, inf, i64_max},
           {1, -inf, i64_min},
           {i64_max, 1.0, i64_max},  // rounds to 2^63, one past the largest
           {i64_max, 2.0, i64_max},
           {i64_max, -2.0, i64_min},
           {i64_min, 1.0, i64_min},  // -2^63 fits exactly
       }) {
    EXPECT_EQ(TopValue::estimate_count(c.rows, c.fraction), c.count)
        << c.rows << " x " << c.fraction;
  }
  // The count is rounded, but the fraction is stored as given. 0.25 is exact in binary, so plain
  // equality holds.
  const TopValue v = TopValue::estimated("x", 10, 0.25);
  EXPECT_EQ(v.count, 3);  // 2.5
  EXPECT_EQ(v.fraction, 0.25);
}

TEST(StatsWriting, AbsentValuesAreNullNeverLeftOut) {
  ColumnStats bare{"note", "text", 0, 0.0, std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt};
  EXPECT_EQ(codec::to_json(bare),
            R"({"column":"note","data_type":"text","distinct_count":0,"null_fraction":0.0,)"
            R"("top_values":null,"min":null,"max":null,"avg_length":null})");

  // JSON has no NaN or infinity, so these are written as null and read the same as absent values.
  // The list itself is present, so it stays an array.
  ColumnStats odd = bare;
  odd.null_fraction = nan;
  odd.top_values = std::vector{TopValue{json("a"), 0, inf}};
  odd.avg_length = -inf;
  EXPECT_EQ(codec::to_json(odd),
            R"({"column":"note","data_type":"text","distinct_count":0,"null_fraction":null,)"
            R"("top_values":[{"value":"a","count":0,"fraction":null}],"min":null,"max":null,)"
            R"("avg_length":null})");
}

TEST(StatsWriting, TableStatsGolden) {
  TableStats s{"public", "orders", 1000, 1700000000000, {}};
  s.columns.push_back(ColumnStats{"id", "integer", -1, 0.0, std::nullopt, json(1), json(1000),
                                  4.0});
  // The counts come from the estimate: 1000 x 0.75 = 750 and 1000 x 0.25 = 250. The second entry
  // counts SQL-style nulls, so its null value is data, not an absent entry.
  s.columns.push_back(ColumnStats{"state", "text", 2, 0.125,
                                  std::vector{TopValue::estimated("open", 1000, 0.75),
                                              TopValue::estimated(json(nullptr), 1000, 0.25)},
                                  std::nullopt, std::nullopt, 5.5});
  const std::string expected =
      R"({"schema":"public","table":"orders","row_count":1000,"collected_at":1700000000000,)"
      R"("columns":[{"column":"id","data_type":"integer","distinct_count":-1,"null_fraction":0.0,)"
      R"("top_values":null,"min":1,"max":1000,"avg_length":4.0},{"column":"state",)"
      R"("data_type":"text","distinct_count":2,"null_fraction":0.125,"top_values":[{"value":"open",)"
      R"("count":750,"fraction":0.75},{"value":null,"count":250,"fraction":0.25}],"min":null,)"
      R"("max":null,"avg_length":5.5}]})";
  EXPECT_EQ(codec::to_json(s), expected);
  EXPECT_EQ(codec::to_json_value(s).dump(), expected);
}

}  // namespace
}  // namespace vellumdock::db::types
