// Random and mutated inputs through both readers: each gives a record or an error, never a crash,
// and whatever reads writes text that reads back the same.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "sample_records.hpp"

namespace vellumdock::db::types {
namespace {

using namespace samples;
using json = nlohmann::ordered_json;

// The base count for the random loops. The agreement tests scale it, to 16000 inputs for the
// parsers and 8000 for records.
constexpr int iterations = 4000;

// The seed record has values in the members that are left out when they hold their defaults
// (order, hidden, tags), so the written seeds contain those members and mutations can reach them.
Doc sample_doc() {
  Doc doc;
  doc.conn = Conn{"c1", 5432, "require", 3, true, {"a", "b"}};
  doc.paint = PaintIcon{"db", "red"};
  // A group holding a leaf and an empty group gives the recursive reader both kinds of node, and
  // the leaf holds an arbitrary JSON value with a negative, a fraction and a null.
  doc.trees.push_back(Tree{Group{"AND", {Tree{Leaf{json::parse(R"({"x":[1,-2,2.5,null,"s"]})")}},
                                         Tree{Group{"OR", {}}}}}});
  doc.columns = {{"id", "int4", ColumnKind::Integer}, {"at", "timestamptz", ColumnKind::TimestampTz}};
  doc.ratio = 0.25;
  doc.rows = {json::parse(R"({"id":1,"at":"2024-01-02T03:04:05.000000Z"})"), json::array()};
  return doc;
}

// Takes the text by value, so the caller's seed stays as it was, and applies one to four edits in
// a row, each to the result of the one before.
std::string mutate(std::string s, std::mt19937& rng) {
  // JSON punctuation, number characters, the letters of the literals, and two bytes that are not
  // valid UTF-8 on their own. Half of the drawn characters come from here, the rest are arbitrary
  // bytes.
  static constexpr std::string_view interesting = "{}[]\":,0123456789.-+eEnulltruefalse\\u\x80\xff";
  std::uniform_int_distribution<int> byte(0, 255);
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    // Earlier edits may have emptied the text. Position 0 then avoids a remainder by zero and is
    // still valid for the insertions; overwriting and erasing test for empty themselves.
    const std::size_t at = s.empty() ? 0 : rng() % s.size();
    const char c = rng() % 2 ? interesting[rng() % interesting.size()] : static_cast<char>(byte(rng));
    switch (rng() % 5) {
      case 0: if (!s.empty()) s[at] = c; break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      case 2: if (!s.empty()) s.erase(at, 1); break;
      // Cuts the text at the position, as a broken-off transfer would; `at` is never past the end,
      // so this cannot lengthen it.
      case 3: s.resize(at); break;
      // Doubles a stretch of at most 15 bytes in place, which can repeat brackets, commas or whole
      // short members. `substr` returns a copy, so the insertion does not read from the string it
      // changes.
      case 4: s.insert(at, s.substr(at, rng() % 16)); break;
    }
  }
  return s;
}

std::string random_bytes(std::mt19937& rng, std::string_view alphabet) {
  // Gives 0 to 47 bytes. An empty alphabet stands for all byte values, so the empty string has a
  // meaning here and is not an error.
  std::string s(rng() % 48, '\0');
  for (char& c : s) c = alphabet.empty() ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
  return s;
}

// Every fourth input is random, the others are mutated seeds.
std::string next_input(int i, std::mt19937& rng, const std::vector<std::string>& seeds,
                       std::string_view alphabet) {
  // Random inputs take turns between raw bytes and the alphabet: i = 0 and 8 give raw bytes, i = 4
  // and 12 draw from the alphabet. `seeds` must not be empty, as its size is the divisor below.
  if (i % 4 == 0) return random_bytes(rng, i % 8 == 0 ? "" : alphabet);
  return mutate(seeds[rng() % seeds.size()], rng);
}

template <class T, class Read>
void expect_clean(const std::string& input, Read read, int& ok) {
  // `T` is named by the caller and `read` is the reader under test. Whatever format the input had,
  // the checks after a successful read go through JSON text.
  codec::Decoded<T> r = read(input);
  if (r) {
    ++ok;
    // One round may still merge members (a repeated key inside a JSON value); then it is stable.
    auto again = codec::from_json_text<T>(codec::to_json(*r));
    // An assertion in this helper leaves only the helper, which is enough to keep the failed
    // result from being dereferenced below.
    ASSERT_TRUE(again) << codec::to_json(*r) << ": " << again.error().message();
    const std::string text = codec::to_json(*again);
    auto third = codec::from_json_text<T>(text);
    ASSERT_TRUE(third) << text;
    // Compares written text, so the record types need no equality operator.
    EXPECT_EQ(codec::to_json(*third), text);
  } else {
    // A refusal must also say something; an error with empty words counts as a failure.
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(CodecFuzz, JsonReadersGiveErrorsNeverCrash) {
  // The fixed seed makes a failing run repeatable, and the trace below prints the input that
  // failed.
  std::mt19937 rng(20240611);
  const Doc doc = sample_doc();
  const std::vector<std::string> seeds = {codec::to_json(doc),
                                          codec::to_json(doc, codec::Style::Indented),
                                          codec::to_json(doc.conn), codec::to_json(doc.trees)};
  int ok = 0;
  for (int i = 0; i < iterations; ++i) {
    const std::string input = next_input(i, rng, seeds, "{}[]\":,01.-etrunlfas");
    SCOPED_TRACE(input);
    // The same input goes through the text reader and the buffered one, and through records, lists
    // of variants and a smaller record, so one mutation exercises several paths.
    expect_clean<Doc>(input, [](auto& s) { return codec::from_json_text<Doc>(s); }, ok);
    expect_clean<Doc>(input, [](auto& s) { return codec::from_json_buffered<Doc>(s); }, ok);
    expect_clean<std::vector<Tree>>(input, [](auto& s) { return codec::from_json_text<std::vector<Tree>>(s); }, ok);
    expect_clean<Conn>(input, [](auto& s) { return codec::from_json_buffered<Conn>(s); }, ok);
    // With exceptions switched off, nlohmann hands back a discarded value for malformed text, so
    // only well-formed inputs go on to the document reader.
    const json document = json::parse(input, nullptr, false);
    if (!document.is_discarded()) {
      // The lambda ignores the text it is given and reads the document parsed above; the helper
      // only needs something to call.
      expect_clean<Doc>(input, [&](auto&) { return codec::from_json_value<Doc>(document); }, ok);
    }
  }
  // Without this the test would also pass if the readers refused all inputs, as the round-trip
  // checks run only after a successful read.
  EXPECT_GT(ok, 0) << "some mutations must still read";
}

// Trees compared member by member (numbers by their kind and bits).
bool same_tree(const codec::Node& a, const codec::Node& b) {
  // Must come first: the accessors below ask both nodes for the type found in `a`.
  if (a.type() != b.type()) return false;
  using T = codec::Node::Type;
  switch (a.type()) {
    case T::Array: {
      const auto& x = a.as<codec::Node::Array>();
      const auto& y = b.as<codec::Node::Array>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_tree(x[i], y[i])) return false;
      }
      return true;
    }
    case T::Map: {
      const auto& x = a.as<codec::Node::Map>();
      const auto& y = b.as<codec::Node::Map>();
      if (x.size() != y.size()) return false;
      // Members are compared by place, so a reader that built the right members in another order
      // would fail.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_tree(x[i].key, y[i].key) || !same_tree(x[i].value, y[i].value)) return false;
      }
      return true;
    }
    // Comparing bits tells -0.0 from 0.0, which `==` would call equal.
    case T::Float: return std::bit_cast<std::uint64_t>(a.as<double>()) == std::bit_cast<std::uint64_t>(b.as<double>());
    case T::Null: return true;
    case T::Bool: return a.as<bool>() == b.as<bool>();
    case T::Uint: return a.as<std::uint64_t>() == b.as<std::uint64_t>();
    case T::Int: return a.as<std::int64_t>() == b.as<std::int64_t>();
    case T::String: return a.as<std::string>() == b.as<std::string>();
    default: return false;  // bytes and extensions never come from JSON text
  }
}

// The direct reader of well-formed documents must build what nlohmann's reader builds, accept
// nothing it refuses, and leave every error (and its words) to it.
void expect_same_reading(const std::string& input) {
  const auto fast = codec::parse_json(input);
  const auto reference = codec::parse_json_reference(input);
  // Both must accept or both must refuse. The message says which way they differ: "refused" when
  // only the direct reader failed, otherwise the words of the reference error.
  ASSERT_EQ(fast.has_value(), reference.has_value()) << (reference ? "refused" : reference.error().message());
  if (fast) {
    EXPECT_TRUE(same_tree(*fast, *reference));
  } else {
    EXPECT_EQ(fast.error().message(), reference.error().message());
  }
}

TEST(CodecFuzz, TheDirectJsonReaderAgreesWithNlohmann) {
  // No outcome is listed, since the reference reader decides it. The integers stand on both sides
  // of the 64-bit limits: 18446744073709551615 is the largest unsigned value and the next entry is
  // one more, and -9223372036854775808 and -9223372036854775809 do the same for signed ones.
  const std::vector<std::string> edges = {
      "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1e999", "-1e999", "1e-400", "1.5e3", "1E+2", "2.5e-3", "0.1", "-0.0",
      "01", "-01", "1.", ".5", "1e", "1e+", "-", "+1", "[-]", "NaN", "Infinity",
      R"("\ud83d\ude00")", R"("\ud83d")", R"("\udc00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u00e9\u0000")",
      R"("\/\b\f\n\r\t\"\\")", R"("\x")", R"("\u12")", R"("\u12G4")", "\"\xC3\xA9\"", "\"\xC3\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xC0\x80\"", "\"a\x01\"", "\"a\x7f\"", "\"a\tb\"", "\"unterminated",
      " \t\n\r[1]\r\n", "\xEF\xBB\xBF{}", "", " ", "[", "]", "{", "{\"a\":1,}", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}",
      "{1:2}", "tru", "true", "truex", "nul", "null null", "false", "[true,false,null]", "{\"a\":1,\"a\":2}",
      "{\"\":[]}", "[[[[]]]]", "{\"k\":{\"k\":{\"k\":[1,{\"z\":\"y\"}]}}}", "1 2", "[1]]", "{}}",
  };
  for (const auto& input : edges) {
    SCOPED_TRACE(input);
    // A fatal failure inside the helper returns only from the helper; this wrapper ends the test
    // too, so it stops at the first input on which the readers differ.
    ASSERT_NO_FATAL_FAILURE(expect_same_reading(input));
  }
  std::string deep;
  // Builds exactly `max_depth` nested lists. The second call below adds one more level, so
  // agreement is checked on both sides of the limit.
  for (std::size_t i = 0; i < codec::max_depth; ++i) deep += '[';
  for (std::size_t i = 0; i < codec::max_depth; ++i) deep += ']';
  expect_same_reading(deep);
  expect_same_reading("[" + deep + "]");

  std::mt19937 rng(20261227);
  const Doc doc = sample_doc();
  // The last seed adds what the sample lacks: escapes, a surrogate pair, exponents, -0 and the
  // largest unsigned integer.
  const std::vector<std::string> seeds = {codec::to_json(doc), codec::to_json(doc, codec::Style::Indented),
                                          R"({"s":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/","n":[0,-0,1e3,-2.5e-3,18446744073709551615]})"};
  for (int i = 0; i < iterations * 4; ++i) {
    const std::string input = next_input(i, rng, seeds, "{}[]\":,01.-eE+trunlfas\\u");
    SCOPED_TRACE(input);
    ASSERT_NO_FATAL_FAILURE(expect_same_reading(input));
  }
}

// from_json_text reads records straight from the text; for any input it must give what reading
// the parsed tree gives: the same record, or the same error in the same words.
template <class T>
void expect_same_record(const std::string& input) {
  // The direct route never shows its tree, so the record and the error words are the only things
  // to compare with the two-step route below.
  const auto direct = codec::from_json_text<T>(input);
  // The parse result is passed on as it is, errors included, and Text mode applies the strict
  // rules for repeated members that reading from text has.
  const auto tree = codec::read<T>(codec::parse_json(input), codec::Mode::Text);
  ASSERT_EQ(direct.has_value(), tree.has_value()) << (tree ? "refused straight from the text" : tree.error().message());
  if (direct) {
    EXPECT_EQ(codec::to_json(*direct), codec::to_json(*tree));
  } else {
    EXPECT_EQ(direct.error().message(), tree.error().message());
  }
}

TEST(CodecFuzz, RecordsReadStraightFromTheTextAgreeWithTheTreeReader) {
  const std::vector<std::string> conns = {
      R"({"id":"a","port":1,"ssl":null})", R"({"id":"a","port":1})", R"({"port":1,"ssl":"x"})",
      R"({"id":"a","port":1,"ssl":null,"hidden":null})", R"({"id":"a","port":1,"ssl":null,"hidden":true,"tags":[]})",
      R"({"id":"a","port":1,"ssl":null,"tags":null})", R"({"id":"a","port":70000,"ssl":null})",
      R"({"id":"a","port":-1,"ssl":null})", R"({"id":"a","port":1.0,"ssl":null})", R"({"id":7,"port":1,"ssl":null})",
      R"({"id":"a","id":"b","port":1,"ssl":null})", R"({"id":"a","\u0069d":"b","port":1,"ssl":null})",
      R"({"\u0069d":"a","port":1,"ssl":null})", R"({"i\"d":"a","id":"b","port":1,"ssl":null})",
      R"({"id":"a","port":1,"ssl":null,"x":1,"x":2})", R"({"id":"a","port":1,"ssl":null,"hidden":false,"hidden":true})",
      R"({"x":{"y":[1,{"z":null}],"\u00e9":"\ud83d\ude00"},"id":"a","port":1,"ssl":"s","w":[true,false,-0.5e3]})",
      R"({"id":"a","port":1,"ssl":null,"x":"\ud83d"})", R"({"id":"a","port":1,"ssl":null,"x":01})",
      R"({"id":"a","port":1,"ssl":null,"x":[1,]})", R"({"id":"a","port":1,"ssl":null,"x":18446744073709551616})",
      "{\"id\":\"a\",\"port\":1,\"ssl\":null,\"x\":\"\xC3\"}", "{\"id\":\"caf\xC3\xA9\",\"port\":1,\"ssl\":null}",
      "{\"\xC3\xA9\":1,\"id\":\"a\",\"port\":1,\"ssl\":null}", "{\"id\":\"a\",\"port\":1,\"ssl\":null,\"x\":\"a\x01\"}",
      R"(["a",1,null])", R"(["a",1])", R"(["a",1,null,5,true,["t"]])", R"(["a",1,null,5,true,["t"],0])",
      R"({"id":"a","port":1,"ssl":null} x)", R"( {"id":"a","port":1,"ssl":null} )", "\xEF\xBB\xBF{\"id\":\"a\",\"port\":1,\"ssl\":null}",
      R"({"id":"a","port":1,"ssl":null,})", R"({"id":"a","port":1,"ssl":null)", R"({"id":"a" "port":1,"ssl":null})",
      R"({"id":"a","port":1,"ssl":nul})", R"({"id":"a","port":1,"hidden":tru,"ssl":null})", "null", "[]", "{}", "",
  };
  for (const auto& input : conns) {
    SCOPED_TRACE(input);
    ASSERT_NO_FATAL_FAILURE(expect_same_record<Conn>(input));
    ASSERT_NO_FATAL_FAILURE(expect_same_record<std::optional<Conn>>(input));
    // Inside a list the record no longer ends the text, so the reader must stop at the right
    // place, and its errors gain a path. The empty input becomes `[]` here and `[,]` in the next
    // line.
    ASSERT_NO_FATAL_FAILURE(expect_same_record<std::vector<Conn>>("[" + input + "]"));
    ASSERT_NO_FATAL_FAILURE(expect_same_record<std::vector<Conn>>("[" + input + "," + input + "]"));
  }
  // A member the record does not list, nested around the depth limit.
  for (std::size_t levels : {codec::max_depth - 2, codec::max_depth - 1, codec::max_depth, codec::max_depth + 1}) {
    SCOPED_TRACE(levels);
    // Inside the record these lists sit one level deeper than alone: `max_depth - 1` of them is
    // the most that fits in `x`, while the bare text may hold `max_depth`.
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    ASSERT_NO_FATAL_FAILURE(expect_same_record<Conn>(R"({"id":"a","port":1,"ssl":null,"x":)" + deep + "}"));
    // The type allows two levels of lists, so the third is already a type error. Past the depth
    // limit the text is refused by the parser as well, and the direct reader must report the same
    // one of the two.
    ASSERT_NO_FATAL_FAILURE(expect_same_record<std::vector<std::vector<int>>>(deep));
  }

  std::mt19937 rng(20261228);
  const Doc doc = sample_doc();
  // A record with its defaults, written short, next to the fully filled `doc.conn` in one seed.
  Conn listed{"c2", 3306, std::nullopt, std::nullopt, false, {}};
  const std::vector<std::string> seeds = {
      codec::to_json(doc), codec::to_json(doc, codec::Style::Indented), codec::to_json(doc.trees),
      codec::to_json(std::vector<Conn>{doc.conn, listed}),
      R"({"conn":["c",1,null],"paint":null,"columns":[],"ratio":1,"extra":{"k\u0069":[1,"\"",{"a":{}}]}})"};
  for (int i = 0; i < iterations * 2; ++i) {
    const std::string input = next_input(i, rng, seeds, "{}[]\":,01.-etrunlfas\\u");
    SCOPED_TRACE(input);
    // Three target types per input: a mutated `Doc` read as a list fails early, and a mutated list
    // read as a `Doc` does too, so type errors in damaged text are compared as well.
    ASSERT_NO_FATAL_FAILURE(expect_same_record<Doc>(input));
    ASSERT_NO_FATAL_FAILURE(expect_same_record<std::vector<Tree>>(input));
    ASSERT_NO_FATAL_FAILURE(expect_same_record<std::vector<Conn>>(input));
  }
}

TEST(CodecFuzz, MessagePackReaderGivesErrorsNeverCrashes) {
  std::mt19937 rng(4242);
  const Doc doc = sample_doc();
  // Seeds cover named maps, positional arrays and plain lists, as the reader takes records in both
  // forms.
  const std::vector<std::string> seeds = {codec::to_msgpack(doc),
                                          codec::to_msgpack(doc, codec::MsgPackForm::Positional),
                                          codec::to_msgpack(doc.columns), codec::to_msgpack(doc.rows)};
  int ok = 0;
  for (int i = 0; i < iterations; ++i) {
    // The empty alphabet makes the random inputs raw bytes on both turns, since text characters
    // mean nothing special in this format.
    const std::string input = next_input(i, rng, seeds, "");
    expect_clean<Doc>(input, [](auto& s) { return codec::from_msgpack<Doc>(s); }, ok);
    expect_clean<std::vector<ColumnMeta>>(input, [](auto& s) { return codec::from_msgpack<std::vector<ColumnMeta>>(s); }, ok);
    // A JSON value accepts many shapes, so this read gets far into inputs that the typed records
    // refuse at once.
    expect_clean<json>(input, [](auto& s) { return codec::from_msgpack<json>(s); }, ok);
    expect_clean<Paint>(input, [](auto& s) { return codec::from_msgpack<Paint>(s); }, ok);
  }
  // As for JSON, proves that the round-trip branch ran at least once.
  EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace vellumdock::db::types
