// GetRecordsParams with its sort specs and filter tree, read from a JSON document; the page window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/types/query.hpp"

namespace vellumdock::db::types {
namespace {

using json = nlohmann::ordered_json;
using codec::ErrorKind;

// Works in two steps: json::parse builds the document and throws on malformed text, then
// from_json_value decodes it and returns errors as values. Inputs in these tests must therefore be
// well-formed JSON, and every failure checked below comes from the second step.
codec::Decoded<GetRecordsParams> read(std::string_view text) {
  return codec::from_json_value<GetRecordsParams>(json::parse(text));
}

// A document that is valid JSON but not a valid request, with the error it must give.
struct BadCase {
  std::string name;
  std::string input;
  ErrorKind kind;
  std::string expect_in_message;  // the member for Missing, the spellings for UnknownVariant
};

TEST(GetRecordsParamsReader, FailuresByKind) {
  // The two 64-bit cases fail differently because of how the JSON parser stores numbers.
  // 9223372036854775808 is one past the signed maximum but fits an unsigned integer, so it is a
  // Value error. -9223372036854775809 fits no integer type and becomes a floating-point number, so
  // it is a Type error, just like 50.0.
  const std::vector<BadCase> cases = {
      {"no table", R"({"schema":"public"})", ErrorKind::Missing, "`table`"},
      {"null table", R"({"table":null})", ErrorKind::Type, "null"},
      {"limit as float", R"({"table":"t","limit":50.0})", ErrorKind::Type, ""},
      {"limit as string", R"({"table":"t","limit":"50"})", ErrorKind::Type, ""},
      {"limit beyond 64 bits", R"({"table":"t","limit":9223372036854775808})", ErrorKind::Value,
       "integer out of range"},
      {"offset below 64 bits", R"({"table":"t","offset":-9223372036854775809})", ErrorKind::Type,
       ""},
      {"direction in lower case", R"({"table":"t","sort":[{"column":"a","direction":"asc"}]})",
       ErrorKind::UnknownVariant, "`Asc`, `Desc`"},
      {"no direction", R"({"table":"t","sort":[{"column":"a"}]})", ErrorKind::Missing,
       "`direction`"},
      {"value missing for IsNull",
       R"({"table":"t","filters":{"type":"clause","filter":{"column":"a","operator":"IsNull"}}})",
       ErrorKind::Missing, "`value`"},
      {"clause members beside the tag",
       R"({"table":"t","filters":{"type":"clause","column":"a","operator":"Eq","value":1}})",
       ErrorKind::Missing, "`filter`"},
      {"group operator in lower case",
       R"({"table":"t","filters":{"type":"group","operator":"and","children":[]}})",
       ErrorKind::UnknownVariant, "`AND`, `OR`"},
      {"capitalised tag", R"({"table":"t","filters":{"type":"Clause","filter":["a","Eq",1]}})",
       ErrorKind::UnknownVariant, "`clause`, `group`, `raw`"},
      {"empty node", R"({"table":"t","filters":{}})", ErrorKind::Missing, "`type`"},
      {"raw without sql", R"({"table":"t","filters":{"type":"raw"}})", ErrorKind::Missing, "`sql`"},
      {"operator in lower case",
       R"({"table":"t","filters":{"type":"clause",)"
       R"("filter":{"column":"a","operator":"eq","value":1}}})",
       ErrorKind::UnknownVariant,
       "`Eq`, `Gt`, `Gte`, `Lt`, `Lte`, `Contains`, `StartsWith`, `EndsWith`, `Like`, `Between`, "
       "`IsNull`, `Empty`, `In`"},
      {"unknown operator",
       R"({"table":"t","filters":{"type":"clause",)"
       R"("filter":{"column":"a","operator":"Ne","value":1}}})",
       ErrorKind::UnknownVariant, "`Eq`"},
      {"node is a number", R"({"table":"t","filters":5})", ErrorKind::Type, ""},
      {"null inside sort", R"({"table":"t","sort":[null]})", ErrorKind::Type, ""},
      {"only a table name", R"(["t"])", ErrorKind::Length, ""},
      {"seven elements", R"([null,"t",null,null,null,null,null])", ErrorKind::Length, ""},
      {"filter of two elements", R"({"table":"t","filters":["clause",["a","Eq"]]})",
       ErrorKind::Length, ""},
      {"sort spec of three elements", R"({"table":"t","sort":[["a","Asc",1]]})", ErrorKind::Length,
       ""},
      {"not a record", R"("t")", ErrorKind::Type, ""},
  };
  // The kind is compared exactly but the message only by substring, so its wording may change as
  // long as it still names the member or lists the accepted spellings.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = read(c.input);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind, c.kind) << p.error().message();
    EXPECT_NE(p.error().message().find(c.expect_in_message), std::string::npos)
        << p.error().message();
  }
}

TEST(GetRecordsParamsReader, OnlyTableAndAllOptionalsNullReadAlike) {
  // Three spellings of the same request: members left out, members given as null, and the array
  // form. The array form has no short version, since ["t"] is a Length error; all six places must
  // be filled, with null for the absent ones.
  for (const char* text :
       {R"({"table":"users"})",
        R"({"schema":null,"table":"users","filters":null,"sort":null,"limit":null,"offset":null})",
        R"([null,"users",null,null,null,null])"}) {
    SCOPED_TRACE(text);
    auto p = read(text);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->table, "users");
    EXPECT_FALSE(p->schema || p->filters || p->sort || p->limit || p->offset);
  }
}

TEST(GetRecordsParamsReader, FullRequest) {
  // Mixes what the reader has to tolerate: members in any order, operator ahead of the type tag
  // that gives it meaning, unknown members (extra, note), and array forms nested inside object
  // forms.
  auto p = read(R"({
    "offset": 20, "limit": 50, "extra": true, "schema": "app", "table": "orders",
    "sort": [{"column": "created", "direction": "Desc"}, ["id", "Asc"]],
    "filters": {"operator": "OR", "type": "group", "children": [
      {"filter": {"column": "total", "operator": "Between", "value": [1, 9.5], "negated": true},
       "type": "clause", "note": "ignored"},
      ["raw", "status <> 'x'"],
      {"type": "group", "operator": "AND", "children": []}
    ]}
  })");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->schema, "app");
  EXPECT_EQ(p->limit, 50);
  EXPECT_EQ(p->offset, 20);
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run if an
  // element is absent.
  ASSERT_EQ(p->sort->size(), 2u);
  EXPECT_EQ((*p->sort)[0].column, "created");
  EXPECT_EQ((*p->sort)[0].direction, SortDirection::Desc);
  EXPECT_EQ((*p->sort)[1].direction, SortDirection::Asc);

  // get_if gives a null pointer when the node holds another alternative, so the assertion after it
  // ends the test before the pointer is used.
  const auto* group = std::get_if<FilterGroup>(&p->filters->node);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->op, GroupOperator::Or);
  ASSERT_EQ(group->children.size(), 3u);
  const auto* clause = std::get_if<FilterClause>(&group->children[0].node);
  ASSERT_NE(clause, nullptr);
  EXPECT_EQ(clause->filter.column, "total");
  EXPECT_EQ(clause->filter.op, FilterOperator::Between);
  // The operand stays a JSON value, with its array and its mix of integer and float intact. The
  // reader does not split the Between bounds.
  EXPECT_EQ(clause->filter.value, json::parse("[1, 9.5]"));
  EXPECT_TRUE(clause->filter.negated);
  const auto* raw = std::get_if<FilterRaw>(&group->children[1].node);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->sql, "status <> 'x'");
  const auto* inner = std::get_if<FilterGroup>(&group->children[2].node);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->op, GroupOperator::And);
  // A group without children is accepted at this stage and kept as an empty group.
  EXPECT_TRUE(inner->children.empty());
}

TEST(GetRecordsParamsReader, ArrayForms) {
  // A clause in array form is the tag followed by the filter, and the filter is column, operator,
  // value and an optional fourth element, negated. With three elements negated is false.
  auto clause = read(R"({"table":"t","filters":["clause",["id","Eq",1]]})");
  ASSERT_TRUE(clause.has_value()) << clause.error().message();
  const auto& f = std::get<FilterClause>(clause->filters->node).filter;
  EXPECT_EQ(f.column, "id");
  EXPECT_EQ(f.op, FilterOperator::Eq);
  EXPECT_EQ(f.value, json(1));
  EXPECT_FALSE(f.negated);

  auto negated = read(R"({"table":"t","filters":["clause",["id","In",[1,2],true]]})");
  ASSERT_TRUE(negated.has_value()) << negated.error().message();
  EXPECT_TRUE(std::get<FilterClause>(negated->filters->node).filter.negated);

  // A group in array form has three elements: tag, operator and the list of children, which may
  // themselves be arrays.
  auto group = read(R"({"table":"t","filters":["group","OR",[["raw","a = 1"],["raw","b = 2"]]]})");
  ASSERT_TRUE(group.has_value()) << group.error().message();
  const auto& g = std::get<FilterGroup>(group->filters->node);
  EXPECT_EQ(g.op, GroupOperator::Or);
  ASSERT_EQ(g.children.size(), 2u);
  EXPECT_EQ(std::get<FilterRaw>(g.children[1].node).sql, "b = 2");
}

TEST(GetRecordsParamsReader, NullValueAndRawValueAreValues) {
  // An explicit null is a value. Leaving value out is a Missing error even for IsNull, as the
  // failure table shows.
  auto p = read(
      R"({"table":"t","filters":{"type":"clause",)"
       R"("filter":{"column":"a","operator":"IsNull","value":null}}})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const auto& f = std::get<FilterClause>(p->filters->node).filter;
  EXPECT_EQ(f.op, FilterOperator::IsNull);
  EXPECT_TRUE(f.value.is_null());
  EXPECT_FALSE(f.negated);

  // The x delimiter is needed because the text contains )" after now(, which would end a plain raw
  // string early.
  auto raw = read(R"x({"table":"t","filters":["clause",["a","Gt",{"raw":"now()"}]]})x");
  ASSERT_TRUE(raw.has_value());
  // The reader keeps the {"raw": ...} object as the filter value; decode_value is what reduces it
  // to the inner text.
  EXPECT_EQ(decode_value(std::get<FilterClause>(raw->filters->node).filter.value), "now()");
}

TEST(GetRecordsParamsReader, EmptySortAndSignsAreReadAsGiven) {
  // Negative numbers pass the reader. They are refused later, by page_window, so code that uses
  // limit or offset directly has to expect them.
  auto p = read(R"({"table":"t","sort":[],"limit":-1,"offset":-5})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->sort->empty());
  EXPECT_EQ(p->limit, -1);
  EXPECT_EQ(p->offset, -5);
}

TEST(GetRecordsParamsReader, DeepNestingFailsInsteadOfOverflowing) {
  // Each round opens one group and its children list, the second loop closes them in pairs, and
  // the final brace closes the request. The text is thus well-formed, and the Syntax error is
  // about its 5000 levels, not about a stray bracket.
  std::string text = R"({"table":"t","filters":)";
  const int depth = 5000;
  for (int i = 0; i < depth; ++i) text += R"({"type":"group","operator":"AND","children":[)";
  for (int i = 0; i < depth; ++i) text += "]}";
  text += "}";
  auto p = read(text);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, ErrorKind::Syntax);
}

TEST(PageWindow, DefaultsCapAndRefusals) {
  struct Case {
    std::optional<std::int64_t> limit, offset;
    std::optional<PageWindow> window;  // absent: refused
  };
  // An absent limit becomes 100, but a given 0 stays 0. Limits above 10000 are cut to it without
  // an error (10001 gives 10000), while offset has no cap and keeps even the largest 64-bit value.
  // A negative number on either side is refused, not clamped.
  const Case cases[] = {
      {std::nullopt, std::nullopt, PageWindow{100, 0}},
      {0, 0, PageWindow{0, 0}},
      {50, 20, PageWindow{50, 20}},
      {10000, std::nullopt, PageWindow{10000, 0}},
      {10001, std::nullopt, PageWindow{10000, 0}},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
       PageWindow{10000, std::numeric_limits<std::int64_t>::max()}},
      {-1, std::nullopt, std::nullopt},
      {std::nullopt, -5, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    GetRecordsParams p;
    p.table = "t";
    p.limit = c.limit;
    p.offset = c.offset;
    auto w = page_window(p);
    // -999 merely labels an absent value in the failure output; it is not one of the inputs.
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit.value_or(-999) << " offset "
                                      << c.offset.value_or(-999));
    // Ends the test when the outcomes differ, so that c.window is known to hold a value wherever w
    // does.
    ASSERT_EQ(w.has_value(), c.window.has_value());
    if (w) {
      EXPECT_EQ(w->limit, c.window->limit);
      EXPECT_EQ(w->offset, c.window->offset);
    } else {
      EXPECT_EQ(w.error().kind(), AppError::Kind::InvalidParameter);
    }
  }
  GetRecordsParams p;
  p.limit = -1;
  EXPECT_EQ(page_window(p).error().display(),
            "Invalid parameter: limit must not be negative, got -1");
}

}  // namespace
}  // namespace vellumdock::db::types
