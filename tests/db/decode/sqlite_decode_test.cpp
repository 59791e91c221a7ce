// SQLite row decoding and parameter binding on an in-memory database.
#include <sqlite3.h>

#include <random>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "db/sqlite/bind.hpp"
#include "db/sqlite/decode.hpp"
#include "db/types/query.hpp"
#include "db/decode/decode_support.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::testing {
namespace {

// GoogleTest takes ownership of the environment, so the `new` has no matching delete here.
// Registering it from a namespace-scope initializer puts it in place before main starts running
// tests.
const auto* const log_file =
    ::testing::AddGlobalTestEnvironment(new vellumdock::testing::LogFile("vd-decode-sqlite", "warn"));
constexpr std::string_view decoder_target = "vellumdock_lib::db::sqlite::connection";

using types::ArrayElemKind;
using types::ColumnKind;
using types::DbValue;
using json = nlohmann::ordered_json;

// GoogleTest builds a new fixture for each test, so each one starts on an empty database and
// tables never carry over. `exec` prepares tables, `run` goes through binding and decoding and
// keeps the error, and `cell` reduces a one-value query to its text, such as `Int 5`.
class SqliteDecode : public ::testing::Test {
 protected:
  // A ":memory:" database belongs to this one connection and vanishes when TearDown closes it. A
  // failed open is a fatal failure, and GoogleTest then skips the test body.
  void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }

  // sqlite3_exec runs several statements from one string, which the per-type table below relies on
  // to create and fill its table in one call. ASSERT needs a void function, and it leaves only
  // this helper: the calling test goes on after a failure.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << err;
  }

  // Prepares, binds, steps and finalizes in one go. A bind error and a step error both come back
  // as a failed Result, so a test sees them the same way. The checks are EXPECT because a fatal
  // assertion cannot be used in a function that returns a value.
  Result<DecodedRows> run(const std::string& sql, const std::vector<DbValue>& params = {}) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    auto args = sqlite::build_args(params);
    EXPECT_TRUE(args);
    auto bound = sqlite::bind_args(stmt, *args);
    // Stepping happens only after a successful bind; otherwise the bind error is rewrapped as the
    // error of the row result.
    Result<DecodedRows> out =
        bound ? sqlite::step_rows(stmt) : Result<DecodedRows>(std::unexpected(bound.error()));
    // Finalized on success and failure alike: sqlite3_close refuses with SQLITE_BUSY while a
    // prepared statement is still open.
    sqlite3_finalize(stmt);
    return out;
  }

  // The rows of `sql` written as they are stepped in `style`, as the whole result's JSON.
  std::string written_json(const std::string& sql, codec::Style style) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    const bool compact = style == codec::Style::Compact;
    // The rows are laid out as text during stepping, so the style has to be settled here and must
    // agree with the serializer picked at the end, which puts the rest of the result around that
    // text.
    auto rows = sqlite::step_rows(stmt, std::nullopt, types::RowsLayout{style, compact ? 0U : 1U});
    sqlite3_finalize(stmt);
    if (!rows || !rows->written) return "no written rows";
    types::QueryResult result;
    result.rows = types::ResultRows::from_written(std::move(*rows->written));
    result.columns = std::move(rows->columns);
    return compact ? types::to_compact_json(std::move(result)) : types::to_indented_json(std::move(result));
  }

  // The same from the decoded cells.
  std::string decoded_json(const std::string& sql, codec::Style style) {
    auto rows = run(sql);
    // This text differs from the "no written rows" of the other path on purpose of the comparison:
    // a query that fails both ways still gives unequal strings and cannot pass as a match.
    if (!rows) return "failed";
    types::QueryResult result;
    // from_cells reads the columns, so they may be moved into the result only after this call.
    result.rows = types::ResultRows::from_cells(rows->columns, std::move(rows->rows));
    result.columns = std::move(rows->columns);
    return codec::to_json(result, style);
  }

  // Rows written as they are read, in both layouts, are the decoded rows' text, with the same
  // fallback warnings.
  void expect_written_as_decoded(const std::string& sql) {
    // Each call runs the query four times, decoded and written in each of the two layouts, so
    // `sql` must be repeatable and free of side effects.
    for (const auto style : {codec::Style::Compact, codec::Style::Indented}) {
      const DecoderWarnings decoding{std::string(decoder_target)};
      const std::string decoded = decoded_json(sql, style);
      // Counted before the writing pass starts, because `decoding` is still alive then and its
      // count must cover the decoding pass alone.
      const auto decoded_warnings = decoding.records().size();
      const DecoderWarnings writing{std::string(decoder_target)};
      EXPECT_EQ(written_json(sql, style), decoded) << sql;
      EXPECT_EQ(writing.records().size(), decoded_warnings) << sql;
    }
  }

  std::string cell(const std::string& sql, const std::vector<DbValue>& params = {}) {
    return single_cell(run(sql, params));
  }

  // One connection serves all helpers, so a table made through `exec` is visible to `run` and to
  // statements a test prepares itself.
  sqlite3* db_ = nullptr;
};

// Each case gives a declared type, an SQL literal to store, then the expected type name, kind and
// cell text. A trailing `true` marks values that come back by storage class with a warning, such
// as 1.5 in an INTEGER column. Text that does not parse, such as 'soon' in a TIMESTAMP column,
// also stays text but without the warning.
TEST_F(SqliteDecode, OneColumnPerDeclaredTypeGivesItsColumnAndValue) {
  using K = ColumnKind;
  // Numbers in a DATETIME column are read in two ways. The integer 1709294400 is Unix seconds,
  // giving 2024-03-01 12:00 UTC. The real 2460371.25 is a Julian day, which starts at noon:
  // 2460370.5 is midnight of 2024-03-01, and the remaining 0.75 day gives 18:00. Text with an
  // offset is moved to UTC, so 14:00+02:00 becomes 12:00.
  const std::vector<StoredCase> cases = {
      {"INTEGER", "42", "integer", K::Integer, "Int 42"},
      {"INTEGER", "NULL", "integer", K::Integer, "Null integer"},
      {"INTEGER", "'abc'", "integer", K::Integer, "Text \"abc\""},
      {"INTEGER", "1.5", "integer", K::Integer, "Float 1.5", true},
      {"BIGINT", "-9223372036854775808", "integer", K::Integer, "Int -9223372036854775808"},
      {"TINYINT(1)", "1", "integer", K::Integer, "Int 1"},
      {"REAL", "2.5", "real", K::Float, "Float 2.5"},
      {"DOUBLE PRECISION", "NULL", "real", K::Float, "Null float"},
      {"BOOLEAN", "0", "boolean", K::Boolean, "Bool false"},
      {"BOOLEAN", "7", "boolean", K::Boolean, "Bool true"},
      {"BOOLEAN", "'yes'", "boolean", K::Boolean, "Text \"yes\""},
      {"BOOLEAN", "NULL", "boolean", K::Boolean, "Null boolean"},
      {"DATE", "'2024-03-01'", "date", K::Date, "Date \"2024-03-01\""},
      {"DATE", "'2024-13-45'", "date", K::Date, "Text \"2024-13-45\""},
      {"DATE", "20240301", "date", K::Date, "Int 20240301", true},
      {"TIME", "'10:30'", "time", K::Time, "Time \"10:30:00\""},
      {"TIME", "'10:30:15.25'", "time", K::Time, "Time \"10:30:15.25\""},
      {"DATETIME", "'2024-03-01 12:00:01.25'", "datetime", K::Timestamp,
       "Timestamp \"2024-03-01T12:00:01.250000\""},
      {"DATETIME", "1709294400", "datetime", K::Timestamp, "Timestamp \"2024-03-01T12:00:00.000000\""},
      {"DATETIME", "2460371.25", "datetime", K::Timestamp, "Timestamp \"2024-03-01T18:00:00.000000\""},
      {"TIMESTAMP", "'2024-03-01T14:00:00+02:00'", "datetime", K::Timestamp,
       "Timestamp \"2024-03-01T12:00:00.000000\""},
      {"TIMESTAMP", "'soon'", "datetime", K::Timestamp, "Text \"soon\""},
      // datetime()'s own form, read without the general reader: the same checks
      {"DATETIME", "'2024-02-29 23:59:59'", "datetime", K::Timestamp, "Timestamp \"2024-02-29T23:59:59.000000\""},
      {"DATETIME", "'2024-03-01T00:00:00'", "datetime", K::Timestamp, "Timestamp \"2024-03-01T00:00:00.000000\""},
      {"DATETIME", "'2023-02-29 12:00:00'", "datetime", K::Timestamp, "Text \"2023-02-29 12:00:00\""},
      {"DATETIME", "'2024-03-01 24:00:00'", "datetime", K::Timestamp, "Text \"2024-03-01 24:00:00\""},
      {"DATETIME", "'2024-03-01 12:60:00'", "datetime", K::Timestamp, "Text \"2024-03-01 12:60:00\""},
      {"DATETIME", "'2024-03-01 12:00:60'", "datetime", K::Timestamp, "Text \"2024-03-01 12:00:60\""},
      {"DATETIME", "'2024-0a-01 12:00:00'", "datetime", K::Timestamp, "Text \"2024-0a-01 12:00:00\""},
      {"DATETIME", "'2024-03-01x12:00:00'", "datetime", K::Timestamp, "Text \"2024-03-01x12:00:00\""},
      {"DATETIME", "'2024-03-01 12:00:0 '", "datetime", K::Timestamp, "Text \"2024-03-01 12:00:0 \""},
      {"BLOB", "x'ff41'", "blob", K::Text, "Text \"\xEF\xBF\xBD" "A\""},
      {"BLOB", "NULL", "blob", K::Text, "Null text"},
      {"TEXT", "'héllo'", "text", K::Text, "Text \"héllo\""},
      {"TEXT", "x'ff41'", "text", K::Text, "Text \"\xEF\xBF\xBD" "A\"", true},
      {"VARCHAR(40)", "'a'", "text", K::Text, "Text \"a\""},
      {"JSON", "'{\"a\":1}'", "null", K::Unknown, "Text \"{\\\"a\\\":1}\""},
      {"NUMERIC", "12.5", "null", K::Unknown, "Float 12.5"},
      {"DECIMAL(10,2)", "3", "null", K::Unknown, "Int 3"},
      {"UUID", "'x'", "null", K::Unknown, "Text \"x\""},
      {"", "NULL", "null", K::Unknown, "Null text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared + " holding " + c.stored);
    // SQLite applies column affinity on insert but keeps what it cannot convert without loss, so
    // 'abc' and 1.5 stay text and real in an INTEGER column. The second column puts an ordinary
    // value beside the one under test.
    exec("CREATE TABLE c (x " + c.declared + ", y TEXT); INSERT INTO c VALUES (" + c.stored +
         ", 'kept')");
    // Opened after the insert and read before the written-versus-decoded check, which repeats the
    // query and its warnings.
    const DecoderWarnings warnings{std::string(decoder_target)};
    auto rows = run("SELECT x AS v, y FROM c");
    expect_stored(c, rows, warnings.records(), "column extraction failed, using storage-class value");
    expect_written_as_decoded("SELECT x AS v, y FROM c");
    // The next case creates a table of the same name with another declared type.
    exec("DROP TABLE c");
  }
  // Values the table above leaves out: reals that JSON has no number for, texts to escape.
  exec("CREATE TABLE w (r REAL, t TEXT, u)");
  // 9e999 is beyond the range of a double and becomes infinity. The cast of x'c328' stores text
  // that is not valid UTF-8, since c3 needs a continuation byte and 28 is not one. Column u has no
  // declared type, so it can hold a real, a text with a NUL inside and a blob in turn.
  exec("INSERT INTO w VALUES (9e999, 'a\"b\\c' || char(10, 1, 9) || 'd', -9e999), (NULL, '', 'x' || char(0) || 'y'),"
       " (0.1, CAST(x'c328' AS TEXT), 1e300), (-0.0, 'caf\xC3\xA9', x'00ff')");
  expect_written_as_decoded("SELECT r, t, u, u AS r FROM w");  // a repeated name keeps its first place
}

TEST_F(SqliteDecode, ExpressionsAreReadByTheirStorageClass) {
  // An expression has no declared type, so its column is reported as "null" with kind Unknown and
  // the cell follows the storage class alone. The blob x'41' therefore comes out as the text "A".
  auto rows = run("SELECT 1 + 1 AS two, NULL AS n, 0.5 AS half, 'x' AS t, x'41' AS b");
  ASSERT_TRUE(rows);
  for (const auto& c : rows->columns) {
    EXPECT_EQ(c.data_type, "null");
    EXPECT_EQ(c.column_kind, ColumnKind::Unknown);
  }
  EXPECT_EQ(row_texts(*rows), (std::vector<std::string>{"Int 2", "Null text", "Float 0.5",
                                                       "Text \"x\"", "Text \"A\""}));

  // With no row stepped the result has no columns either, although the statement itself names one.
  auto none = run("SELECT 1 AS a WHERE 0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->columns.empty());
  EXPECT_TRUE(none->rows.empty());

  EXPECT_FALSE(run("SELECT abs(-9223372036854775808)"));  // integer overflow: the step fails
}

// Makes failure messages readable for texts with NULs or broken UTF-8. Going through unsigned char
// keeps high bytes at two digits: the bytes C3 00 give "c300".
std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The engine's own cut and count of a stored text: the bytes of substr(x, 1, limit) and length(x).
sqlite::StoredTextPrefix engine_prefix(sqlite3* db, const std::string& text, std::size_t limit) {
  sqlite3_stmt* stmt = nullptr;
  // length() counts characters for text but bytes for a blob, hence the cast around the cut part
  // only. For "héllo" with limit 2 the cut is "hé", so the row is 3 bytes and 5 characters.
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT length(CAST(substr(?1, 1, ?2) AS BLOB)), length(?1)", -1, &stmt, nullptr),
            SQLITE_OK);
  // The size is passed explicitly because the text may contain NULs. An empty std::string still
  // has a non-null data pointer, so it binds as empty text and not as NULL.
  sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(limit));
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const sqlite::StoredTextPrefix out{static_cast<std::size_t>(sqlite3_column_int64(stmt, 0)),
                                     static_cast<std::size_t>(sqlite3_column_int64(stmt, 1))};
  sqlite3_finalize(stmt);
  return out;
}

TEST_F(SqliteDecode, StoredTextPrefixCutsAndCountsAsSubstrAndLength) {
  struct Case {
    std::string text;
    std::size_t limit;
  };
  const std::string e = "\xC3\xA9", face = "\xF0\x9F\x98\x80";
  // Limits count characters while the cut is given in bytes: "abcdefg" plus the four-byte face at
  // limit 8 gives 11 bytes, out of 9 characters in all. Texts with a NUL are built with a length,
  // since a plain literal would end at it.
  std::vector<Case> cases = {
      {"", 0}, {"", 3}, {"abc", 0}, {"abcdefghijklmnopq", 16}, {"h" + e + "llo", 2}, {"abcdefg" + face + "x", 8},
      {std::string("ab\0cd", 5), 10},                      // both stop at the NUL
      {std::string("\0abc", 4), 2},
      {"\x80\x80" + std::string(20, 'x'), 3},               // stray continuation bytes count one each
      {"\xFF\x80\x80\x80\x80" + std::string(20, 'x'), 2},  // a high lead byte takes what follows
      {std::string(15, 'x') + "\xE2\x82q", 16},             // a broken sequence at the cut
      {"\xC0\xAF", 1},
      {std::string(4095, 'x') + face + face, 4096},
  };
  // random bytes, weighted to what the counting treats apart, at lengths across the word blocks
  std::mt19937 rng(11);
  // The NUL entry is built by count, as the literal "\0" would convert to an empty string. With
  // the fixed seed and plain remainders in place of library distributions, each run tests the same
  // texts.
  const std::string pool[] = {"a", "b", std::string(1, '\0'), "\x80", "\xBF", "\xC3", "\xE2", "\xF0", "\xFF", e, face};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const auto n = rng() % 120;
    // At 3, about one pick in three comes from the pool, so special bytes crowd together; at 40
    // they are rare and leave long stretches of 'x'.
    const unsigned odds = i % 2 == 0 ? 3 : 40;  // dense, or long plain runs
    for (std::size_t j = 0; j < n; ++j) text += (rng() % odds == 0) ? pool[rng() % std::size(pool)] : std::string(1, 'x');
    // Limits run from 0 to 79 and texts from 0 to 119 picks, so the cut falls inside some texts
    // and past the end of others.
    cases.push_back({text, rng() % 80});
  }
  for (const auto& c : cases) {
    const auto ours = sqlite::stored_text_prefix(c.text, c.limit);
    const auto engine = engine_prefix(db_, c.text, c.limit);
    // Fatal, so the first mismatch ends the test and prints its bytes, instead of flooding the
    // output from thousands of cases.
    ASSERT_EQ(ours.bytes, engine.bytes) << hex(c.text) << " limit " << c.limit;
    ASSERT_EQ(ours.characters, engine.characters) << hex(c.text) << " limit " << c.limit;
  }
}

// Takes column 0's text as stored and makes it well-formed itself.
class TakesStored final : public types::RowHook {
 public:
  std::vector<std::string> seen;
  std::size_t columns(std::vector<types::ColumnMeta>& all) override { return all.size(); }
  void row(std::size_t, std::span<DbValue> cells) override {
    // std::get throws if the cell is not text, so this hook suits only queries whose first column
    // is text in each row, as in the test below.
    auto& text = std::get<DbValue::Text>(cells[0].value).value;
    // Copied before the repair on the next line, so `seen` holds the bytes as the hook received
    // them.
    seen.push_back(text);
    text = text::lossy_utf8(text);
  }
  bool takes_stored_text(std::size_t column) const override { return column == 0; }
};

TEST_F(SqliteDecode, AHookTakingStoredTextGetsItsBytesAsTheyAre) {
  exec("CREATE TABLE t (a TEXT, b TEXT, c INTEGER, d)");
  // Columns a and b get the same bytes, so the two ways of repair sit side by side: with the hook,
  // a is repaired by the hook and b by the decoder.
  exec("INSERT INTO t VALUES (CAST(X'61FF62' AS TEXT), CAST(X'61FF62' AS TEXT), 5, 'x')");
  exec("INSERT INTO t VALUES ('ok', 'fine', NULL, CAST(X'C0' AS TEXT))");
  for (const bool hooked : {false, true}) {
    SCOPED_TRACE(hooked);
    // Declared ahead of the layout that points to it, and alive until the rows are stepped. A new
    // one per pass keeps `seen` to that pass.
    TakesStored hook;
    types::RowsLayout layout{codec::Style::Compact, 0};
    if (hooked) layout.hook = &hook;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT a, b, c, d FROM t", -1, &stmt, nullptr), SQLITE_OK);
    auto rows = sqlite::step_rows(stmt, std::nullopt, layout);
    sqlite3_finalize(stmt);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->written);
    // the text is the same either way: the hook repairs what the decoder would have
    EXPECT_EQ(rows->written->text, "[{\"a\":\"a\xEF\xBF\xBD" "b\",\"b\":\"a\xEF\xBF\xBD" "b\",\"c\":5,\"d\":\"x\"},"
                                   "{\"a\":\"ok\",\"b\":\"fine\",\"c\":null,\"d\":\"\xEF\xBF\xBD\"}]");
    if (hooked) {
      // The literal is split because "b" is a hex digit and would otherwise be taken into the \xFF
      // escape.
      EXPECT_EQ(hook.seen, (std::vector<std::string>{"a\xFF" "b", "ok"}));
    }
  }
}

struct SqliteBindCase {
  std::string name;
  DbValue value;
  std::string storage;  // typeof(?)
  // Read through a bare `?`, which has no declared type, so the original kind is lost: a bool
  // returns as `Int 1` and a date as text.
  std::string read_back;
};

TEST_F(SqliteDecode, EveryValueBindsAsItsStorageClass) {
  using K = ColumnKind;
  // The texts show the exact stored forms. A plain timestamp has a space and no offset, one with a
  // zone has "T" and +00:00 and drops the fraction when it is zero. The timetz offset of 7200
  // seconds is written +02:00:00. A decimal goes in as a real, so "12.50" loses its last zero.
  const std::vector<SqliteBindCase> cases = {
      {"int", DbValue::Int{5}, "integer", "Int 5"},
      {"float", DbValue::Float{0.25}, "real", "Float 0.25"},
      {"decimal", from("\"12.50\"", K::Numeric), "real", "Float 12.5"},
      {"bool", DbValue::Bool{true}, "integer", "Int 1"},
      {"text", DbValue::Text{"a'b"}, "text", "Text \"a'b\""},
      {"uuid", from("\"67E55044-10B1-426F-9247-BB680E5FE0C8\"", K::Uuid), "text",
       "Text \"67e55044-10b1-426f-9247-bb680e5fe0c8\""},
      {"date", from("\"2024-03-01\"", K::Date), "text", "Text \"2024-03-01\""},
      {"time", from("\"10:30:15.25\"", K::Time), "text", "Text \"10:30:15.250\""},
      {"timetz", DbValue::TimeTz{{9, 30, 0, 0}, 7200}, "text",
       "Text \"1970-01-01 9:30:00.0 +02:00:00\""},
      {"timestamp", DbValue::Timestamp{dt(2024, 3, 1, 12, 0, 1, 250'000'000)}, "text",
       "Text \"2024-03-01 12:00:01.250\""},
      {"timestamptz", DbValue::TimestampTz{dt(2024, 3, 1, 12, 0, 0, 500'000'000)}, "text",
       "Text \"2024-03-01T12:00:00.500+00:00\""},
      {"timestamptz whole", DbValue::TimestampTz{dt(2024, 3, 1, 12, 0, 0)}, "text",
       "Text \"2024-03-01T12:00:00+00:00\""},
      {"interval", DbValue::Interval{"1 day"}, "text", "Text \"1 day\""},
      {"json null", DbValue::Json{json(nullptr)}, "text", "Text \"null\""},
      {"array", from("[1,\"a\"]", K::Array, ArrayElemKind::Int4), "text", "Text \"[1,\\\"a\\\"]\""},
      {"array of a number", from("5", K::Array, ArrayElemKind::Int8), "text", "Text \"5\""},
      {"null", DbValue::Null{K::Timestamp}, "null", "Null text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cell("SELECT typeof(?)", {c.value}), "Text \"" + c.storage + "\"");
    EXPECT_EQ(cell("SELECT ?", {c.value}), c.read_back);
  }
}

// The counterpart of the untyped reads above: here the declared column types restore the kinds, so
// the integer stored for a bool comes back as a bool.
TEST_F(SqliteDecode, TypedColumnsReadBoundValuesBackUnchanged) {
  exec("CREATE TABLE r (i INTEGER, f REAL, b BOOLEAN, t TEXT, d DATE, tm TIME, ts DATETIME)");
  const std::vector<DbValue> values = {
      DbValue::Int{-7},
      DbValue::Float{0.1},
      DbValue::Bool{true},
      DbValue::Text{"Grüße"},
      from("\"2024-02-29\"", ColumnKind::Date),
      from("\"23:59:59.123456789\"", ColumnKind::Time),
      DbValue::Timestamp{dt(1999, 12, 31, 23, 59, 59, 5'000'000)},
  };
  auto inserted = run("INSERT INTO r VALUES (?, ?, ?, ?, ?, ?, ?)", values);
  ASSERT_TRUE(inserted) << inserted.error().display();
  auto rows = run("SELECT * FROM r");
  ASSERT_TRUE(rows);
  std::vector<std::string> expected;
  // Expected texts come from the values that were bound, so a loss on either the way in or the way
  // out shows up, such as dropped digits of the nine-digit time fraction.
  for (const auto& v : values) expected.push_back(describe(v));
  EXPECT_EQ(row_texts(*rows), expected);
}

TEST_F(SqliteDecode, ABindingTheStatementCannotTakeIsAnEncodeError) {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT ?", -1, &stmt, nullptr), SQLITE_OK);
  // build_args does not see the statement, so two values for one placeholder pass here and fail
  // only at the bind, reported with the 1-based position 2.
  auto args = sqlite::build_args(std::vector<DbValue>{DbValue::Int{1}, DbValue::Int{2}});
  ASSERT_TRUE(args);
  auto bound = sqlite::bind_args(stmt, *args);
  // Finalized before the assertions, since a fatal one would return early and leave the statement
  // open when TearDown closes the database.
  sqlite3_finalize(stmt);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().display(),
            "Invalid parameter: encode error: parameter 2: column index out of range");
  EXPECT_TRUE(sqlite::build_args({})->values.empty());
}

}  // namespace
}  // namespace vellumdock::db::testing
