/*
 * Turns DbValues into the forms SQLite can store and hands them to a prepared statement.
 * build_args runs each value through bind and arg_of into a SqliteArgs that owns its texts;
 * bind_args then points the statement at that storage. bind_texts skips the conversion for values
 * that are text already. Both binding functions number markers from 1 and stop at the first code
 * other than SQLITE_OK, which bound_or_error words as an InvalidParameter.
 */
#include "db/sqlite/bind.hpp"

#include <sqlite3.h>

#include <charconv>

#include <fmt/format.h>

#include "db/types/datetime.hpp"
#include "db/types/uuid.hpp"

namespace vellumdock::db::sqlite {

using types::AppError;
using types::DbValue;

namespace {

SqliteArg arg_of(const DbValue& value) {
  using V = DbValue;
  return std::visit(
      [](const auto& v) -> SqliteArg {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, V::Null>) {
          return std::monostate{};
        } else if constexpr (std::is_same_v<T, V::Int>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, V::Float>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, V::Decimal>) {
          // SQLite has no decimal storage class, so the value becomes a double: 0.1 is bound as
          // the REAL nearest to it, and digits beyond a double's precision are lost.
          const std::string& text = v.value.text();
          double d = 0;
          std::from_chars(text.data(), text.data() + text.size(), d);  // always a plain decimal
          return d;
        } else if constexpr (std::is_same_v<T, V::Bool>) {
          return std::int64_t{v.value ? 1 : 0};
        } else if constexpr (std::is_same_v<T, V::Text> || std::is_same_v<T, V::Interval>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, V::Uuid>) {
          return types::format_uuid(v.value);
        } else if constexpr (std::is_same_v<T, V::Date>) {
          return types::format_date(v.value);
        } else if constexpr (std::is_same_v<T, V::Time>) {
          return format_time(v.value, types::FractionForm::Exact369);
        } else if constexpr (std::is_same_v<T, V::TimeTz>) {
          return format_timetz_layout(v);
        } else if constexpr (std::is_same_v<T, V::Timestamp>) {
          return format_datetime(v.value, ' ', types::FractionForm::Exact369);
        } else if constexpr (std::is_same_v<T, V::TimestampTz>) {
          return format_rfc3339_utc(v.value);
        } else {
          // The alternative is wrapped in a DbValue again because to_text works on the whole
          // value.
          return *DbValue{v}.to_text();  // Json and Array: compact JSON
        }
      },
      value.value);
}

}  // namespace

AppError encode_err(std::string_view text) {
  return AppError::InvalidParameter{fmt::format("encode error: {}", text)};
}

Result<void> bind(const DbValue& value, SqliteArgs& args) {
  args.values.push_back(arg_of(value));
  return {};
}

Result<SqliteArgs> build_args(std::span<const DbValue> values) {
  SqliteArgs args;
  args.values.reserve(values.size());
  for (const auto& v : values) {
    if (auto r = bind(v, args); !r) return std::unexpected(std::move(r.error()));
  }
  return args;
}

namespace {

Result<void> bound_or_error(int rc, int at) {
  // sqlite3_errstr gives the general text of the code: a third value for a statement with two
  // markers ends as "encode error: parameter 3: column index out of range".
  if (rc == SQLITE_OK) return {};
  return std::unexpected(encode_err(fmt::format("parameter {}: {}", at, sqlite3_errstr(rc))));
}

}  // namespace

Result<void> bind_texts(sqlite3_stmt* stmt, std::span<const std::string> texts) {
  // Resetting a statement keeps its bindings, so without this a shorter list would leave old
  // values in the later markers; cleared markers read as NULL.
  sqlite3_clear_bindings(stmt);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const std::string& v = texts[i];
    if (auto ok = bound_or_error(sqlite3_bind_text64(stmt, at, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8), at);
        !ok) {
      return ok;
    }
  }
  return {};
}

Result<void> bind_args(sqlite3_stmt* stmt, const SqliteArgs& args) {
  sqlite3_clear_bindings(stmt);
  for (std::size_t i = 0; i < args.values.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, at);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, at, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, at, v);
          } else {
            // SQLITE_STATIC makes SQLite keep a pointer into `args`, so the visitor must take its
            // value by reference. The explicit size keeps embedded NUL bytes, and an empty string
            // binds as empty text, not as NULL.
            return sqlite3_bind_text64(stmt, at, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          }
        },
        args.values[i]);
    if (auto ok = bound_or_error(rc, at); !ok) return ok;
  }
  return {};
}

}  // namespace vellumdock::db::sqlite
