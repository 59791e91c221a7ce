// Randomized inputs for the index and entry readers: mutations of valid files and plain noise
// must decode or be refused, never crash (run under the address sanitizer in CI's asan build).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cache/queries.hpp"

namespace vellumdock::cache::test {
namespace {

using queries::TabCacheEntry;
using queries::TabIndex;
namespace codec = vellumdock::codec;

std::vector<std::string> seeds() {
  TabIndex index{2, 3, {{"k", "e_0.bin", 1}, {"", "e_2.bin", 18446744073709551615u}}};
  auto entry = codec::from_json_text<TabCacheEntry>(
      R"({"storedAt":5,"statements":[{"columns":[{"name":"a","data_type":"int8","column_kind":"integer"}],)"
      R"("rows":[{"a":-1},{"a":[1.5,{"x":null}]}],"query_time_ms":1,"sql":"s","truncated":true,)"
      R"("truncated_cells":[{"row":0,"column":"a","full_size":9,"kind":"text"}]}]})");
  EXPECT_TRUE(entry);
  return {codec::to_msgpack(index), codec::to_msgpack(index, codec::MsgPackForm::Positional),
          codec::to_msgpack(*entry), codec::to_msgpack(*entry, codec::MsgPackForm::Positional)};
}

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
        break;
      case 2: s.insert(at, 1, static_cast<char>(rng())); break;
      case 3: s.resize(at); break;  // cut short
      default: {  // a length or count byte pushed to its widest forms
        static constexpr char wide[] = {'\xdd', '\xdf', '\xdb', '\xc6', '\xcf', '\xd3'};
        s.insert(at, 1, wide[rng() % sizeof wide]);
        s.insert(at + 1, 4, '\xff');
      }
    }
  }
  return s;
}

TEST(CacheReaderFuzzTest, MutatedAndRandomInputsAreDecodedOrRefused) {
  std::mt19937 rng(20240614);
  const auto valid = seeds();
  ASSERT_TRUE(queries::decode_index(valid[0]));
  ASSERT_TRUE(queries::decode_index(valid[1]));
  ASSERT_TRUE(codec::from_msgpack<TabCacheEntry>(valid[2]));
  std::size_t accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string input;
    if (i % 10 == 0) {
      input.resize(rng() % 64);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = mutate(valid[rng() % valid.size()], rng);
    }
    if (auto index = queries::decode_index(input)) {
      ++accepted;
      for (const auto& e : index->entries) EXPECT_TRUE(queries::is_entry_file_name(e.file)) << e.file;
    }
    if (auto entry = codec::from_msgpack<TabCacheEntry>(input)) {
      ++accepted;
      (void)codec::to_json(*entry);
    }
  }
  EXPECT_GT(accepted, 0u);  // the mutations also reach the accepting paths
}

TEST(CacheReaderFuzzTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  for (std::size_t depth : {1024u, 100000u}) {
    std::string arrays(depth, '\x91');
    arrays += '\xc0';
    EXPECT_FALSE(queries::decode_index(arrays));
    std::string maps;
    for (std::size_t i = 0; i < depth; ++i) maps += "\x81\xa1k";
    maps += '\xc0';
    EXPECT_FALSE(codec::from_msgpack<TabCacheEntry>(maps));
  }
}

TEST(EntryFileNameTest, OnlyENumberBinNamesPass) {
  for (const char* ok : {"e_0.bin", "e_51.bin", "e_007.bin"}) EXPECT_TRUE(queries::is_entry_file_name(ok)) << ok;
  for (const char* bad : {"", "e_.bin", "e_1.bi", "E_1.bin", "e_1.bin.tmp", "e_-1.bin", "../e_1.bin",
                          "e_1/.bin", "x/e_1.bin", "e_1.bin/", "e_1a.bin", "index.bin", "e_ 1.bin"}) {
    EXPECT_FALSE(queries::is_entry_file_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace vellumdock::cache::test
