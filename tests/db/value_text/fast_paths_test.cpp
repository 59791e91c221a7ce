// The decoders' quick readers must answer exactly as the general ones they stand in for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unicode/utf8.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "db/value_text.hpp"
#include "text/utf8.hpp"

namespace {

using json = nlohmann::ordered_json;

// Texts near the JSON grammar: fragments that the quick path takes, and ones it must hand over.
std::string random_json_like(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", "\"a\"", "\"b c\"", "\"\\n\"", "\"\\u00e9\"", "\"é\"", "0", "-1", "12",
      "123456789012345678", "1234567890123456789", "18446744073709551616", "1.5", "1e3", "-0", "01",
      "true", "false", "null", "nul", " ", "\t", "\n", "\"", "\\", "x", "\"\xff\"", "[]", "{}", "--1"};
  std::uniform_int_distribution<std::size_t> count(1, 12);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string out;
  for (std::size_t i = 0, n = count(rng); i < n; ++i) out += pieces[pick(rng)];
  return out;
}

TEST(JsonFastPath, AgreesWithTheGeneralParser) {
  std::mt19937 rng(20261226);
  const std::vector<std::string> fixed = {
      R"({"a":1,"b":[1,2,{"c":null}],"a":2})", R"([1,-2,3])", R"("plain")", "  true ", "{}", "[]",
      R"({"k":"v\"q"})", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "", "[1,]"};
  auto check = [](const std::string& text) {
    json fast;
    const bool fast_ok = vellumdock::db::parse_json_text(text, fast);
    const json general = json::parse(text, nullptr, false);
    ASSERT_EQ(fast_ok, !general.is_discarded()) << text;
    if (!fast_ok) return;
    ASSERT_EQ(fast.dump(), general.dump()) << text;
    ASSERT_EQ(fast.type(), general.type()) << text;
  };
  for (const auto& text : fixed) check(text);
  for (int i = 0; i < 50000; ++i) check(random_json_like(rng));
}

// ICU's decoder as the reference: well formed exactly when every sequence decodes.
bool icu_valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(Utf8Check, WordAtATimeAgreesWithIcu) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> len(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> ascii(0x20, 0x7e);
  for (int i = 0; i < 100000; ++i) {
    std::string s;
    const bool mostly_ascii = i % 2 == 0;
    for (int j = 0, n = len(rng); j < n; ++j) {
      s.push_back(static_cast<char>(mostly_ascii && j % 9 != 8 ? ascii(rng) : byte(rng)));
    }
    ASSERT_EQ(vellumdock::text::valid_utf8(s), icu_valid_utf8(s)) << i;
  }
  // long ASCII runs, read in blocks, with one byte of any value anywhere
  std::uniform_int_distribution<int> long_len(0, 100);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int j = 0, n = long_len(rng); j < n; ++j) s.push_back(static_cast<char>(ascii(rng)));
    if (!s.empty()) s[static_cast<std::size_t>(rng() % s.size())] = static_cast<char>(byte(rng));
    ASSERT_EQ(vellumdock::text::valid_utf8(s), icu_valid_utf8(s)) << i;
  }
  // A view ending where a block or a word ends reads nothing past its end: the byte after it here
  // is no valid start.
  for (const std::size_t n : {0u, 8u, 16u, 32u, 40u, 64u, 96u}) {
    const std::string buffer = std::string(n, 'a') + "\xFF";
    EXPECT_TRUE(vellumdock::text::valid_utf8(std::string_view(buffer).substr(0, n))) << n;
  }
}

// The cut of a text preview: the first `limit` code points and the whole count, as a server's
// substring and length give them, checked against ICU stepping one code point at a time.
TEST(Utf8Prefix, CutsAndCountsAsCodePointStepping) {
  struct Case {
    std::string text;
    std::size_t limit, bytes, characters;
  };
  const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  const std::vector<Case> cases = {
      {"", 0, 0, 0},
      {"", 5, 0, 0},
      {"abc", 0, 0, 3},
      {"abcdefghij", 8, 8, 10},       // the cut on a word edge
      {"abcdefghijklmnopq", 16, 16, 17},
      {"h" + e + "llo", 2, 3, 5},
      {e + e + e + e + e, 4, 8, 5},   // a cut inside the second word
      {"abcdefg" + face + "x", 8, 11, 9},  // a four-byte character across the word edge
      {"abcdefg" + face + "x", 7, 7, 9},
      {euro + euro + euro, 3, 9, 3},  // exactly the limit: nothing cut
      {euro + euro + euro, 9, 9, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
    const auto got = vellumdock::text::utf8_prefix(c.text, c.limit);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_EQ(got.characters, c.characters);
  }

  const std::vector<std::string> pieces = {"a", "b", e, euro, face};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), len(0, 60), lim(0, 70);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (std::size_t j = 0, n = len(rng); j < n; ++j) s += pieces[i % 3 == 0 ? pick(rng) % 2 : pick(rng)];
    const std::size_t limit = lim(rng);
    std::size_t chars = 0, cut = s.size();
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    for (std::int32_t at = 0, n = static_cast<std::int32_t>(s.size()); at < n;) {
      if (chars == limit && cut == s.size()) cut = static_cast<std::size_t>(at);
      UChar32 c = 0;
      U8_NEXT(p, at, n, c);
      ++chars;
    }
    const auto got = vellumdock::text::utf8_prefix(s, limit);
    ASSERT_EQ(got.bytes, cut) << i;
    ASSERT_EQ(got.characters, chars) << i;
  }
}

}  // namespace
