#pragma once
// MySQL / MariaDB row decoding: the rows of an executed prepared statement, fetched with typed
// result binds (MYSQL_FIELD type, flags and length), into column metadata and DbValue cells.
//
//   mysql_stmt_execute(stmt);                      // with build_args() parameters bound
//   auto rows = fetch_rows(stmt);                  // Result<DecodedRows>; stores the result first
//   auto first = fetch_rows(stmt, 1);              // at most one row
//
// Type names: "BOOLEAN" for TINYINT(1); "INT UNSIGNED", "BIGINT UNSIGNED", ...; "VARBINARY",
// "BLOB", ... for binary strings; "JSON" also for MariaDB's JSON columns (their format
// metadata); otherwise the protocol type's name. Integers come back as Int, except BIGINT
// UNSIGNED values above 2^63-1, which come back as their exact Decimal. A present value never
// decodes as NULL: zero dates, TIME outside 00:00:00..23:59:59, YEAR, BIT (its bits), SET and
// GEOMETRY (0x and its bytes in hex) values, and texts that are not UTF-8, come back as text
// with one warning, "column extraction failed, using text form" with the fields column and error.
#include <mysql.h>

#include <cstddef>
#include <optional>
#include <string>

#include "db/decoded_rows.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::mysql {

// The upper-case type name of a result column.
std::string mysql_type_name(const MYSQL_FIELD& field);

// Stores the statement's result and decodes its rows (at most `max_rows`); a statement without a
// result set gives no columns and no rows. Database when the server or the client fails; the
// statement's remaining rows are discarded either way.
// With `as_text` each row is written as it is read (DecodedRows::written).
Result<DecodedRows> fetch_rows(MYSQL_STMT* stmt, std::optional<std::size_t> max_rows = std::nullopt,
                               std::optional<types::RowsLayout> as_text = std::nullopt);

}  // namespace vellumdock::db::mysql
