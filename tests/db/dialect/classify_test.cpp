/*
 * Pins how type names from PostgreSQL, MySQL and SQLite are sorted into column kinds, both as
 * declared in a schema and as reported on the wire. The plain tables go through one helper that
 * takes the classifier as a function pointer, while typmod stripping, pgvector names and array
 * elements have loops of their own. Declared and wire names have separate classifiers with
 * different rules: PostgreSQL's "int4" is unknown as a declared type, but "INT4" is an integer on
 * the wire. The last two tests check that the locale has no influence and that SQLite's two
 * classifiers agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <unicode/locid.h>

#include "db/mysql/dialect.hpp"
#include "db/mysql/types.hpp"
#include "db/postgres/decode.hpp"
#include "db/postgres/dialect.hpp"
#include "db/postgres/types.hpp"
#include "db/sqlite/dialect.hpp"
#include "db/sqlite/types.hpp"

namespace vellumdock::db {
namespace {

using types::ArrayElemKind;
using types::ColumnKind;
using K = ColumnKind;

// Holds a view, not a copy, which works because the names are string literals and live for the
// whole program.
struct KindCase {
  std::string_view name;
  ColumnKind kind;
};

// Compares the spellings of the kinds and not the enum values, so a failure prints readable names.
// EXPECT lets the loop go on, so one run reports each wrong name in the table, with the label
// telling which classifier was called.
void expect_kinds(ColumnKind (*classify)(std::string_view), const std::vector<KindCase>& cases,
                  std::string_view label) {
  for (const auto& c : cases) {
    EXPECT_EQ(types::spelling(classify(c.name)), types::spelling(c.kind))
        << label << "(\"" << c.name << "\")";
  }
}

TEST(Classify, StripPgTypmod) {
  struct Case {
    std::string_view name, expected;
    // True when a part was cut out and the rest had to be joined into a new string; false when the
    // result still views the caller's characters.
    bool copied;
  };
  // Only the first "(" and the first ")" after it are removed with what lies between, and the text
  // on both sides is joined: "a(1)b(2)" loses "(1)" and gives "ab(2)". Without such a pair the
  // name comes back whole.
  const Case cases[] = {
      {"character varying(255)", "character varying", true},
      {"numeric(10,2)[]", "numeric[]", true},
      {"timestamp(3) with time zone", "timestamp with time zone", true},
      {"a(1)b(2)", "ab(2)", true},
      {"x)(y", "x)(y", false},  // no ")" after the "("
      {"varchar", "varchar", false},
      {"foo(1", "foo(1", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    const auto out = postgres::strip_pg_typmod(c.name);
    EXPECT_EQ(out.view(), c.expected) << c.name;
    EXPECT_EQ(out.is_copy(), c.copied) << c.name;
    if (!c.copied) {
      // Equal pointers prove that the result refers to the input itself, so in this case the input
      // has to outlive it.
      EXPECT_EQ(out.view().data(), c.name.data()) << "no copy for " << c.name;
    }
  }
}

TEST(Classify, PostgresDeclaredTypes) {
  // Names match in exact lower case after the typmod is removed, so "Integer" and " integer" are
  // unknown. Arrays are found by a "[]" at the end or a capital "ARRAY" at the start, which is why
  // "ARRAYX" counts and "array" does not. "vector(3)[]" is a Vector, so the pgvector check has to
  // win over the array check.
  expect_kinds(&postgres::PostgresDialect::column_kind_from_pg_type,
               {
                   {"int", K::Integer}, {"integer", K::Integer}, {"smallint", K::Integer},
                   {"bigint", K::Integer}, {"serial", K::Integer}, {"bigserial", K::Integer},
                   {"smallserial", K::Integer}, {"real", K::Float}, {"double precision", K::Float},
                   {"numeric", K::Numeric}, {"decimal", K::Numeric}, {"money", K::Numeric},
                   {"numeric(10,2)", K::Numeric}, {"text", K::Text}, {"name", K::Text},
                   {"char", K::Text}, {"bpchar", K::Text}, {"citext", K::Text},
                   {"character", K::Text}, {"character varying", K::Text},
                   {"character varying(255)", K::Text}, {"character(1)", K::Text},
                   {"boolean", K::Boolean}, {"uuid", K::Uuid}, {"date", K::Date},
                   {"time without time zone", K::Time}, {"time(3) without time zone", K::Time},
                   {"time with time zone", K::TimeTz},
                   {"timestamp without time zone", K::Timestamp},
                   {"timestamp(6) without time zone", K::Timestamp},
                   {"timestamp with time zone", K::TimestampTz},
                   {"timestamp(3) with time zone", K::TimestampTz}, {"interval", K::Interval},
                   {"json", K::Json}, {"jsonb", K::Json}, {"inet", K::Inet}, {"cidr", K::Cidr},
                   // pgvector, arrays and the traps
                   {"vector(3)", K::Vector}, {"halfvec(4)", K::Vector}, {"sparsevec", K::Vector},
                   {"vector(3)[]", K::Vector}, {"public.vector", K::Vector},
                   {"integer[]", K::Array}, {"numeric(10,2)[]", K::Array}, {"[]", K::Array},
                   {"ARRAY", K::Array}, {"ARRAYX", K::Array}, {"ARRA", K::Unknown},
                   {"array", K::Unknown}, {"int4", K::Unknown}, {"bool", K::Unknown},
                   {"varchar", K::Unknown}, {"timestamptz", K::Unknown}, {"timetz", K::Unknown},
                   {"Integer", K::Unknown}, {"TEXT", K::Unknown}, {" integer", K::Unknown},
                   {"]", K::Unknown}, {"", K::Unknown}, {"__vector", K::Unknown},
               },
               "column_kind_from_pg_type");
}

TEST(Classify, PgvectorBaseType) {
  struct Case {
    std::string_view name;
    // Empty when the name is no pgvector type. An empty optional equals only another empty one, so
    // a wrong match cannot slip through as equal.
    std::optional<std::string_view> base;
  };
  // Case, outer spaces, a schema, quotes, a typmod, one leading underscore and one "[]" are all
  // ignored: "ext . vector ( 3 ) [ ]" loses its brackets, its typmod and its schema and leaves
  // "vector". A second underscore or a second "[]" is one too many, yet one of each together is
  // accepted, as in "_vector[]". Invalid UTF-8 gives no match.
  const Case cases[] = {
      {"vector", "vector"},          {"VECTOR(3)", "vector"},
      {" vector ", "vector"},        {"public.vector", "vector"},
      {"\"public\".\"vector\"", "vector"}, {"_vector", "vector"},
      {"vector[]", "vector"},        {"\t_VECTOR(3)\u00A0", "vector"},
      {"ext . vector ( 3 ) [ ]", "vector"}, {"halfvec(16)", "halfvec"},
      {"HalfVec", "halfvec"},        {"sparsevec(1000)", "sparsevec"},
      {"_sparsevec", "sparsevec"},   {"vectors", std::nullopt},
      {"my_vector", std::nullopt},   {"__vector", std::nullopt},
      {"vector[][]", std::nullopt},  {"_vector[]", "vector"},
      {"", std::nullopt},            {"vec\xFFtor", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(postgres::pgvector_base_type(c.name), c.base) << c.name;
}

TEST(Classify, PostgresArrayElements) {
  struct Case {
    std::string_view name;
    ArrayElemKind elem;
  };
  using E = ArrayElemKind;
  // More aliases are known here than for plain columns: "float4[]" and "timetz[]" have an element
  // kind. Small integers share Int4, and a bare "int8" works without brackets. Only one "[]" comes
  // off, so "integer[][]" leaves "integer[]", which is unknown. The "ARRAY" form needs a space
  // after the word, so "ARRAYinteger" is unknown too.
  const Case cases[] = {
      {"integer[]", E::Int4}, {"int[]", E::Int4}, {"int2[]", E::Int4}, {"smallint[]", E::Int4},
      {"serial[]", E::Int4}, {"bigint[]", E::Int8}, {"oid[]", E::Int8}, {"int8", E::Int8},
      {"real[]", E::Float4}, {"float4[]", E::Float4}, {"double precision[]", E::Float8},
      {"bool[]", E::Bool}, {"boolean[]", E::Bool}, {"uuid[]", E::Uuid},
      {"numeric(10,2)[]", E::Numeric}, {"decimal[]", E::Numeric}, {"date[]", E::Date},
      {"time[]", E::Time}, {"time without time zone[]", E::Time}, {"timetz[]", E::TimeTz},
      {"time with time zone[]", E::TimeTz}, {"timestamp(3) without time zone[]", E::Timestamp},
      {"timestamp with time zone[]", E::TimestampTz}, {"timestamptz[]", E::TimestampTz},
      {"character varying(20)[]", E::Text}, {"text[]", E::Text}, {"citext[]", E::Text},
      {" text []", E::Text}, {"ARRAY integer", E::Int4}, {"ARRAY  integer ", E::Int4},
      {"ARRAYinteger", E::Unknown}, {"jsonb[]", E::Unknown}, {"interval[]", E::Unknown},
      {"money[]", E::Unknown}, {"integer[][]", E::Unknown}, {"[]", E::Unknown},
      {"", E::Unknown}, {"Integer[]", E::Unknown},
  };
  for (const auto& c : cases) {
    // Compared by PostgreSQL name first for a readable failure, then by value below, which would
    // also catch two different kinds that share a name.
    EXPECT_EQ(types::array_elem_pg_name(postgres::PostgresDialect::array_elem_from_pg_type(c.name)),
              types::array_elem_pg_name(c.elem))
        << c.name;
    EXPECT_EQ(postgres::PostgresDialect::array_elem_from_pg_type(c.name), c.elem) << c.name;
  }
}

TEST(Classify, MysqlDeclaredTypes) {
  // Case does not matter, but the whole name must match: a length or "unsigned" makes it unknown,
  // as in "tinyint(1)" and "int unsigned". Note that "bit" is a Boolean here, while the wire
  // classifier further down takes "BIT" as Text.
  expect_kinds(&mysql::MysqlDialect::column_kind_from_mysql_type,
               {
                   {"int", K::Integer}, {"tinyint", K::Integer}, {"TinyInt", K::Integer},
                   {"smallint", K::Integer}, {"mediumint", K::Integer}, {"integer", K::Integer},
                   {"BIGINT", K::Integer}, {"real", K::Float}, {"float", K::Float},
                   {"double", K::Float}, {"dec", K::Numeric}, {"fixed", K::Numeric},
                   {"decimal", K::Numeric}, {"numeric", K::Numeric}, {"char", K::Text},
                   {"VARCHAR", K::Text}, {"varchar", K::Text}, {"text", K::Text},
                   {"tinytext", K::Text}, {"mediumtext", K::Text}, {"longtext", K::Text},
                   {"enum", K::Text}, {"set", K::Text}, {"binary", K::Text}, {"varbinary", K::Text},
                   {"blob", K::Text}, {"tinyblob", K::Text}, {"mediumblob", K::Text},
                   {"longblob", K::Text}, {"bit", K::Boolean}, {"bool", K::Boolean},
                   {"boolean", K::Boolean}, {"date", K::Date}, {"time", K::Time},
                   {"datetime", K::Timestamp}, {"timestamp", K::Timestamp}, {"JSON", K::Json},
                   {"year", K::Unknown}, {"geometry", K::Unknown}, {"tinyint(1)", K::Unknown},
                   {"int unsigned", K::Unknown}, {"varchar(255)", K::Unknown},
                   {" int", K::Unknown}, {"", K::Unknown}, {"uuid", K::Unknown},
               },
               "column_kind_from_mysql_type");
}

TEST(Classify, SqliteDeclaredTypes) {
  // Some rules look for a piece of the name and others for all of it. "POINT" and "INTERVAL" are
  // integers because they contain "int", whereas "date " with its trailing space is not a date. An
  // empty type counts as Text, unlike in the other two dialects, where it is unknown.
  expect_kinds(&sqlite::SqliteDialect::column_kind_from_sqlite_type,
               {
                   {"", K::Text}, {"INTEGER PRIMARY KEY", K::Integer}, {"bigint", K::Integer},
                   {"POINT", K::Integer}, {"INTERVAL", K::Integer}, {"BOOLEAN", K::Boolean},
                   {"VARCHAR(40)", K::Text}, {"NCHAR", K::Text}, {"CLOB", K::Text},
                   {"BLOB", K::Text}, {"text", K::Text}, {"DOUBLE PRECISION", K::Float},
                   {"REAL", K::Float}, {"FLOAT", K::Float}, {"DECIMAL(10,2)", K::Numeric},
                   {"NUMERIC", K::Numeric}, {"DATE", K::Date}, {"date ", K::Unknown},
                   {"DATETIME", K::Timestamp}, {"TIMESTAMP WITH TIME ZONE", K::Timestamp},
                   {"TIME", K::Time}, {"TIME ", K::Unknown}, {"JSON", K::Json},
                   {"JSONB", K::Json}, {"UUID", K::Unknown}, {" ", K::Unknown},
                   // the order decides: "int" before "char", "char" before "json"
                   {"CHARINT", K::Integer}, {"JSON_TEXT", K::Text},
                   // a capital dotted I lower-cases to "i" plus a combining dot: no "int"
                   {"\u0130NT", K::Unknown},
               },
               "column_kind_from_sqlite_type");
}

TEST(Classify, PostgresWireTypes) {
  // Wire names are matched in capitals, so "int4" is unknown, but pgvector names are accepted in
  // either case. A leading "_" marks an array, even alone. "_vector" is still a Vector because
  // pgvector is recognized ahead of that rule, while "__vector" is no pgvector name and falls
  // through to Array. "INET" and "CIDR" are unknown here although their declared forms have kinds.
  expect_kinds(&postgres::column_kind_from_pg_wire_type,
               {
                   {"OID", K::Integer}, {"INT2", K::Integer}, {"INT4", K::Integer},
                   {"INT8", K::Integer}, {"FLOAT4", K::Float}, {"FLOAT8", K::Float},
                   {"NUMERIC", K::Numeric}, {"MONEY", K::Numeric}, {"TEXT", K::Text},
                   {"CHAR", K::Text}, {"NAME", K::Text}, {"BPCHAR", K::Text},
                   {"CITEXT", K::Text}, {"VARCHAR", K::Text}, {"BOOL", K::Boolean},
                   {"UUID", K::Uuid}, {"DATE", K::Date}, {"TIME", K::Time},
                   {"TIMETZ", K::TimeTz}, {"TIMESTAMP", K::Timestamp},
                   {"TIMESTAMPTZ", K::TimestampTz}, {"INTERVAL", K::Interval},
                   {"JSON", K::Json}, {"JSONB", K::Json}, {"vector", K::Vector},
                   {"_vector", K::Vector}, {"HALFVEC", K::Vector}, {"_INT4", K::Array},
                   {"INT4[]", K::Array}, {"_", K::Array}, {"[]", K::Array}, {"__vector", K::Array},
                   {"INET", K::Unknown}, {"CIDR", K::Unknown}, {"int4", K::Unknown},
                   {"", K::Unknown}, {"]", K::Unknown},
               },
               "column_kind_from_pg_wire_type");
}

TEST(Classify, MysqlWireTypes) {
  // An exact match in capitals, with the unsigned types listed as names of their own. "BIGINT
  // UNSIGNED" with two spaces is therefore unknown, and so is the lower-case "bigint" that the
  // declared classifier would accept.
  expect_kinds(&mysql::column_kind_from_mysql_wire_type,
               {
                   {"INT", K::Integer}, {"TINYINT", K::Integer}, {"SMALLINT", K::Integer},
                   {"MEDIUMINT", K::Integer}, {"BIGINT", K::Integer}, {"INT UNSIGNED", K::Integer},
                   {"TINYINT UNSIGNED", K::Integer}, {"SMALLINT UNSIGNED", K::Integer},
                   {"MEDIUMINT UNSIGNED", K::Integer}, {"BIGINT UNSIGNED", K::Integer},
                   {"FLOAT", K::Float}, {"DOUBLE", K::Float}, {"DECIMAL", K::Numeric},
                   {"CHAR", K::Text}, {"VARCHAR", K::Text}, {"TEXT", K::Text},
                   {"TINYTEXT", K::Text}, {"MEDIUMTEXT", K::Text}, {"LONGTEXT", K::Text},
                   {"ENUM", K::Text}, {"SET", K::Text}, {"BIT", K::Text}, {"BINARY", K::Text},
                   {"VARBINARY", K::Text}, {"BLOB", K::Text}, {"TINYBLOB", K::Text},
                   {"MEDIUMBLOB", K::Text}, {"LONGBLOB", K::Text}, {"BOOLEAN", K::Boolean},
                   {"DATE", K::Date}, {"TIME", K::Time}, {"DATETIME", K::Timestamp},
                   {"TIMESTAMP", K::Timestamp}, {"JSON", K::Json}, {"YEAR", K::Unknown},
                   {"bigint", K::Unknown}, {"BIGINT  UNSIGNED", K::Unknown}, {"", K::Unknown},
               },
               "column_kind_from_mysql_wire_type");
}

TEST(Classify, SqliteWireTypes) {
  // A name missing from the wire table is passed on to the declared-type rules, which ignore case
  // and lengths. That is how "Decimal(10,2)" becomes Numeric and an empty name becomes Text.
  expect_kinds(&sqlite::column_kind_from_sqlite_wire_type,
               {
                   {"NULL", K::Unknown}, {"INTEGER", K::Integer}, {"REAL", K::Float},
                   {"TEXT", K::Text}, {"BLOB", K::Text}, {"BOOLEAN", K::Boolean},
                   {"DATE", K::Date}, {"TIME", K::Time}, {"DATETIME", K::Timestamp},
                   {"INT2", K::Integer}, {"NUMERIC", K::Numeric}, {"JSON", K::Json},
                   {"CLOB", K::Text},
                   // not in the table: the declared-type rules
                   {"integer", K::Integer}, {"null", K::Unknown}, {"", K::Text},
                   {"varchar(40)", K::Text}, {"Decimal(10,2)", K::Numeric},
               },
               "column_kind_from_sqlite_wire_type");
}

TEST(Classify, LowerCasingIgnoresTheProcessLocale) {
  // In a Turkish locale "I" lower-cases to a dotless i; the classifiers must not follow it.
  const icu::Locale saved = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  // Changes ICU's default for the whole process, not just for this test. Under Turkish rules "INT"
  // would turn into "ınt", which matches no integer name.
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // Both results are kept in variables so that classification happens under the Turkish default
  // and the checks only after it is undone.
  const auto mysql_int = mysql::MysqlDialect::column_kind_from_mysql_type("INT");
  const auto sqlite_int = sqlite::SqliteDialect::column_kind_from_sqlite_type("INTEGER");
  // Restored ahead of the checks, so later tests run under the original locale whatever the
  // outcome. ICU calls do nothing when handed a failed status, so this one depends on the success
  // asserted above.
  icu::Locale::setDefault(saved, status);
  EXPECT_EQ(mysql_int, K::Integer);
  EXPECT_EQ(sqlite_int, K::Integer);
}

TEST(Classify, SqliteWireTableAgreesWithDeclaredRules) {
  for (std::string_view name :
       {"INT", "INT2", "INT4", "INT8", "INTEGER", "TINYINT", "SMALLINT", "MEDIUMINT", "BIGINT",
        "REAL", "FLOAT", "DOUBLE", "NUMERIC", "DECIMAL", "TEXT", "CHAR", "CLOB", "BLOB",
        "VARCHAR", "BOOLEAN", "DATE", "TIME", "DATETIME", "TIMESTAMP", "JSON", "NULL"}) {
    // Compares the two classifiers with each other and states no expected kind, so changing the
    // wire table or the declared rules alone fails here for any listed name they then disagree on.
    EXPECT_EQ(sqlite::column_kind_from_sqlite_wire_type(name),
              sqlite::SqliteDialect::column_kind_from_sqlite_type(name))
        << name;
  }
}

}  // namespace
}  // namespace vellumdock::db
