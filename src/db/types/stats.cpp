/*
 * Estimates how many rows hold a frequent value, keeping the product inside the int64 range before
 * it is cast.
 */
#include "db/types/stats.hpp"

#include <cmath>
#include <limits>

namespace vellumdock::db::types {

std::int64_t TopValue::estimate_count(std::int64_t row_count, double fraction) {
  using limits = std::numeric_limits<std::int64_t>;
  const double rounded = std::round(static_cast<double>(row_count) * fraction);
  // NaN would pass both comparisons below and reach the cast, which is undefined for it.
  if (std::isnan(rounded)) return 0;
  // 2^63 is exact as a double; anything from there up does not fit.
  constexpr double two_63 = 9223372036854775808.0;
  if (rounded >= two_63) return limits::max();
  // Strict, because -2^63 itself fits.
  if (rounded < -two_63) return limits::min();
  return static_cast<std::int64_t>(rounded);
}

TopValue TopValue::estimated(nlohmann::ordered_json value, std::int64_t row_count,
                             double fraction) {
  return TopValue{std::move(value), estimate_count(row_count, fraction), fraction};
}

}  // namespace vellumdock::db::types
