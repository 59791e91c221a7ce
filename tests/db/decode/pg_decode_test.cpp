// PostgreSQL row decoding and parameter binding against the test server, over raw libpq
// connections that carry the session options the decoder relies on.
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>

#include "db/postgres/bind.hpp"
#include "db/postgres/decode_rows.hpp"
#include "db/decode/decode_support.hpp"
#include "support/pgvector_standin.hpp"
#include "support/test_env.hpp"

namespace vellumdock::db::testing {
namespace {

// Checks both directions between PostgreSQL and the program's values: result cells decoded to
// typed values or to text, and values bound as parameters. The fixture opens a connection per
// test, while a schema of test types and a cache of type names are shared by the suite. A query
// binds its parameters, runs, has its column types named through the cache and is then decoded, in
// that order. Other tests call the decoder's parts directly, for raw previews, type look-ups and
// time texts. Expected cells are written as descriptive text.
const auto* const log_file =
    ::testing::AddGlobalTestEnvironment(new vellumdock::testing::LogFile("vd-decode-pg", "warn"));
// Selects which log records DecoderWarnings collects; the tests that expect no warning mean
// something only while this matches the decoder's own target.
constexpr std::string_view decoder_target = "vellumdock_lib::db::postgres::connection";

using postgres::PgTypeCache;
using types::ArrayElemKind;
using types::ColumnKind;
using types::DbValue;
using json = nlohmann::ordered_json;

// Types of the tests live in a schema of this process, dropped at the end.
const std::string schema = "vd_decode_" + std::to_string(::getpid());

// Returns the connection even when connecting failed, so the caller checks PQstatus and owes a
// PQfinish either way. The raised message level keeps notices, such as those of DROP ... CASCADE,
// out of the test output.
PGconn* open_conn(const std::string& url) {
  // A zone east of UTC, so that timestamptz texts carry an offset to undo.
  const std::string options =
      std::string(postgres::session_options) + " -c TimeZone=Asia/Kolkata -c client_min_messages=warning";
  // The final argument 1 lets `dbname` hold a whole connection URL. libpq applies the keywords in
  // order and the last one wins, so `options` placed after it overrides options inside the URL.
  const char* keys[] = {"dbname", "options", nullptr};
  const char* values[] = {url.c_str(), options.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 1);
}

// A utility statement ends in COMMAND_OK and a query in TUPLES_OK, so both count as success. The
// check is non-fatal, which lets PQclear run after a failure too.
void exec_ok(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(res);
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << sql << ": " << PQerrorMessage(conn);
  PQclear(res);
}

// The pgvector stand-in (support/pgvector_standin.hpp), an enum, a domain, a piped type.
std::string setup_sql() {
  // The statements are joined into one string for a single PQexec, which runs them as one
  // transaction: if one fails, none of the types remain.
  std::string s = "CREATE SCHEMA " + schema + ";";
  s += "CREATE TYPE " + schema + ".mood AS ENUM ('happy', 'sad');";
  s += "CREATE DOMAIN " + schema + ".posint AS int4 CHECK (VALUE > 0);";
  s += ::vellumdock::testing::pgvector_standin_sql(schema);
  // A type whose array elements are separated by "|", as its catalogue entry says.
  const std::string piped = schema + ".piped";
  // A bare CREATE TYPE makes a shell. The input and output functions need the type's name in their
  // signatures and the full definition needs the functions, so the order is shell, functions,
  // definition.
  s += "CREATE TYPE " + piped + ";";
  // textin and textout are the server's own routines for text, so a piped value is stored and
  // printed unchanged. Creating LANGUAGE internal functions and base types takes a superuser, so
  // the test role has to be one.
  s += "CREATE FUNCTION " + piped + "_in(cstring) RETURNS " + piped + " AS 'textin' LANGUAGE internal IMMUTABLE STRICT;";
  s += "CREATE FUNCTION " + piped + "_out(" + piped + ") RETURNS cstring AS 'textout' LANGUAGE internal IMMUTABLE STRICT;";
  s += "CREATE TYPE " + piped + " (INPUT = " + piped + "_in, OUTPUT = " + piped +
       "_out, INTERNALLENGTH = VARIABLE, STORAGE = extended, DELIMITER = '|');";
  return s;
}

// Only the connection belongs to a single test. The static members are shared by the suite, so
// cached type names carry over from one connection to the next, which works because the test types
// keep their OIDs until the schema is dropped.
class PgDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_SETTING(url, "VELLUMDOCK_TEST_PG_URL");
    url_ = url;
    conn_ = open_conn(url);
    ASSERT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    // The first test that connects creates the schema and later ones reuse it; a second CREATE
    // SCHEMA of the same name would fail.
    if (!schema_ready_) {
      exec_ok(conn_, setup_sql());
      schema_ready_ = true;
    }
    // search_path belongs to the session, so each new connection sets it. It lets the queries
    // write 'happy'::mood without naming the schema.
    exec_ok(conn_, "SET search_path = " + schema + ", public");
  }
  // A connection that failed to open is still an object that has to be released, hence the test
  // for null and not for status.
  void TearDown() override {
    if (conn_) PQfinish(conn_);
  }
  // Runs once after the last test, when that test's connection is already closed, so it opens its
  // own from the saved URL. Without a schema there is nothing to drop.
  static void TearDownTestSuite() {
    if (!schema_ready_) return;
    PGconn* conn = open_conn(url_);
    exec_ok(conn, "DROP SCHEMA " + schema + " CASCADE");
    PQfinish(conn);
  }

  // Runs `sql` with `params` bound, decodes the result.
  DecodedRows run(const std::string& sql, const std::vector<DbValue>& params = {}) {
    // Binding comes first and can fail without the server being asked; the result is then empty
    // rows plus a recorded failure.
    auto args = postgres::bind_params(params);
    EXPECT_TRUE(args) << sql << ": " << args.error().display();
    if (!args) return {};
    // These pointers lead into the storage of `args`, which therefore has to outlive both
    // executions below.
    const auto ptrs = args->value_pointers();
    // With null lengths and formats the parameters travel as NUL-terminated text, and the final 0
    // asks for the results as text too.
    PGresult* res = PQexecParams(conn_, sql.c_str(), args->count(), args->types.data(),
                                 ptrs.data(), nullptr, nullptr, 0);
    // As the statements do: text where the server could not infer a type (`pg_typeof($1)`).
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // 42P18 means the server could not determine a parameter's type. The state is null when there
    // was no error, and it points into `res`, so it is compared before PQclear. Other errors, and
    // lists whose types are all given, are not retried.
    if (state != nullptr && std::string_view(state) == "42P18" && args->has_unspecified()) {
      PQclear(res);
      const auto types = args->types_as_text();
      // Same values, new types. This second result is final: if it fails too, the check below
      // reports it.
      res = PQexecParams(conn_, sql.c_str(), args->count(), types.data(), ptrs.data(), nullptr, nullptr, 0);
    }
    EXPECT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_);
    // Names come before delimiters: column_type_names receives the look-up and fills the cache,
    // whereas column_delimiters has only the result and the cache to answer from.
    const auto names = cache_.column_type_names(res, postgres::catalogue_lookup(conn_));
    // Copies out of `res` what the rows need, so it has to run before PQclear.
    auto out = postgres::extract_rows(res, names, cache_.column_delimiters(res));
    PQclear(res);
    return out;
  }

  // The single cell of `sql`.
  std::string cell(const std::string& sql, const std::vector<DbValue>& params = {}) {
    return single_cell(run(sql, params));
  }

  // Kept for TearDownTestSuite, which has no fixture object to take it from.
  static inline std::string url_;
  static inline bool schema_ready_ = false;
  // Not tied to a connection; a test that counts look-ups needs a cache of its own, since this one
  // may already know the types.
  static inline PgTypeCache cache_;
  PGconn* conn_ = nullptr;
};

// ── Decoding ────────────────────────────────────────────────────────────────────────────────

struct TypeCase {
  std::string select;  // the expression after SELECT
  // The name the decoder reports, which can differ from the cast: an array of the enum is "_mood",
  // and the domain posint shows its base type int4.
  std::string data_type;
  ColumnKind kind;
  std::string value;  // describe() of the cell
};

// The alias `c` is fixed so that the column name can be checked along with its type, kind and
// cell.
TEST_F(PgDecode, OneSelectPerTypeGivesItsColumnAndValue) {
  using K = ColumnKind;
  // 44 BC becomes year -43 because 1 BC counts as year 0. The timestamptz 03:04:05+02 is 01:04:05
  // in UTC, although the server writes it with the session's +05:30. The infinite float8 reads
  // "Float null", as do NaN and Infinity inside an array. An element offset of +05:30:15 loses its
  // seconds and reads +05:30. char(3) keeps its padding blank, and jsonb returns its keys in its
  // own order, so "a" comes before "b".
  const std::vector<TypeCase> cases = {
      {"(-5)::int2", "int2", K::Integer, "Int -5"},
      {"2147483647::int4", "int4", K::Integer, "Int 2147483647"},
      {"(-9223372036854775808)::int8", "int8", K::Integer, "Int -9223372036854775808"},
      {"0.1::float4", "float4", K::Float, "Float 0.10000000149011612"},
      {"0.1::float8", "float8", K::Float, "Float 0.1"},
      {"'-Infinity'::float8", "float8", K::Float, "Float null"},
      {"12.50::numeric", "numeric", K::Numeric, "Decimal \"12.50\""},
      {"true", "bool", K::Boolean, "Bool true"},
      {"'Grüße'::text", "text", K::Text, "Text \"Grüße\""},
      {"'ab'::varchar(5)", "varchar", K::Text, "Text \"ab\""},
      {"'ab'::char(3)", "bpchar", K::Text, "Text \"ab \""},
      {"'67E55044-10B1-426F-9247-BB680E5FE0C8'::uuid", "uuid", K::Uuid,
       "Uuid \"67e55044-10b1-426f-9247-bb680e5fe0c8\""},
      {"'2024-01-02'::date", "date", K::Date, "Date \"2024-01-02\""},
      {"'0044-03-15 BC'::date", "date", K::Date, "Date \"-0043-03-15\""},
      {"'10:30:15.25'::time", "time", K::Time, "Time \"10:30:15.25\""},
      {"'08:30:00+05:30'::timetz", "timetz", K::TimeTz, "TimeTz \"08:30:00+05:30\" (19800)"},
      {"'2024-01-02 03:04:05.678'::timestamp", "timestamp", K::Timestamp,
       "Timestamp \"2024-01-02T03:04:05.678000\""},
      {"'2024-01-02 03:04:05+02'::timestamptz", "timestamptz", K::TimestampTz,
       "TimestampTz \"2024-01-02T01:04:05.000000Z\""},
      {"'1 day 02:00:00'::interval", "interval", K::Interval, "Text \"1 day 02:00:00\""},
      {"'{\"a\": [1, 2]}'::json", "json", K::Json, "Json {\"a\":[1,2]}"},
      {"'{\"b\": 1, \"a\": null}'::jsonb", "jsonb", K::Json, "Json {\"a\":null,\"b\":1}"},
      {"'{1,2,3}'::int4[]", "int4[]", K::Array, "Array[Unknown] [1,2,3]"},
      {"'{}'::int4[]", "int4[]", K::Array, "Array[Unknown] []"},
      {"'{a,\"b c\",\"q\\\"\"}'::text[]", "text[]", K::Array, "Array[text] [\"a\",\"b c\",\"q\\\"\"]"},
      {"'{}'::text[]", "text[]", K::Array, "Array[text] []"},
      {"'{1.5,NaN,Infinity}'::float8[]", "float8[]", K::Array, "Array[Unknown] [1.5,null,null]"},
      {"'{1.50,2}'::numeric[]", "numeric[]", K::Array, "Array[Unknown] [\"1.50\",\"2\"]"},
      {"ARRAY['67E55044-10B1-426F-9247-BB680E5FE0C8'::uuid]", "uuid[]", K::Array,
       "Array[Unknown] [\"67e55044-10b1-426f-9247-bb680e5fe0c8\"]"},
      {"'{t,f}'::bool[]", "bool[]", K::Array, "Array[Unknown] [true,false]"},
      {"'{2024-01-02,NULL}'::date[]", "date[]", K::Array, "Array[date] [\"2024-01-02\",null]"},
      {"'{12:00:00+05:30:15,23:59:59.5-01,NULL}'::timetz[]", "timetz[]", K::Array,
       "Array[timetz] [\"12:00:00+05:30\",\"23:59:59.5-01:00\",null]"},
      {"'{\"2024-01-02 03:04:05+00\"}'::timestamptz[]", "timestamptz[]", K::Array,
       "Array[timestamptz] [\"2024-01-02T03:04:05.000000Z\"]"},
      {"'[0:1]={7,8}'::int8[]", "int8[]", K::Array, "Array[Unknown] [7,8]"},
      {"'{\"{\\\"a\\\": 1}\"}'::jsonb[]", "jsonb[]", K::Array, "Array[text] [\"{\\\"a\\\": 1}\"]"},
      {"'happy'::mood", "mood", K::Unknown, "Text \"happy\""},
      {"'{happy,sad}'::mood[]", "_mood", K::Array, "Array[text] [\"happy\",\"sad\"]"},
      {"5::posint", "int4", K::Integer, "Int 5"},
      {"'10.0.0.1/8'::inet", "inet", K::Unknown, "Text \"10.0.0.1/8\""},
      {"'10.0.0.0/8'::cidr", "cidr", K::Unknown, "Text \"10.0.0.0/8\""},
      {"12.5::money", "money", K::Numeric, "Text \"$12.50\""},
      {"26::oid", "oid", K::Integer, "Text \"26\""},
      {"'(1,2)'::point", "point", K::Unknown, "Text \"(1,2)\""},
      // NULLs carry the kind of their type; text-like and other types give unknown.
      {"NULL::int4", "int4", K::Integer, "Null integer"},
      {"NULL::float4", "float4", K::Float, "Null float"},
      {"NULL::numeric", "numeric", K::Numeric, "Null numeric"},
      {"NULL::bool", "bool", K::Boolean, "Null boolean"},
      {"NULL::uuid", "uuid", K::Uuid, "Null uuid"},
      {"NULL::date", "date", K::Date, "Null date"},
      {"NULL::time", "time", K::Time, "Null time"},
      {"NULL::timetz", "timetz", K::TimeTz, "Null time_tz"},
      {"NULL::timestamp", "timestamp", K::Timestamp, "Null timestamp"},
      {"NULL::timestamptz", "timestamptz", K::TimestampTz, "Null timestamp_tz"},
      {"NULL::jsonb", "jsonb", K::Json, "Null json"},
      {"NULL::text", "text", K::Text, "Null unknown"},
      {"NULL::varchar", "varchar", K::Text, "Null unknown"},
      {"NULL::mood", "mood", K::Unknown, "Null unknown"},
      {"NULL::interval", "interval", K::Interval, "Null unknown"},
      {"NULL::text[]", "text[]", K::Array, "Null array"},
      {"NULL::int4[]", "int4[]", K::Array, "Null array"},
      {"NULL::mood[]", "_mood", K::Array, "Null array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    auto rows = run("SELECT " + c.select + " AS c");
    ASSERT_EQ(rows.columns.size(), 1u);
    EXPECT_EQ(rows.columns[0].name, "c");
    EXPECT_EQ(rows.columns[0].data_type, c.data_type);
    EXPECT_EQ(rows.columns[0].column_kind, c.kind);
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(describe(rows.rows[0][0]), c.value);
  }
}

// Column descriptions are given only along with at least one row, even though the empty query
// names and types both of its columns.
TEST_F(PgDecode, NoRowsGiveNoColumnsAndRowsKeepTheirOrder) {
  auto none = run("SELECT 1 AS a, 'x'::text AS b WHERE false");
  EXPECT_TRUE(none.columns.empty());
  EXPECT_TRUE(none.rows.empty());

  auto rows = run("SELECT g AS n, g::text AS t FROM generate_series(1, 3) g ORDER BY g");
  ASSERT_EQ(rows.rows.size(), 3u);
  // The index is zero-based, so 2 picks the last of the three rows.
  EXPECT_EQ(row_texts(rows, 2), (std::vector<std::string>{"Int 3", "Text \"3\""}));
}

// The decoder reads the text format; the binary-form cases of the decoding rules read here as:
struct FallbackCase {
  std::string select;
  std::string value;
  bool warns;  // the typed read failed: one warning, then the raw preview
};

// The failing cell sits between two ordinary ones, so the test also shows that a fallback leaves
// its neighbours and their order alone.
TEST_F(PgDecode, CellsTheTypedReadCannotTakeFallBackWithOneWarning) {
  // These are valid for PostgreSQL but not for the typed values: an int4 array with a NULL or a
  // second dimension, a numeric NaN, infinite dates, and 24:00:00, which lies past the last time
  // of day. The cell then keeps the server's text as it came.
  const std::vector<FallbackCase> cases = {
      {"'{1,NULL,3}'::int4[]", "Text \"{1,NULL,3}\"", true},
      {"'{{1,2},{3,4}}'::int4[]", "Text \"{{1,2},{3,4}}\"", true},
      {"'NaN'::numeric", "Text \"NaN\"", true},
      {"'infinity'::timestamp", "Text \"infinity\"", true},
      {"'-infinity'::date", "Text \"-infinity\"", true},
      {"'24:00:00'::time", "Text \"24:00:00\"", true},
      // Texts with a NULL element go to the raw preview without a warning.
      {"'{a,NULL}'::text[]", "Text \"{a,NULL}\"", false},
      // bytea arrives as its hex text, which is UTF-8 (binary form: "bytea (2 bytes)").
      {"'\\xfffe'::bytea", "Text \"\\\\xfffe\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    // One capture per case, so a warning from an earlier case cannot be counted here.
    const DecoderWarnings warnings{std::string(decoder_target)};
    auto rows = run("SELECT 1 AS a, " + c.select + " AS bad, 'z'::text AS b");
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(row_texts(rows), (std::vector<std::string>{"Int 1", c.value, "Text \"z\""}));
    const auto records = warnings.records();
    // Exactly one record is wanted for the row of three cells, and it has to name the column
    // "bad".
    if (c.warns) {
      ASSERT_EQ(records.size(), 1u);
      expect_fallback_warning(records[0], "column extraction failed, using raw preview", "bad");
    } else {
      EXPECT_TRUE(records.empty()) << records.front().dump();
    }
  }
}

// Rows written as text straight from the driver's texts hold what writing the decoded
// cells gives, for the cells written directly, those that fall back to a decoded value, and
// those whose typed read fails.
TEST_F(PgDecode, RowsWrittenAsTextMatchTheirDecodedCells) {
  // Each string is one select list, grouped by type. The json entries include spacing and a
  // repeated key, which that type keeps as typed, so the server's text is not yet the compact form
  // that writing the decoded value gives. Object sizes and nesting depths come in pairs, 16 and 17
  // keys, 31 and 40 levels, and the last list repeats a column name.
  const std::vector<std::string> selects = {
      "(-5)::int2, 0::int4, (-9223372036854775808)::int8, 9223372036854775807::int8",
      "'Grüße'::text, E'q\"b\\\\c\\n\\x01'::text, ''::text, 'ab'::char(3), 'happy'::mood, '10.0.0.1/8'::inet",
      "12.50::numeric, (-0.5)::numeric, 0::numeric, 'NaN'::numeric, 1e-20::numeric",
      "true, false, '67E55044-10B1-426F-9247-BB680E5FE0C8'::uuid, 0.1::float4, 'NaN'::float8",
      "'{\"a\": [1, 2]}'::json, '{\"a\": 1, \"a\": 2}'::json, '  [ 1 , \"x\" , true, null ]  '::json",
      "'{\"b\": 1, \"a\": null}'::jsonb, '-0'::json, '{\"x\": \"é\"}'::jsonb, '1.50'::jsonb",
      "'123456789012345678901'::jsonb, '[-123456789012345678]'::jsonb, '\"\\u0001 / \\\" \\/\"'::json, 'null'::json",
      "(SELECT jsonb_object_agg('k' || g, g) FROM generate_series(1, 17) g) AS o17, "
      "(SELECT jsonb_object_agg('k' || g, g) FROM generate_series(1, 16) g) AS o16, "
      "(repeat('[', 31) || repeat(']', 31))::json AS d31, (repeat('[', 40) || repeat(']', 40))::json AS d40",
      "'{1,2,3}'::int4[], '{}'::int4[], '{1,NULL,3}'::int4[], '[0:1]={7,8}'::int8[], '{-32768,32767}'::int2[]",
      "'{t,f}'::bool[], '{t,NULL}'::bool[], '{a,\"b c\"}'::text[], '{1.5,NaN}'::float8[], '{{1,2},{3,4}}'::int4[]",
      "'2024-01-02'::date, '0044-03-15 BC'::date AS bc, '10:30:15.25'::time, '08:30:00+05:30'::timetz, "
      "'2024-01-02 03:04:05.678'::timestamp, '{2024-01-02,NULL}'::date[]",
      "'2024-01-02 03:04:05+02'::timestamptz, 'infinity'::timestamp, '1 day'::interval, '(1,2)'::point",
      "'[1.5,-2]'::vector, NULL::vector, NULL::int4, NULL::jsonb, NULL::text, NULL::int4[], NULL::uuid",
      "1 AS a, 2 AS b, 3 AS a",
  };
  for (const auto& list : selects) {
    SCOPED_TRACE(list);
    // Joining with generate_series(1, 2) doubles the row, so the text between two rows is compared
    // as well and the count has to be 2.
    const std::string sql = "SELECT " + list + " FROM generate_series(1, 2)";
    PGresult* res = PQexec(conn_, sql.c_str());
    ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn_);
    const auto names = cache_.column_type_names(res, postgres::catalogue_lookup(conn_));
    const auto delimiters = cache_.column_delimiters(res);
    // Decoded once and used for both layouts, so appending a row to the reference writer must
    // leave its cells intact for the second round.
    auto decoded = postgres::extract_rows(res, names, delimiters);
    // Compact, and indented inside an answer's top object as a JSON string's characters.
    types::RowsLayout answer{codec::Style::Indented, 1};
    answer.escaped = true;
    for (const auto& layout : {types::RowsLayout{}, answer}) {
      // A new writer for each layout, because finish() is called on it as an rvalue and ends its
      // use.
      types::RowsTextWriter reference(decoded.columns, layout);
      for (auto& row : decoded.rows) reference.append(row);
      // Passing a layout makes extract_rows fill `written` with finished text. It reads the same
      // `res` again, which is why that is cleared only after the loop.
      auto written = postgres::extract_rows(res, names, delimiters, layout);
      ASSERT_TRUE(written.written);
      EXPECT_EQ(written.written->text, std::move(reference).finish().text);
      EXPECT_EQ(written.written->count, 2u);
    }
    PQclear(res);
  }
}

// The bytes ff and fe cannot occur in UTF-8, so the preview gives the type and length in place of
// the content.
TEST_F(PgDecode, RawPreviewOfBytesThatAreNotUtf8NamesTheTypeAndLength) {
  // A text-format result cannot carry such bytes; read the cell of a binary-format result.
  PGresult* res =
      PQexecParams(conn_, "SELECT '\\xfffe'::bytea", 0, nullptr, nullptr, nullptr, nullptr, 1);
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn_);
  EXPECT_EQ(describe(*postgres::extract_raw_preview(res, 0, 0, "BYTEA")),
            "Text \"bytea (2 bytes)\"");
  // The type name is the caller's, not the result's: the same two bytes passed as "_mood" are
  // labelled "mood[]", the leading underscore marking an array.
  EXPECT_EQ(describe(*postgres::extract_raw_preview(res, 0, 0, "_mood")), "Text \"mood[] (2 bytes)\"");
  // The result has a single column, so column 5 yields an empty result and no preview.
  EXPECT_FALSE(postgres::extract_raw_preview(res, 0, 5, "BYTEA"));
  PQclear(res);
}

// The kind is vector for each of the five columns, but the cells differ: vector and halfvec give
// float4 arrays, sparsevec gives an object, and an array of vectors stays text.
TEST_F(PgDecode, PgvectorStandInsDecodeToFloat4Arrays) {
  auto rows = run(
      "SELECT '[1.5,-2,0.25]'::vector AS v, '[1,2]'::halfvec AS h, "
      "'{1:0.5,3:2}/5'::sparsevec AS s, NULL::vector AS n, '{\"[1]\"}'::vector[] AS a");
  ASSERT_EQ(rows.rows.size(), 1u);
  std::vector<std::string> types, kinds;
  for (const auto& c : rows.columns) {
    types.push_back(c.data_type);
    kinds.emplace_back(types::spelling(c.column_kind));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"vector", "halfvec", "sparsevec", "vector", "_vector"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"vector", "vector", "vector", "vector", "vector"}));
  // In '{1:0.5,3:2}/5' the number after the slash becomes "dim" and each pair an entry whose index
  // stays as written, counting from 1. Whole numbers gain a decimal part, so 2 reads 2.0.
  EXPECT_EQ(row_texts(rows), (std::vector<std::string>{
                                 "Array[float4] [1.5,-2.0,0.25]",
                                 "Array[float4] [1.0,2.0]",
                                 "Json {\"dim\":5,\"entries\":[{\"index\":1,\"value\":0.5},"
                                 "{\"index\":3,\"value\":2.0}]}",
                                 "Null vector",
                                 "Text \"{[1]}\"",
                             }));
}

// Splitting at a comma regardless of type would cut a box such as (1,1),(0,0) into pieces; its
// arrays use a semicolon.
TEST_F(PgDecode, ArraysSplitAtTheirElementTypesDelimiter) {
  struct Case {
    std::string select;
    std::string want;  // describe() of the cell
  };
  // The delimiter counts only outside quotes: {a,b|"c|d"|e} gives a,b then c|d then e. The other
  // types' delimiters are plain characters in a text array, so {1,2;3} gives 1 and 2;3. A NULL
  // among the boxes sends the whole cell to its raw text, as with text arrays.
  const std::vector<Case> cases{
      {"'{\"(1,1),(0,0)\";\"(2,2),(1,1)\"}'::box[]", "Array[text] [\"(1,1),(0,0)\",\"(2,2),(1,1)\"]"},
      {"ARRAY[box '((0,0),(1,1))', NULL, box '((2,2),(3,3))']", "Text \"{(1,1),(0,0);NULL;(3,3),(2,2)}\""},
      {"ARRAY[box '((0,0),(1,1))']", "Array[text] [\"(1,1),(0,0)\"]"},
      {"'{}'::box[]", "Array[text] []"},
      {"'{a,b|\"c|d\"|e}'::piped[]", "Array[text] [\"a,b\",\"c|d\",\"e\"]"},
      {"'{\"a,b\",c}'::text[]", "Array[text] [\"a,b\",\"c\"]"},
      {"'{1,2;3}'::text[]", "Array[text] [\"1\",\"2;3\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    EXPECT_EQ(cell("SELECT " + c.select), c.want);
  }
}

TEST_F(PgDecode, TypeNamesOutsideTheTableAreLookedUpOncePerCache) {
  // A fresh cache, because the fixture's shared one may have learned mood in an earlier test, and
  // the count would then be 0.
  PgTypeCache cache;
  std::atomic<int> calls = 0;
  std::vector<std::uint32_t> asked;
  // Wraps the real catalogue look-up, counting the calls and keeping the OIDs of the latest one.
  const PgTypeCache::Lookup counting = [&](std::span<const std::uint32_t> oids) {
    ++calls;
    asked.assign(oids.begin(), oids.end());
    return postgres::catalogue_lookup(conn_)(oids);
  };
  // mood occurs twice to show that a repeated type is asked for once, and int4 comes from the
  // built-in table, which spells its names in capitals.
  const char* sql = "SELECT 'happy'::mood, 1::int4, 'sad'::mood, '{sad}'::mood[]";
  // The second pass runs the query again but finds each name in the cache, so the counter stays at
  // 1.
  for (int i = 0; i < 2; ++i) {
    PGresult* res = PQexec(conn_, sql);
    ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn_);
    EXPECT_EQ(cache.column_type_names(res, counting),
              (std::vector<std::string>{"mood", "INT4", "mood", "_mood"}));
    PQclear(res);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asked.size(), 2u);  // mood and _mood, once each

  // A failed look-up names the column "unknown" and is asked again next time.
  PgTypeCache failing;
  PGresult* res = PQexec(conn_, "SELECT 'happy'::mood");
  const PgTypeCache::Lookup broken = [](std::span<const std::uint32_t>)
      -> Result<std::vector<PgTypeCache::TypeRow>> {
    return std::unexpected(types::AppError(types::DbError::of(types::DbFailure::Io, "gone")));
  };
  LogCapture log;
  EXPECT_EQ(failing.column_type_names(res, broken), (std::vector<std::string>{"unknown"}));
  // Same result and same cache as the failed call, so a remembered "unknown" would show up here in
  // place of "mood".
  EXPECT_EQ(failing.column_type_names(res, postgres::catalogue_lookup(conn_)),
            (std::vector<std::string>{"mood"}));
  PQclear(res);
}

struct TimetzText {
  std::string text;
  // Empty where the text has to be refused.
  std::optional<std::pair<std::string, std::int32_t>> parsed;  // time text, offset
};

// Needs no server: it uses the plain TEST macro and calls the parsing and formatting functions
// directly.
TEST(PgTimeTexts, TimeWithZoneAndTimestampTextsParse) {
  // Offsets are in seconds: +05:30 is 5*3600 + 30*60 = 19800, and a further :15 makes 19815.
  // Missing seconds count as 0, so 12:34 reads 12:34:00, and an hour offset may have one digit.
  // Refused are a text without an offset or without a time, a bare sign, an offset of 24 hours, a
  // fourth offset field and hour 25.
  const std::vector<TimetzText> cases = {
      {"12:34:56+05:30", {{"12:34:56", 19800}}},
      {"12:34:56.789-08", {{"12:34:56.789", -28800}}},
      {"12:34+0530", {{"12:34:00", 19800}}},
      {"12:34:56+05:30:15", {{"12:34:56", 19815}}},
      {"12:34:56+5", {{"12:34:56", 18000}}},
      {"12:34:56", std::nullopt},
      {"+05:00", std::nullopt},
      {"12:34:56+", std::nullopt},
      {"12:34:56+24", std::nullopt},
      {"12:34:56+01:02:03:04", std::nullopt},
      {"25:00:00+01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = postgres::parse_pg_timetz(c.text);
    // Stops the test on a mismatch, so past the check for `got` below, `c.parsed` is known to hold
    // a value.
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (!got) continue;
    EXPECT_EQ(types::format_time_of_day(got->time.hour, got->time.minute, got->time.second,
                                        got->time.microsecond(), ""),
              c.parsed->first);
    EXPECT_EQ(got->offset_seconds, c.parsed->second);
  }
  // Writing drops the seconds of an offset, so 19815 becomes +05:30 and reading it back gives
  // 19800. Fractions lose their trailing zeros.
  EXPECT_EQ(postgres::format_pg_timetz({12, 0, 0, 0}, 19815), "12:00:00+05:30");
  EXPECT_EQ(postgres::format_pg_timetz({23, 59, 59, 500'000'000}, -3600), "23:59:59.5-01:00");

  // A timestamp without a zone may have T or a blank between date and time, but it needs both
  // halves and has to be a JSON string.
  EXPECT_TRUE(postgres::parse_ts_naive(json("2024-01-02T03:04:05.678")));
  EXPECT_TRUE(postgres::parse_ts_naive(json("2024-01-02 03:04:05")));
  EXPECT_FALSE(postgres::parse_ts_naive(json("2024-01-02")));
  EXPECT_FALSE(postgres::parse_ts_naive(json(20240102)));
}

// ── Binding ─────────────────────────────────────────────────────────────────────────────────

// One value of every variant, with the type the server sees and what reading it back gives.
struct BindCase {
  std::string name;
  DbValue value;
  std::string pg_type;  // pg_typeof($1)
  // Follows from the type the server saw, so an Interval, which is bound as text, comes back as
  // Text.
  std::string read_back;
};

// Builds the list on each call. The nulls matter as much as the values: each kind has to reach the
// server with a definite type, with text for the kinds Interval, Inet, Vector and Unknown, and
// text[] for an array whose element type is not given.
std::vector<BindCase> bind_cases() {
  using K = ColumnKind;
  const auto uuid = from("\"67e55044-10b1-426f-9247-bb680e5fe0c8\"", K::Uuid);
  // The year -43 stands for 44 BC, the reverse of the decoding case. The TimeTz offset 7200 is two
  // hours east, hence +02:00, and the fraction 250'000'000 is in nanoseconds, hence .250000.
  return {
      {"int", DbValue::Int{-9223372036854775807 - 1}, "bigint", "Int -9223372036854775808"},
      {"float", DbValue::Float{0.1}, "double precision", "Float 0.1"},
      {"decimal", from("\"12.50\"", K::Numeric), "numeric", "Decimal \"12.50\""},
      {"bool", DbValue::Bool{false}, "boolean", "Bool false"},
      {"text", DbValue::Text{"O'Brien \\ \"x\" Grüße"}, "text",
       "Text \"O'Brien \\\\ \\\"x\\\" Grüße\""},
      {"uuid", uuid, "uuid", "Uuid \"67e55044-10b1-426f-9247-bb680e5fe0c8\""},
      {"date", from("\"2024-03-01\"", K::Date), "date", "Date \"2024-03-01\""},
      {"date BC", DbValue::Date{dt(-43, 3, 15, 0, 0, 0).date}, "date", "Date \"-0043-03-15\""},
      {"time", from("\"10:30:15.25\"", K::Time), "time without time zone",
       "Time \"10:30:15.25\""},
      {"timetz", DbValue::TimeTz{{9, 30, 0, 0}, 7200}, "time with time zone",
       "TimeTz \"09:30:00+02:00\" (7200)"},
      {"timestamp", DbValue::Timestamp{dt(2024, 3, 1, 12, 0, 1, 250'000'000)},
       "timestamp without time zone", "Timestamp \"2024-03-01T12:00:01.250000\""},
      {"timestamptz", DbValue::TimestampTz{dt(2024, 3, 1, 12, 0, 0, 500'000'000)},
       "timestamp with time zone", "TimestampTz \"2024-03-01T12:00:00.500000Z\""},
      {"interval", DbValue::Interval{"1 day 02:00:00"}, "text", "Text \"1 day 02:00:00\""},
      {"json", from("{\"a\":[1,\"x\"]}", K::Json), "jsonb", "Json {\"a\":[1,\"x\"]}"},
      {"json null", DbValue::Json{json(nullptr)}, "jsonb", "Json null"},
      {"int4 array", from("[1,2,3]", K::Array, ArrayElemKind::Int4), "integer[]",
       "Array[Unknown] [1,2,3]"},
      {"text array", from("[\"a\",\"b,c\"]", K::Array, ArrayElemKind::Text), "text[]",
       "Array[text] [\"a\",\"b,c\"]"},
      {"date array", from("[\"2024-01-02\",null]", K::Array, ArrayElemKind::Date),
       "date[]", "Array[date] [\"2024-01-02\",null]"},
      {"timetz array", from("[\"09:30:00+02:00\"]", K::Array, ArrayElemKind::TimeTz),
       "time with time zone[]", "Array[timetz] [\"09:30:00+02:00\"]"},
      {"null int", DbValue::Null{K::Integer}, "bigint", "Null integer"},
      {"null float", DbValue::Null{K::Float}, "double precision", "Null float"},
      {"null numeric", DbValue::Null{K::Numeric}, "numeric", "Null numeric"},
      {"null text", DbValue::Null{K::Text}, "text", "Null unknown"},
      {"null bool", DbValue::Null{K::Boolean}, "boolean", "Null boolean"},
      {"null uuid", DbValue::Null{K::Uuid}, "uuid", "Null uuid"},
      {"null date", DbValue::Null{K::Date}, "date", "Null date"},
      {"null time", DbValue::Null{K::Time}, "time without time zone", "Null time"},
      {"null timetz", DbValue::Null{K::TimeTz}, "time with time zone", "Null time_tz"},
      {"null timestamp", DbValue::Null{K::Timestamp}, "timestamp without time zone",
       "Null timestamp"},
      {"null timestamptz", DbValue::Null{K::TimestampTz}, "timestamp with time zone",
       "Null timestamp_tz"},
      {"null interval", DbValue::Null{K::Interval}, "text", "Null unknown"},
      {"null json", DbValue::Null{K::Json}, "jsonb", "Null json"},
      {"null array", DbValue::Null{K::Array}, "text[]", "Null array"},
      {"null inet", DbValue::Null{K::Inet}, "text", "Null unknown"},
      {"null vector", DbValue::Null{K::Vector}, "text", "Null unknown"},
      {"null unknown", DbValue::Null{K::Unknown}, "text", "Null unknown"},
  };
}

TEST_F(PgDecode, EveryValueBindsWithItsDeclaredTypeAndReadsBack) {
  for (const auto& c : bind_cases()) {
    SCOPED_TRACE(c.name);
    // For a parameter bound without a type the server rejects this query with 42P18 at first, and
    // the retry in run makes it text.
    EXPECT_EQ(cell("SELECT pg_typeof($1)::text", {c.value}), "Text \"" + c.pg_type + "\"");
    EXPECT_EQ(cell("SELECT $1", {c.value}), c.read_back);
  }
}

// The session zone is +05:30, so a value converted on the way in would not come back as
// 09:30:00+02. The server leaves out the zero minutes of the offset.
TEST_F(PgDecode, TimeWithZoneKeepsItsOwnOffsetWhenStored) {
  exec_ok(conn_, "CREATE TEMP TABLE tz (t timetz)");
  // Bound by hand because run expects a result with rows, while an INSERT ends in COMMAND_OK.
  auto args = postgres::bind_params(std::vector<DbValue>{DbValue::TimeTz{{9, 30, 0, 0}, 7200}});
  ASSERT_TRUE(args);
  const auto ptrs = args->value_pointers();
  PGresult* res = PQexecParams(conn_, "INSERT INTO tz VALUES ($1)", 1, args->types.data(),
                               ptrs.data(), nullptr, nullptr, 0);
  ASSERT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
  PQclear(res);
  EXPECT_EQ(cell("SELECT t::text FROM tz"), "Text \"09:30:00+02\"");
}

struct ArrayCase {
  // Parsed to JSON first; what matters is the JSON type of each element, so "2" and 2 are
  // different inputs.
  std::string json_text;
  ArrayElemKind elem;
  std::string bound;  // the array as text, or the error's display text
};

TEST_F(PgDecode, ArraysBindAsTheirElementTypeOrFailNamingTheElement) {
  using E = ArrayElemKind;
  // Elements are checked before sending: 2147483648 is one past the int4 limit, and a quoted "2"
  // is no int4, though numeric takes "2.50". A text array turns other JSON values into their JSON
  // text. A value that is no array, such as 5, binds as an empty array. A timestamptz element
  // needs an offset: 03:04:05+02:00 is 01:04:05 UTC, printed as 06:34:05+05:30 in the session's
  // zone. Braces around a uuid are dropped.
  const std::vector<ArrayCase> cases = {
      {"[1,null,3]", E::Int4, "Text \"{1,NULL,3}\""},
      {"[1,\"2\"]", E::Int4, "Invalid parameter: cannot parse array element \"2\" as int4"},
      {"[2147483648]", E::Int4, "Invalid parameter: cannot parse array element 2147483648 as int4"},
      {"[2147483647,-2147483648]", E::Int4, "Text \"{2147483647,-2147483648}\""},
      {"[1.5]", E::Int8, "Invalid parameter: cannot parse array element 1.5 as int8"},
      {"[]", E::Int8, "Text \"{}\""},
      {"5", E::Int8, "Text \"{}\""},
      {"[\"a\",1,true,null,{\"k\":1}]", E::Text, "Text \"{a,1,true,NULL,\\\"{\\\\\\\"k\\\\\\\":1}\\\"}\""},
      {"[\"10:30\",\"10:30:15.25\"]", E::Time, "Text \"{10:30:00,10:30:15.25}\""},
      {"[\"25:00\"]", E::Time, "Invalid parameter: cannot parse array element \"25:00\" as time"},
      {"[\"2024-01-02 03:04:05\"]", E::Timestamp, "Text \"{\\\"2024-01-02 03:04:05\\\"}\""},
      {"[\"2024-01-02 03:04:05\"]", E::TimestampTz,
       "Invalid parameter: cannot parse array element \"2024-01-02 03:04:05\" as timestamptz"},
      {"[\"2024-01-02T03:04:05+02:00\"]", E::TimestampTz,
       "Text \"{\\\"2024-01-02 06:34:05+05:30\\\"}\""},
      {"[1,\"2.50\",null]", E::Numeric, "Text \"{1,2.50,NULL}\""},
      {"[\"true\"]", E::Bool, "Invalid parameter: cannot parse array element \"true\" as bool"},
      {"[true,null]", E::Bool, "Text \"{t,NULL}\""},
      {"[0.1]", E::Float4, "Text \"{0.1}\""},
      {"[\"12:00:00+05:30\"]", E::TimeTz, "Text \"{12:00:00+05:30}\""},
      {"[\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"]", E::Uuid,
       "Text \"{67e55044-10b1-426f-9247-bb680e5fe0c8}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    const DbValue v = from(c.json_text.c_str(), ColumnKind::Array, c.elem);
    auto args = postgres::bind_params(std::vector<DbValue>{v});
    // A refused array is compared by its error text and sends no query.
    if (!args) {
      EXPECT_EQ(args.error().display(), c.bound);
      continue;
    }
    // The cast makes the server print the array it understood, so both the quoting of elements and
    // their type are checked.
    EXPECT_EQ(cell("SELECT $1::text", {v}), c.bound);
  }
  // A numeric array read from its JSON text keeps every digit on its way to the server.
  const auto exact = DbValue::from_json_source("[1.00000000000000000001,0.10]", ColumnKind::Array, E::Numeric);
  ASSERT_TRUE(exact.has_value()) << exact.error().display();
  // A double holds about 17 significant digits and no scale, so passing through one would leave 1
  // and 0.1.
  EXPECT_EQ(cell("SELECT $1::numeric[]::text", {*exact}), "Text \"{1.00000000000000000001,0.10}\"");
}

TEST_F(PgDecode, TheFirstFailingParameterEndsTheBuild) {
  using E = ArrayElemKind;
  // The second and the third value are both invalid for their element types, so the error shows
  // which one was reached first.
  const std::vector<DbValue> values = {
      DbValue::Int{1},
      from("[1,\"2\"]", ColumnKind::Array, E::Int4),
      from("[\"third\"]", ColumnKind::Array, E::Int8),
  };
  auto args = postgres::bind_params(values);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().display(), "Invalid parameter: cannot parse array element \"2\" as int4");

  // bind appends to the list one value at a time, and the refused value adds no entry, so the
  // count stays at 1.
  postgres::PgParams partial;
  EXPECT_TRUE(postgres::bind(values[0], partial));
  EXPECT_FALSE(postgres::bind(values[1], partial));
  EXPECT_EQ(partial.count(), 1);  // the earlier parameter stays; the caller drops the list

  EXPECT_EQ(postgres::bind_params({})->count(), 0);
  // The length 3 is given because building the string from a bare literal would stop at the NUL.
  // Such text is refused because parameters go to libpq as NUL-terminated strings, and the server
  // would see only "a".
  auto nul = postgres::bind_params(std::vector<DbValue>{DbValue::Text{std::string("a\0b", 3)}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "Invalid parameter: encode error: text contains a NUL character");
}

}  // namespace
}  // namespace vellumdock::db::testing
