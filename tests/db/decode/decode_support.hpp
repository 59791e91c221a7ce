#pragma once
// Shared by the decoder tests: a readable form of a DbValue and the decoders' warning records.
// Each decoder test binary installs the logging pipeline (testing::LogFile) for them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "db/decoded_rows.hpp"
#include "db/types/value.hpp"
#include "support/log_capture.hpp"
#include "support/log_file.hpp"

namespace vellumdock::db::testing {

using test::LogCapture;
using Json = nlohmann::ordered_json;

// The log-file records of a decoder's target made since this was made, oldest first.
class DecoderWarnings {
 public:
  explicit DecoderWarnings(std::string target)
      : target_(std::move(target)), before_(vellumdock::testing::LogFile::records(target_).size()) {}
  std::vector<Json> records() const {
    auto all = vellumdock::testing::LogFile::records(target_);
    return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
  }

 private:
  std::string target_;
  std::size_t before_;
};

// One fallback warning: its message, and the column and the error as fields of their own.
inline void expect_fallback_warning(const Json& record, std::string_view message, std::string_view column) {
  EXPECT_EQ(record["level"], "WARN") << record.dump();
  EXPECT_EQ(record["fields"]["message"], message) << record.dump();
  EXPECT_EQ(record["fields"]["column"], column) << record.dump();
  EXPECT_TRUE(record["fields"]["error"].get<std::string>().starts_with("Database error: ")) << record.dump();
  EXPECT_EQ(record["fields"].size(), 3u) << record.dump();
}

// "Int 5", "Null integer", "Array[Text] [\"a\"]", "TimeTz \"08:30:00+05:30\" (19800)".
inline std::string describe(const types::DbValue& v) {
  static constexpr const char* names[] = {"Null",   "Int",       "Float",       "Decimal",
                                          "Bool",   "Text",      "Uuid",        "Date",
                                          "Time",   "TimeTz",    "Timestamp",   "TimestampTz",
                                          "Interval", "Json",    "Array"};
  std::string out = names[v.value.index()];
  if (const auto* n = v.get_if<types::DbValue::Null>()) {
    return out + ' ' + std::string(types::spelling(n->kind));
  }
  if (const auto* a = v.get_if<types::DbValue::Array>()) {
    out += '[';
    out += a->elem == types::ArrayElemKind::Unknown ? "Unknown"
                                                     : std::string(types::array_elem_pg_name(a->elem));
    out += ']';
  }
  out += ' ' + v.to_json().dump();
  if (const auto* tz = v.get_if<types::DbValue::TimeTz>()) {
    out += " (" + std::to_string(tz->offset_seconds) + ")";
  }
  return out;
}

inline std::vector<std::string> row_texts(const DecodedRows& rows, std::size_t row = 0) {
  std::vector<std::string> out;
  for (const auto& cell : rows.rows.at(row)) out.push_back(describe(cell));
  return out;
}

// describe() of the one cell of a result, or a marker when there is no single cell.
inline std::string single_cell(const Result<DecodedRows>& rows) {
  if (!rows || rows->rows.size() != 1 || rows->rows[0].size() != 1) return "<no single cell>";
  return describe(rows->rows[0][0]);
}

inline types::DateTime dt(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                          std::uint32_t ns = 0) {
  return {std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{mo},
                                      std::chrono::day{d}},
          {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi),
           static_cast<std::uint8_t>(s), ns}};
}

// A value from its JSON text, as a column of `kind` would take it.
inline types::DbValue from(const char* json_text, types::ColumnKind kind,
                           types::ArrayElemKind elem = types::ArrayElemKind::Unknown) {
  return *types::DbValue::from_json_with_elem(nlohmann::ordered_json::parse(json_text), kind, elem);
}

// One stored value read back from column "v" beside a text column holding "kept".
struct StoredCase {
  std::string declared;  // the column's declared type
  std::string stored;    // SQL expression inserted
  std::string data_type;
  types::ColumnKind kind;
  std::string value;   // describe() of the cell
  bool warns = false;  // decoded through its fallback, with one warning
};

// Checks the decoded result and the warnings logged for one StoredCase; `warning` is how the
// engine's warning starts.
inline void expect_stored(const StoredCase& c, const Result<DecodedRows>& rows,
                          const std::vector<Json>& warnings, std::string_view warning) {
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->columns.size(), 2u);
  EXPECT_EQ(rows->columns[0].name, "v");
  EXPECT_EQ(rows->columns[0].data_type, c.data_type);
  EXPECT_EQ(rows->columns[0].column_kind, c.kind);
  EXPECT_EQ(row_texts(*rows), (std::vector<std::string>{c.value, "Text \"kept\""}));
  if (!c.warns) {
    EXPECT_TRUE(warnings.empty()) << warnings.front().dump();
    return;
  }
  ASSERT_EQ(warnings.size(), 1u);
  expect_fallback_warning(warnings[0], warning, "v");
}

}  // namespace vellumdock::db::testing
