#pragma once
// Table statistics for the interface: written as compact JSON, never read back. Kept apart
// from catalog.hpp because the frequent values and ranges are JSON values (nlohmann).
//
//   TopValue top = TopValue::estimated(value, stats.row_count, 0.25);
//   std::string reply = codec::to_json(stats);
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/json_value.hpp"
#include "db/types/catalog.hpp"

namespace vellumdock::db::types {

struct TopValue {
  nlohmann::ordered_json value;
  std::int64_t count = 0;  // rows holding the value, estimated
  double fraction = 0.0;   // share of the rows, 0 to 1

  // row_count × fraction, rounded half away from zero and saturated at the int64 limits; a
  // product that is not a number counts 0.
  static std::int64_t estimate_count(std::int64_t row_count, double fraction);
  static TopValue estimated(nlohmann::ordered_json value, std::int64_t row_count, double fraction);
};

constexpr auto codec_shape(std::type_identity<TopValue>) {
  return codec::record("TopValue", codec::field("value", &TopValue::value),
                       codec::field("count", &TopValue::count),
                       codec::field("fraction", &TopValue::fraction));
}

struct ColumnStats {
  std::string column;
  std::string data_type;
  std::int64_t distinct_count = 0;
  double null_fraction = 0.0;
  std::optional<std::vector<TopValue>> top_values;  // absent: not gathered
  std::optional<nlohmann::ordered_json> min;
  std::optional<nlohmann::ordered_json> max;
  std::optional<double> avg_length;  // bytes
};

constexpr auto codec_shape(std::type_identity<ColumnStats>) {
  return codec::record("ColumnStats", codec::field("column", &ColumnStats::column),
                       codec::field("data_type", &ColumnStats::data_type),
                       codec::field("distinct_count", &ColumnStats::distinct_count),
                       codec::field("null_fraction", &ColumnStats::null_fraction),
                       codec::field("top_values", &ColumnStats::top_values),
                       codec::field("min", &ColumnStats::min),
                       codec::field("max", &ColumnStats::max),
                       codec::field("avg_length", &ColumnStats::avg_length));
}

struct TableStats {
  std::string schema;
  std::string table;
  std::int64_t row_count = 0;
  std::uint64_t collected_at = 0;     // milliseconds since the Unix epoch
  std::vector<ColumnStats> columns;  // in column position order
};

constexpr auto codec_shape(std::type_identity<TableStats>) {
  return codec::record("TableStats", codec::field("schema", &TableStats::schema),
                       codec::field("table", &TableStats::table),
                       codec::field("row_count", &TableStats::row_count),
                       codec::field("collected_at", &TableStats::collected_at),
                       codec::field("columns", &TableStats::columns));
}

}  // namespace vellumdock::db::types
