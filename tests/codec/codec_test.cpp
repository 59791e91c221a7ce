/*
 * Checks the codec through tables of small inputs: JSON text is read into a sample record in one
 * of four modes, and the result is judged by its members, its written text or its error. The error
 * tables compare kind and full wording, so a changed message in the codec must be changed here
 * too. The writer tests compare exact text or bytes, and several read the output back. The tests
 * share no mutable state and can run in any order, but one opens a golden file by a relative path
 * and so depends on the working directory.
 */
#include "codec/codec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "sample_records.hpp"
#include "test_support.hpp"

namespace vellumdock::db::types {
namespace {

using codec::ErrorKind;
using codec::Mode;
using namespace samples;
using testing::hex;
using testing::mode_name;
using testing::msgpack_of;
using testing::packed;
using testing::read_as;
using json = nlohmann::ordered_json;
using namespace std::string_literals;

// Tables that loop over this expect one outcome from the four readers; where modes differ, the
// test spells out the difference itself.
constexpr Mode all_modes[] = {Mode::Document, Mode::Text, Mode::Buffered, Mode::MessagePack};

TEST(ReaderModes, RepeatedMemberKeepsLastFromDocumentAndFailsElsewhere) {
  struct Case {
    Mode mode;
    bool ok;
  };
  // Only a document drops the earlier value before the record is read: of `a` = 1 and `a` = 2 it
  // holds 2. The other three modes see both members and refuse.
  for (auto [mode, ok] : {Case{Mode::Document, true}, Case{Mode::Text, false},
                          Case{Mode::Buffered, false}, Case{Mode::MessagePack, false}}) {
    SCOPED_TRACE(mode_name(mode));
    auto r = read_as<Pair>(mode, R"({"a":1,"a":2})");
    if (ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->a, 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Duplicate);
      // The member name is kept apart from the message, so callers can use it without taking the
      // words apart.
      EXPECT_EQ(r.error().member, "a");
      EXPECT_EQ(r.error().message(), "duplicate field `a`");
    }
  }
}

TEST(ReaderModes, TagGivenTwice) {
  // The document holds the last tag; the strict readers meet both.
  auto doc = read_as<Paint>(Mode::Document, R"({"kind":"icon","name":"db","kind":"none"})");
  ASSERT_TRUE(doc);
  // The last tag is `none`, so `name` belongs to no member of the chosen variant and is ignored.
  EXPECT_TRUE(std::holds_alternative<PaintNone>(*doc));
  for (Mode mode : {Mode::Text, Mode::Buffered, Mode::MessagePack}) {
    auto r = read_as<Paint>(mode, R"({"kind":"icon","name":"db","kind":"none"})");
    ASSERT_FALSE(r) << mode_name(mode);
    EXPECT_EQ(r.error().kind, ErrorKind::Duplicate);
    EXPECT_EQ(r.error().member, "kind");
  }
}

// Parsed text read in Document mode (command arguments, the store's files) gives what the same
// text gives once parsed into a document value: each member read once, from its last
// occurrence, at its first place. An earlier occurrence is never read, and a nested record or
// tagged value read again starts from its defaults.
TEST(ReaderModes, ParsedTextReadAsADocumentIsTheDocument) {
  struct Case {
    const char* input;
    bool ok;
  };
  // In the second case the bad port "no" comes before 7 and is never read, so the record is good;
  // the seventh has them the other way round and fails. In the third, the later `conn` has no
  // `hidden` or `tags` and must not inherit them from the earlier one. In the last, the later
  // `conn` lacks its port, and the earlier one must not supply it.
  const Case cases[] = {
      {R"({"conn":{"id":"a","port":1,"ssl":null},"columns":[],"ratio":1,"ratio":2})", true},
      {R"({"conn":{"id":"a","port":"no","ssl":null,"port":7},"columns":[],"ratio":1})", true},
      {R"({"conn":{"id":"a","port":1,"ssl":null,"hidden":true,"tags":["x"]},"columns":[],"ratio":1,)"
       R"("conn":{"id":"b","port":2,"ssl":"s"}})",
       true},
      {R"({"paint":{"kind":"icon","name":"db","color":"#fff"},"columns":[],"ratio":1,"conn":{"id":"a","port":1,)"
       R"("ssl":null},"paint":{"name":"x","kind":"icon"}})",
       true},
      {R"({"paint":{"kind":"icon","name":"db","kind":"shape","shape":{"hex":1},"shape":{"hex":null,"hex":{}}},)"
       R"("columns":[],"ratio":1,"conn":{"id":"a","port":1,"ssl":null}})",
       true},
      {R"({"trees":[{"type":"leaf","value":{"k":1,"k":[2]},"type":"group","op":"and","children":[]}],)"
       R"("columns":[],"ratio":1,"conn":{"id":"a","port":1,"ssl":null}})",
       true},
      {R"({"conn":{"id":"a","port":7,"ssl":null,"port":"no"},"columns":[],"ratio":1})", false},
      {R"({"conn":{"id":"a","port":1,"ssl":null},"columns":[],"ratio":1,"conn":{"id":"b"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Two routes to one result: nlohmann resolves the repeats while parsing, or the codec's own
    // tree keeps them and Document mode resolves them while reading.
    auto document = codec::from_json_value<Doc>(json::parse(c.input));
    auto parsed = codec::read<Doc>(codec::parse_json(c.input), Mode::Document);
    // When the outcome is wrong, the message shows what was read or why it was refused.
    ASSERT_EQ(document.has_value(), c.ok) << (document ? codec::to_json(*document) : document.error().message());
    ASSERT_EQ(parsed.has_value(), c.ok) << (parsed ? codec::to_json(*parsed) : parsed.error().message());
    if (c.ok) {
      EXPECT_EQ(codec::to_json(*parsed), codec::to_json(*document));
    } else {
      // Refusals must agree in their words too, so the path and type named come from the last
      // occurrence in both routes.
      EXPECT_EQ(parsed.error().message(), document.error().message());
    }
    EXPECT_FALSE(codec::read<Doc>(codec::parse_json(c.input), Mode::Text));  // text meets both
  }
}

// One input with the kind and whole message that it must give in all modes.
struct ErrorCase {
  const char* input;
  ErrorKind kind;
  const char* message;
};

// Runs each case through the four modes. A fatal failure leaves this helper, so later cases of the
// same table are not tried after an input that was wrongly accepted.
template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    for (Mode mode : all_modes) {
      SCOPED_TRACE(std::string(c.input) + " read as " + mode_name(mode));
      auto r = read_as<T>(mode, c.input);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      std::string expected = c.message;
      if (mode == Mode::MessagePack) {  // the same value, named as MessagePack names it
        // "invalid type: object, expected a list at tags" becomes "invalid type: map, expected a
        // list at tags". The search goes on from the replaced place, and since "map" does not
        // contain "object" the loop ends.
        for (auto at = expected.find("object"); at != std::string::npos;
             at = expected.find("object", at)) {
          expected.replace(at, 6, "map");
        }
      }
      EXPECT_EQ(r.error().message(), expected);
    }
  }
}

TEST(ReaderErrors, RecordMembers) {
  // `port` holds 16 bits, so 70000 and -1 are value errors, while 5432.0 and 1e2 are type errors
  // although they are whole numbers. An array needs the first three of the six members and may
  // leave off the rest: two elements are too few even though an object may omit `ssl`.
  expect_errors<Conn>({
      {R"({"port":1})", ErrorKind::Missing, "missing field `id`"},
      {R"({"ssl":null})", ErrorKind::Missing, "missing field `id`"},  // first in declaration order
      {R"({"id":"x"})", ErrorKind::Missing, "missing field `port`"},
      {R"({"id":"x","port":70000})", ErrorKind::Value,
       "invalid value: integer out of range, expected an unsigned 16-bit integer at port"},
      {R"({"id":"x","port":-1})", ErrorKind::Value,
       "invalid value: integer out of range, expected an unsigned 16-bit integer at port"},
      {R"({"id":"x","port":22.5})", ErrorKind::Type,
       "invalid type: floating point, expected an unsigned 16-bit integer at port"},
      {R"({"id":"x","port":5432.0})", ErrorKind::Type,
       "invalid type: floating point, expected an unsigned 16-bit integer at port"},
      {R"({"id":"x","port":1e2})", ErrorKind::Type,
       "invalid type: floating point, expected an unsigned 16-bit integer at port"},
      {R"({"id":null,"port":1})", ErrorKind::Type, "invalid type: null, expected a string at id"},
      {R"({"id":"x","port":1,"hidden":null})", ErrorKind::Type,
       "invalid type: null, expected a boolean at hidden"},
      {R"({"id":"x","port":1,"tags":["a",2]})", ErrorKind::Type,
       "invalid type: integer, expected a string at tags[1]"},
      {R"({"id":"x","port":1,"tags":{}})", ErrorKind::Type,
       "invalid type: object, expected a list at tags"},
      {R"(["x",1])", ErrorKind::Length, "invalid length 2, expected 3 to 6 elements"},
      {R"(["x",1,null,null,false,[],7])", ErrorKind::Length,
       "invalid length 7, expected 3 to 6 elements"},
      {R"(["x","1",null])", ErrorKind::Type,
       "invalid type: string, expected an unsigned 16-bit integer at [1]"},
      {R"("x")", ErrorKind::Type, "invalid type: string, expected record Conn"},
      {R"(true)", ErrorKind::Type, "invalid type: boolean, expected record Conn"},
  });
}

TEST(ReaderErrors, TaggedVariantsAndEnumerations) {
  // In the array form the tag stands first and is not counted: `["shape","hex","red",1]` has
  // length 3. The path does count it, so the 7 in `["icon",7]` is at [1].
  expect_errors<Paint>({
      {R"({"kind":"Icon","name":"x"})", ErrorKind::UnknownVariant,
       "unknown variant, expected one of `none`, `icon`, `shape` at kind"},
      {R"({"color":"red"})", ErrorKind::Missing, "missing field `kind`"},
      {R"([])", ErrorKind::Missing, "missing field `kind`"},
      {R"({"kind":"icon"})", ErrorKind::Missing, "missing field `name`"},
      {R"({"kind":"shape","shape":"Hex"})", ErrorKind::UnknownVariant,
       "unknown variant, expected one of `circle`, `square`, `hex` at shape"},
      {R"({"kind":"shape","shape":{"hex":1}})", ErrorKind::Type,
       "invalid type: integer, expected null at shape.hex"},
      {R"({"kind":"shape","shape":true})", ErrorKind::Type,
       "invalid type: boolean, expected enum Shape at shape"},
      {R"(["none",1])", ErrorKind::Length, "invalid length 1, expected no elements"},
      {R"(["shape","hex","red",1])", ErrorKind::Length,
       "invalid length 3, expected 1 to 2 elements"},
      {R"(["icon"])", ErrorKind::Length, "invalid length 0, expected 1 to 2 elements"},
      {R"(["icon",7])", ErrorKind::Type, "invalid type: integer, expected a string at [1]"},
      {R"("none")", ErrorKind::Type, "invalid type: string, expected tagged variant Paint"},
      {R"({"kind":null})", ErrorKind::Type, "invalid type: null, expected a variant tag at kind"},
  });
  // Object forms of an enumeration other than one member: JSON calls it a value error,
  // MessagePack a length error.
  for (Mode mode : all_modes) {
    // Two members cannot name one enumeration value, even though both names are valid by
    // themselves.
    auto r = read_as<Paint>(mode, R"({"kind":"shape","shape":{"hex":null,"square":null}})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, mode == Mode::MessagePack ? ErrorKind::Length : ErrorKind::Value)
        << mode_name(mode) << ": " << r.error().message();
    // The kinds differ by mode, but the error points at the same member in all of them.
    EXPECT_EQ(r.error().path, "shape");
  }
}

TEST(ReaderErrors, SyntaxErrorsNameThePlace) {
  auto r = codec::from_json_text<Conn>("{\n  \"id\": \"x\",\n  \"port\": trux\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Syntax);
  EXPECT_NE(r.error().message().find("line 3"), std::string::npos) << r.error().message();

  // Ways for text to be no document: empty, cut off, a trailing comma, text after the end, bad
  // UTF-8, a number too large for a double, and a cut literal. These are reported as syntax errors
  // by the parser, before a record type comes into play.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "\"\xff\"", "1e999", "nul"}) {
    auto e = codec::parse_json(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind, ErrorKind::Syntax);
    EXPECT_FALSE(e.error().message().empty());
  }
}

TEST(ReaderErrors, PathLeadsToTheFailingValue) {
  // The second column is in array form, and its third element is "Text" where the enumeration is
  // spelled in lower case. The path therefore mixes a name and two indexes: columns[1][2].
  const char* text = R"({"conn":{"id":"a","port":1},"columns":[
      {"name":"id","data_type":"int4","column_kind":"integer"},
      ["body","text","Text"]],"ratio":1})";
  for (Mode mode : all_modes) {
    auto r = read_as<Doc>(mode, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, "columns[1][2]") << mode_name(mode);
    EXPECT_EQ(r.error().kind, ErrorKind::UnknownVariant);
  }
}

TEST(ReaderErrors, BufferedContentTakesAVariantIndexAsTag) {
  // Only buffered content (and MessagePack) reads a number as the tag.
  for (Mode mode : all_modes) {
    SCOPED_TRACE(mode_name(mode));
    // Index 2 counts from zero through none, icon, shape. The `shape` member comes before the tag,
    // so its value has to be kept until the variant is known.
    auto r = read_as<Paint>(mode, R"({"shape":"hex","kind":2})");
    // One past the last index: refused in all modes, but as out of range only where numbers are
    // accepted as tags.
    auto far = read_as<Paint>(mode, R"({"kind":3})");
    ASSERT_FALSE(far);
    if (mode == Mode::Buffered || mode == Mode::MessagePack) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(std::get<PaintShape>(*r).shape, Shape::Hex);
      EXPECT_EQ(far.error().kind, ErrorKind::Value);
      EXPECT_EQ(far.error().message(),
                "invalid value: integer out of range, expected variant index 0 <= i < 3 at kind");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Type);
      EXPECT_EQ(far.error().kind, ErrorKind::Type);
    }
  }
}

TEST(Records, OptionalDefaultedAndLeftOutMembers) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Members at their default are not written back: a null `order`, a false `hidden` and empty
  // `tags` disappear, while `order` 0 stays because it is set. `ssl` is written as null even when
  // the input left it out. Unknown members such as `color` are skipped, and an array may end after
  // any element from the third on.
  for (auto [input, written] : {
           Case{R"({"id":"a","port":0})", R"({"id":"a","port":0,"ssl":null})"},
           Case{R"({"id":"a","port":0,"ssl":null,"order":null})", R"({"id":"a","port":0,"ssl":null})"},
           Case{R"({"color":"x","port":1,"id":"a","ssl":"require"})",
                R"({"id":"a","port":1,"ssl":"require"})"},
           Case{R"({"id":"a","port":1,"order":0,"hidden":false,"tags":[]})",
                R"({"id":"a","port":1,"ssl":null,"order":0})"},
           Case{R"({"id":"a","port":65535,"hidden":true,"tags":["t"]})",
                R"({"id":"a","port":65535,"ssl":null,"hidden":true,"tags":["t"]})"},
           Case{R"(["a",5,null])", R"({"id":"a","port":5,"ssl":null})"},
           Case{R"(["a",5,"s",4294967295,true])",
                R"({"id":"a","port":5,"ssl":"s","order":4294967295,"hidden":true})"},
       }) {
    for (Mode mode : all_modes) {
      auto r = read_as<Conn>(mode, input);
      ASSERT_TRUE(r) << input << " " << mode_name(mode) << ": " << r.error().message();
      EXPECT_EQ(codec::to_json(*r), written) << input << " " << mode_name(mode);
    }
  }
}

TEST(Records, TagMayStandAnywhereAndIsWrittenFirst) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Whatever the order of the input, the tag is written first. An enumeration value given as an
  // object with null or an empty object inside is written back as a plain string, and `color` on
  // `none` is dropped because that variant has no such member.
  for (auto [input, written] : {
           Case{R"({"name":"db","kind":"icon"})", R"({"kind":"icon","name":"db"})"},
           Case{R"({"kind":"none","color":"red"})", R"({"kind":"none"})"},
           Case{R"({"color":null,"kind":"icon","name":"x"})", R"({"kind":"icon","name":"x"})"},
           Case{R"({"kind":"shape","shape":"hex","color":"red"})",
                R"({"kind":"shape","shape":"hex","color":"red"})"},
           Case{R"({"kind":"shape","shape":{"square":null}})", R"({"kind":"shape","shape":"square"})"},
           Case{R"({"kind":"shape","shape":{"square":{}}})", R"({"kind":"shape","shape":"square"})"},
           Case{R"(["shape","circle"])", R"({"kind":"shape","shape":"circle"})"},
           Case{R"(["none"])", R"({"kind":"none"})"},
       }) {
    for (Mode mode : all_modes) {
      auto r = read_as<Paint>(mode, input);
      ASSERT_TRUE(r) << input << " " << mode_name(mode) << ": " << r.error().message();
      EXPECT_EQ(codec::to_json(*r), written) << input;
    }
  }
}

TEST(Records, RecursiveVariantWithJsonValues) {
  // The outer tag comes last, after the children it gives a meaning to, and the children mix
  // object and array forms. The JSON value must keep `b` before `a`, as the expected text shows.
  const char* text = R"({"children":[{"value":{"b":1,"a":[2.5,-3,null]},"type":"leaf"},
      ["leaf",null],["group","OR",[]]],"op":"AND","type":"group"})";
  for (Mode mode : all_modes) {
    auto r = read_as<Tree>(mode, text);
    ASSERT_TRUE(r) << mode_name(mode) << ": " << r.error().message();
    EXPECT_EQ(codec::to_json(*r),
              R"({"type":"group","op":"AND","children":[{"type":"leaf","value":{"b":1,"a":[2.5,-3,null]}},)"
              R"({"type":"leaf","value":null},{"type":"group","op":"OR","children":[]}]})");
  }
  auto missing = codec::from_json_text<Tree>(R"({"type":"leaf"})");
  ASSERT_FALSE(missing);  // null is a value, but the member must be there
  EXPECT_EQ(missing.error().message(), "missing field `value`");
}

TEST(Writers, FloatText) {
  struct Case {
    double value;
    const char* text;
  };
  // The borders of the plain form: 1e-5 is written out and 1e-6 is not, 1e15 is written out and
  // 1e16 is not. Whole numbers keep a `.0`, so that they read back as floating point, and the sign
  // of -0.0 is kept.
  for (auto [value, text] : {
           Case{1e-7, "1e-7"},
           Case{12.5, "12.5"},
           Case{1.0, "1.0"},
           Case{0.0, "0.0"},
           Case{-0.0, "-0.0"},
           Case{-2.5, "-2.5"},
           Case{0.1, "0.1"},
           Case{1e-5, "0.00001"},
           Case{1e-6, "1e-6"},
           Case{1.5e-7, "1.5e-7"},
           Case{1e15, "1000000000000000.0"},
           Case{1e16, "1e16"},
           Case{123456789012345680.0, "1.2345678901234568e17"},
           Case{5e-324, "5e-324"},
           Case{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
       }) {
    EXPECT_EQ(codec::format_float(value), text);
  }
  // JSON has no text for NaN or the infinities, so they are written as null; such a value does not
  // survive a round trip.
  EXPECT_EQ(codec::to_json(std::vector<double>{std::nan(""), INFINITY, -INFINITY, 2.0}),
            "[null,null,null,2.0]");
}

TEST(Writers, FloatTextReadsBackExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // Random bits cover the whole range of exponents, including very small numbers that random
    // decimals would hardly ever reach.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = codec::format_float(d);
    // Checked against the C library first, then with the codec's own reader, so an error shared by
    // its writer and reader cannot hide.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    auto back = codec::from_json_text<double>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, d);
  }
}

// The significant digits of a number's text and the exponent of the first: "-0.0120" and
// "1.2e-2" both give {"12", -2}.
std::pair<std::string, int> significant(std::string_view text) {
  std::string digits;
  // -1 means that no decimal point was met; the point then counts as standing after the last
  // digit.
  int point = -1, exponent = 0;
  std::size_t i = text.starts_with('-') ? 1 : 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      // The place is counted in digits collected so far, not in characters, so the sign does not
      // shift it.
      point = static_cast<int>(digits.size());
    } else {
      digits += text[i];
    }
  }
  if (i < text.size()) exponent = std::stoi(std::string(text.substr(i + 1)));
  if (point < 0) point = static_cast<int>(digits.size());
  const std::size_t lead = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  // For "-0.0120" the digits are 00120, the point is after 1 of them and 2 zeros lead, giving 0 +
  // 1 - 1 - 2 = -2. For "1.2e-2" it is -2 + 1 - 1 - 0 = -2 as well.
  exponent += point - 1 - static_cast<int>(lead);
  // Dropping the leading zeros here and the trailing ones next leaves 12 of 00120, so the layout
  // of the text no longer matters.
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exponent};
}

// Short decimals (amounts, prices) and any other values give the shortest digits there are, as
// to_chars finds them.
TEST(Writers, FloatTextHasTheShortestDigits) {
  std::mt19937_64 rng(11);
  static constexpr double tens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  for (int i = 0; i < 200000; ++i) {
    double d = 0;
    switch (i % 4) {
      // Up to six digits with up to nine decimals, such as 1234.56; the next case does the same
      // with up to 15 digits.
      case 0: d = static_cast<double>(rng() % 1000000) / tens[rng() % 10]; break;
      case 1: d = static_cast<double>(rng() % 1000000000000000ULL) / tens[rng() % 10]; break;
      // The shift leaves 53 bits, as many as a double holds exactly, and the scaling by 2^0 to
      // 2^-79 gives fractions whose digits are mostly long.
      case 2: d = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)); break;
      default: d = std::bit_cast<double>(rng()); break;
    }
    if (!std::isfinite(d)) continue;
    // The signs go by threes and the kinds by fours, so within twelve rounds each kind of value
    // gets both signs.
    if (i % 3 == 0) d = -d;
    char buf[40];
    // Called without a precision, `to_chars` gives the fewest digits that read back to the same
    // value. It writes no end mark, so the string is built up to the returned pointer.
    const std::string want(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr);
    const std::string text = codec::format_float(d);
    // The two texts may differ in form, such as 12.5 and 1.25e+01, so only digits and exponent are
    // compared. The sign is left out of that and is covered by the read-back in the next line.
    ASSERT_EQ(significant(text), significant(want)) << text << " " << want;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(Writers, StringsEscapeControlsAndReplaceInvalidUtf8) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The byte 0x7f and valid multi-byte characters pass through unescaped, and the slash is not
  // escaped either. A literal is split after `\xff` because the following `b` would otherwise be
  // read as part of the hex escape, and the zero byte needs an explicit length.
  for (auto [in, out] : {
           Case{"plain", R"("plain")"},
           Case{"q\"b\\s/", R"("q\"b\\s/")"},
           Case{"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
           Case{"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
           Case{"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
           Case{"\xe2\x82", "\"\xef\xbf\xbd\""},                // cut sequence: one U+FFFD
           Case{"\xe2\x82x", "\"\xef\xbf\xbdx\""},
           Case{"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
           Case{"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},     // overlong
           Case{std::string_view("\0", 1), R"("\u0000")"},
       }) {
    std::string text;
    codec::append_json_string(text, in);
    // Compared as hex, so that a failure shows invisible bytes.
    EXPECT_EQ(hex(text), hex(out));
    // Holds for the invalid inputs as well: after replacement the output is valid UTF-8 and thus
    // valid JSON.
    EXPECT_TRUE(codec::parse_json(text)) << "writer output parses";
  }
}

// The same escapes wherever they stand in a long plain run (the writer copies plain runs many
// bytes at a time), and the quoteless form of two pieces cut between characters is the whole's.
TEST(Writers, EscapesHoldAtEveryPlaceInALongRun) {
  struct Case {
    std::string_view in;
    std::string_view out;  // without quotes
  };
  for (auto [in, out] : {
           Case{"\"", R"(\")"},
           Case{"\\", R"(\\)"},
           Case{"\n", R"(\n)"},
           Case{"\x1f", R"(\u001f)"},
           Case{"\x7f", "\x7f"},
           Case{" ", " "},
           Case{"\xc3\xa9", "\xc3\xa9"},
           Case{"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
           Case{"\xff", "\xef\xbf\xbd"},
           Case{std::string_view("\0", 1), R"(\u0000)"},
       }) {
    // Leading runs of 0 to 40 bytes move the special character through all offsets of a block of
    // 16 or 32 bytes, and the different tails leave long, short or no remainder behind it.
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{15}, std::size_t{16},
                                      std::size_t{33}}) {
        const std::string head(before, 'a'), tail(after, 'z');
        const std::string whole = head + std::string(in) + tail;
        const std::string expected = head + std::string(out) + tail;
        std::string text;
        codec::append_json_string(text, whole);
        ASSERT_EQ(hex(text), hex("\"" + expected + "\"")) << before << " " << after;
        // Starting with text already in place shows that the function appends and does not
        // overwrite.
        std::string chars = "kept";
        codec::append_json_chars(chars, head);
        // The cut falls just before the special character, never inside it. A multi-byte character
        // split over two calls is not covered here.
        codec::append_json_chars(chars, std::string(in) + tail);
        ASSERT_EQ(hex(chars), hex("kept" + expected)) << before << " " << after;
      }
    }
  }
}

TEST(Writers, IndentedMatchesGoldenFile) {
  Doc doc;
  // `order` is 0, which is set and must be written, while `hidden` and `tags` hold their defaults
  // and are left out.
  doc.conn = Conn{"c1", 5432, std::nullopt, 0, false, {}};
  doc.paint = PaintShape{Shape::Hex, "red"};
  // An empty list, an empty object and a filled list, as the indented style has to lay out all
  // three.
  doc.trees.push_back(Tree{Leaf{json::parse(R"({"b":[],"a":{},"c":[1,"x"]})")}});
  doc.columns = {{"id", "int4", ColumnKind::Integer}, {"body", "text", ColumnKind::Text}};
  doc.ratio = 1e-7;

  // Opened by a path relative to the working directory, and in binary so that line ends are
  // compared byte for byte.
  std::ifstream file("golden/doc_indented.json", std::ios::binary);
  ASSERT_TRUE(file) << "golden file missing";
  std::stringstream golden;
  golden << file.rdbuf();
  const std::string indented = codec::to_json(doc, codec::Style::Indented);
  EXPECT_EQ(indented, golden.str());

  // Both styles emit the same members in the same order.
  const std::string compact = codec::to_json(doc);
  // Works only because no string in this record contains a space or a line break; keep it so when
  // changing the sample values.
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  // `ordered_json` keeps the order of members, so equal dumps mean equal order and not just equal
  // content. The next line asks the same of the route that builds a document value directly.
  EXPECT_EQ(json::parse(compact).dump(), json::parse(indented).dump());
  EXPECT_EQ(codec::to_json_value(doc).dump(), json::parse(compact).dump());
  auto back = codec::from_json_text<Doc>(indented);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(codec::to_json(*back), compact);
}

TEST(MessagePack, ShortestForms) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // 31 bytes is the longest string whose length fits in the one-byte header, 32 needs a length
  // byte and 256 needs two.
  const std::string s31(31, 'x'), s32(32, 'x'), s256(256, 'x');
  // The result is hex pairs separated by spaces, so the `substr` lengths below count characters: 2
  // for one byte, 5 for two and 8 for three.
  auto pack = [](const auto& v) { return hex(codec::to_msgpack(v)); };
  // The values sit at the borders between forms: 127 is its own byte and 128 needs `cc`, -32 is
  // its own byte and -33 needs `d0`. A signed 5 takes the same byte as an unsigned one, and
  // multi-byte numbers have the high byte first.
  for (const auto& [got, expected] : {
           Case{pack(std::uint64_t{0}), "00"},
           Case{pack(std::uint64_t{127}), "7f"},
           Case{pack(std::uint64_t{128}), "cc 80"},
           Case{pack(std::uint64_t{256}), "cd 01 00"},
           Case{pack(std::uint64_t{65536}), "ce 00 01 00 00"},
           Case{pack(std::uint64_t{1} << 32), "cf 00 00 00 01 00 00 00 00"},
           Case{pack(std::int64_t{5}), "05"},
           Case{pack(std::int64_t{-1}), "ff"},
           Case{pack(std::int64_t{-32}), "e0"},
           Case{pack(std::int64_t{-33}), "d0 df"},
           Case{pack(std::int64_t{-129}), "d1 ff 7f"},
           Case{pack(std::int64_t{-40000}), "d2 ff ff 63 c0"},
           Case{pack(2.5), "cb 40 04 00 00 00 00 00 00"},
           Case{pack(true), "c3"},
           Case{pack(std::optional<int>{}), "c0"},
           Case{pack(s31).substr(0, 2), "bf"},
           Case{pack(s32).substr(0, 5), "d9 20"},
           Case{pack(s256).substr(0, 8), "da 01 00"},
           Case{pack(std::vector<int>(16, 0)).substr(0, 8), "dc 00 10"},
       }) {
    EXPECT_EQ(got, expected);
  }
}

TEST(MessagePack, RecordsAsNamedMapsOrPositionalArrays) {
  const Conn conn{"a", 5, std::nullopt, std::nullopt, false, {}};
  // 83 opens a map of three members, as the unset `order`, the false `hidden` and the empty `tags`
  // are left out; `ssl` stays as c0, null. In the array form the same three remain, without names,
  // under 93.
  EXPECT_EQ(hex(codec::to_msgpack(conn)),
            packed({"83", "a2", "'id", "a1", "'a", "a4", "'port", "05", "a3", "'ssl", "c0"}));
  EXPECT_EQ(hex(codec::to_msgpack(conn, codec::MsgPackForm::Positional)),
            packed({"93", "a1", "'a", "05", "c0"}));
  const Paint paint = PaintIcon{"db", std::nullopt};
  // The tag is an ordinary first member, and the unset color is left out, so the map has two
  // entries.
  EXPECT_EQ(hex(codec::to_msgpack(paint)),
            packed({"82", "a4", "'kind", "a4", "'icon", "a4", "'name", "a2", "'db"}));

  auto back = codec::from_msgpack<Conn>(codec::to_msgpack(conn, codec::MsgPackForm::Positional));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "a");
}

// A positional record is read by place: a left-out default before a written member would shift
// every later member onto the wrong field.
TEST(MessagePack, PositionalRecordsKeepDefaultsBeforeAWrittenMember) {
  const Conn conn{"a", 5, std::nullopt, std::nullopt, true, {}};
  const auto packed_conn = codec::to_msgpack(conn, codec::MsgPackForm::Positional);
  // `hidden` is the fifth member, so five elements are written (95): the unset `order` holds its
  // place as c0 before c3, true. Only `tags`, after the last written member, can be left off.
  EXPECT_EQ(hex(packed_conn), packed({"95", "a1", "'a", "05", "c0", "c0", "c3"}));
  auto back = codec::from_msgpack<Conn>(packed_conn);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->order.has_value());
  EXPECT_TRUE(back->hidden);
  EXPECT_TRUE(back->tags.empty());
}

TEST(MessagePack, KeysArePositionsOrNames) {
  struct Case {
    std::string bytes;
    std::optional<ErrorKind> error;
    const char* member;
  };
  // The `s` suffix keeps the length of the literal. Several inputs below contain zero bytes, at
  // which a plain C string would end.
  const std::string id = "\xa2id"s, a = "\xa1"s + "a";
  // The keys 0 and 1 stand for `id` and `port`, the first two members. Position 0 and the name
  // `id` are the same member, so giving both is a repeat. An unknown position such as 9 is skipped
  // like an unknown name, but a boolean or a negative number is no key at all.
  for (const auto& [bytes, error, member] : {
           Case{"\x82\x00"s + a + "\x01\x05", std::nullopt, ""},
           Case{"\x83\x00"s + a + "\x01\x05\x09\xc3", std::nullopt, ""},         // 9: skipped
           Case{"\x83\xc4\x02id"s + a + "\x01\x05\xa3zzz\xc0", std::nullopt, ""},  // bin key
           Case{"\x83\x00"s + a + id + a + "\x01\x05", ErrorKind::Duplicate, "id"},
           Case{"\x82\xc3"s + a + "\x01\x05", ErrorKind::Type, ""},               // bool key
           Case{"\x82\xff"s + a + "\x01\x05", ErrorKind::Type, ""},               // negative key
           Case{"\x81\x00"s + a, ErrorKind::Missing, "port"},
           Case{"\x92"s + a + "\x05", ErrorKind::Length, ""},
           Case{"\x97"s + a + "\x05\xc0\xc0\xc2\x90\x00"s, ErrorKind::Length, ""},
           Case{"\x82\x00\xa2\xff\xfe\x01\x05"s, ErrorKind::Value, ""},          // bad UTF-8
           Case{"\x82\x00\xc4\x01"s + "b\x01\x05", std::nullopt, ""},             // bin text
       }) {
    SCOPED_TRACE(hex(bytes));
    auto r = codec::from_msgpack<Conn>(bytes);
    if (!error) {
      ASSERT_TRUE(r) << r.error().message();
      // The good rows all carry port 5, so this also shows that skipping an unknown member leaves
      // the reader at the right byte.
      EXPECT_EQ(r->port, 5);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *error) << r.error().message();
      // Only the repeated and the missing member are named; the other errors leave this empty.
      EXPECT_EQ(r.error().member, member);
    }
  }
}

TEST(MessagePack, JsonValuesKeepShapeAndOrder) {
  const auto rows = std::vector<json>{json::parse(R"({"b":-3,"a":[2.5,null,true,"x",18446744073709551615]})"),
                                      json::parse("2.0")};
  const std::string bytes = codec::to_msgpack(rows);
  // The bytes of 2.0 begin 40 00, those of the 2.5 in the first row 40 04, so the search cannot
  // match the wrong number.
  EXPECT_NE(hex(bytes).find("cb 40 00 00"), std::string::npos) << "2.0 is a 64-bit float";
  auto back = codec::from_msgpack<std::vector<json>>(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(codec::to_json(*back), R"([{"b":-3,"a":[2.5,null,true,"x",18446744073709551615]},2.0])");

  // 32-bit floats read as numbers; bin, ext and non-string keys are no JSON.
  auto f32 = codec::from_msgpack<json>(std::string("\xca\x40\x20\x00\x00", 5));
  ASSERT_TRUE(f32);
  EXPECT_EQ(f32->get<double>(), 2.5);
  for (std::string bad : {std::string("\xc4\x01x"), std::string("\xd4\x01\x00", 3),
                          std::string("\x81\x01\xc0")}) {
    auto r = codec::from_msgpack<json>(bad);
    ASSERT_FALSE(r) << hex(bad);
    // These bytes are well-formed MessagePack, so the refusal is a type error and not a syntax
    // error.
    EXPECT_EQ(r.error().kind, ErrorKind::Type);
  }
}

TEST(MessagePack, MalformedInputIsASyntaxError) {
  // Empty input, a byte the format leaves unused, values cut short, a byte after the end, and
  // headers that promise far more than follows. `dd ff ff ff ff` announces over four billion
  // elements and has none, so the reader must not reserve memory on the word of the header.
  for (std::string bad : {""s, "\xc1"s, "\x92\x01"s, "\xcd\x01"s, "\xdd\xff\xff\xff\xff"s,
                          "\xdf\x7f\xff\xff\xff\x00"s, "\x01\x02"s,
                          "\xdb\x00\x00\x00\x05"s + "ab"}) {
    auto r = codec::parse_msgpack(bad);
    ASSERT_FALSE(r) << hex(bad);
    EXPECT_EQ(r.error().kind, ErrorKind::Syntax);
  }
}

TEST(Limits, NestingIsBounded) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The limit itself is still accepted; one level more is refused.
  EXPECT_TRUE(codec::parse_json(nested(codec::max_depth)));
  auto deep = codec::parse_json(nested(codec::max_depth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::Syntax);
  // Far beyond the limit, where a reader that went down to the bottom before checking could run
  // out of stack.
  EXPECT_FALSE(codec::parse_json(nested(100000)));

  // The same depth in MessagePack: each 91 opens a list of one element, and the last byte is the
  // innermost value, so the input is complete and depth is the reason to refuse it.
  EXPECT_FALSE(codec::parse_msgpack(std::string(100000, '\x91') + "\x01"));
  // nlohmann parses this text without complaint, so the limit has to be checked again when its
  // value is turned into a tree.
  EXPECT_FALSE(codec::to_node(json::parse(nested(codec::max_depth + 1))));
}

TEST(Limits, LargeDocumentReads) {
  // About 10 MB of column records: reading is linear (no timing asserted here).
  std::string text = "[";
  // Ends in a comma, so that copies can be joined without a separator.
  const std::string one = R"({"name":"column_with_a_long_name","data_type":"character varying","column_kind":"text"},)";
  const std::size_t count = 10'000'000 / one.size();
  text.reserve(count * one.size() + 2);
  for (std::size_t i = 0; i < count; ++i) text += one;
  // Overwrites the last comma, which would otherwise make the list invalid.
  text.back() = ']';
  auto r = codec::from_json_text<std::vector<ColumnMeta>>(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), count);
  // Looking at the last element shows that the reader went through to the end with its members
  // intact.
  EXPECT_EQ(r->back().column_kind, ColumnKind::Text);
}

}  // namespace
}  // namespace vellumdock::db::types
