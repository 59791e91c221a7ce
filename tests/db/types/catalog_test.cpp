/*
 * Checks how catalog records are written to JSON, how stored snapshots are read back, and how
 * columns, node ids and object kinds are resolved, split and ordered. The writing tests send
 * values through `written`, which compares two serialisation routes before the text is matched
 * against a golden string. The reading tests parse hand-written or freshly written text, then
 * check fields, rewrite the result, or hand bad input to `expect_failures`. The small builders at
 * the top fill in fixed schema and column names, and the golden strings rely on those, so changing
 * a builder means changing the expected text too.
 */
#include "db/types/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_value.hpp"

namespace vellumdock::db::types {
namespace {

using codec::ErrorKind;
using namespace std::string_literals;

// `from` is the table that holds the reference and `to` the one it points at. Both sit in schema
// public, and the key always runs from `ref_id` to `id`.
ForeignKeyInfo key(std::string name, std::string from, std::string to) {
  return {std::move(name), "public", std::move(from), {"ref_id"}, "public", std::move(to), {"id"}};
}

// Nullability is derived as the opposite of `pk`; the label list and default value stay empty
// unless a test sets them afterwards.
ColumnInfo column(std::string name, std::int32_t position, bool pk = false,
                  ColumnKind kind = ColumnKind::Integer, std::string type = "integer") {
  ColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  c.column_kind = kind;
  c.is_nullable = !pk;
  c.is_primary_key = pk;
  c.ordinal_position = position;
  return c;
}

// The compact text and the JSON value must agree byte for byte.
template <class T>
std::string written(const T& value) {
  std::string text = codec::to_json(value);
  // An EXPECT, so the text is still returned and the caller's golden comparison also runs. ASSERT
  // would not compile here, because it needs a function returning void.
  EXPECT_EQ(codec::to_json_value(value).dump(), text);
  return text;
}

// Must equal the written form of key("orders_customer_fk", "orders", "customers"). It serves as
// expected output in the writing tests and as input in the reading tests, so it has to change
// along with `key`.
constexpr const char* orders_key =
    R"({"constraint_name":"orders_customer_fk","from_schema":"public","from_table":"orders",)"
    R"("from_columns":["ref_id"],"to_schema":"public","to_table":"customers","to_columns":["id"]})";

// Golden strings fix member order and spelling as well as values. The order matters beyond looks,
// because the array form of a record is read by position.
TEST(CatalogWriting, ListingAndColumnGolden) {
  EXPECT_EQ(written(SchemaInfo{"public", 3, 1}),
            R"({"name":"public","table_count":3,"view_count":1})");
  EXPECT_EQ(written(TableInfo{"main", "t", ObjectKind::MaterializedView, -1, false}),
            R"({"schema":"main","name":"t","object_kind":"materialized_view",)"
            R"("estimated_row_count":-1,"is_join_table":false})");
  // Empty label list and absent default are written, as [] and null.
  EXPECT_EQ(written(column("id", 1, true)),
            R"({"name":"id","data_type":"integer","column_kind":"integer","enum_values":[],)"
            R"("is_nullable":false,"column_default":null,"is_primary_key":true,"ordinal_position":1})");
  // An enum column shows that `data_type` carries the type's own name while `column_kind` holds
  // the broader class, here text.
  ColumnInfo mood = column("mood", 2, false, ColumnKind::Text, "mood");
  mood.enum_values = {"sad", "ok"};
  mood.column_default = "'ok'::mood";
  EXPECT_EQ(written(mood),
            R"({"name":"mood","data_type":"mood","column_kind":"text","enum_values":["sad","ok"],)"
            R"("is_nullable":true,"column_default":"'ok'::mood","is_primary_key":false,)"
            R"("ordinal_position":2})");
}

TEST(CatalogWriting, RelationshipGolden) {
  // Many-to-one follows the key's own direction: orders holds the reference, so it is the from
  // side.
  const auto m2o = Relationship::many_to_one(key("orders_customer_fk", "orders", "customers"));
  // The `s` suffix turns the joined literals into a std::string; without it, adding `orders_key`
  // would be an addition of two pointers and would not compile.
  EXPECT_EQ(written(m2o), R"({"name":"orders → customers","from_table":"orders",)"
                          R"("to_table":"customers","relationship_type":"ManyToOne",)"
                          R"("join_table":null,"foreign_key":)"s +
                              orders_key + R"(,"join_table_fk":null})");

  // The same key seen from the other end: the relationship's tables are swapped, but the embedded
  // foreign key keeps its direction from orders to customers.
  const auto o2m = Relationship::one_to_many(key("orders_customer_fk", "orders", "customers"));
  EXPECT_EQ(written(o2m), R"({"name":"customers ← orders","from_table":"customers",)"
                          R"("to_table":"orders","relationship_type":"OneToMany",)"
                          R"("join_table":null,"foreign_key":)"s +
                              orders_key + R"(,"join_table_fk":null})");

  // Both keys start at the join table, so the ends of the relationship are their targets, posts
  // and tags. The first key fills `foreign_key` and decides the from side; the second goes into
  // `join_table_fk`.
  const auto m2m = Relationship::many_to_many(key("pt_post", "post_tags", "posts"),
                                              key("pt_tag", "post_tags", "tags"));
  EXPECT_EQ(m2m.name, "posts ↔ tags (via post_tags)");
  EXPECT_EQ(m2m.from_table, "posts");
  EXPECT_EQ(m2m.to_table, "tags");
  EXPECT_EQ(m2m.join_table, "post_tags");
  EXPECT_EQ(m2m.relationship_type, RelationshipType::ManyToMany);
  EXPECT_EQ(m2m.foreign_key.constraint_name, "pt_post");
  ASSERT_TRUE(m2m.join_table_fk);
  EXPECT_EQ(m2m.join_table_fk->constraint_name, "pt_tag");
  // The arrows are the UTF-8 bytes of U+2192, U+2190 and U+2194.
  EXPECT_EQ(m2o.name, "orders \xE2\x86\x92 customers");
  EXPECT_EQ(o2m.name, "customers \xE2\x86\x90 orders");
  // "posts " takes six bytes and the arrow three, so the arrow occupies bytes 6 to 8.
  EXPECT_EQ(m2m.name.substr(6, 3), "\xE2\x86\x94");
}

// Empty lists have to be written out, because the reader treats these members as required and
// would fail on text that omits them.
TEST(CatalogWriting, DescriptionWithoutKeysWritesEveryList) {
  TableDescription d;
  d.table = {"public", "lonely", ObjectKind::Table, 0, false};
  EXPECT_EQ(written(d), R"({"table":{"schema":"public","name":"lonely","object_kind":"table",)"
                        R"("estimated_row_count":0,"is_join_table":false},"columns":[],)"
                        R"("foreign_keys":[],"inverse_foreign_keys":[],"indexes":[],)"
                        R"("relationships":[]})");
}

TEST(CatalogWriting, DefinitionAndGraphGolden) {
  EXPECT_EQ(written(ObjectDefinition{"public", "mv", ObjectKind::MaterializedView, "SELECT 1",
                                     false}),
            R"({"schema":"public","name":"mv","object_kind":"materialized_view",)"
            R"("definition":"SELECT 1","is_populated":false})");
  SchemaGraph g;
  g.nodes = {{"public.a", "public", "a", 2, 10, false}, {"public.j", "public", "j", 2, -1, true}};
  // The first edge points at other.b, which is not among the nodes: writing does not require both
  // ends to be present. The second shows a join table name in place of null.
  g.edges = {{"public.a", "other.b", RelationshipType::ManyToOne, "a_b_fk", std::nullopt},
             {"public.j", "public.a", RelationshipType::ManyToOne, "j_a_fk", "j"}};
  EXPECT_EQ(written(g),
            R"({"nodes":[{"id":"public.a","schema":"public","table":"a","column_count":2,)"
            R"("estimated_row_count":10,"is_join_table":false},{"id":"public.j","schema":"public",)"
            R"("table":"j","column_count":2,"estimated_row_count":-1,"is_join_table":true}],)"
            R"("edges":[{"from":"public.a","to":"other.b","relationship_type":"ManyToOne",)"
            R"("label":"a_b_fk","through_join_table":null},{"from":"public.j","to":"public.a",)"
            R"("relationship_type":"ManyToOne","label":"j_a_fk","through_join_table":"j"}]})");
}

// A stored description with every record kind, as the schema worker writes it.
TableDescription sample_description() {
  TableDescription d;
  d.table = {"public", "orders", ObjectKind::Table, 42, false};
  d.columns = {column("id", 1, true), column("customer_id", 2)};
  d.columns[1].column_default = "0";
  d.foreign_keys = {key("orders_customer_fk", "orders", "customers")};
  // An inverse key is stored as its owner declares it, from items to orders, and is not turned
  // round for the table being described.
  d.inverse_foreign_keys = {key("items_order_fk", "items", "orders")};
  d.indexes = {{"orders_pkey", {"id"}, true, true, "btree"}};
  // Reads the keys set above, so those assignments must come first. The second entry is
  // one-to-many and therefore runs from orders to items.
  d.relationships = {Relationship::many_to_one(d.foreign_keys[0]),
                     Relationship::one_to_many(d.inverse_foreign_keys[0])};
  return d;
}

// Equality is checked on the text, so a member lost in reading shows up when the list is written
// again. Two elements make sure the reader gets past the first.
TEST(SnapshotReading, DescriptionRoundTrips) {
  const std::vector<TableDescription> stored{sample_description(), sample_description()};
  const std::string text = codec::to_json(stored);
  auto back = codec::from_json_text<std::vector<TableDescription>>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(codec::to_json(*back), text);
  // The incoming key keeps its orientation.
  EXPECT_EQ((*back)[0].inverse_foreign_keys[0].from_table, "items");
  EXPECT_EQ((*back)[0].inverse_foreign_keys[0].to_table, "orders");
}

// Works for every cut, including the empty prefix, because the outermost value is an array that
// closes with the very last byte. The kind must be Syntax: a cut file may not be reported as a
// record with a missing member.
TEST(SnapshotReading, TruncatedFileFails) {
  const std::string text = codec::to_json(std::vector{sample_description()});
  for (std::size_t len = 0; len < text.size(); ++len) {
    auto r = codec::from_json_text<std::vector<TableDescription>>(text.substr(0, len));
    ASSERT_FALSE(r) << "prefix of " << len << " bytes read";
    EXPECT_EQ(r.error().kind, ErrorKind::Syntax) << len;
  }
}

// One bad input with its expected error; `what` labels the case in the test output. An empty
// `member` skips that check, and an empty `in_message` matches any message, since searching for an
// empty string succeeds at position 0.
struct Failure {
  std::string what;
  std::string text;
  ErrorKind kind;
  std::string member;       // Missing / Duplicate: the member named
  std::string in_message;   // a part of the message
};

// Reads each text as T and compares the error. The ASSERT leaves only this helper, so an input
// that is unexpectedly accepted skips the remaining cases of the same call, while the calling test
// carries on with its next call.
template <class T>
void expect_failures(const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = codec::from_json_text<T>(c.text);
    ASSERT_FALSE(r) << "read: " << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    if (!c.member.empty()) {
      EXPECT_EQ(r.error().member, c.member);
    }
    EXPECT_NE(r.error().message().find(c.in_message), std::string::npos) << r.error().message();
  }
}

TEST(SnapshotReading, ListingFailures) {
  // 1.0 is refused although its value is whole, because a count must be written as an integer. The
  // array form needs exactly three elements; the message states the length found.
  expect_failures<SchemaInfo>({
      {"fractional count", R"({"name":"s","table_count":1.0,"view_count":0})", ErrorKind::Type, "",
       "table_count"},
      {"short array", R"(["s",1])", ErrorKind::Length, "", "invalid length 2"},
      {"long array", R"(["s",1,2,3])", ErrorKind::Length, "", "invalid length 4"},
      {"negative as text", R"({"name":"s","table_count":"1","view_count":0})", ErrorKind::Type, "",
       ""},
  });
  // A repeated member is an error in these records, whereas ConnectionPaint takes the last one.
  // Kinds are case-sensitive, and the message lists the accepted spellings.
  expect_failures<TableInfo>({
      {"repeated member",
       R"({"schema":"s","name":"a","name":"b","object_kind":"table","estimated_row_count":1,)"
       R"("is_join_table":false})",
       ErrorKind::Duplicate, "name", "duplicate field `name`"},
      {"wrong-case kind",
       R"({"schema":"s","name":"a","object_kind":"Table","estimated_row_count":1,)"
       R"("is_join_table":false})",
       ErrorKind::UnknownVariant, "", "`table`, `view`, `materialized_view`"},
      {"no join mark", R"({"schema":"s","name":"a","object_kind":"view","estimated_row_count":1})",
       ErrorKind::Missing, "is_join_table", "is_join_table"},
      {"no estimate", R"({"schema":"s","name":"a","object_kind":"view","is_join_table":true})",
       ErrorKind::Missing, "estimated_row_count", "estimated_row_count"},
  });
  // 2147483648 is one above the 32-bit signed maximum, so it has the right type but a bad value. A
  // null label list fails even though the member may be left out.
  expect_failures<ColumnInfo>({
      {"ordinal out of range",
       R"({"name":"c","data_type":"int","column_kind":"integer","is_nullable":true,)"
       R"("is_primary_key":false,"ordinal_position":2147483648})",
       ErrorKind::Value, "", "ordinal_position"},
      {"null labels",
       R"({"name":"c","data_type":"int","column_kind":"integer","enum_values":null,)"
       R"("is_nullable":true,"is_primary_key":false,"ordinal_position":1})",
       ErrorKind::Type, "", "enum_values"},
      {"wrong-case column kind",
       R"({"name":"c","data_type":"int","column_kind":"Integer","is_nullable":true,)"
       R"("is_primary_key":false,"ordinal_position":1})",
       ErrorKind::UnknownVariant, "", ""},
  });
  // The first failing element fails the whole list.
  expect_failures<std::vector<SchemaInfo>>({
      {"second element", R"([["a",1,1],["b",1]])", ErrorKind::Length, "", "[1]"},
  });
}

TEST(SnapshotReading, ListingDefaultsAndArrays) {
  // Members may come in any order, and the unknown `width` is ignored. An absent label list
  // becomes empty, a null default becomes unset, and a negative position is accepted.
  auto c = codec::from_json_text<ColumnInfo>(
      R"({"ordinal_position":-3,"name":"c","data_type":"int","column_kind":"integer",)"
      R"("is_nullable":true,"is_primary_key":false,"column_default":null,"width":9})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->enum_values.empty());
  EXPECT_FALSE(c->column_default);
  EXPECT_EQ(c->ordinal_position, -3);

  // Array elements are matched by position, in the order in which the members are written.
  auto s = codec::from_json_text<SchemaInfo>(R"(["public",4,2])");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(written(*s), R"({"name":"public","table_count":4,"view_count":2})");

  auto t = codec::from_json_text<TableInfo>(R"(["main","t","view",-1,false])");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->object_kind, ObjectKind::View);
  EXPECT_EQ(t->estimated_row_count, -1);

  // The fourth element is the label list and the sixth the default value, so both keep their place
  // in the array even when empty or null.
  auto col = codec::from_json_text<ColumnInfo>(R"(["c","int","integer",[],true,null,false,1])");
  ASSERT_TRUE(col) << col.error().message();
  EXPECT_EQ(col->name, "c");
}

// Unlike a column's labels, the lists of a description have no default: leaving one out is Missing
// and null is a Type error. The nested table is given as an array to show that the two forms can
// be mixed.
TEST(SnapshotReading, DescriptionFailures) {
  const std::string key_text = orders_key;
  // A description has six members, so the short array stops at five elements and the long one
  // reaches seven.
  expect_failures<TableDescription>({
      {"no inverse keys",
       R"({"table":["s","t","table",0,false],"columns":[],"foreign_keys":[],"indexes":[],)"
       R"("relationships":[]})",
       ErrorKind::Missing, "inverse_foreign_keys", "inverse_foreign_keys"},
      {"null list",
       R"({"table":["s","t","table",0,false],"columns":[],"foreign_keys":null,)"
       R"("inverse_foreign_keys":[],"indexes":[],"relationships":[]})",
       ErrorKind::Type, "", "foreign_keys"},
      {"short array", R"([["s","t","table",0,false],[],[],[],[]])", ErrorKind::Length, "", ""},
      {"long array", R"([["s","t","table",0,false],[],[],[],[],[],[]])", ErrorKind::Length, "", ""},
  });
  expect_failures<ForeignKeyInfo>({
      {"no to_columns",
       R"({"constraint_name":"k","from_schema":"s","from_table":"a","from_columns":[],)"
       R"("to_schema":"s","to_table":"b"})",
       ErrorKind::Missing, "to_columns", "to_columns"},
  });
  expect_failures<IndexInfo>({
      {"numeric flag", R"({"name":"i","columns":[],"is_unique":1,"is_primary":false,"index_type":"btree"})",
       ErrorKind::Type, "", "is_unique"},
      {"short array", R"(["i",["a"],true,true])", ErrorKind::Length, "", ""},
      {"repeated member",
       R"({"name":"i","columns":[],"is_unique":true,"is_unique":true,"is_primary":false,)"
       R"("index_type":"btree"})",
       ErrorKind::Duplicate, "is_unique", "duplicate field `is_unique`"},
  });
  // In an object the join members may be left out, but the array form needs all seven elements.
  // This one has six, lacking the final `join_table_fk`, and is refused although that value is
  // optional.
  expect_failures<Relationship>({
      {"lower-case type",
       R"({"name":"n","from_table":"a","to_table":"b","relationship_type":"manyToOne",)"
       R"("foreign_key":)" + key_text + "}",
       ErrorKind::UnknownVariant, "", "`OneToMany`, `ManyToOne`, `ManyToMany`"},
      {"array without optional elements",
       R"(["n","a","b","ManyToOne",null,)" + key_text + "]", ErrorKind::Length, "", ""},
  });
}

TEST(SnapshotReading, DescriptionOptionalsAndForms) {
  const std::string key_text = orders_key;
  // The relationship type is given here as a one-member object holding null, which must mean the
  // same as the plain string. Both join members are absent and read as unset.
  auto r = codec::from_json_text<Relationship>(
      R"({"name":"orders → customers","from_table":"orders","to_table":"customers",)"
      R"("relationship_type":{"ManyToOne":null},"foreign_key":)" + key_text + "}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->relationship_type, RelationshipType::ManyToOne);
  EXPECT_FALSE(r->join_table);
  EXPECT_FALSE(r->join_table_fk);
  // Compares with a relationship built by the factory, so the parsed form and the derived name and
  // direction must agree.
  EXPECT_EQ(written(*r),
            written(Relationship::many_to_one(key("orders_customer_fk", "orders", "customers"))));

  // With all seven elements in place the array is accepted, and the keys inside it may still be
  // objects.
  auto arr = codec::from_json_text<Relationship>(R"(["n","a","b","ManyToMany","j",)" + key_text +
                                                 "," + key_text + "]");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->join_table, "j");
  ASSERT_TRUE(arr->join_table_fk);

  // The same index in both forms must give identical text; the extra `comment` in the object is
  // discarded.
  auto idx = codec::from_json_text<IndexInfo>(R"(["i",["a","b"],true,true,"hash"])");
  auto obj = codec::from_json_text<IndexInfo>(
      R"({"name":"i","columns":["a","b"],"is_unique":true,"is_primary":true,"index_type":"hash",)"
      R"("comment":"dropped"})");
  ASSERT_TRUE(idx && obj);
  EXPECT_EQ(written(*idx), written(*obj));
  EXPECT_EQ(written(*obj).find("comment"), std::string::npos);
}

TEST(ResolvedColumnsTest, OrdersByPositionWithCompositeKey) {
  const std::vector<ColumnInfo> cols{column("c", 3), column("a", 1, true),
                                     column("b", 2, true, ColumnKind::Text, "text")};
  // Positions 3, 1 and 2 sort to a, b, c. The primary key follows the same order and keeps just
  // the marked columns.
  const auto r = ResolvedColumns::from_columns(cols);
  EXPECT_EQ(r.column_names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.primary_key, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.column_kinds.at("b"), ColumnKind::Text);
  EXPECT_EQ(r.column_data_types.at("b"), "text");
  EXPECT_EQ(r.column_kinds.size(), 3u);
  EXPECT_EQ(cols[0].name, "c");  // input unchanged
}

// Covers two different rules for repeated names: the name list keeps duplicates, while the maps
// hold one entry per name.
TEST(ResolvedColumnsTest, TiesKeepInputOrderAndLaterNameWins) {
  // The uuid `y` is last in the input but first after sorting, at position 0. The other two tie at
  // 1 and keep their input order, giving y, y, x. The uuid entry must win in the maps, so
  // overwriting them in sorted order would be wrong: the integer `y` would replace it.
  const std::vector<ColumnInfo> cols{column("y", 1, true), column("x", 1, true),
                                     column("y", 0, false, ColumnKind::Uuid, "uuid")};
  const auto r = ResolvedColumns::from_columns(cols);
  EXPECT_EQ(r.column_names, (std::vector<std::string>{"y", "y", "x"}));
  EXPECT_EQ(r.primary_key, (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(r.column_kinds.at("y"), ColumnKind::Uuid);
  EXPECT_EQ(r.column_data_types.at("y"), "uuid");

  const auto empty = ResolvedColumns::from_columns({});
  EXPECT_TRUE(empty.column_names.empty() && empty.primary_key.empty() &&
              empty.column_kinds.empty() && empty.column_data_types.empty());
}

// Splitting happens at the first dot, so it undoes joining only when the schema has no dot: "a.b"
// and "c" join to "a.b.c", which splits into "a" and "b.c". An empty schema part is allowed; an id
// without a dot gives no result.
TEST(NodeIds, JoinAndSplit) {
  EXPECT_EQ(node_id("public", "orders"), "public.orders");
  EXPECT_EQ(node_id("a.b", "c"), "a.b.c");
  struct Case {
    std::string id;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  for (const auto& c : std::vector<Case>{{"public.orders", {{"public", "orders"}}},
                                         {"a.b.c", {{"a", "b.c"}}},
                                         {".x", {{"", "x"}}},
                                         {"orders", std::nullopt}}) {
    const auto got = parse_node_id(c.id);
    // Stops on a mismatch, because the comparison below dereferences both optionals after testing
    // just one.
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.id;
    if (got) {
      EXPECT_EQ(std::pair(std::string(got->first), std::string(got->second)), *c.parts);
    }
  }
}

// The comparisons depend on the order of the kinds, so inserting or moving one can change how
// objects sort.
TEST(ObjectKindTest, OrdersTableViewMaterializedView) {
  EXPECT_LT(ObjectKind::Table, ObjectKind::View);
  EXPECT_LT(ObjectKind::View, ObjectKind::MaterializedView);
  EXPECT_EQ(spelling(ObjectKind::MaterializedView), "materialized_view");
}

}  // namespace
}  // namespace vellumdock::db::types
