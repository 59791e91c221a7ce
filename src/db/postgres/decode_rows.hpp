#pragma once
// PostgreSQL row decoding: a text-format PGresult into column metadata and DbValue cells.
//
// Entry points (all synchronous; run them where the statement ran, on the blocking pool):
//   PgTypeCache& types = <one per pool>;
//   PGresult* res = PQexecParams(conn, sql, n, oids, values, nullptr, nullptr, /*text*/ 0);
//   auto names = types.column_type_names(res, catalogue_lookup(conn));  // before the lease ends
//   auto delims = types.column_delimiters(res);                         // after the names
//   DecodedRows out = extract_rows(res, names, delims);                 // never fails
//   PQclear(res);
//
// Decisions:
// - Results are read in the text format. Every pooled connection must carry the start-up option
//   `session_options` below (DateStyle ISO, extra_float_digits=3) so that dates, times and
//   floats arrive in the forms read here; a binary-format column reads through the raw preview.
// - Type names: a fixed table of built-in OIDs ("INT4", "TIMESTAMPTZ", arrays as "INT4[]");
//   every other OID (enumerations, extension types such as vector, their "_name" array types)
//   by its catalogue name from pg_type, looked up once per pool and cached in PgTypeCache. The
//   look-up runs on the raw connection and is never reported to the query hooks.
// - Array texts are split at their element type's delimiter (pg_type.typdelim: ";" for box, ","
//   for nearly every other type), kept in the same cache beside the names.
// - Rows asked for as text without a hook are written from the driver's texts with no DbValue
//   in between where a cell's JSON needs none (NULLs, integers, booleans, numerics, UUIDs,
//   texts; in compact text also plain JSON documents and plain integer and boolean arrays);
//   the text is the one the decoded cells would give.
// - A cell that its typed read cannot take is logged once at warn ("column extraction failed,
//   using raw preview", with the fields column and error) and replaced by its raw preview; no cell is
//   dropped and no present value becomes NULL.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/decoded_rows.hpp"
#include "db/types/error.hpp"
#include "db/types/value.hpp"

struct pg_conn;
struct pg_result;

namespace vellumdock::db::postgres {

// The libpq "options" start-up value the decoder relies on.
inline constexpr std::string_view session_options = "-c DateStyle=ISO -c extra_float_digits=3";

// "INT4", "INT4[]", "TIMESTAMPTZ", ... for a built-in type's OID; nothing for other OIDs.
std::optional<std::string_view> builtin_type_name(std::uint32_t oid);

// Catalogue names of the non-built-in types seen in results, shared by every connection of one
// pool. Thread-safe; the look-up itself runs without the lock held.
class PgTypeCache {
 public:
  // One type as the catalogue gives it; `delimiter` is that of an array type's element type.
  struct TypeRow {
    std::uint32_t oid = 0;
    std::string name;
    char delimiter = ',';
  };
  // Fetches the row of each of `oids` that exists.
  using Lookup = std::function<Result<std::vector<TypeRow>>(std::span<const std::uint32_t> oids)>;

  // One type name per column of `result`: built-ins from the table, others from the cache, the
  // missing ones looked up in one call. An OID the look-up does not answer (or a failed look-up,
  // logged at warn) reads as "unknown" for this result and is asked again next time.
  std::vector<std::string> column_type_names(const pg_result* result, const Lookup& lookup);

  // The element delimiter of each column of `result` that is an array (',' for the others and
  // for types not seen by column_type_names).
  std::vector<char> column_delimiters(const pg_result* result) const;

  std::optional<std::string> cached(std::uint32_t oid) const;
  void clear();

 private:
  struct Entry {
    std::string name;
    char delimiter = ',';
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> names_;
};

// A Lookup that queries pg_catalog.pg_type on `conn` (blocking; the connection must be idle).
PgTypeCache::Lookup catalogue_lookup(pg_conn* conn);

// The decoded result of `result` with `type_names[i]` the type name of column i and
// `delimiters[i]` its array delimiter (',' when not given). No rows: no columns either.
// With `as_text` each row is written as it is read (DecodedRows::written).
DecodedRows extract_rows(const pg_result* result, std::span<const std::string> type_names,
                         std::span<const char> delimiters = {},
                         std::optional<types::RowsLayout> as_text = std::nullopt);

// The rows of one statement written as text for `layout` as they arrive: single-row mode gives
// one result per row, each with the columns of the first. Holds no result.
class RowsText {
 public:
  RowsText(const pg_result* first, std::span<const std::string> type_names, std::span<const char> delimiters,
           types::RowsLayout layout, std::size_t expected_rows = 0);
  ~RowsText();
  RowsText(const RowsText&) = delete;
  RowsText& operator=(const RowsText&) = delete;

  void append(const pg_result* result);  // every row of `result`
  DecodedRows finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One cell by the type name's rules; Database (RowDecode) when its typed read fails.
Result<types::DbValue> extract_column(const pg_result* result, int row, int column,
                                      std::string_view type_name);

// The cell as a pgvector value, its text, or "<type> (<n> bytes)"; Database when the row or
// column is out of range.
Result<types::DbValue> extract_raw_preview(const pg_result* result, int row, int column,
                                           std::string_view type_name);

// "12:00:00+05:30": the time as format_time_of_day writes it, then the offset's sign, hours and
// minutes (its seconds dropped).
std::string format_pg_timetz(const types::TimeOfDay& time, std::int32_t offset_seconds);
// "HH:MM[:SS[.f]]" then "+" or "-" and the offset as HH, HHMM, HH:MM or HH:MM:SS; the offset
// within a day.
std::optional<types::DbValue::TimeTz> parse_pg_timetz(std::string_view text);
// A JSON string "YYYY-MM-DD[T| ]HH:MM:SS[.f]"; nothing for any other value.
std::optional<types::DateTime> parse_ts_naive(const nlohmann::ordered_json& value);

}  // namespace vellumdock::db::postgres
