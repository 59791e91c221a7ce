// Reading MessagePack straight from the bytes must give what reading through the parsed tree
// gives: the same records and the same errors, for well-formed, mutated and cut inputs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "db/types/query.hpp"

namespace {

namespace codec = vellumdock::codec;
using vellumdock::db::types::ColumnKind;
using vellumdock::db::types::ColumnMeta;
using vellumdock::db::types::GetRecordsParams;
using vellumdock::db::types::QueryResult;
using vellumdock::db::types::TruncatedCell;

// Holds two MessagePack readers to the same answer on the same bytes: codec::from_msgpack, and
// codec::read over the tree from codec::parse_msgpack. Seeds built from sample_result and an empty
// QueryResult go through expect_same whole, cut short and with random bytes changed. A
// GetRecordsParams request then goes through whole and changed.
QueryResult sample_result() {
  QueryResult r;
  r.columns = {ColumnMeta{"id", "int8", ColumnKind::Integer}, ColumnMeta{"name", "text", ColumnKind::Text},
               ColumnMeta{"doc", "jsonb", ColumnKind::Json}};
  for (int i = 0; i < 4; ++i) {
    nlohmann::ordered_json row;
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
    // fit a long long before the minus applies.
    row["id"] = i == 3 ? nlohmann::ordered_json(-9223372036854775807LL - 1) : nlohmann::ordered_json(i);
    row["name"] = i == 1 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json("n\u00e9" + std::to_string(i));
    // Braces become an object when each element is a pair that starts with a string; {1, 2.5,
    // nullptr} does not match, so it stays an array.
    row["doc"] = {{"a", {1, 2.5, nullptr}}, {"b", {{"c", true}}}, {"u", 18446744073709551615ULL}};
    r.rows.push_back(std::move(row));
  }
  r.query_time_ms = 12;
  r.sql = "SELECT 1";
  r.affected_rows = 4;
  r.truncated = true;
  r.truncated_cells = {TruncatedCell{1, "name", 5000, ColumnKind::Text}};
  return r;
}

template <class T>
void expect_same(const std::string& bytes, const std::string& what) {
  const auto direct = codec::from_msgpack<T>(bytes);
  const auto tree = codec::read<T>(codec::parse_msgpack(bytes), codec::Mode::MessagePack);
  // Stops the helper here on disagreement, so that neither reader's value or error is taken when
  // it is not there.
  ASSERT_EQ(direct.has_value(), tree.has_value()) << what;
  if (direct) {
    EXPECT_EQ(codec::to_json(*direct), codec::to_json(*tree)) << what;
  } else {
    EXPECT_EQ(direct.error().kind, tree.error().kind) << what;
    EXPECT_EQ(direct.error().message(), tree.error().message()) << what;
    EXPECT_EQ(direct.error().member, tree.error().member) << what;
  }
}

TEST(MsgPackDirect, AgreesWithTheTreeReader) {
  // The fixed seed repeats the same changes from run to run, so a mutation number in a failure can
  // be found again.
  std::mt19937 rng(4242);
  const std::vector<std::string> seeds = {
      codec::to_msgpack(sample_result()),
      codec::to_msgpack(sample_result(), codec::MsgPackForm::Positional),
      codec::to_msgpack(QueryResult{}),
  };
  for (const auto& seed : seeds) {
    expect_same<QueryResult>(seed, "seed");
    // Starts with the empty input and stays shorter than the seed.
    for (std::size_t cut = 0; cut < seed.size(); cut += 3) expect_same<QueryResult>(seed.substr(0, cut), "cut");
    std::uniform_int_distribution<std::size_t> pos(0, seed.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 4000; ++i) {
      std::string m = seed;
      // Changes one to three bytes, for example two when i is 4. A position can come up twice.
      for (int k = 0, n = 1 + i % 3; k < n; ++k) m[pos(rng)] = static_cast<char>(byte(rng));
      expect_same<QueryResult>(m, "mutation " + std::to_string(i));
      // One failure ends the test, so thousands of similar reports do not follow.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // A request with tagged variants and enumerations, which the direct reader hands to the tree.
  auto params = codec::from_json_text<GetRecordsParams>(
      R"({"schema":"s","table":"t","limit":5,"offset":0,"sort":[{"column":"a","direction":"Desc"}],)"
      R"("filters":{"type":"group","operator":"AND","children":[)"
      R"({"type":"clause","filter":{"column":"a","operator":"Eq","value":1}},{"type":"raw","sql":"b > 2"}]}})");
  ASSERT_TRUE(params) << params.error().message();
  const std::string packed = codec::to_msgpack(*params);
  expect_same<GetRecordsParams>(packed, "params");
  std::uniform_int_distribution<std::size_t> pos(0, packed.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 4000 && !::testing::Test::HasFailure(); ++i) {
    std::string m = packed;
    m[pos(rng)] = static_cast<char>(byte(rng));
    expect_same<GetRecordsParams>(m, "params mutation " + std::to_string(i));
  }
}

}  // namespace
