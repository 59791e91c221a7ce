/*
 * Fixes the JSON and MessagePack forms of column kinds and column descriptions, both written and
 * read. The kind tests walk the whole spelling table, then pass accepted and refused inputs to
 * expect_kind, which checks either a value or an error kind. The ColumnMeta tests compare exact
 * text and bytes, then read records given as maps and as arrays. The tests share no mutable state,
 * so their order doesn't matter.
 */
#include "db/types/schema.hpp"

#include <gtest/gtest.h>

#include "codec/json_value.hpp"
#include "codec/test_support.hpp"

namespace vellumdock::db::types {
namespace {

using codec::ErrorKind;
using codec::Mode;
using testing::hex;
using testing::mode_name;
using testing::packed;
using testing::read_as;
using json = nlohmann::ordered_json;
using namespace std::string_literals;

// Either the kind read, or the kind of error.
void expect_kind(const codec::Decoded<ColumnKind>& r, std::optional<ColumnKind> kind,
                 std::optional<ErrorKind> error) {
  // Callers give exactly one of the two: with no kind, the error is dereferenced unchecked. A
  // failed ASSERT leaves just this helper, so the caller's loop still goes on to its next case.
  if (kind) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *kind);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *error) << r.error().message();
  }
}

// Rows stand in enumerator order, since each row's position is cast to a ColumnKind. Moving a kind
// changes its MessagePack index too: MessagePackForms reads 3 as text.
TEST(ColumnKind, SpellingsAndDisplayNamesInOrder) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"integer", "Integer"},   {"float", "Float"},
      {"numeric", "Numeric"},   {"text", "Text"},
      {"boolean", "Boolean"},   {"uuid", "Uuid"},
      {"date", "Date"},         {"time", "Time"},
      {"time_tz", "TimeTz"},    {"timestamp", "Timestamp"},
      {"timestamp_tz", "TimestampTz"}, {"interval", "Interval"},
      {"json", "Json"},         {"array", "Array"},
      {"inet", "Inet"},         {"cidr", "Cidr"},
      {"vector", "Vector"},     {"unknown", "Unknown"}};
  static_assert(sizeof(ColumnKind) == 1);
  ASSERT_EQ(std::size(expected), column_kind_spellings.size());
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto kind = static_cast<ColumnKind>(i);
    EXPECT_EQ(spelling(kind), expected[i].first);
    EXPECT_EQ(display_name(kind), expected[i].second);
    EXPECT_EQ(parse_column_kind(expected[i].first), kind);
    EXPECT_EQ(codec::to_json(kind), "\"" + std::string(expected[i].first) + "\"");
    // A MessagePack string of up to 31 bytes starts with 0xa0 plus its length: `integer` has 7
    // bytes, so its header is 0xa7. The longest spelling here, `timestamp_tz`, has 12 and gives
    // 0xac.
    EXPECT_EQ(codec::to_msgpack(kind),
              static_cast<char>(0xa0 + expected[i].first.size()) + std::string(expected[i].first));
  }
  EXPECT_EQ(codec::to_json(ColumnKind::TimeTz), R"("time_tz")");
  EXPECT_EQ(codec::to_json(ColumnKind::TimestampTz), R"("timestamp_tz")");
}

TEST(ColumnKind, JsonForms) {
  struct Case {
    const char* input;
    std::optional<ColumnKind> kind;
    std::optional<ErrorKind> error;
  };
  // A kind is a bare string or an object with one key whose value is null. Matching is
  // case-sensitive. An object with no key or with two is a Value error, and a number is refused,
  // though MessagePack takes one as an index.
  const Case cases[] = {
      {R"("text")", ColumnKind::Text, {}},
      {R"({"json":null})", ColumnKind::Json, {}},
      {R"("Text")", {}, ErrorKind::UnknownVariant},
      {R"("TEXT")", {}, ErrorKind::UnknownVariant},
      {R"({"json":1})", {}, ErrorKind::Type},
      {R"({"json":null,"text":null})", {}, ErrorKind::Value},
      {R"({})", {}, ErrorKind::Value},
      {R"({"Json":null})", {}, ErrorKind::UnknownVariant},
      {R"(3)", {}, ErrorKind::Type},
      {R"(null)", {}, ErrorKind::Type},
      {R"(["text"])", {}, ErrorKind::Type},
  };
  // The outcome must be the same in each reading mode; the trace names the mode that failed.
  for (Mode mode : {Mode::Document, Mode::Text, Mode::Buffered}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.input) + " " + mode_name(mode));
      expect_kind(read_as<ColumnKind>(mode, c.input), c.kind, c.error);
    }
  }
  auto unknown = codec::from_json_text<ColumnKind>(R"("Text")");
  EXPECT_EQ(unknown.error().message(),
            "unknown variant, expected one of `integer`, `float`, `numeric`, `text`, "
            "`boolean`, `uuid`, `date`, `time`, `time_tz`, `timestamp`, `timestamp_tz`, "
            "`interval`, `json`, `array`, `inet`, `cidr`, `vector`, `unknown`");
}

TEST(ColumnKind, MessagePackForms) {
  struct Case {
    std::string bytes;
    std::optional<ColumnKind> kind;
    std::optional<ErrorKind> error;
  };
  // A bare integer is an index: 3 is text, 0x11 is 17, the last kind, and 0x12 is one past it.
  // Text may come as a string (0xa4) or as binary (0xc4 04). 0x81 opens a one-entry map, whose key
  // is a name or an index and whose value must be nil (0xc0). Maps of size 0 or 2 are Length
  // errors, where JSON reports Value. 0xcb carries the double 3.0, which doesn't pass for index 3.
  const Case cases[] = {
      {"\x03"s, ColumnKind::Text, {}},
      {"\xa4text"s, ColumnKind::Text, {}},
      {"\xc4\x04text"s, ColumnKind::Text, {}},
      {"\x11"s, ColumnKind::Unknown, {}},
      {"\x12"s, {}, ErrorKind::Value},
      {"\x81\xa4uuid\xc0"s, ColumnKind::Uuid, {}},
      {"\x81\x05\xc0"s, ColumnKind::Uuid, {}},
      {"\x81\xa4uuid\xc3"s, {}, ErrorKind::Type},
      {"\x82\xa4uuid\xc0\xa4text\xc0"s, {}, ErrorKind::Length},
      {"\x80"s, {}, ErrorKind::Length},
      {"\xa4Text"s, {}, ErrorKind::UnknownVariant},
      {"\xc3"s, {}, ErrorKind::Type},
      {"\xff"s, {}, ErrorKind::Type},
      {"\xcb\x40\x08\x00\x00\x00\x00\x00\x00"s, {}, ErrorKind::Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    expect_kind(codec::from_msgpack<ColumnKind>(c.bytes), c.kind, c.error);
  }
}

TEST(ColumnMeta, JsonWritersAgree) {
  const ColumnMeta meta{"id", "int4", ColumnKind::Integer};
  const char* compact = R"({"name":"id","data_type":"int4","column_kind":"integer"})";
  EXPECT_EQ(codec::to_json(meta), compact);
  EXPECT_EQ(codec::to_json_value(meta).dump(), compact);
  EXPECT_EQ(codec::to_json(meta, codec::Style::Indented),
            "{\n  \"name\": \"id\",\n  \"data_type\": \"int4\",\n  \"column_kind\": \"integer\"\n}");
}

TEST(ColumnMeta, JsonReading) {
  struct Case {
    const char* input;
    std::optional<ErrorKind> error;
    const char* message;
  };
  // Unknown fields are skipped and field order is free, but an array must hold exactly three
  // elements. A wrong type inside a field adds that field's name to the message; one at the top
  // level adds none.
  const Case cases[] = {
      {R"({"name":"id","data_type":"int4","column_kind":"integer","width":4})", {}, ""},
      {R"({"column_kind":"integer","data_type":"int4","name":"id"})", {}, ""},
      {R"(["id","int4","integer"])", {}, ""},
      {R"(["id","int4",{"integer":null}])", {}, ""},
      {R"(["id","int4"])", ErrorKind::Length, "invalid length 2, expected 3 elements"},
      {R"(["id","int4","integer",1])", ErrorKind::Length, "invalid length 4, expected 3 elements"},
      {R"({"name":"id","column_kind":"integer"})", ErrorKind::Missing, "missing field `data_type`"},
      {R"({"name":"id","data_type":null,"column_kind":"integer"})", ErrorKind::Type,
       "invalid type: null, expected a string at data_type"},
      {R"({"name":"id","data_type":"int4","column_kind":null})", ErrorKind::Type,
       "invalid type: null, expected enum ColumnKind at column_kind"},
      {R"(7)", ErrorKind::Type, "invalid type: integer, expected record ColumnMeta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = codec::from_json_value<ColumnMeta>(json::parse(c.input));
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->name, "id");
      EXPECT_EQ(r->data_type, "int4");
      EXPECT_EQ(r->column_kind, ColumnKind::Integer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(ColumnMeta, MessagePackNamedFormGoldenBytes) {
  const ColumnMeta meta{"id", "int4", ColumnKind::Integer};
  const std::string bytes = codec::to_msgpack(meta);
  // 0x83 opens a map of three pairs, and the byte before each text gives its length, such as 0xab
  // for the 11 bytes of `column_kind`. The positional form below opens with 0x93, an array of
  // three, and drops the names.
  EXPECT_EQ(hex(bytes), packed({"83", "a4", "'name", "a2", "'id", "a9", "'data_type", "a4",
                                "'int4", "ab", "'column_kind", "a7", "'integer"}));
  EXPECT_EQ(hex(codec::to_msgpack(meta, codec::MsgPackForm::Positional)),
            packed({"93", "a2", "'id", "a4", "'int4", "a7", "'integer"}));
  auto back = codec::from_msgpack<ColumnMeta>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(codec::to_json(*back), codec::to_json(meta));
}

TEST(ColumnMeta, MessagePackReading) {
  struct Case {
    std::string bytes;
    std::optional<ErrorKind> error;
    const char* member;
  };
  // The literals are split because a hex escape takes in every hex digit after it: the `d` of
  // `data_type` would join \xa9. The s suffix keeps the zero byte that ends `kind`, which is index
  // 0, integer.
  const std::string name = "\xa4name\xa2id"s, type = "\xa9" "data_type\xa4int4"s,
                    kind = "\xab" "column_kind\x00"s;
  // A name and its position count as the same field, so key 0 followed by `name` is a Duplicate.
  // The first byte must match the number of pairs or elements in the row.
  const Case cases[] = {
      {"\x83"s + name + type + kind, {}, ""},
      {"\x83\x00\xa2id\x01\xa4int4\x02\x00"s, {}, ""},                       // positions
      {"\x84"s + kind + "\x03\xc3" + type + name, {}, ""},                   // 3: skipped
      {"\x84\xa6origin\xc0"s + name + type + kind, {}, ""},                  // unknown name
      {"\x93\xa2id\xa4int4\xa7integer"s, {}, ""},
      {"\x84"s + name + type + kind + name, ErrorKind::Duplicate, "name"},
      {"\x84\x00\xa2id"s + name + type + kind, ErrorKind::Duplicate, "name"},
      {"\x82"s + name + kind, ErrorKind::Missing, "data_type"},
      {"\x84\xc0\x01"s + name + type + kind, ErrorKind::Type, ""},           // nil key
      {"\x92\xa2id\xa4int4"s, ErrorKind::Length, ""},
      {"\x94\xa2id\xa4int4\xa7integer\xc0"s, ErrorKind::Length, ""},
      {"\xa2id"s, ErrorKind::Type, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    auto r = codec::from_msgpack<ColumnMeta>(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(codec::to_json(*r), R"({"name":"id","data_type":"int4","column_kind":"integer"})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error) << r.error().message();
      EXPECT_EQ(r.error().member, c.member);
    }
  }
}

}  // namespace
}  // namespace vellumdock::db::types
