// White space, word characters and full case mapping: the ASCII answers given without ICU are
// ICU's own, and texts beyond ASCII map as ICU's root locale maps them.
#include "text/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace vellumdock::text {
namespace {

TEST(Unicode, AsciiAnswersAreIcusOwn) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    std::size_t len = 0;
    EXPECT_EQ(space_at(one, 0, len), static_cast<bool>(u_isUWhiteSpace(c))) << c;
    EXPECT_EQ(len, 1u);
    const auto type = u_charType(c);
    const bool word = c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                      type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    EXPECT_EQ(word_char_at(one, 0, len), word) << c;
    EXPECT_EQ(to_upper_full(one), std::string(1, static_cast<char>(u_toupper(c)))) << c;
    EXPECT_EQ(to_lower_full(one), std::string(1, static_cast<char>(u_tolower(c)))) << c;
  }
}

TEST(Unicode, CaseMappingIsTheRootLocalesFullMapping) {
  struct Case {
    std::string text, upper, lower;
  };
  const std::vector<Case> cases = {
      {"select * FROM t_1", "SELECT * FROM T_1", "select * from t_1"},
      {"stra\xC3\x9F" "e", "STRASSE", "stra\xC3\x9F" "e"},                     // ß widens
      {"\xC4\xB1i", "II", "\xC4\xB1i"},                                           // dotless ı, no Turkish rule
      {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},                                       // İ lowers to i + dot above
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // final sigma
      {"\xFF" "ab\xC3", "\xFF" "AB\xC3", "\xFF" "ab\xC3"},                          // ill-formed bytes kept
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper_full(c.text), c.upper) << c.text;
    EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
  }
  // A long text that grows past the first guess of its room.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "\xC3\x9F";
  EXPECT_EQ(to_upper_full(many), std::string(10000, 'S'));
}

TEST(Unicode, SpaceAndWordCharactersBeyondAscii) {
  struct Case {
    std::string text;
    bool space, word;
    std::size_t len;
  };
  const std::vector<Case> cases = {
      {"\xC2\x85", true, false, 2},            // U+0085
      {"\xC2\xA0", true, false, 2},            // no-break space
      {"\xE3\x80\x80", true, false, 3},        // ideographic space
      {"\xE2\x80\x8B", false, false, 3},       // zero width space is no White_Space
      {"\xC3\xA9", false, true, 2},            // é
      {"\xD9\xA3", false, true, 2},            // Arabic-Indic three
      {"\xC2\xB2", false, true, 2},            // superscript two (other number)
      {"\xFF", false, false, 1},               // no sequence
  };
  for (const auto& c : cases) {
    std::size_t len = 0;
    EXPECT_EQ(space_at(c.text, 0, len), c.space) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
    EXPECT_EQ(word_char_at(c.text, 0, len), c.word) << c.text;
    EXPECT_EQ(len, c.len) << c.text;
  }
  EXPECT_EQ(trim_space("\xE3\x80\x80 \t a b\n\xC2\xA0"), "a b");
  EXPECT_EQ(trim_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
}

}  // namespace
}  // namespace vellumdock::text
