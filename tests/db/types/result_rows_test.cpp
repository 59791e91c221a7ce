// ResultRows: rows kept as decoded cells write exactly what their JSON objects write, in every
// writer, and read back as JSON objects; rows written as text while read write the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "codec/json_writer.hpp"
#include "db/types/query.hpp"
#include "codec/test_support.hpp"

namespace vellumdock::db::types {
namespace {

using json = nlohmann::ordered_json;
using testing::hex;
using K = ColumnKind;
using Cells = std::vector<std::vector<DbValue>>;

// Documents equal in structure, member order and number type (== takes 1 and 1u as equal).
bool same_document(const json& a, const json& b) {
  // The library keeps signed, unsigned and float numbers as separate types, so this line already
  // tells 1 from 1u and from 1.0. The == at the end then compares values of one type.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // One end check is enough because the sizes are equal. Walking both in step makes the order
    // count: a then b against b then a fails at the first key.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_document(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_document(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Gives all the columns the same kind and an empty data_type, for cases where the cells alone
// decide what is written.
std::vector<ColumnMeta> named(std::initializer_list<const char*> names, K kind = K::Unknown) {
  std::vector<ColumnMeta> out;
  for (const char* n : names) out.push_back({n, "", kind});
  return out;
}

// A row may have fewer or more cells than there are columns; several cases depend on that.
struct RowsCase {
  std::string name;
  std::vector<ColumnMeta> columns;
  Cells rows;
};

// The shared inputs of the tests that compare rows kept as cells, as JSON values and as text. A
// case added here runs through each of those tests, so its columns and cells must be valid input
// for db_rows_to_json, ResultRows::from_cells and RowsTextWriter.
std::vector<RowsCase> cases() {
  using namespace std::chrono;
  boost::uuids::uuid id{};
  // Gives sixteen different bytes, from 0 to 15 * 17 = 255, so a swapped or dropped byte would
  // show in the text.
  for (std::size_t i = 0; i < id.size(); ++i) id.data[i] = static_cast<std::uint8_t>(i * 17);
  // The full name std::chrono::day is needed because the variable day already hides the type
  // inside its own initializer.
  const year_month_day day{year{2024}, month{2}, std::chrono::day{29}};
  const TimeOfDay noon{12, 30, 5, 120000000};
  const double inf = std::numeric_limits<double>::infinity();

  // Starts with no columns and two empty rows. A call of add appends one column, its cell in the
  // first row and a NULL of the column's kind in the second, which keeps both rows as wide as the
  // column list.
  RowsCase kinds{"every kind", {}, {{}, {}}};
  auto add = [&](const char* column, K kind, DbValue cell) {
    kinds.columns.push_back({column, "", kind});
    kinds.rows[0].push_back(std::move(cell));
    kinds.rows[1].push_back(DbValue::Null{kind});
  };
  // This NULL carries the kind Integer in a Text column, so the two kinds disagree on purpose of
  // the case.
  add("null", K::Text, DbValue::Null{K::Integer});
  add("int", K::Integer, DbValue::Int{std::numeric_limits<std::int64_t>::min()});
  add("int_pos", K::Integer, DbValue::Int{42});
  add("float", K::Float, DbValue::Float{12.5});
  add("float_whole", K::Float, DbValue::Float{1.0});
  add("float_tiny", K::Float, DbValue::Float{1e-7});
  // JSON has no number for NaN or the infinities, so both forms must agree on what stands in for
  // them.
  add("nan", K::Float, DbValue::Float{std::nan("")});
  add("inf", K::Float, DbValue::Float{inf});
  add("minus_inf", K::Float, DbValue::Float{-inf});
  // Leading zeros and a trailing zero would bring out any difference in how the two forms spell a
  // decimal.
  add("decimal", K::Numeric, DbValue::Decimal{*ExactDecimal::parse("-0012.50")});
  add("bool", K::Boolean, DbValue::Bool{true});
  add("text", K::Text, DbValue::Text{"plain"});
  add("uuid", K::Uuid, DbValue::Uuid{id});
  add("date", K::Date, DbValue::Date{day});
  add("time", K::Time, DbValue::Time{noon});
  add("timetz", K::TimeTz, DbValue::TimeTz{noon, -19800});
  add("timestamp", K::Timestamp, DbValue::Timestamp{DateTime{day, noon}});
  add("timestamptz", K::TimestampTz, DbValue::TimestampTz{DateTime{day, noon}});
  add("interval", K::Interval, DbValue::Interval{"1 day 02:00:00"});
  add("json", K::Json,
      DbValue::Json{json::parse(R"({"b":[1,-2,2.5,null,"s\n"],"a":{"u":18446744073709551615}})")});
  add("array", K::Array, DbValue::Array{json::parse(R"([1,null,3])"), ArrayElemType::Int4});

  Cells texts;
  // Covers characters that need escaping, bytes that are not UTF-8, a three-byte character cut
  // after its second byte, whole multi-byte characters and the empty text. The last text has its
  // quote after 23 plain letters, so escaping starts far from the beginning.
  for (const char* t : {"say \"hi\"", "back\\slash", "ctl \x01\x1f\n\t\r\b\f\x7f", "bad \xff\xfe!",
                        "cut \xe6\x97", "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac", "",
                        "abcdefghijklmnopqrstuvw\"xyz0123456789"}) {
    texts.push_back({DbValue::Text{t}});
  }
  Cells many;
  for (int i = 0; i < 40; ++i) {
    // Row i holds a text of i characters, so the lengths run from 0 to 39.
    many.push_back({DbValue::Int{i}, DbValue::Text{std::string(static_cast<std::size_t>(i), 'x')}});
  }

  // Besides the kinds and texts, these cases stress the pairing of cells with columns. For columns
  // a, b, a, the cells 1, 2, 3, 4 must give a as 3 and b as 2, and drop the 4; the cells 5, 6 give
  // a as 5 and b as 6. The numbers reach the ends of the 64-bit and double ranges, and one decimal
  // has more digits than a double can hold.
  return {
      kinds,
      {"texts, and a name that needs escaping", named({"we\"ird\x01"}, K::Text), texts},
      {"scalar kinds only", named({"i", "f", "g", "h", "b", "d", "n", "t"}),
       {{DbValue::Int{-1}, DbValue::Float{-0.0}, DbValue::Float{1e300}, DbValue::Float{-inf},
         DbValue::Bool{false}, DbValue::Decimal{*ExactDecimal::parse("0.000")},
         DbValue::Null{K::Float}, DbValue::Text{"t\"\xc3"}},
        {DbValue::Int{std::numeric_limits<std::int64_t>::max()},
         DbValue::Float{-2.2250738585072014e-308}, DbValue::Float{1e16}, DbValue::Float{123456.789},
         DbValue::Bool{true}, DbValue::Decimal{*ExactDecimal::parse("-98765432109876543210.5")},
         DbValue::Null{K::Text}, DbValue::Text{""}},
        // the longest float texts
        {DbValue::Int{0}, DbValue::Float{-4.9406564584124654e-324},
         DbValue::Float{-0.00012345678901234567}, DbValue::Float{-1.2345678901234567e300}}}},
      {"repeated column name", named({"id", "name", "id"}),
       {{DbValue::Int{1}, DbValue::Text{"x"}, DbValue::Int{2}}}},
      {"rows shorter and longer than the columns", named({"a", "b", "a"}),
       {{DbValue::Int{1}}, {DbValue::Int{1}, DbValue::Int{2}, DbValue::Int{3}, DbValue::Int{4}},
        {}, {DbValue::Int{5}, DbValue::Int{6}}, {DbValue::Int{7}, DbValue::Int{8}, DbValue::Int{9}}}},
      {"cells without columns", {}, {{DbValue::Int{1}}, {}}},
      {"empty result", named({"a"}), {}},
      {"many rows", named({"n", "s"}), many},
  };
}

struct Pair {
  QueryResult cells;   // rows from cells
  QueryResult values;  // the same rows as JSON objects
};

// Both results come from the same columns and cells and agree in their other members, so a
// difference in the output can come only from the form of the rows. The values side, made by
// db_rows_to_json, serves as the reference.
Pair results_of(const RowsCase& c) {
  Pair p;
  p.cells.columns = p.values.columns = c.columns;
  p.values.rows = db_rows_to_json(c.columns, c.rows);
  // The explicit copy leaves the case's own rows whole, as the tests still compare against them
  // afterwards.
  p.cells.rows = ResultRows::from_cells(c.columns, Cells(c.rows));
  p.cells.query_time_ms = p.values.query_time_ms = 3;
  p.cells.sql = p.values.sql = "SELECT";
  return p;
}

TEST(ResultRows, CellsWriteWhatTheirJsonObjectsWrite) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Pair p = results_of(c);
    // Makes sure the cell form is what gets tested; had the rows already become JSON values, the
    // comparisons below would prove nothing.
    ASSERT_TRUE(p.cells.rows.holds_cells());
    EXPECT_EQ(p.cells.rows.size(), c.rows.size());
    EXPECT_EQ(codec::to_json(p.cells), codec::to_json(p.values));
    EXPECT_EQ(codec::to_json(p.cells, codec::Style::Indented),
              codec::to_json(p.values, codec::Style::Indented));
    EXPECT_EQ(hex(codec::to_msgpack(p.cells)), hex(codec::to_msgpack(p.values)));
    EXPECT_EQ(hex(codec::to_msgpack(p.cells, codec::MsgPackForm::Positional)),
              hex(codec::to_msgpack(p.values, codec::MsgPackForm::Positional)));
    // Uses same_document because == would let a signed number pass for an unsigned one.
    EXPECT_TRUE(same_document(codec::to_json_value(p.cells), codec::to_json_value(p.values)));
    // The rows alone, at the top of a document.
    EXPECT_EQ(codec::to_json(p.cells.rows), codec::to_json(p.values.rows));
    const auto all = p.cells.rows.json_values();
    ASSERT_EQ(all.size(), c.rows.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Checks the rows against db_row_to_json one at a time, then row(i) against the same list,
      // so single access and bulk conversion cannot drift apart.
      EXPECT_TRUE(same_document(all[i], db_row_to_json(c.columns, c.rows[i]))) << i;
      EXPECT_TRUE(same_document(p.cells.rows.row(i), all[i])) << i;
    }
  }
}

// Each reader gives for the cell form what it gives for the JSON-values form.
TEST(ResultRows, CellRowsReadBackAsJsonObjects) {
  using Read = codec::Decoded<QueryResult> (*)(const QueryResult&);
  // Each entry writes a result and reads it back by one route. The lambdas capture nothing, which
  // is what lets them convert to the plain function pointer Read. MessagePack appears twice, for
  // the direct reader and for the one that goes through the parsed tree.
  const std::vector<std::pair<std::string, Read>> readers = {
      {"json text",
       [](const QueryResult& r) { return codec::from_json_text<QueryResult>(codec::to_json(r)); }},
      {"json value",
       [](const QueryResult& r) {
         return codec::from_json_value<QueryResult>(codec::to_json_value(r));
       }},
      {"msgpack",
       [](const QueryResult& r) { return codec::from_msgpack<QueryResult>(codec::to_msgpack(r)); }},
      {"msgpack tree",
       [](const QueryResult& r) {
         return codec::read<QueryResult>(codec::parse_msgpack(codec::to_msgpack(r)),
                                         codec::Mode::MessagePack);
       }},
  };
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Pair p = results_of(c);
    for (const auto& [how, read] : readers) {
      SCOPED_TRACE(how);
      const auto back = read(p.cells);
      const auto expected = read(p.values);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      ASSERT_TRUE(expected.has_value()) << expected.error().message();
      // The cell form does not survive a round trip: the readers build JSON values, whatever form
      // was written.
      EXPECT_FALSE(back->rows.holds_cells());
      ASSERT_EQ(back->rows.size(), c.rows.size());
      // Wrapping each list in one JSON array lets a single call compare the rows with their order
      // and number types.
      EXPECT_TRUE(same_document(json(back->rows.json_values()), json(expected->rows.json_values())));
    }
  }
}

// One list cannot stay in cell form once a JSON row joins it. The push therefore converts the
// earlier row, which must keep its members and its place in front of the new one.
TEST(ResultRows, PushingAJsonRowKeepsTheCellRows) {
  const auto columns = named({"id", "name"});
  ResultRows rows = ResultRows::from_cells(columns, {{DbValue::Int{1}, DbValue::Text{"a"}}});
  rows.push_back(json::parse(R"({"id":2})"));
  EXPECT_FALSE(rows.holds_cells());
  EXPECT_EQ(codec::to_json(rows), R"([{"id":1,"name":"a"},{"id":2}])");
  EXPECT_EQ(rows[1], json::parse(R"({"id":2})"));
}

// The rows written one at a time, as a decoder hands them over.
WrittenRows written(const RowsCase& c, RowsLayout layout, std::size_t expected_rows) {
  // The expected row count is only a hint: callers pass 0 as well as the true number, and the text
  // must come out the same.
  RowsTextWriter writer(c.columns, layout, expected_rows);
  for (const auto& row : c.rows) writer.append(row);
  EXPECT_EQ(writer.count(), c.rows.size());
  // Finishing takes the writer as an rvalue and ends its use, so the count is checked before this
  // line.
  return std::move(writer).finish();
}

// Copies the cell result and replaces its rows alone, so sql, columns and timing stay equal in the
// comparisons.
QueryResult with_rows(const Pair& p, ResultRows rows) {
  QueryResult r = p.cells;
  r.rows = std::move(rows);
  return r;
}

// Each place a rows array stands in: the text written with rows made for that place must be the
// text written from the cells, whether or not the final size was known ahead.
TEST(ResultRows, WrittenRowsWriteWhatTheirCellsWrite) {
  using codec::Style;
  // Ties a layout to the function that puts rows at that place; the two must match, or the text
  // would carry the wrong indentation.
  struct Place {
    std::string name;
    RowsLayout layout;
    std::string (*text)(const QueryResult&);
  };
  // The depth counts the levels around the rows array: 0 for the rows alone, 1 inside a result
  // object, 2 for a result inside a list. Compact text has no indentation, so it uses 0 in both
  // places.
  const std::vector<Place> places = {
      {"a result, compact", {Style::Compact, 0}, [](const QueryResult& r) { return codec::to_json(r); }},
      {"a result, indented", {Style::Indented, 1},
       [](const QueryResult& r) { return codec::to_json(r, Style::Indented); }},
      {"the rows alone, indented", {Style::Indented, 0},
       [](const QueryResult& r) { return codec::to_json(r.rows, Style::Indented); }},
      {"results in a list, indented", {Style::Indented, 2},
       [](const QueryResult& r) { return codec::to_json(std::vector<QueryResult>{r, r}, Style::Indented); }},
      {"results in a list, compact", {Style::Compact, 0},
       [](const QueryResult& r) { return codec::to_json(std::vector<QueryResult>{r, r}); }},
  };
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Pair p = results_of(c);
    for (const auto& place : places) {
      SCOPED_TRACE(place.name);
      // Runs once without a size known ahead and once with the exact count. For an empty case both
      // are 0.
      for (const std::size_t expected : {std::size_t{0}, c.rows.size()}) {
        const QueryResult r = with_rows(p, ResultRows::from_written(written(c, place.layout, expected)));
        // Confirms that the rows are still text, so the comparison below is about the written text
        // and not about values converted from it.
        ASSERT_TRUE(r.rows.holds_text());
        EXPECT_EQ(r.rows.size(), c.rows.size());
        EXPECT_EQ(place.text(r), place.text(p.cells));
      }
    }
  }
}

// Rows written for one place and put into another writer, or asked for row by row, are read back
// from their text: JSON writers give the cells' bytes, the others what the cells' JSON text reads
// back as (where a text held invalid UTF-8, that text already has U+FFFD in its place).
TEST(ResultRows, WrittenRowsElsewhereReadTheirTextBack) {
  using codec::Style;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Pair p = results_of(c);
    // The rows are laid out for an indented result at depth 1, and the checks below then ask for
    // other places and formats.
    const QueryResult r = with_rows(p, ResultRows::from_written(written(c, {Style::Indented, 1}, c.rows.size())));
    std::vector<json> back;
    // The reference is parsed from the cells' JSON text, since text is what written rows have
    // left: a date cell, for example, can come back only as the JSON value that was written for
    // it.
    for (auto& row : json::parse(codec::to_json(p.cells.rows))) back.push_back(std::move(row));
    const QueryResult read = with_rows(p, ResultRows(back));

    // Compact output cannot take over the indented text as it stands, so this covers the path that
    // reads it back first.
    EXPECT_EQ(codec::to_json(r), codec::to_json(p.cells));
    EXPECT_EQ(codec::to_json(r.rows, Style::Indented), codec::to_json(p.cells.rows, Style::Indented));
    // Inside a list the rows stand at depth 2, one level deeper than they were written, so their
    // text does not fit here either.
    EXPECT_EQ(codec::to_json(std::vector<QueryResult>{r}, Style::Indented),
              codec::to_json(std::vector<QueryResult>{p.cells}, Style::Indented));
    EXPECT_EQ(hex(codec::to_msgpack(r)), hex(codec::to_msgpack(read)));
    EXPECT_EQ(hex(codec::to_msgpack(r, codec::MsgPackForm::Positional)),
              hex(codec::to_msgpack(read, codec::MsgPackForm::Positional)));
    // Plain == compares the values and member order but not the signedness of numbers.
    EXPECT_TRUE(codec::to_json_value(r) == codec::to_json_value(read));
    const auto all = r.rows.json_values();
    ASSERT_EQ(all.size(), c.rows.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_TRUE(all[i] == back[i]) << i;
      EXPECT_TRUE(r.rows.row(i) == all[i]) << i;
    }
    // A pushed row turns the text into JSON values first.
    ResultRows grown = r.rows;
    // Works on a copy, as r is const. The new row must land at index c.rows.size(), after the rows
    // recovered from the text.
    grown.push_back(json::parse(R"({"late":1})"));
    EXPECT_FALSE(grown.holds_text());
    ASSERT_EQ(grown.size(), c.rows.size() + 1);
    EXPECT_EQ(grown.row(c.rows.size()), json::parse(R"({"late":1})"));
  }
}

// With no rows the array closes on the same line in both styles, without a line break or
// indentation, even at depth 1.
TEST(ResultRows, NoRowsWrittenIsAnEmptyArray) {
  const auto columns = named({"a"});
  for (const auto style : {codec::Style::Compact, codec::Style::Indented}) {
    RowsTextWriter writer(columns, {style, 1});
    const WrittenRows done = std::move(writer).finish();
    EXPECT_EQ(done.text, "[]");
    EXPECT_EQ(done.count, 0u);
  }
}

// A hook that renames the first column, keeps two columns and doubles the text of the second.
class Doubling final : public RowHook {
 public:
  // The return value is the number of leading columns to write, so 2 of the 3 used here. The list
  // may be changed in place, and all[0] needs at least one column.
  std::size_t columns(std::vector<ColumnMeta>& all) override {
    seen_columns = all.size();
    all[0].name = "renamed";
    return 2;
  }
  // Gets the row before it is cut to the written columns, so a hook can still read hidden cells.
  // It reads cells[1] without a check and therefore needs rows of two cells or more; a second cell
  // that is not Text is left as it is.
  void row(std::size_t index, std::span<DbValue> cells) override {
    indexes.push_back(index);
    widths.push_back(cells.size());
    if (auto* t = std::get_if<DbValue::Text>(&cells[1].value)) t->value += t->value;
  }
  // Records what the writer handed over, so the test can check the calls and not just the text. A
  // hook is made anew for each style, or the indexes of two runs would add up.
  std::size_t seen_columns = 0;
  std::vector<std::size_t> indexes, widths;
};

TEST(ResultRows, AHookSeesEveryRowWholeAndShapesWhatIsWritten) {
  const auto columns = named({"a", "b", "hidden"});
  for (const auto style : {codec::Style::Compact, codec::Style::Indented}) {
    Doubling hook;
    RowsLayout layout{style, 1};
    // The layout holds a plain pointer, so the hook must live until the writer has finished.
    layout.hook = &hook;
    RowsTextWriter writer(columns, layout);
    std::vector<DbValue> first{DbValue::Int{1}, DbValue::Text{"x"}, DbValue::Int{7}};
    writer.append(first);  // in place
    EXPECT_EQ(std::get<DbValue::Text>(first[1].value).value, "xx");
    const std::vector<DbValue> second{DbValue::Int{2}, DbValue::Text{"y"}, DbValue::Int{8}};
    writer.append(std::span<const DbValue>(second));  // a copy goes through the hook
    EXPECT_EQ(std::get<DbValue::Text>(second[1].value).value, "y");
    const WrittenRows done = std::move(writer).finish();
    // The finished rows carry no pointer to the hook, which is gone at the end of this loop pass
    // while rows may be kept for longer.
    EXPECT_EQ(done.layout.hook, nullptr);
    EXPECT_EQ(hook.seen_columns, 3u);
    EXPECT_EQ(hook.indexes, (std::vector<std::size_t>{0, 1}));
    // The width is 3 although two columns are written, which shows that the hidden cell reached
    // the hook.
    EXPECT_EQ(hook.widths, (std::vector<std::size_t>{3, 3}));
    ResultRows rows = ResultRows::from_written(done);
    ASSERT_EQ(rows.size(), 2u);
    // The first column has its new name, the text x is doubled to xx, and the hidden 7 is missing.
    EXPECT_EQ(rows.row(0).dump(), R"({"renamed":1,"b":"xx"})");
    EXPECT_EQ(rows.row(1).dump(), R"({"renamed":2,"b":"yy"})");
  }
  EXPECT_EQ(columns[0].name, "a");  // the caller's list is left alone
}

// The answer built around its written rows is the answer the writer gives, whatever the column
// names and members hold; rows in another form or layout are written the usual way.
TEST(ResultRows, IndentedAnswerAroundWrittenRowsIsTheWritersAnswer) {
  // Says how the rows are made: with as_text they are written in the given layout, otherwise they
  // stay cells and the layout is not used.
  struct Case {
    std::vector<ColumnMeta> columns;
    RowsLayout layout;
    bool as_text;
    std::size_t rows;
  };
  // Some column names hold the very text of an empty rows member, with its quotes and line break.
  // Code that looked for the place of the rows by searching the finished answer could stop at such
  // a name instead.
  const std::vector<Case> cases = {
      {named({"id", "body"}), {codec::Style::Indented, 1}, true, 3},
      {named({"rows", "x"}), {codec::Style::Indented, 1}, true, 2},
      {named({"rows\": []", "\n  \"rows\": []"}), {codec::Style::Indented, 1}, true, 2},
      {named({"id"}), {codec::Style::Indented, 1}, true, 0},
      {named({"id"}), {codec::Style::Compact, 0}, true, 2},   // another layout
      {named({"id"}), {codec::Style::Indented, 2}, true, 2},  // another depth
      {named({"id", "body"}), {codec::Style::Indented, 1}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns[0].name + " " + std::to_string(c.rows));
    Cells cells;
    for (std::size_t r = 0; r < c.rows; ++r) {
      std::vector<DbValue> row{DbValue::Int{static_cast<std::int64_t>(r)}};
      // The cell text imitates a rows member too. It is added only when there is a second column
      // to hold it.
      if (c.columns.size() > 1) row.push_back(DbValue::Text{"\"rows\": [] \n" + std::to_string(r)});
      cells.push_back(std::move(row));
    }
    QueryResult result;
    result.columns = c.columns;
    if (c.as_text) {
      RowsTextWriter writer(c.columns, c.layout);
      for (auto& row : cells) writer.append(row);
      result.rows = ResultRows::from_written(std::move(writer).finish());
    } else {
      result.rows = ResultRows::from_cells(c.columns, Cells(cells));
    }
    result.sql = "SELECT '\n  \"rows\": []'";
    result.truncated_cells.push_back(TruncatedCell{.row = 0, .column = "rows", .full_size = 5000, .kind = K::Text});
    result.query_time_ms = 7;
    // The expected text must be made first, because the next call receives the result by move and
    // may use up its rows.
    const std::string expected = codec::to_json(result, codec::Style::Indented);
    EXPECT_EQ(to_indented_json(std::move(result)), expected);
  }
}

// The compact answer built in its written rows' buffer is the writer's answer, alone and as one
// of a script's results, whatever the names, texts and other results hold.
TEST(ResultRows, CompactAnswerAroundWrittenRowsIsTheWritersAnswer) {
  // Builds one result whose names, cells, sql and truncated cell can all contain something that
  // looks like the compact rows member. The rows are written as text or kept as cells, as as_text
  // says.
  const auto make = [](std::vector<ColumnMeta> columns, RowsLayout layout, std::size_t rows, bool as_text) {
    Cells cells;
    for (std::size_t r = 0; r < rows; ++r) {
      // Rows have two cells in every case; for a result with the single column a, the second is
      // beyond the columns and is not written.
      cells.push_back({DbValue::Int{static_cast<std::int64_t>(r)}, DbValue::Text{"\"rows\":[]," + std::to_string(r)}});
    }
    QueryResult result;
    // Copied and not moved, since the writer or from_cells below still needs the columns.
    result.columns = columns;
    if (as_text) {
      RowsTextWriter writer(columns, layout);
      for (auto& row : cells) writer.append(row);
      result.rows = ResultRows::from_written(std::move(writer).finish());
    } else {
      result.rows = ResultRows::from_cells(columns, std::move(cells));
    }
    result.sql = "SELECT '\"rows\":[]'";
    result.truncated_cells.push_back(TruncatedCell{.row = 0, .column = "rows", .full_size = 9, .kind = K::Text});
    return result;
  };
  const RowsLayout compact{codec::Style::Compact, 0};
  // each script afresh, as the written rows are given up by the answer
  const auto scripts = [&] {
    std::vector<std::vector<QueryResult>> out;
    // Takes the results by value and moves them one by one into a new script, in the order given.
    // A call without arguments leaves an empty script, which covers the empty list.
    const auto add = [&](auto... results) {
      out.emplace_back();
      (out.back().push_back(std::move(results)), ...);
    };
    add(make(named({"id", "body"}), compact, 3, true));
    add(make(named({"rows", "\"rows\":[]"}), compact, 2, true));
    add(make(named({"id", "x"}), compact, 0, true));
    add(make(named({"id", "x"}), {codec::Style::Indented, 1}, 2, true));  // another layout
    add(make(named({"id", "x"}), compact, 2, false));
    // Mixes written rows with cells in one script, so results that can lend their text stand
    // beside one that cannot.
    add(make(named({"a", "b"}), compact, 1, true), make(named({"c", "d"}), compact, 4, true),
        make(named({"e", "f"}), compact, 2, false), make(named({"g", "h"}), compact, 2, true));
    // The first result is empty and has no written rows, so the answer cannot count on finding a
    // row buffer at the front.
    add(QueryResult{}, make(named({"a", "b"}), compact, 2, true));
    QueryResult failed;  // a script's failed statement beside written rows
    failed.sql = "SELEC 1";
    failed.error = "syntax \"rows\":[]";
    add(make(named({"a"}), compact, 1, true), std::move(failed));
    add();
    return out;
  };
  // Builds the scripts twice because both calls below move their results away; the single-result
  // check would otherwise leave nothing for the script check.
  auto alone = scripts(), whole = scripts();
  for (std::size_t i = 0; i < alone.size(); ++i) {
    SCOPED_TRACE(i);
    // A script of one result is also tried on its own, without the list around it. The expected
    // text is again made before the move.
    if (alone[i].size() == 1) {
      const std::string expected = codec::to_json(alone[i][0]);
      EXPECT_EQ(to_compact_json(std::move(alone[i][0])), expected);
    }
    const std::string expected = codec::to_json(whole[i]);
    EXPECT_EQ(to_compact_json(std::move(whole[i])), expected);
  }
}

// The characters of `text` as a JSON string holds them, without the quotes.
std::string string_chars(std::string_view text) {
  // This is the reference for escaped text: the plain text is made first and then escaped in one
  // go, while the writer under test escapes as it writes.
  std::string out;
  codec::append_json_chars(out, text);
  return out;
}

// Same style and depth as a plain layout, with only the escaped flag added, so a pair of layouts
// differs in nothing else.
RowsLayout escaped(codec::Style style, std::size_t depth) {
  RowsLayout layout{style, depth};
  layout.escaped = true;
  return layout;
}

// Escaped rows are their plain text's characters as a JSON string, in every layout and with a
// hook; put into a writer or read row by row, they give what the plain text gives.
TEST(ResultRows, EscapedRowsAreTheCharactersOfTheirPlainText) {
  using codec::Style;
  const std::vector<RowsLayout> layouts = {{Style::Compact, 0}, {Style::Indented, 0}, {Style::Indented, 1},
                                           {Style::Indented, 2}};
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Pair p = results_of(c);
    for (const auto& plain : layouts) {
      SCOPED_TRACE(std::to_string(static_cast<int>(plain.style)) + " at " + std::to_string(plain.depth));
      for (const std::size_t expected : {std::size_t{0}, c.rows.size()}) {
        // The plain text of the same rows in the same layout is the reference, and both writers
        // get the same size hint.
        const WrittenRows want = written(c, plain, expected);
        const WrittenRows got = written(c, escaped(plain.style, plain.depth), expected);
        EXPECT_EQ(got.text, string_chars(want.text));
        EXPECT_EQ(got.count, want.count);
        EXPECT_TRUE(got.layout.escaped);
        // Escaped text does not fit even its own style and depth, because a plain writer would put
        // the backslashes into the document. It has to be turned back into rows first, which the
        // next comparisons exercise.
        EXPECT_FALSE(got.layout.fits(plain.style, plain.depth));
        const QueryResult r = with_rows(p, ResultRows::from_written(got));
        EXPECT_EQ(codec::to_json(r), codec::to_json(p.cells));
        EXPECT_EQ(codec::to_json(r, Style::Indented), codec::to_json(p.cells, Style::Indented));
        // The reference is rebuilt from the JSON values of r itself, so this checks that the
        // MessagePack writer and json_values read the escaped text alike.
        EXPECT_EQ(hex(codec::to_msgpack(r)), hex(codec::to_msgpack(with_rows(p, ResultRows(r.rows.json_values())))));
        const auto back = ResultRows::from_written(want).json_values();
        const auto all = r.rows.json_values();
        ASSERT_EQ(all.size(), back.size());
        for (std::size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(all[i] == back[i]) << i;
      }
    }
  }
  const auto columns = named({"a", "b", "hidden"});
  for (const auto style : {Style::Compact, Style::Indented}) {
    std::string texts[2];
    // The plain pass comes first and the escaped one second, with a new hook for each, so the
    // doubling and the row indexes start afresh.
    for (const bool escape : {false, true}) {
      Doubling hook;
      RowsLayout layout = escape ? escaped(style, 1) : RowsLayout{style, 1};
      layout.hook = &hook;
      RowsTextWriter writer(columns, layout);
      for (const char* t : {"say \"hi\"\n", "\\ \xe6\x97\xa5"}) {
        std::vector<DbValue> row{DbValue::Int{1}, DbValue::Text{t}, DbValue::Int{7}};
        writer.append(row);
      }
      texts[escape ? 1 : 0] = std::move(writer).finish().text;
      EXPECT_EQ(hook.indexes, (std::vector<std::size_t>{0, 1}));
    }
    // A quote in a cell is a backslash and a quote in the plain JSON text; escaping that text
    // again gives three backslashes and a quote.
    EXPECT_EQ(texts[1], string_chars(texts[0]));
  }
}

// One large answer after another reuses the buffer given back, so its pages are in place.
TEST(ResultRows, AnEscapedTextStartsInTheLargestBufferGivenBack) {
  const auto columns = named({"s"});
  // Writes one small row, so the text needs little room and a large capacity can come only from a
  // buffer that was given back.
  const auto write = [&columns] {
    RowsTextWriter writer(columns, escaped(codec::Style::Indented, 1));
    std::vector<DbValue> row{DbValue::Text{"x\"y"}};
    writer.append(row);
    return std::move(writer).finish().text;
  };
  (void)take_text_buffer();
  std::string large;
  large.reserve(std::size_t{4} << 20);
  // Noted before the move, so the same memory can be recognised when it comes back.
  const char* const large_at = large.data();
  give_back_text_buffer(std::move(large));
  std::string small;
  small.reserve(std::size_t{2} << 20);
  give_back_text_buffer(std::move(small));  // smaller than the one kept: freed
  std::string text = write();
  // The text starts at the address of the 4 MiB buffer, which shows that the later 2 MiB one did
  // not replace it.
  EXPECT_EQ(text.data(), large_at);
  // At depth 1 the row's braces stand at 4 spaces, its members at 6 and the closing bracket at 2.
  EXPECT_EQ(text, string_chars("[\n    {\n      \"s\": \"x\\\"y\"\n    }\n  ]"));
  // The writer took the kept buffer out, so a second taker gets one below 1 MiB and two texts
  // cannot share the same memory.
  EXPECT_LT(take_text_buffer().capacity(), std::size_t{1} << 20);  // taken by the writer

  std::string tiny;
  tiny.reserve(1024);
  give_back_text_buffer(std::move(tiny));
  // The string given back had room for at least 1024 characters, so a smaller capacity shows that
  // it was not kept.
  EXPECT_LT(take_text_buffer().capacity(), 1024u);  // not worth keeping
  // The text still sits in the 4 MiB buffer, and giving it back makes the same memory available
  // for the next answer.
  give_back_text_buffer(std::move(text));
  EXPECT_EQ(take_text_buffer().data(), large_at);
}

// The answer's characters as a JSON string, in pieces, are the characters of the answer the
// writer gives, for rows escaped for it, rows written plainly or in another layout, and cells.
TEST(ResultRows, TheAnswersStringCharactersInPiecesAreItsTextEscaped) {
  using codec::Style;
  struct Case {
    std::string name;
    std::vector<ColumnMeta> columns;
    std::optional<RowsLayout> layout;  // none: cells
    std::size_t rows;
    // The number of pieces shows which path was taken, as the joined text must be the same for
    // both.
    std::size_t pieces;
  };
  // Rows escaped for an indented result at depth 1 give three pieces, even when there are no rows.
  // Another depth, compact style, plain text or cells give a single piece.
  const std::vector<Case> cases = {
      {"escaped for the answer", named({"id", "body"}), escaped(Style::Indented, 1), 3, 3},
      {"names that look like the rows member", named({"rows\": []", "\n  \"rows\": []"}), escaped(Style::Indented, 1),
       2, 3},
      {"no rows", named({"id"}), escaped(Style::Indented, 1), 0, 3},
      {"escaped at another depth", named({"id", "body"}), escaped(Style::Indented, 2), 2, 1},
      {"escaped compact", named({"id", "body"}), escaped(Style::Compact, 0), 2, 1},
      {"written plainly", named({"id", "body"}), RowsLayout{Style::Indented, 1}, 2, 1},
      {"cells", named({"id", "body"}), std::nullopt, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes an equal result on each call, as the expected text and the pieces each need their own.
    const auto make = [&c] {
      QueryResult result;
      result.columns = c.columns;
      Cells cells;
      for (std::size_t r = 0; r < c.rows; ++r) {
        std::vector<DbValue> row{DbValue::Int{static_cast<std::int64_t>(r)}};
        // Holds a quote, a line break, a backslash and a two-byte character, so the cell text has
        // something to escape at both levels and something to leave alone.
        if (c.columns.size() > 1) row.push_back(DbValue::Text{"\"rows\": [] \n\\ \xc3\xa9" + std::to_string(r)});
        cells.push_back(std::move(row));
      }
      if (c.layout) {
        RowsTextWriter writer(c.columns, *c.layout);
        for (auto& row : cells) writer.append(row);
        result.rows = ResultRows::from_written(std::move(writer).finish());
      } else {
        result.rows = ResultRows::from_cells(c.columns, std::move(cells));
      }
      result.sql = "SELECT '\n  \"rows\": []'";
      result.truncated_cells.push_back(TruncatedCell{.row = 0, .column = "rows", .full_size = 5000, .kind = K::Text});
      result.query_time_ms = 7;
      return result;
    };
    // The reference escapes the whole indented answer at once, so a piece that was left plain or
    // escaped twice would show in the comparison.
    const std::string expected = string_chars(codec::to_json(make(), Style::Indented));
    const auto pieces = indented_json_chars(make());
    EXPECT_EQ(pieces.size(), c.pieces);
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    // The pieces are joined in order with nothing between them, so a character lost or repeated
    // where two pieces meet fails here.
    EXPECT_EQ(joined, expected);
  }
}

}  // namespace
}  // namespace vellumdock::db::types
