#pragma once
// SQLite row decoding: stepped rows of a prepared statement into column metadata and DbValue
// cells, chosen by each column's declared type (sqlite3_column_decltype) and each value's
// storage class (sqlite3_column_type).
//
//   auto rows = step_rows(stmt);        // Result<DecodedRows>: steps to the end (or max_rows)
//   // or, row by row, after each SQLITE_ROW:
//   auto cols = result_columns(stmt);   // once per statement
//   std::vector<DbValue> cells = extract_row(stmt, cols);
//   // or every row into one reused buffer, nothing kept:
//   auto n = step_each(stmt, [&](std::span<DbValue> cells) { /* move out what is kept */ });
//
// Type names (declared type lower-cased): int4/int8 INTEGER; bool/boolean BOOLEAN; date DATE;
// time TIME; datetime/timestamp DATETIME; containing "int" INTEGER; "char"/"clob"/"text" TEXT;
// "blob" BLOB; "real"/"floa"/"doub" REAL; everything else, and expressions, NULL (read by the
// storage class). A present value never decodes as NULL: a stored TEXT that the typed read
// refuses is shown as that text; any other mismatch (a REAL in an INTEGER column, an INTEGER in
// a DATE column, text that is not UTF-8) is shown as its storage-class value with one warning,
// "column extraction failed, using storage-class value" with the fields column and error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/decoded_rows.hpp"
#include "db/types/error.hpp"
#include "db/types/value.hpp"
#include "text/utf8.hpp"

struct sqlite3_stmt;

namespace vellumdock::db::sqlite {

struct SqliteColumn {
  std::string name;
  std::string type_name;  // upper case: "INTEGER", "TEXT", "NULL", ...
  std::uint8_t reader = 0;  // how its cells are read, fixed by result_columns
};

// The type name for a declared type (nothing for an expression).
std::string_view sqlite_type_name(std::optional<std::string_view> declared_type);

std::vector<SqliteColumn> result_columns(sqlite3_stmt* stmt);
std::vector<types::ColumnMeta> column_metas(std::span<const SqliteColumn> columns);

// The current row (after SQLITE_ROW), one cell per column; never fails.
std::vector<types::DbValue> extract_row(sqlite3_stmt* stmt, std::span<const SqliteColumn> columns);

// The current row into `cells` (resized to the column count), each cell as extract_row gives it.
void extract_row_into(sqlite3_stmt* stmt, std::span<const SqliteColumn> columns, std::vector<types::DbValue>& cells);

// One cell by its type name; Database (RowDecode) when the value has no form for that type but
// its storage-class value (which extract_row then takes, with the warning).
Result<types::DbValue> extract_column(sqlite3_stmt* stmt, int column, std::string_view type_name);
// A TEXT value as Text, NULL as a Null of `null_kind`; Database for any other storage class.
Result<types::DbValue> fallback_text(sqlite3_stmt* stmt, int column, types::ColumnKind null_kind);

// The first `limit` characters of a stored text as substr(x, 1, limit) takes them, and the
// whole text's length() in characters: both stop at the first NUL; a byte of 0xC0 or more
// together with the continuation bytes (10xxxxxx) after it is one character, any other byte
// (a stray continuation byte too) is one. On well-formed UTF-8 without a NUL this is
// text::utf8_prefix. Runs of ASCII go a word at a time.
//   stored_text_prefix("h\xC3\xA9llo", 2)   {bytes 3, characters 5}
//   stored_text_prefix("ab\0cd", 10)        {bytes 2, characters 2}
using StoredTextPrefix = text::Utf8Prefix;
StoredTextPrefix stored_text_prefix(std::string_view text, std::size_t limit) noexcept;

// Steps `stmt` until it is done or `max_rows` rows are read, decoding every row; Database when a
// step fails.
// With `as_text` each row is written as it is read (DecodedRows::written): without a hook, a
// NULL, integer, real, boolean or well-formed text cell goes from SQLite's value straight into
// the text, with no decoded copy (the same text as its decoded cell's); a column whose text
// the layout's hook takes as stored (RowHook::takes_stored_text) gets a TEXT value's bytes as
// they are, without the check and warning for text that is not UTF-8.
Result<DecodedRows> step_rows(sqlite3_stmt* stmt,
                              std::optional<std::size_t> max_rows = std::nullopt,
                              std::optional<types::RowsLayout> as_text = std::nullopt);

// Steps `stmt` to the end, each row decoded as step_rows decodes it into one buffer that every
// row overwrites and handed to `row`; the number of rows read, Database when a step fails.
using RowVisitor = std::function<void(std::span<types::DbValue> cells)>;
Result<std::size_t> step_each(sqlite3_stmt* stmt, const RowVisitor& row);

}  // namespace vellumdock::db::sqlite
