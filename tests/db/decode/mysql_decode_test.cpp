// MariaDB row decoding and parameter binding against the test server, through prepared
// statements on a raw client connection.
#include <mysql.h>

#include "db/mysql/bind.hpp"
#include "db/mysql/decode.hpp"
#include "db/decode/decode_support.hpp"
#include "support/test_env.hpp"

namespace vellumdock::db::testing {
namespace {

// Checks that values stored in a MariaDB server, or sent to it as parameters, come back as the
// expected typed cells. The fixture gives each test its own connection, on which plain SQL goes
// through one helper and prepared statements through another that builds the parameter binds,
// executes and hands the statement to the decoder. Cells are then compared as descriptive text
// against tables of cases. Tables are temporary, so creating, filling and reading one has to
// happen on the same connection, and the session settings made at connect time shape some of the
// expected values.
const auto* const log_file =
    ::testing::AddGlobalTestEnvironment(new vellumdock::testing::LogFile("vd-decode-mysql", "warn"));
// Handed to DecoderWarnings to pick out log records, so it has to equal the target the decoder
// logs under, or the expected fallback warnings would not be found.
constexpr std::string_view decoder_target = "vellumdock_lib::db::mysql::connection";

using types::ArrayElemKind;
using types::ColumnKind;
using types::DbValue;
using json = nlohmann::ordered_json;

// GoogleTest builds a new fixture object for each test, so a test that stops half way leaves
// nothing behind: closing its connection drops its temporary tables.
class MysqlDecode : public ::testing::Test {
 protected:
  // Each VD_REQUIRE_SETTING introduces the variable named by its first argument, used below to
  // connect. A fatal assertion here skips the test body, but TearDown still runs.
  void SetUp() override {
    VD_REQUIRE_SETTING(host, "VELLUMDOCK_TEST_MYSQL_HOST");
    VD_REQUIRE_SETTING(port, "VELLUMDOCK_TEST_MYSQL_PORT");
    VD_REQUIRE_SETTING(user, "VELLUMDOCK_TEST_MYSQL_USER");
    VD_REQUIRE_SETTING(password, "VELLUMDOCK_TEST_MYSQL_PASSWORD");
    VD_REQUIRE_SETTING(database, "VELLUMDOCK_TEST_MYSQL_DATABASE");
    conn_ = mysql_init(nullptr);
    ASSERT_NE(conn_, nullptr);
    // Has to come before mysql_real_connect, which negotiates the character set. Without it,
    // literals such as 'héllo' might not travel as UTF-8.
    mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // On failure the handle stays valid, so mysql_error can still read the reason and TearDown can
    // still close it.
    ASSERT_NE(mysql_real_connect(conn_, host.c_str(), user.c_str(), password.c_str(),
                                 database.c_str(), static_cast<unsigned>(std::stoi(port)), nullptr, 0),
              nullptr)
        << mysql_error(conn_);
    // Zero dates can be stored; nothing else is relaxed.
    exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES', time_zone = '+05:30'");
  }
  // Also runs after a SetUp that stopped early, when conn_ may still be null.
  void TearDown() override {
    if (conn_) mysql_close(conn_);
  }

  // For statements without a result set only: nothing here reads one, and an unread result would
  // make the next command fail as out of sync. A failed assertion returns from this helper, not
  // from the calling test.
  void exec(const std::string& sql) {
    ASSERT_EQ(mysql_real_query(conn_, sql.data(), sql.size()), 0) << sql << ": " << mysql_error(conn_);
  }

  // Prepares, binds, executes and decodes `sql`; the error of whichever step failed.
  Result<DecodedRows> run(const std::string& sql, const std::vector<DbValue>& params = {}) {
    // There is no early return after this point, so each path below reaches mysql_stmt_close.
    MYSQL_STMT* stmt = mysql_stmt_init(conn_);
    auto args = mysql::build_args(params);
    // Failures to prepare, bind or execute are reported through ADD_FAILURE and leave this value
    // in place. Only build_args and fetch_rows supply an error of their own.
    Result<DecodedRows> out = std::unexpected(types::AppError::InvalidParameter{"not run"});
    if (!args) {
      out = std::unexpected(args.error());
    } else if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_stmt_error(stmt);
    } else {
      // The client library keeps pointers to the value buffers instead of copying them, so `args`
      // has to stay alive until mysql_stmt_execute has sent them.
      auto binds = args->binds();
      if (mysql_stmt_bind_param(stmt, binds.data()) != 0 || mysql_stmt_execute(stmt) != 0) {
        ADD_FAILURE() << sql << ": " << mysql_stmt_error(stmt);
      } else {
        // Reading has to be complete before the close below, which frees the statement's result.
        out = mysql::fetch_rows(stmt);
      }
    }
    mysql_stmt_close(stmt);
    return out;
  }

  std::string cell(const std::string& sql, const std::vector<DbValue>& params = {}) {
    return single_cell(run(sql, params));
  }

  // Owned by the fixture: opened in SetUp, closed in TearDown.
  MYSQL* conn_ = nullptr;
};

// Each case gets a fresh two-column table. The column y gives the decoder a neighbour to read
// after the tested cell, and x is renamed to v in the query, so the column name comes from the
// result and not from the table.
TEST_F(MysqlDecode, OneColumnPerTypeGivesItsColumnAndValue) {
  using K = ColumnKind;
  // BIGINT UNSIGNED shows the switch at the signed 64-bit limit: 9223372036854775807 is still an
  // Int, 18446744073709551615 becomes a Decimal. FLOAT 0.1 reads 0.10000000149011612 because the
  // single-precision value is widened to double. In x'ff41' the byte ff is not UTF-8 and turns
  // into U+FFFD (EF BF BD), while 41 is "A"; that literal is split because a hex escape would
  // swallow the A. A trailing true goes with cells given in a text form, such as a zero date or a
  // TIME of 100 hours.
  const std::vector<StoredCase> cases = {
      {"TINYINT(1)", "1", "boolean", K::Boolean, "Bool true"},
      {"BOOLEAN", "NULL", "boolean", K::Boolean, "Null boolean"},
      {"TINYINT", "-5", "tinyint", K::Integer, "Int -5"},
      {"TINYINT UNSIGNED", "255", "tinyint unsigned", K::Integer, "Int 255"},
      {"SMALLINT", "-32768", "smallint", K::Integer, "Int -32768"},
      {"MEDIUMINT UNSIGNED", "16777215", "mediumint unsigned", K::Integer, "Int 16777215"},
      {"INT", "-1", "int", K::Integer, "Int -1"},
      {"INT UNSIGNED", "4294967295", "int unsigned", K::Integer, "Int 4294967295"},
      {"BIGINT", "-9223372036854775808", "bigint", K::Integer, "Int -9223372036854775808"},
      {"BIGINT UNSIGNED", "9223372036854775807", "bigint unsigned", K::Integer,
       "Int 9223372036854775807"},
      {"BIGINT UNSIGNED", "18446744073709551615", "bigint unsigned", K::Integer,
       "Decimal \"18446744073709551615\""},
      {"INT", "NULL", "int", K::Integer, "Null integer"},
      {"FLOAT", "0.1", "float", K::Float, "Float 0.10000000149011612"},
      {"DOUBLE", "0.1", "double", K::Float, "Float 0.1"},
      {"DECIMAL(10,2)", "12.5", "decimal", K::Numeric, "Decimal \"12.50\""},
      {"DECIMAL(65,30)", "NULL", "decimal", K::Numeric, "Null numeric"},
      {"DATE", "'2024-03-01'", "date", K::Date, "Date \"2024-03-01\""},
      {"DATE", "'0000-00-00'", "date", K::Date, "Text \"0000-00-00\"", true},
      {"TIME(2)", "'10:30:15.25'", "time", K::Time, "Time \"10:30:15.25\""},
      {"TIME", "'100:00:00'", "time", K::Time, "Text \"100:00:00\"", true},
      {"TIME", "'-01:30:00'", "time", K::Time, "Text \"-01:30:00\"", true},
      {"DATETIME(6)", "'2024-03-01 12:00:01.25'", "datetime", K::Timestamp,
       "Timestamp \"2024-03-01T12:00:01.250000\""},
      {"DATETIME", "'0000-00-00 00:00:00'", "datetime", K::Timestamp,
       "Text \"0000-00-00 00:00:00\"", true},
      {"TIMESTAMP NULL", "'2024-03-01 12:00:00'", "timestamp", K::Timestamp,
       "Timestamp \"2024-03-01T12:00:00.000000\""},
      {"TIMESTAMP NULL", "NULL", "timestamp", K::Timestamp, "Null timestamp"},
      {"YEAR", "2024", "year", K::Unknown, "Text \"2024\"", true},
      {"YEAR", "NULL", "year", K::Unknown, "Null text"},
      {"BIT(8)", "b'101'", "bit", K::Text, "Text \"00000101\"", true},
      {"SET('a','b')", "'a,b'", "char", K::Text, "Text \"a,b\""},
      {"ENUM('x','y')", "'y'", "enum", K::Text, "Text \"y\""},
      {"VARCHAR(10)", "'héllo'", "varchar", K::Text, "Text \"héllo\""},
      {"VARCHAR(10) COLLATE utf8mb4_bin", "'a'", "varchar", K::Text, "Text \"a\""},
      {"CHAR(3)", "'ab'", "char", K::Text, "Text \"ab\""},
      {"TEXT", "'t'", "text", K::Text, "Text \"t\""},
      {"VARBINARY(4)", "x'ff41'", "varbinary", K::Text, "Text \"\xEF\xBF\xBD" "A\""},
      {"BINARY(2)", "x'ff41'", "binary", K::Text, "Text \"\xEF\xBF\xBD" "A\""},
      {"BLOB", "x'ff41'", "blob", K::Text, "Text \"\xEF\xBF\xBD" "A\""},
      {"BLOB", "NULL", "blob", K::Text, "Null text"},
      {"JSON", "'{\"a\": [1, 2]}'", "json", K::Json, "Json {\"a\":[1,2]}"},
      {"JSON", "NULL", "json", K::Json, "Null json"},
      {"GEOMETRY", "ST_GeomFromText('POINT(1 2)')", "geometry", K::Unknown,
       "Text \"0x000000000101000000000000000000f03f0000000000000040\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared + " holding " + c.stored);
    exec("CREATE TEMPORARY TABLE c (x " + c.declared + ", y VARCHAR(5))");
    exec("INSERT INTO c VALUES (" + c.stored + ", 'kept')");
    // Created anew for each case just before decoding, so the records belong to this case alone.
    const DecoderWarnings warnings{std::string(decoder_target)};
    auto rows = run("SELECT x AS v, y FROM c");
    // Dropped before the check, so the next case can create `c` again whatever the check finds.
    exec("DROP TEMPORARY TABLE c");
    expect_stored(c, rows, warnings.records(), "column extraction failed, using text form");
  }
}

// An empty result gives no columns, although the server describes `a` even then. The
// 100000-character value checks that a long cell is not cut to the size of a fetch buffer.
TEST_F(MysqlDecode, NoRowsGiveNoColumnsAndLongValuesComeWhole) {
  auto none = run("SELECT 1 AS a FROM DUAL WHERE 1 = 0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->columns.empty());
  EXPECT_TRUE(none->rows.empty());

  // A bare NULL has no declared type: its column is named "null" and its cell counts as a text
  // null.
  auto rows = run("SELECT REPEAT('x', 100000) AS big, NULL AS n");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  const auto* big = rows->rows[0][0].get_if<DbValue::Text>();
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->value.size(), 100000u);
  EXPECT_EQ(describe(rows->rows[0][1]), "Null text");
  EXPECT_EQ(rows->columns[1].data_type, "null");

}

// The column's type, not the variant that was sent, decides what comes back: a Uuid stored in
// CHAR(36) reads as Text, and a Date stored in DATETIME(6) reads as a Timestamp at midnight.
struct RoundTrip {
  std::string column;  // declared type of the column the value is stored in
  DbValue value;
  std::string read_back;
};

// Each value is bound twice, once to store it and once to find it again, so the server itself has
// to judge the bound form equal to the stored one.
TEST_F(MysqlDecode, EveryValueBindsAndReadsBack) {
  using K = ColumnKind;
  // The smallest BIGINT is written as a subtraction because 9223372036854775808 does not fit a
  // signed literal before it is negated. DbValue::Json holding null is the JSON value null and
  // reads "Json null", unlike the SQL NULL that reads "Null json".
  const std::vector<RoundTrip> cases = {
      {"BIGINT", DbValue::Int{-9223372036854775807 - 1}, "Int -9223372036854775808"},
      {"DOUBLE", DbValue::Float{0.1}, "Float 0.1"},
      {"DECIMAL(12,2)", from("\"12.50\"", K::Numeric), "Decimal \"12.50\""},
      {"BIGINT UNSIGNED", from("\"18446744073709551615\"", K::Numeric),
       "Decimal \"18446744073709551615\""},
      {"BOOLEAN", DbValue::Bool{true}, "Bool true"},
      {"VARCHAR(40)", DbValue::Text{"O'Brien \\ Grüße"}, "Text \"O'Brien \\\\ Grüße\""},
      {"CHAR(36)", from("\"67E55044-10B1-426F-9247-BB680E5FE0C8\"", K::Uuid),
       "Text \"67e55044-10b1-426f-9247-bb680e5fe0c8\""},
      {"DATE", from("\"2024-02-29\"", K::Date), "Date \"2024-02-29\""},
      {"TIME(6)", from("\"23:59:59.123456\"", K::Time), "Time \"23:59:59.123456\""},
      {"VARCHAR(40)", DbValue::TimeTz{{9, 30, 0, 0}, 7200},
       "Text \"1970-01-01 9:30:00.0 +02:00:00\""},
      {"DATETIME(6)", DbValue::Timestamp{dt(2024, 3, 1, 12, 0, 1, 250'000'000)},
       "Timestamp \"2024-03-01T12:00:01.250000\""},
      {"DATETIME(6)", from("\"2024-03-01\"", K::Date), "Timestamp \"2024-03-01T00:00:00.000000\""},
      {"VARCHAR(40)", DbValue::TimestampTz{dt(2024, 3, 1, 12, 0, 0, 500'000'000)},
       "Text \"2024-03-01T12:00:00.500+00:00\""},
      {"VARCHAR(40)", DbValue::Interval{"1 day"}, "Text \"1 day\""},
      {"JSON", from("{\"a\":[1,\"x\"]}", K::Json), "Json {\"a\":[1,\"x\"]}"},
      {"JSON", DbValue::Json{json(nullptr)}, "Json null"},
      {"TEXT", from("[1,null,3]", K::Array, ArrayElemKind::Int4), "Text \"[1,null,3]\""},
      {"TEXT", from("5", K::Array, ArrayElemKind::Int8), "Text \"5\""},
      {"DATETIME", DbValue::Null{K::Timestamp}, "Null timestamp"},
      {"CHAR(36)", DbValue::Null{K::Uuid}, "Null text"},
      {"BOOLEAN", DbValue::Null{K::Boolean}, "Null boolean"},
      {"JSON", DbValue::Null{K::Json}, "Null json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " <- " + describe(c.value));
    exec("CREATE TEMPORARY TABLE rt (x " + c.column + ")");
    auto inserted = run("INSERT INTO rt VALUES (?)", {c.value});
    // Leaving the test here skips the DROP below; closing the connection removes `rt` instead.
    ASSERT_TRUE(inserted) << inserted.error().display();
    EXPECT_EQ(cell("SELECT x FROM rt"), c.read_back);
    // In SQL, x = NULL is not true even for a NULL x, so the count would be 0.
    if (!c.value.is_null()) {
      EXPECT_EQ(cell("SELECT COUNT(*) FROM rt WHERE x = ?", {c.value}), "Int 1");
    }
    exec("DROP TEMPORARY TABLE rt");
  }
}

// `SELECT ?` involves no column, so the type of the result can only come from the type the
// parameter was bound with.
TEST_F(MysqlDecode, ParametersCarryTheirWireTypes) {
  using K = ColumnKind;
  const std::vector<std::pair<DbValue, std::string>> cases = {
      {DbValue::Int{5}, "Int 5"},
      {DbValue::Text{"a"}, "Text \"a\""},
      {from("\"2024-03-01\"", K::Date), "Date \"2024-03-01\""},
      {DbValue::Timestamp{dt(2024, 3, 1, 12, 0, 0)}, "Timestamp \"2024-03-01T12:00:00.000000\""},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(cell("SELECT ?", {value}), expected);
  }
  EXPECT_EQ(cell("SELECT CAST(? AS DATE)", {from("\"2024-03-01\"", K::Date)}), "Date \"2024-03-01\"");

  // A null has no value to infer a type from, so its kind alone picks the buffer type. Uuid,
  // TimestampTz and Array share VAR_STRING.
  const std::vector<std::pair<ColumnKind, enum_field_types>> nulls = {
      {K::Integer, MYSQL_TYPE_LONGLONG},  {K::Float, MYSQL_TYPE_DOUBLE},
      {K::Numeric, MYSQL_TYPE_NEWDECIMAL}, {K::Boolean, MYSQL_TYPE_TINY},
      {K::Uuid, MYSQL_TYPE_VAR_STRING},   {K::Date, MYSQL_TYPE_DATE},
      {K::Time, MYSQL_TYPE_TIME},         {K::Timestamp, MYSQL_TYPE_DATETIME},
      {K::TimestampTz, MYSQL_TYPE_VAR_STRING}, {K::Json, MYSQL_TYPE_STRING},
      {K::Array, MYSQL_TYPE_VAR_STRING},
  };
  for (const auto& [kind, type] : nulls) {
    auto args = mysql::build_args(std::vector<DbValue>{DbValue::Null{kind}});
    ASSERT_TRUE(args);
    const auto binds = args->binds();
    EXPECT_EQ(binds[0].buffer_type, type) << types::spelling(kind);
    // is_null is a pointer, so it is followed while `args` is still alive.
    EXPECT_EQ(*binds[0].is_null, 1);
    // Of these kinds only Boolean is bound as unsigned.
    EXPECT_EQ(binds[0].is_unsigned, kind == K::Boolean);
    EXPECT_EQ(cell("SELECT ? IS NULL", {DbValue::Null{kind}}), "Int 1");
  }
}

}  // namespace
}  // namespace vellumdock::db::testing
