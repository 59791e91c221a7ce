#pragma once
// SQLite parameter binding: DbValues as storage-class values for the "?" markers of a prepared
// statement.
//
//   auto args = build_args(values);             // Result<SqliteArgs>; InvalidParameter on failure
//   if (!args) ...                               // nothing bound, the statement is not stepped
//   if (auto b = bind_args(stmt, *args); !b) ... // "encode error: ..." from sqlite3_bind_*
//   // step the statement while `args` lives: texts are bound without a copy
//
// Storage classes: Int and Bool (1/0) INTEGER; Float and Decimal (nearest double) REAL; every
// other value TEXT: Uuid lower-case hyphenated, Date YYYY-MM-DD, Time HH:MM:SS[.fff|.ffffff|
// .fffffffff], Timestamp "YYYY-MM-DD HH:MM:SS[.f]", TimestampTz "YYYY-MM-DDTHH:MM:SS[.f]+00:00",
// TimeTz "1970-01-01 9:30:00.0 +02:00:00", Json and Array their compact JSON; Null NULL.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db/types/error.hpp"
#include "db/types/value.hpp"

struct sqlite3_stmt;

namespace vellumdock::db::sqlite {

// One bound value: NULL, INTEGER, REAL or TEXT.
using SqliteArg = std::variant<std::monostate, std::int64_t, double, std::string>;

struct SqliteArgs {
  std::vector<SqliteArg> values;  // parameter i is the (i+1)-th "?"
};

// Appends `value` as the next parameter. Never fails; the Result keeps one form for all engines.
Result<void> bind(const types::DbValue& value, SqliteArgs& args);
Result<SqliteArgs> build_args(std::span<const types::DbValue> values);

// Binds `args` to `stmt` (cleared of earlier bindings first).
Result<void> bind_args(sqlite3_stmt* stmt, const SqliteArgs& args);

// Binds `texts` as TEXT, the i-th to the (i+1)-th "?", without a copy: step while they stay put.
// Fails as bind_args does.
Result<void> bind_texts(sqlite3_stmt* stmt, std::span<const std::string> texts);

// InvalidParameter "encode error: <text>".
types::AppError encode_err(std::string_view text);

}  // namespace vellumdock::db::sqlite
