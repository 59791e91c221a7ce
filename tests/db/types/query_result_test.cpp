// QueryResult and TruncatedCell in JSON and MessagePack; the row conversions and decode_value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/types/query.hpp"
#include "codec/test_support.hpp"

namespace vellumdock::db::types {
namespace {

using json = nlohmann::ordered_json;
using testing::hex;
using testing::msgpack_of;
using testing::packed;
using K = ColumnKind;

// Pins the JSON and MessagePack forms of QueryResult and TruncatedCell to exact text and bytes,
// checks which inputs are read or refused, and covers the conversion of database rows and
// decode_value. The two reading tables share ReadCase and expect_read: a case's JSON text is
// parsed for one reader and turned into MessagePack by msgpack_of for the other.
std::vector<ColumnMeta> id_name_columns() {
  return {{"id", "int4", K::Integer}, {"name", "text", K::Text}};
}

// The rows pass through db_rows_to_json, so the golden text built on this result covers the cell
// conversion too: the NULL name in the second row must appear as null, not as a missing member.
QueryResult two_row_select() {
  QueryResult r;
  r.columns = id_name_columns();
  r.rows = db_rows_to_json(r.columns, {{DbValue::Int{1}, DbValue::Text{"a"}},
                                       {DbValue::Int{2}, DbValue::Null{K::Text}}});
  r.query_time_ms = 7;
  r.sql = "SELECT id, name FROM t";
  return r;
}

// Absent optional members and an empty truncated_cells are left out of the text, while truncated
// is written even when false.
TEST(QueryResultJson, SuccessGolden) {
  EXPECT_EQ(codec::to_json(two_row_select()),
            R"({"columns":[{"name":"id","data_type":"int4","column_kind":"integer"},)"
            R"({"name":"name","data_type":"text","column_kind":"text"}],)"
            R"("rows":[{"id":1,"name":"a"},{"id":2,"name":null}],"query_time_ms":7,)"
            R"("sql":"SELECT id, name FROM t","truncated":false})");
}

// A failed statement still writes columns and rows as empty arrays, so a client finds them in
// either outcome; error comes last.
TEST(QueryResultJson, FailureGolden) {
  QueryResult r;
  r.query_time_ms = 3;
  r.sql = "SELEC 1";
  r.error = R"(syntax error at or near "SELEC")";
  EXPECT_EQ(codec::to_json(r),
            R"({"columns":[],"rows":[],"query_time_ms":3,"sql":"SELEC 1","truncated":false,)"
            R"("error":"syntax error at or near \"SELEC\""})");
}

TEST(QueryResultJson, OptionalMembersWrittenWhenPresent) {
  QueryResult r;
  r.query_time_ms = 1;
  r.affected_rows = 4;
  r.truncated = true;
  r.truncated_cells.push_back({0, "body", 10000, K::Text});
  const std::string text = codec::to_json(r);
  EXPECT_EQ(text,
            R"({"columns":[],"rows":[],"query_time_ms":1,"affected_rows":4,"truncated":true,)"
            R"("truncated_cells":[{"row":0,"column":"body","full_size":10000,"kind":"text"}]})");
  // The value writer and the indented writer hold the same document.
  EXPECT_EQ(codec::to_json_value(r), json::parse(text));
  EXPECT_EQ(json::parse(codec::to_json(r, codec::Style::Indented)), json::parse(text));
}

TEST(QueryResultJson, InvalidUtf8InATextCellIsReplaced) {
  QueryResult r;
  r.columns = {{"t", "text", K::Text}};
  // The bytes ff and fe cannot occur in valid UTF-8, and the JSON library's own dump throws on
  // them unless told otherwise.
  r.rows = db_rows_to_json(r.columns, {{DbValue::Text{"ok\xff\xfe!"}}});
  std::string text;
  ASSERT_NO_THROW(text = codec::to_json(r));
  // Looks for the text up to the first U+FFFD, which leaves open how many replacements follow.
  EXPECT_NE(text.find("\"ok\xEF\xBF\xBD"), std::string::npos) << text;
  EXPECT_NO_THROW(codec::to_msgpack(r));
}

// One input for a reader, kept as JSON text so that the same shape serves both formats.
struct ReadCase {
  std::string name;
  std::string input;
  std::optional<codec::ErrorKind> error;  // absent: reads
  std::string member = {};                // for Missing
};

// A case that reads gives an empty result of 5 ms with no optional member; one that fails names
// its error kind (and member).
void expect_read(const ReadCase& c, const codec::Decoded<QueryResult>& r) {
  if (!c.error) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->query_time_ms, 5u);
    // The first three are tested for presence and truncated for its value, so a truncated that was
    // left out must read as false.
    EXPECT_FALSE(r->sql || r->affected_rows || r->error || r->truncated);
    EXPECT_TRUE(r->truncated_cells.empty());
    return;
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, *c.error) << r.error().message();
  // The member name is compared where the case gives one; other failures are held to their kind
  // alone.
  if (!c.member.empty()) {
    EXPECT_EQ(r.error().member, c.member);
  }
}

// Null stands for absent in sql, affected_rows and error, but truncated and truncated_cells refuse
// it although they may be left out. A negative number in an unsigned member is a Value error,
// while a fraction or a string is a Type error. The array form needs its eighth element even when
// that is null: seven elements give Length.
TEST(QueryResultJson, Reading) {
  const std::vector<ReadCase> cases = {
      {"minimal", R"({"columns":[],"rows":[],"query_time_ms":5})", std::nullopt},
      {"nulls for optionals",
       R"({"columns":[],"rows":[],"query_time_ms":5,"sql":null,"affected_rows":null,"error":null})",
       std::nullopt},
      {"unknown member", R"({"origin":"x","columns":[],"rows":[],"query_time_ms":5})",
       std::nullopt},
      {"truncated null", R"({"columns":[],"rows":[],"query_time_ms":5,"truncated":null})",
       codec::ErrorKind::Type},
      {"truncated_cells null",
       R"({"columns":[],"rows":[],"query_time_ms":5,"truncated_cells":null})",
       codec::ErrorKind::Type},
      {"no query_time_ms", R"({"columns":[],"rows":[]})", codec::ErrorKind::Missing,
       "query_time_ms"},
      {"fractional time", R"({"columns":[],"rows":[],"query_time_ms":1.5})",
       codec::ErrorKind::Type},
      {"time as string", R"({"columns":[],"rows":[],"query_time_ms":"5"})", codec::ErrorKind::Type},
      {"negative time", R"({"columns":[],"rows":[],"query_time_ms":-1})", codec::ErrorKind::Value},
      {"negative affected_rows", R"({"columns":[],"rows":[],"query_time_ms":1,"affected_rows":-2})",
       codec::ErrorKind::Value},
      {"rows null", R"({"columns":[],"rows":null,"query_time_ms":5})", codec::ErrorKind::Type},
      {"eight elements", R"([[],[],5,null,null,false,[],null])", std::nullopt},
      {"seven elements", R"([[],[],5,null,null,false,[]])", codec::ErrorKind::Length},
      {"not a record", R"("result")", codec::ErrorKind::Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read(c, codec::from_json_value<QueryResult>(json::parse(c.input)));
  }
}

// Elements of rows need not be objects: a number and a null stay in their places, and an object
// keeps its member order, with b before a.
TEST(QueryResultJson, RowsAreKeptAsGiven) {
  auto r = codec::from_json_value<QueryResult>(json::parse(
      R"({"columns":[],"rows":[{"b":1,"a":[2.5,"x"]},7,null],"query_time_ms":0})"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(codec::to_json(r->rows[0]), R"({"b":1,"a":[2.5,"x"]})");
  EXPECT_EQ(r->rows[1], json(7));
  EXPECT_TRUE(r->rows[2].is_null());
}

// ── MessagePack ─────────────────────────────────────────────────────────────────────────────

TEST(QueryResultMsgPack, MinimalGoldenBytes) {
  // The first byte, 84, opens a map of four members, which shows that the absent optionals and the
  // empty truncated_cells are not counted. A wrong count would make a reader take the following
  // bytes for members.
  QueryResult r;
  r.query_time_ms = 5;
  EXPECT_EQ(hex(codec::to_msgpack(r)),
            packed({"84", "a7", "'columns", "90", "a4", "'rows", "90", "ad", "'query_time_ms", "05",
                    "a9", "'truncated", "c2"}));
}

TEST(QueryResultMsgPack, TruncatedCellGoldenBytes) {
  // The size 10000 is 27 10 in hexadecimal and needs the two-byte form after cd, while row 0 fits
  // in a single byte.
  TruncatedCell cell{0, "body", 10000, K::Text};
  EXPECT_EQ(hex(codec::to_msgpack(cell)),
            packed({"84", "a3", "'row", "00", "a6", "'column", "a4", "'body", "a9", "'full_size",
                    "cd", "27", "10", "a4", "'kind", "a4", "'text"}));
  EXPECT_EQ(codec::to_json(cell), R"({"row":0,"column":"body","full_size":10000,"kind":"text"})");
}

TEST(QueryResultMsgPack, RoundTripKeepsRowOrderAndNumberTypes) {
  QueryResult r;
  r.columns = {{"b", "float8", K::Float}, {"a", "int8", K::Integer}};
  r.rows.push_back(json::parse(R"({"b":2.5,"a":-3})"));
  // A float with a whole value and the largest unsigned 64-bit integer, which is past the signed
  // range. Both are compared through the JSON text after the round trip.
  r.rows.push_back(json::parse(R"({"b":1.0,"a":18446744073709551615})"));
  r.query_time_ms = 12;
  r.sql = "SELECT b, a";
  r.truncated_cells.push_back({1, "b", 5000, K::Float});
  const std::string bytes = codec::to_msgpack(r);
  // 2.5 as a 64-bit float (cb), never 32-bit (ca); -3 as a negative fixint (fd).
  EXPECT_NE(hex(bytes).find("a1 62 cb 40 04 00 00 00 00 00 00 a1 61 fd"), std::string::npos)
      << hex(bytes);
  auto back = codec::from_msgpack<QueryResult>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(codec::to_json(*back), codec::to_json(r));
  EXPECT_EQ(codec::to_json(back->rows[0]), R"({"b":2.5,"a":-3})");
  // The type is asked directly because == between JSON numbers also accepts a float of the same
  // value.
  EXPECT_TRUE(back->rows[0]["a"].is_number_integer());
  EXPECT_EQ(back->rows[0]["b"], json(2.5));
}

// The repeated member can be tried here because msgpack_of works from the text; json::parse in the
// other table keeps one value for a name, so the reader would not see the repeat.
TEST(QueryResultMsgPack, Reading) {
  const std::vector<ReadCase> cases = {
      {"extra key skipped", R"({"origin":1,"columns":[],"rows":[],"query_time_ms":5})",
       std::nullopt},
      {"repeated rows", R"({"columns":[],"rows":[],"rows":[],"query_time_ms":5})",
       codec::ErrorKind::Duplicate, "rows"},
      {"missing rows", R"({"columns":[],"query_time_ms":5})", codec::ErrorKind::Missing, "rows"},
      {"array of eight", R"([[],[],5,null,null,false,[],null])", std::nullopt},
      {"short array", R"([[],[],5])", codec::ErrorKind::Length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read(c, codec::from_msgpack<QueryResult>(msgpack_of(c.input)));
  }
}

TEST(QueryResultMsgPack, PositionalKeysRead) {
  // {0: [], 1: [], 2: 5, 5: true}
  const std::string bytes("\x84\x00\x90\x01\x90\x02\x05\x05\xc3", 9);
  auto r = codec::from_msgpack<QueryResult>(bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->query_time_ms, 5u);
  EXPECT_TRUE(r->truncated);
}

// ── Row conversions ─────────────────────────────────────────────────────────────────────────

TEST(DbRowToJson, RepeatedNamesKeepTheFirstPlaceAndTheLastValue) {
  std::vector<ColumnMeta> cols = {{"id", "int4", K::Integer}, {"name", "text", K::Text},
                                  {"id", "int4", K::Integer}};
  // The first cell puts id at the front with 1, then the third cell replaces that value with 2
  // without moving it behind name.
  json row = db_row_to_json(cols, {DbValue::Int{1}, DbValue::Text{"x"}, DbValue::Int{2}});
  EXPECT_EQ(codec::to_json(row), R"({"id":2,"name":"x"})");
}

// Cells are paired with columns up to the shorter of the two lists. Three columns with two cells
// give a and b, with no null for c; one column with two cells gives a alone.
TEST(DbRowToJson, ExtraColumnsOrCellsAreIgnored) {
  std::vector<ColumnMeta> three = {
      {"a", "", K::Integer}, {"b", "", K::Integer}, {"c", "", K::Integer}};
  EXPECT_EQ(codec::to_json(db_row_to_json(three, {DbValue::Int{1}, DbValue::Int{2}})),
            R"({"a":1,"b":2})");
  EXPECT_EQ(codec::to_json(db_row_to_json({three[0]}, {DbValue::Int{1}, DbValue::Int{2}})),
            R"({"a":1})");
  EXPECT_EQ(codec::to_json(db_row_to_json({}, {})), "{}");
}

// A row without cells still gives an empty object, so the row numbers do not shift.
TEST(DbRowsToJson, OneObjectPerRowInOrder) {
  auto cols = id_name_columns();
  auto rows = db_rows_to_json(cols, {{DbValue::Int{1}}, {}, {DbValue::Int{3}, DbValue::Text{"c"}}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(codec::to_json(rows[0]), R"({"id":1})");
  EXPECT_EQ(codec::to_json(rows[1]), "{}");
  EXPECT_EQ(codec::to_json(rows[2]), R"({"id":3,"name":"c"})");
}

TEST(DecodeValue, OnlyALoneRawStringIsRawSql) {
  // The x in the raw string delimiter is needed because the text itself holds a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(decode_value(json::parse(R"x({"raw":"now()"})x")), "now()");
  // An empty raw string is still raw SQL and gives an empty text, which is not the same as nullopt
  // for a value that is no raw SQL.
  EXPECT_EQ(decode_value(json::parse(R"({"raw":""})")), "");
  for (const char* other : {R"x({"raw":"now()","other":1})x", R"({"raw":5})", R"({"Raw":"x"})",
                            R"x("now()")x", "null", "[]", "{}"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(decode_value(json::parse(other)), std::nullopt);
  }
}

}  // namespace
}  // namespace vellumdock::db::types
