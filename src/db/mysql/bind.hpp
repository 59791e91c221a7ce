#pragma once
// MySQL / MariaDB parameter binding: DbValues as typed MYSQL_BIND parameters of a prepared
// statement.
//
//   auto args = build_args(values);                  // Result<MysqlArgs>; nothing sent yet
//   if (!args) ...                                   // the statement is not executed
//   auto binds = args->binds();                      // point into *args: keep it alive
//   mysql_stmt_bind_param(stmt, binds.data());       // then mysql_stmt_execute(stmt)
//
// Wire types: Int LONGLONG; Float DOUBLE; Decimal NEWDECIMAL (its exact text, so BIGINT UNSIGNED
// values above 2^63-1 read as Decimal go back unchanged); Bool TINY unsigned 1/0; Date DATE;
// Time TIME; Timestamp DATETIME; Json STRING (compact JSON); Text, Interval, Uuid (lower-case
// hyphenated), TimeTz ("1970-01-01 9:30:00.0 +02:00:00"), TimestampTz
// ("YYYY-MM-DDTHH:MM:SS[.f]+00:00") and Array (compact JSON) VAR_STRING; Null a NULL of the wire
// type of its ColumnKind.
#include <mysql.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/types/error.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::mysql {

// The parameters of one statement, in marker order.
class MysqlArgs {
 public:
  struct Param {
    enum_field_types type = MYSQL_TYPE_NULL;
    bool is_unsigned = false;
    my_bool is_null = 0;
    std::int64_t integer = 0;  // LONGLONG, TINY
    double real = 0;           // DOUBLE
    MYSQL_TIME time{};         // DATE, TIME, DATETIME
    std::string text;          // NEWDECIMAL, VAR_STRING, STRING
    unsigned long length = 0;
  };

  MysqlArgs() = default;
  MysqlArgs(MysqlArgs&&) noexcept = default;
  MysqlArgs& operator=(MysqlArgs&&) noexcept = default;
  MysqlArgs(const MysqlArgs&) = delete;
  MysqlArgs& operator=(const MysqlArgs&) = delete;

  void reserve(std::size_t n) { params_.reserve(n); }
  Param& add() { return params_.emplace_back(); }
  const std::vector<Param>& params() const noexcept { return params_; }
  std::size_t size() const noexcept { return params_.size(); }

  // The MYSQL_BIND array for mysql_stmt_bind_param; it points into this object, which must stay
  // alive and unchanged until the statement has been executed.
  std::vector<MYSQL_BIND> binds();

 private:
  std::vector<Param> params_;
};

// Appends `value` as the next parameter.
Result<void> bind(const types::DbValue& value, MysqlArgs& args);
// Every value in order; the first failure ends the build and is returned.
Result<MysqlArgs> build_args(std::span<const types::DbValue> values);

// The wire type of a NULL of `kind` (TINY, unsigned, for boolean).
enum_field_types typed_null_type(types::ColumnKind kind);

// InvalidParameter "encode error: <text>".
types::AppError encode_err(std::string_view text);

}  // namespace vellumdock::db::mysql
