// Filter trees to WHERE conditions on the three dialects: condition text, bind list, refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codec/json_value.hpp"
#include "db/query_engine/filter.hpp"

namespace vellumdock::db::query_engine {
namespace {

using json = nlohmann::ordered_json;
using schema::DatabaseEngine;
using schema::dialect_for;
using types::ColumnKind;
using types::DbValue;

// Every case builds against this map. The names `other` and `größe` are left out on purpose: a
// column without a kind is compared through a cast to text, and its value is bound as text, so
// `other` Eq 7 binds "7" and not an integer. `embedding` is Unknown, so nothing in this map marks
// it as a vector.
const ColumnKinds kinds{{"id", ColumnKind::Integer},       {"name", ColumnKind::Text},
                        {"created_at", ColumnKind::Timestamp}, {"meta", ColumnKind::Json},
                        {"embedding", ColumnKind::Unknown},    {"vec", ColumnKind::Vector},
                        {"addr", ColumnKind::Inet},           {"net", ColumnKind::Cidr},
                        {"tags", ColumnKind::Array},          {"u", ColumnKind::Uuid},
                        {"d", ColumnKind::Date}};
// The declared type alone makes `embedding` a vector column, while `vec` is one by its kind and
// has no entry here. Each route to the vector refusal is thus tested without the other, and giving
// either column both marks would hide a break in one of them.
const DeclaredTypes declared{{"embedding", "public.vector(3)"}, {"name", "text"}};

// Sends the JSON through the codec, so the cases use the wire form of a filter tree. A function
// that returns a value cannot use the ASSERT macros, so a failed decode marks the test as failed
// and hands back a default node for the caller to go on with.
types::FilterNode node_of(const json& j) {
  auto decoded = codec::from_json_value<types::FilterNode>(j);
  EXPECT_TRUE(decoded.has_value()) << j.dump();
  return decoded ? std::move(*decoded) : types::FilterNode{};
}

// clause("id", "Eq", 3) gives
// {"type":"clause","filter":{"column":"id","operator":"Eq","value":3,"negated":false}}. The value
// is any JSON, so a case can pass null, an array, or the object made by raw().
json clause(std::string column, std::string op, json value, bool negated = false) {
  // The JSON library reads a brace list as an object when each element is a pair that starts with
  // a string, and as an array otherwise. Both levels here depend on that, so an entry that is not
  // such a pair would turn its level into an array.
  return {{"type", "clause"},
          {"filter", {{"column", std::move(column)}, {"operator", std::move(op)}, {"value", std::move(value)},
                      {"negated", negated}}}};
}
// The children come as a vector and not as json because of short brace lists: {} passed as json
// would be null, while an empty vector becomes []. A list of one child likewise stays an array of
// one.
json group(std::string op, std::vector<json> children) {
  return {{"type", "group"}, {"operator", std::move(op)}, {"children", std::move(children)}};
}
// A whole condition as a node of the tree, which the builder wraps in parentheses as it stands, or
// drops when it holds nothing but whitespace.
json raw_node(std::string sql) { return {{"type", "raw"}, {"sql", std::move(sql)}}; }
// A raw value inside a clause, in place of a bound one. The object must have this single member
// holding a string: with a second member, or with a number under "raw", it is treated as an
// ordinary value.
json raw(std::string sql) { return {{"raw", std::move(sql)}}; }

// Binds as "<variant index>:<json>" so that a Text "10" and an Int 10 differ.
std::vector<std::string> describe(const std::vector<DbValue>& binds) {
  // The index is the position of the alternative in the DbValue variant, so the expected strings
  // depend on that order: 0 is null, 1 an integer, 5 text, 6 a UUID, 7 a date and 10 a timestamp.
  // Reordering the variant changes them even when the SQL stays right.
  std::vector<std::string> out;
  for (const auto& b : binds) out.push_back(std::to_string(b.value.index()) + ":" + b.to_json().dump());
  return out;
}
// Dumping through json adds the quotes and escapes that describe() also yields: ab becomes 5:"ab",
// and a text that is itself JSON gets its inner quotes escaped.
std::string text_bind(std::string s) { return "5:" + json(std::move(s)).dump(); }
// An integer needs no escaping, so 10 is simply 1:10.
std::string int_bind(std::int64_t v) { return "1:" + std::to_string(v); }

// One filter tree with its result on each engine. An empty condition text means the tree puts no
// restriction on the query, and such a row has no binds either.
struct Golden {
  std::string name;
  json node;
  std::string pg, mysql, sqlite;  // condition text per engine
  std::vector<std::string> binds;  // the same on every engine
};

// The bind list is shared by the three engines, so a row also proves that the dialects differ in
// text alone: PostgreSQL numbers its placeholders and adds casts such as $1::inet, MySQL casts
// dates and timestamps with CAST(? AS ...), and SQLite leaves a bare ?.
TEST(FilterSql, GoldenTableOnThreeDialects) {
  // Percent signs are added to the bound value and not to the SQL: Contains "ab" binds %ab%,
  // StartsWith "a" binds a%, and Like binds its pattern untouched. Negation flips the operator
  // where one exists, so a negated Gt is <=, and a negated Empty turns its OR into AND. Groups
  // drop children that yield no text before joining, so a group left with one child needs no
  // parentheses and a group left with none is empty itself.
  const std::vector<Golden> cases = {
      {"contains", clause("name", "Contains", "ab"), R"("name"::text ILIKE $1)", "CAST(`name` AS CHAR) LIKE ?",
       R"(CAST("name" AS TEXT) LIKE ?)", {text_bind("%ab%")}},
      {"contains negated", clause("name", "Contains", "ab", true), R"("name"::text NOT ILIKE $1)",
       "CAST(`name` AS CHAR) NOT LIKE ?", R"(CAST("name" AS TEXT) NOT LIKE ?)", {text_bind("%ab%")}},
      {"between with a raw end", clause("created_at", "Between", json::array({"2024-01-01 00:00:00", raw("now()")})),
       R"("created_at" BETWEEN $1::timestamp AND (now()))", "`created_at` BETWEEN CAST(? AS DATETIME) AND (now())",
       R"("created_at" BETWEEN ? AND (now()))", {"10:\"2024-01-01T00:00:00.000000\""}},
      {"eq on json", clause("meta", "Eq", "x"), R"("meta"::text = $1)", "CAST(`meta` AS CHAR) = ?",
       R"(CAST("meta" AS TEXT) = ?)", {text_bind("x")}},
      {"eq on json with an object binds compact JSON text", clause("meta", "Eq", json{{"a", 1}}),
       R"("meta"::text = $1)", "CAST(`meta` AS CHAR) = ?", R"(CAST("meta" AS TEXT) = ?)", {text_bind(R"({"a":1})")}},
      {"in empty", clause("name", "In", json::array()), "FALSE", "FALSE", "FALSE", {}},
      {"in empty negated", clause("name", "In", json::array(), true), "TRUE", "TRUE", "TRUE", {}},
      {"empty", clause("name", "Empty", nullptr), R"(("name"::text IS NULL OR "name"::text = ''))",
       "(CAST(`name` AS CHAR) IS NULL OR CAST(`name` AS CHAR) = '')",
       R"((CAST("name" AS TEXT) IS NULL OR CAST("name" AS TEXT) = ''))", {}},
      {"empty negated", clause("name", "Empty", 5, true), R"(("name"::text IS NOT NULL AND "name"::text <> ''))",
       "(CAST(`name` AS CHAR) IS NOT NULL AND CAST(`name` AS CHAR) <> '')",
       R"((CAST("name" AS TEXT) IS NOT NULL AND CAST("name" AS TEXT) <> ''))", {}},
      {"nested groups number in order",
       group("AND", {clause("id", "Gt", 10),
                     group("OR", {clause("name", "IsNull", nullptr), clause("id", "In", json::array({1, 2}))})}),
       R"(("id" > $1 AND ("name" IS NULL OR "id" IN ($2, $3))))",
       "(`id` > ? AND (`name` IS NULL OR `id` IN (?, ?)))", R"(("id" > ? AND ("name" IS NULL OR "id" IN (?, ?))))",
       {int_bind(10), int_bind(1), int_bind(2)}},
      {"between then in: $1..$4",
       group("AND", {clause("id", "Between", json::array({1, 5})), clause("id", "In", json::array({7, 8}))}),
       R"(("id" BETWEEN $1 AND $2 AND "id" IN ($3, $4)))", "(`id` BETWEEN ? AND ? AND `id` IN (?, ?))",
       R"(("id" BETWEEN ? AND ? AND "id" IN (?, ?)))", {int_bind(1), int_bind(5), int_bind(7), int_bind(8)}},
      {"empty group", group("AND", {}), "", "", "", {}},
      {"group of empty children", group("OR", {group("AND", {}), raw_node("   "), raw_node("\t\n")}), "", "", "", {}},
      {"one child keeps no parentheses", group("OR", {group("AND", {}), clause("id", "Eq", 3)}), R"("id" = $1)",
       "`id` = ?", R"("id" = ?)", {int_bind(3)}},
      {"or of two", group("OR", {clause("id", "Eq", 1), clause("id", "Eq", 2)}), R"(("id" = $1 OR "id" = $2))",
       "(`id` = ? OR `id` = ?)", R"(("id" = ? OR "id" = ?))", {int_bind(1), int_bind(2)}},
      {"raw value inside in", clause("id", "In", json::array({1, raw("2 + 3")})), R"("id" IN ($1, (2 + 3)))",
       "`id` IN (?, (2 + 3))", R"("id" IN (?, (2 + 3)))", {int_bind(1)}},
      {"raw node of spaces", raw_node("    "), "", "", "", {}},
      {"raw node keeps its outer spaces", raw_node(" id > 2 "), "( id > 2 )", "( id > 2 )", "( id > 2 )", {}},
      {"raw node is not checked here", raw_node("a; b -- c"), "(a; b -- c)", "(a; b -- c)", "(a; b -- c)", {}},
      {"like binds as is", clause("name", "Like", "a_b%"), R"("name"::text ILIKE $1)", "CAST(`name` AS CHAR) LIKE ?",
       R"(CAST("name" AS TEXT) LIKE ?)", {text_bind("a_b%")}},
      {"contains a number", clause("id", "Contains", 42), R"("id"::text ILIKE $1)", "CAST(`id` AS CHAR) LIKE ?",
       R"(CAST("id" AS TEXT) LIKE ?)", {text_bind("%42%")}},
      {"contains null", clause("name", "Contains", nullptr), R"("name"::text ILIKE $1)", "CAST(`name` AS CHAR) LIKE ?",
       R"(CAST("name" AS TEXT) LIKE ?)", {text_bind("%null%")}},
      {"starts and ends", group("AND", {clause("name", "StartsWith", "a"), clause("name", "EndsWith", "z", true)}),
       R"(("name"::text ILIKE $1 AND "name"::text NOT ILIKE $2))",
       "(CAST(`name` AS CHAR) LIKE ? AND CAST(`name` AS CHAR) NOT LIKE ?)",
       R"((CAST("name" AS TEXT) LIKE ? AND CAST("name" AS TEXT) NOT LIKE ?))", {text_bind("a%"), text_bind("%z")}},
      {"raw pattern: no percent, nothing bound", clause("name", "Contains", raw("'%' || 'x'")),
       R"("name"::text ILIKE ('%' || 'x'))", "CAST(`name` AS CHAR) LIKE ('%' || 'x')",
       R"(CAST("name" AS TEXT) LIKE ('%' || 'x'))", {}},
      {"raw with a second member is a plain value", clause("name", "Eq", json{{"raw", "1"}, {"x", 2}}),
       R"("name" = $1)", "`name` = ?", R"("name" = ?)", {text_bind(R"({"raw":"1","x":2})")}},
      {"raw holding a number is a plain value", clause("id", "Eq", json{{"raw", 1}}), "", "", "", {}},
      {"column missing from the kinds", clause("other", "Eq", 7), R"("other"::text = $1)",
       "CAST(`other` AS CHAR) = ?", R"(CAST("other" AS TEXT) = ?)", {text_bind("7")}},
      {"eq null binds a typed null", clause("id", "Eq", nullptr), R"("id" = $1)", "`id` = ?", R"("id" = ?)",
       {"0:null"}},
      {"negated comparisons",
       group("AND", {clause("id", "Eq", 1, true), clause("id", "Gt", 1, true), clause("id", "Gte", 1, true),
                     clause("id", "Lt", 1, true), clause("id", "Lte", 1, true)}),
       R"(("id" != $1 AND "id" <= $2 AND "id" < $3 AND "id" >= $4 AND "id" > $5))",
       "(`id` != ? AND `id` <= ? AND `id` < ? AND `id` >= ? AND `id` > ?)",
       R"(("id" != ? AND "id" <= ? AND "id" < ? AND "id" >= ? AND "id" > ?))",
       {int_bind(1), int_bind(1), int_bind(1), int_bind(1), int_bind(1)}},
      {"isnull on a vector", group("AND", {clause("embedding", "IsNull", 1), clause("vec", "IsNull", 1, true)}),
       R"(("embedding" IS NULL AND "vec" IS NOT NULL))", "(`embedding` IS NULL AND `vec` IS NOT NULL)",
       R"(("embedding" IS NULL AND "vec" IS NOT NULL))", {}},
      {"inet and cidr are cast on PostgreSQL",
       group("AND", {clause("addr", "Eq", "10.0.0.1"), clause("net", "In", json::array({"10.0.0.0/8"}))}),
       R"(("addr" = $1::inet AND "net" IN ($2::cidr)))", "(`addr` = ? AND `net` IN (?))",
       R"(("addr" = ? AND "net" IN (?)))", {text_bind("10.0.0.1"), text_bind("10.0.0.0/8")}},
      {"array compared as text", clause("tags", "In", json::array({"{1,2}", json::array({3})})),
       R"("tags"::text IN ($1, $2))", "CAST(`tags` AS CHAR) IN (?, ?)", R"(CAST("tags" AS TEXT) IN (?, ?))",
       {text_bind("{1,2}"), text_bind("[3]")}},
      {"uuid and date casts",
       group("AND", {clause("u", "Eq", "6f1c0b1e-0000-4000-8000-000000000001"), clause("d", "Lt", "2024-02-29")}),
       R"(("u" = $1::uuid AND "d" < $2::date))", "(`u` = ? AND `d` < CAST(? AS DATE))", R"(("u" = ? AND "d" < ?))",
       {"6:\"6f1c0b1e-0000-4000-8000-000000000001\"", "7:\"2024-02-29\""}},
      {"unicode column names pass", clause("größe", "Eq", "x"), R"("größe"::text = $1)", "CAST(`größe` AS CHAR) = ?",
       R"(CAST("größe" AS TEXT) = ?)", {text_bind("x")}},
  };
  for (const auto& c : cases) {
    // The expected texts are paired as pointers into the current row, which outlives this inner
    // loop, so no string is copied.
    for (const auto& [engine, expected] : {std::pair{DatabaseEngine::Postgres, &c.pg},
                                          std::pair{DatabaseEngine::Mysql, &c.mysql},
                                          std::pair{DatabaseEngine::Sqlite, &c.sqlite}}) {
      SCOPED_TRACE(c.name + " on " + std::string(schema::engine_name(engine)));
      // A new list for each engine, because the builder appends to it and PostgreSQL numbers on
      // from its size. A shared list would carry the binds of one engine into the check of the
      // next.
      std::vector<DbValue> binds;
      auto sql = build_filter_sql(node_of(c.node), binds, kinds, declared, dialect_for(engine));
      // The row is picked out by its name, so renaming it in the table without changing this line
      // sends it to the success checks below, where it fails.
      if (c.name == "raw holding a number is a plain value") {
        // {"raw": 1} is converted for the integer column, and refused as one
        ASSERT_FALSE(sql.has_value());
        EXPECT_EQ(sql.error().display(), R"(Invalid parameter: cannot parse {"raw":1} as Integer)");
        // Skips the comparison with the row's empty texts, which stand for no result here.
        continue;
      }
      ASSERT_TRUE(sql.has_value()) << sql.error().display();
      EXPECT_EQ(*sql, *expected);
      // Compares order, type and value at once. Order matters most for `?`, which carries no
      // number to tie it to its value.
      EXPECT_EQ(describe(binds), c.binds);
    }
  }
}

// A filter may follow other parts of a statement that have bound values of their own. PostgreSQL
// alone shows this in the text, since the other two write the same ? at any position.
TEST(FilterSql, PlaceholdersContinueAfterValuesAlreadyBound) {
  std::vector<DbValue> binds{DbValue::Int{1}, DbValue::Int{2}};
  // With two values already bound, 5 becomes the third and gets $3, the raw 6 is written in
  // parentheses and takes no number, and 7 gets $4. Numbering by position in the array would give
  // $5 for the 7.
  auto sql = build_filter_sql(node_of(clause("id", "In", json::array({5, raw("6"), 7}))), binds, kinds, declared,
                              dialect_for(DatabaseEngine::Postgres));
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(*sql, R"("id" IN ($3, (6), $4))");
  // Two earlier values plus 5 and 7; the raw element adds none.
  EXPECT_EQ(binds.size(), 4U);
}

// A tree the builder must turn down, with the same message on every engine.
struct Refusal {
  std::string name;
  json node;
  std::string message;  // the display text
  // Values appended before the refusal stay in the list, as it is not rolled back. A Between of 1
  // and a bad raw end leaves one value, and an In that fails at its third element leaves two.
  std::size_t binds_after = 0;
};

// Checks the full display text, since it names the column or repeats the offending input, and also
// how far the builder got before it stopped.
TEST(FilterSql, RefusalsWithTheirTexts) {
  const std::string raw_msg = "Invalid parameter: raw filter value cannot contain ';', '--', or '/*': ";
  // Building runs from left to right and ends at the first failure. In the last row id = 1 is
  // bound, then the name `na me` is refused, and "abc" is never looked at. The timestamp row stops
  // at its first element, because a date without a time does not parse as a Timestamp, so it
  // leaves nothing bound. The name with a NUL is built with an explicit length of 3, as the
  // literal alone would end at the a.
  const std::vector<Refusal> cases = {
      {"between of one", clause("id", "Between", json::array({1})),
       "Invalid parameter: 'Between' filter on column 'id' requires a 2-element array [from, to]"},
      {"between of three", clause("id", "Between", json::array({1, 2, 3})),
       "Invalid parameter: 'Between' filter on column 'id' requires a 2-element array [from, to]"},
      {"between on an object", clause("id", "Between", json{{"from", 1}, {"to", 2}}),
       "Invalid parameter: 'Between' filter on column 'id' requires a 2-element array [from, to]"},
      {"in on a non-array", clause("id", "In", 5), "Invalid parameter: 'In' filter on column 'id' requires an array value"},
      {"in on a string", clause("id", "In", "1,2"),
       "Invalid parameter: 'In' filter on column 'id' requires an array value"},
      {"raw semicolon", clause("id", "Eq", raw("a;b")), raw_msg + "a;b"},
      {"raw line comment", clause("id", "Eq", raw("a--b")), raw_msg + "a--b"},
      {"raw block comment", clause("id", "Eq", raw("a/*b")), raw_msg + "a/*b"},
      {"raw MariaDB executable comment", clause("id", "Gt", raw("1 /*! OR 1=1 */")), raw_msg + "1 /*! OR 1=1 */"},
      {"raw in a pattern", clause("name", "Like", raw("'x'; DROP TABLE t")), raw_msg + "'x'; DROP TABLE t"},
      {"raw inside between", clause("id", "Between", json::array({1, raw("2;")})), raw_msg + "2;", 1},
      {"raw inside in after a bound value", clause("id", "In", json::array({1, 2, raw("3 -- x")})),
       raw_msg + "3 -- x", 2},
      {"eq on a declared vector", clause("embedding", "Eq", "[1,2,3]"),
       "Invalid parameter: vector column 'embedding' supports null filters only"},
      {"empty on a vector kind", clause("vec", "Empty", nullptr),
       "Invalid parameter: vector column 'vec' supports null filters only"},
      {"column with a space", clause("na me", "Eq", 1), "Invalid parameter: Invalid identifier: na me"},
      {"column with a double quote", clause("a\"b", "Eq", 1), "Invalid parameter: Invalid identifier: a\"b"},
      {"column with a backtick", clause("a`b", "IsNull", 1), "Invalid parameter: Invalid identifier: a`b"},
      {"column with a backslash", clause("a\\b", "Eq", 1), "Invalid parameter: Invalid identifier: a\\b"},
      {"column with a comment", clause("a--b", "Eq", 1), "Invalid parameter: Invalid identifier: a--b"},
      {"column with a NUL", clause(std::string("a\0b", 3), "Eq", 1),
       "Invalid parameter: Invalid identifier: " + std::string("a\0b", 3)},
      {"column with a dot", clause("public.id", "Eq", 1), "Invalid parameter: Invalid identifier: public.id"},
      {"value not an integer", clause("id", "Eq", "abc"), R"(Invalid parameter: cannot parse "abc" as Integer)"},
      {"second element not a timestamp", clause("created_at", "Between", json::array({"2024-01-01", "soon"})),
       R"(Invalid parameter: cannot parse "2024-01-01" as Timestamp)"},
      {"the first failing child ends the group",
       group("AND", {clause("id", "Eq", 1), clause("na me", "Eq", 2), clause("id", "Eq", "abc")}),
       "Invalid parameter: Invalid identifier: na me", 1},
  };
  for (const auto& c : cases) {
    for (const auto engine : {DatabaseEngine::Postgres, DatabaseEngine::Mysql, DatabaseEngine::Sqlite}) {
      SCOPED_TRACE(c.name + " on " + std::string(schema::engine_name(engine)));
      std::vector<DbValue> binds;
      auto sql = build_filter_sql(node_of(c.node), binds, kinds, declared, dialect_for(engine));
      // If a tree is accepted by mistake, the message shows the SQL that was built for it.
      ASSERT_FALSE(sql.has_value()) << *sql;
      EXPECT_EQ(sql.error().kind(), AppError::Kind::InvalidParameter);
      EXPECT_EQ(sql.error().display(), c.message);
      // Guards against a value being bound before its check, which the message alone would not
      // reveal.
      EXPECT_EQ(binds.size(), c.binds_after);
    }
  }
}

// The check is a plain search for character sequences and does not read SQL quoting.
TEST(FilterSql, RawValueCheckLooksForThreeSequencesOnly) {
  for (std::string_view ok : {"a-b", "a - - b", "a/b", "'*/'", "x /", "\\'", "naïve ünïcode", "1 # 2",
                              "\"quoted\" || 'x'"}) {
    EXPECT_TRUE(validate_raw(ok).has_value()) << ok;
  }
  // "'; '" is refused although its semicolon sits inside a string literal. The last entry has a
  // hyphen, the three UTF-8 bytes of a long dash, then two hyphens, and only that final pair
  // matches.
  for (std::string_view bad : {";", "--", "/*", "a;", "x--", "/*!50000 SELECT*/", "'; '", "-\xE2\x80\x94--"}) {
    auto r = validate_raw(bad);
    // Must end the test on failure, because the next check reads the error, which exists only when
    // the value was refused.
    ASSERT_FALSE(r.has_value()) << bad;
    // The message repeats the whole input and not just the sequence that was found.
    EXPECT_EQ(r.error().display(),
              "Invalid parameter: raw filter value cannot contain ';', '--', or '/*': " + std::string(bad));
  }
}

}  // namespace
}  // namespace vellumdock::db::query_engine
