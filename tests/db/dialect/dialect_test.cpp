/*
 * Runs the PostgreSQL, MySQL and SQLite dialects through the shared QueryDialect interface and
 * compares the SQL text they generate with literals. The dialects come from dialect_for, so a
 * table row needs just an operation and three expected strings. Write casts and the search path
 * belong to PostgreSQL, and the tests pin the empty results of the other two as well. Further
 * tests go the other way, from a node id back to its parts and from a declared type to a
 * ColumnKind.
 */
#include "db/schema/traits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "db/mysql/dialect.hpp"
#include "db/postgres/dialect.hpp"
#include "db/sqlite/dialect.hpp"

namespace vellumdock::db::schema {
namespace {

using types::ColumnKind;

// Holding a reference is enough here: dialect_for hands out the same object for an engine on
// repeated calls, which TableIsIndexedByEngine checks by address.
const QueryDialect& pg() { return dialect_for(DatabaseEngine::Postgres); }
const QueryDialect& my() { return dialect_for(DatabaseEngine::Mysql); }
const QueryDialect& lite() { return dialect_for(DatabaseEngine::Sqlite); }

// Expected output of one operation on PostgreSQL, MySQL and SQLite.
struct PerEngine {
  std::string label;
  // A lambda without captures converts to this plain function pointer, so a row must take all it
  // needs from the dialect argument and its own literals.
  std::string (*op)(const QueryDialect&);
  std::string postgres, mysql, sqlite;
};

TEST(Dialect, TableIsIndexedByEngine) {
  for (auto engine : {DatabaseEngine::Postgres, DatabaseEngine::Mysql, DatabaseEngine::Sqlite}) {
    EXPECT_EQ(dialect_for(engine).engine(), engine);
    EXPECT_EQ(&dialect_for(engine), &dialect_for(engine)) << "one object per engine";
  }
  // dynamic_cast on a pointer yields null when the object is of another class. This ties the entry
  // to its concrete dialect; the engine() check alone would accept a wrong class that reports the
  // right value.
  EXPECT_NE(dynamic_cast<const postgres::PostgresDialect*>(&pg()), nullptr);
  EXPECT_NE(dynamic_cast<const mysql::MysqlDialect*>(&my()), nullptr);
  EXPECT_NE(dynamic_cast<const sqlite::SqliteDialect*>(&lite()), nullptr);
}

TEST(Dialect, TextOperationsPerEngine) {
  // An identifier is quoted by doubling the engine's own quote character and leaving the other
  // kind alone: a"b becomes "a""b" on PostgreSQL and SQLite, but `a"b` on MySQL. An empty name
  // still yields a pair of quotes. qualify_table quotes the two parts separately, so the dot stays
  // outside the quotes, while node_id joins the raw names.
  const PerEngine cases[] = {
      {"quote plain", [](const QueryDialect& d) { return d.quote_ident("users"); },
       R"("users")", "`users`", R"("users")"},
      {"quote embedded double quote", [](const QueryDialect& d) { return d.quote_ident("a\"b"); },
       R"("a""b")", "`a\"b`", R"("a""b")"},
      {"quote embedded backtick", [](const QueryDialect& d) { return d.quote_ident("a`b"); },
       R"("a`b")", "`a``b`", R"("a`b")"},
      {"quote empty", [](const QueryDialect& d) { return d.quote_ident(""); }, R"("")", "``",
       R"("")"},
      {"quote keeps other bytes", [](const QueryDialect& d) { return d.quote_ident("ä 'x'.y"); },
       "\"ä 'x'.y\"", "`ä 'x'.y`", "\"ä 'x'.y\""},
      {"qualify", [](const QueryDialect& d) { return d.qualify_table("public", "users"); },
       R"("public"."users")", "`public`.`users`", R"("public"."users")"},
      {"qualify with quotes", [](const QueryDialect& d) { return d.qualify_table("s\"`", "t\"`"); },
       R"("s""`"."t""`")", "`s\"```.`t\"```", R"("s""`"."t""`")"},
      {"placeholder", [](const QueryDialect& d) { return d.param_placeholder(3); }, "$3", "?", "?"},
      {"placeholder wide", [](const QueryDialect& d) { return d.param_placeholder(65535); },
       "$65535", "?", "?"},
      {"cast timestamp_tz", [](const QueryDialect& d) { return d.param_cast(2, ColumnKind::TimestampTz); },
       "$2::timestamptz", "?", "?"},
      {"cast timestamp", [](const QueryDialect& d) { return d.param_cast(1, ColumnKind::Timestamp); },
       "$1::timestamp", "CAST(? AS DATETIME)", "?"},
      {"cast date", [](const QueryDialect& d) { return d.param_cast(4, ColumnKind::Date); },
       "$4::date", "CAST(? AS DATE)", "?"},
      {"cast uuid", [](const QueryDialect& d) { return d.param_cast(1, ColumnKind::Uuid); },
       "$1::uuid", "?", "?"},
      {"cast time", [](const QueryDialect& d) { return d.param_cast(1, ColumnKind::Time); },
       "$1::time", "?", "?"},
      {"cast time_tz", [](const QueryDialect& d) { return d.param_cast(1, ColumnKind::TimeTz); },
       "$1::timetz", "?", "?"},
      {"cast interval", [](const QueryDialect& d) { return d.param_cast(1, ColumnKind::Interval); },
       "$1", "?", "?"},
      {"cast text", [](const QueryDialect& d) { return d.param_cast(7, ColumnKind::Text); }, "$7",
       "?", "?"},
      {"text cast", [](const QueryDialect& d) { return d.column_text_cast("a\"b`c"); },
       R"("a""b`c"::text)", "CAST(`a\"b``c` AS CHAR)", R"(CAST("a""b`c" AS TEXT))"},
      {"node id", [](const QueryDialect& d) { return d.node_id("public", "orders"); },
       "public.orders", "public.orders", "public.orders"},
      {"ilike", [](const QueryDialect& d) { return std::string(d.ilike_keyword()); }, "ILIKE",
       "LIKE", "LIKE"},
      {"count", [](const QueryDialect& d) { return std::string(d.count_bigint()); },
       "COUNT(*)::bigint", "COUNT(*)", "COUNT(*)"},
      {"format as text", [](const QueryDialect& d) { return d.format_as_text("a + \"b\""); },
       "format('%s', a + \"b\")", "CAST(a + \"b\" AS CHAR)", "CAST(a + \"b\" AS TEXT)"},
      {"returning", [](const QueryDialect& d) { return std::string(d.supports_returning() ? "yes" : "no"); },
       "yes", "no", "yes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(pg()), c.postgres) << c.label;
    EXPECT_EQ(c.op(my()), c.mysql) << c.label;
    EXPECT_EQ(c.op(lite()), c.sqlite) << c.label;
  }
}

TEST(Dialect, EveryKindHasAPostgresParamCast) {
  // Only the six kinds uuid .. timestamp_tz carry a cast; every other kind is the plain marker.
  for (int k = 0; k <= static_cast<int>(ColumnKind::Unknown); ++k) {
    // Assumes the enumerators run without gaps from 0 to Unknown; a kind declared after Unknown
    // would not be visited.
    const auto kind = static_cast<ColumnKind>(k);
    const auto out = pg().param_cast(9, kind);
    // Compares positions in the enum, so it depends on the declaration order of ColumnKind: moving
    // a kind into or out of the stretch from Uuid to TimestampTz changes what is expected here.
    const bool cast = kind >= ColumnKind::Uuid && kind <= ColumnKind::TimestampTz;
    EXPECT_EQ(out.starts_with("$9::"), cast) << out;
    if (!cast) {
      EXPECT_EQ(out, "$9");
    }
    EXPECT_EQ(lite().param_cast(9, kind), "?");
  }
}

TEST(Dialect, PostgresWriteCast) {
  struct Case {
    ColumnKind kind;
    std::optional<std::string_view> declared;
    std::string expected;
  };
  // An array's declared type is mapped to a cast name: integer[] gives ::int4[], while jsonb[] and
  // a missing type fall back to ::text[]. Vector and Unknown repeat the declared text as it
  // stands, spaces included, and give no cast without one. Interval and Cidr get their cast even
  // when no type is declared.
  const Case cases[] = {
      {ColumnKind::Array, std::nullopt, "::text[]"},
      {ColumnKind::Array, "integer[]", "::int4[]"},
      {ColumnKind::Array, "bigint[]", "::int8[]"},
      {ColumnKind::Array, "timestamp with time zone[]", "::timestamptz[]"},
      {ColumnKind::Array, "jsonb[]", "::text[]"},
      {ColumnKind::Vector, "vector(3)", "::vector(3)"},
      {ColumnKind::Vector, std::nullopt, ""},
      {ColumnKind::Unknown, " my_type ", ":: my_type "},
      {ColumnKind::Unknown, std::nullopt, ""},
      {ColumnKind::Json, "jsonb", ""},
      {ColumnKind::Interval, "interval", "::interval"},
      {ColumnKind::Interval, std::nullopt, "::interval"},
      {ColumnKind::Text, "text", ""},
      {ColumnKind::Inet, "inet", "::inet"},
      {ColumnKind::Cidr, std::nullopt, "::cidr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pg().write_cast(c.kind, c.declared), c.expected)
        << static_cast<int>(c.kind) << " " << c.declared.value_or("<none>");
    EXPECT_EQ(my().write_cast(c.kind, c.declared), "");
    EXPECT_EQ(lite().write_cast(c.kind, c.declared), "");
  }
}

TEST(Dialect, ParseNodeIdSplitsAtFirstDot) {
  using Pair = std::pair<std::string_view, std::string_view>;
  struct Case {
    std::string_view id;
    std::optional<Pair> expected;
  };
  // The first dot splits, so later ones belong to the second part: a.b.c gives a and b.c. An empty
  // part is accepted on either side; the result is missing just when the id has no dot.
  const Case cases[] = {
      {"public.orders", Pair{"public", "orders"}},
      {"a.b.c", Pair{"a", "b.c"}},
      {".x", Pair{"", "x"}},
      {"x.", Pair{"x", ""}},
      {".", Pair{"", ""}},
      {"orders", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto* d : {&pg(), &my(), &lite()}) {
    for (const auto& c : cases) EXPECT_EQ(d->parse_node_id(c.id), c.expected) << c.id;
  }
  // The parts are slices of the argument, and the pair inverts node_id.
  const std::string id = pg().node_id("sales", "q1.totals");
  // id is a named string because the parts point into it; parsing a temporary would leave them
  // dangling after this statement.
  const auto parts = pg().parse_node_id(id);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first.data(), id.data());
  // The round trip holds as long as the first name has no dot: a.b and c would join to a.b.c and
  // split into a and b.c. The parentheses around Pair keep the macro from reading the comma in the
  // braces as an argument separator.
  EXPECT_EQ(*parts, (Pair{"sales", "q1.totals"}));
}

TEST(Dialect, SearchPath) {
  // SET LOCAL lasts until the current transaction ends, so the statement has to run inside the
  // transaction it is meant for.
  EXPECT_EQ(pg().set_search_path_sql("sales"), R"(SET LOCAL search_path TO "sales", public)");
  EXPECT_EQ(pg().set_search_path_sql("a\"b"), R"(SET LOCAL search_path TO "a""b", public)");
  EXPECT_EQ(my().set_search_path_sql("sales"), std::nullopt);
  EXPECT_EQ(lite().set_search_path_sql("sales"), std::nullopt);
}

TEST(Dialect, CanonicalizeTypeIsTheEngineClassifier) {
  EXPECT_EQ(pg().canonicalize_type("character varying(255)"), ColumnKind::Text);
  EXPECT_EQ(pg().canonicalize_type("int4"), ColumnKind::Unknown);
  EXPECT_EQ(my().canonicalize_type("TinyInt"), ColumnKind::Integer);
  EXPECT_EQ(my().canonicalize_type("bit"), ColumnKind::Boolean);
  // SQLite's affinity rule looks for INT anywhere in the declared type, and POINT contains it.
  EXPECT_EQ(lite().canonicalize_type("POINT"), ColumnKind::Integer);
  EXPECT_EQ(lite().canonicalize_type(""), ColumnKind::Text);
}

}  // namespace
}  // namespace vellumdock::db::schema
