/*
 * Turns database values into the parameter buffers the MySQL client library reads when it executes
 * a prepared statement. build_args calls bind once per value in order; bind picks a wire type and
 * stores the converted value in a parameter owned by MysqlArgs. binds() then builds MYSQL_BIND
 * entries that point into those parameters instead of copying them. The MysqlArgs must therefore
 * outlive the execution, and its parameters must stay unchanged from the binds() call until then.
 */
#include "db/mysql/bind.hpp"

#include <cstring>

#include <fmt/format.h>

#include "db/types/datetime.hpp"
#include "db/types/uuid.hpp"

namespace vellumdock::db::mysql {

using types::AppError;
using types::ColumnKind;
using types::DbValue;

namespace {

// The zero-initialised result leaves the time of day at midnight, so a DATETIME caller must follow
// with set_time_of_day.
MYSQL_TIME date_part(const std::chrono::year_month_day& d, enum_mysql_timestamp_type type) {
  MYSQL_TIME t{};
  t.year = static_cast<unsigned>(static_cast<int>(d.year()));
  t.month = static_cast<unsigned>(d.month());
  t.day = static_cast<unsigned>(d.day());
  t.time_type = type;
  return t;
}

// The division truncates: 999999999 ns becomes 999999 µs, so a value never rounds up into the next
// second.
void set_time_of_day(MYSQL_TIME& t, const types::TimeOfDay& tod) {
  t.hour = tod.hour;
  t.minute = tod.minute;
  t.second = tod.second;
  t.second_part = tod.nanosecond / 1000;  // MySQL keeps microseconds
}

}  // namespace

std::vector<MYSQL_BIND> MysqlArgs::binds() {
  std::vector<MYSQL_BIND> out(params_.size());
  for (std::size_t i = 0; i < params_.size(); ++i) {
    Param& p = params_[i];
    MYSQL_BIND& b = out[i];
    std::memset(&b, 0, sizeof b);
    b.buffer_type = p.type;
    b.is_unsigned = p.is_unsigned;
    // Set for non-null parameters too; the library reads the flag through this pointer at
    // execution.
    b.is_null = &p.is_null;
    switch (p.type) {
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_TINY: b.buffer = &p.integer; break;  // TINY reads the first byte (1 or 0)
      case MYSQL_TYPE_DOUBLE: b.buffer = &p.real; break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME: b.buffer = &p.time; break;
      default:
        // The length is kept in the parameter because b.length is a pointer read later, when a
        // local would be gone. A NULL of a text type also lands here, with its null flag deciding.
        p.length = static_cast<unsigned long>(p.text.size());
        b.buffer = p.text.data();
        b.buffer_length = p.length;
        b.length = &p.length;
        break;
    }
  }
  return out;
}

AppError encode_err(std::string_view text) {
  return AppError::InvalidParameter{fmt::format("encode error: {}", text)};
}

// Mirrors the types bind gives to non-null values, so a NULL Integer goes as LONGLONG just as 42
// does. Kinds without a case share VAR_STRING with the values bind sends as text.
enum_field_types typed_null_type(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Integer: return MYSQL_TYPE_LONGLONG;
    case ColumnKind::Float: return MYSQL_TYPE_DOUBLE;
    case ColumnKind::Numeric: return MYSQL_TYPE_NEWDECIMAL;
    case ColumnKind::Boolean: return MYSQL_TYPE_TINY;
    case ColumnKind::Date: return MYSQL_TYPE_DATE;
    case ColumnKind::Time: return MYSQL_TYPE_TIME;
    case ColumnKind::Timestamp: return MYSQL_TYPE_DATETIME;
    case ColumnKind::Json: return MYSQL_TYPE_STRING;
    default: return MYSQL_TYPE_VAR_STRING;
  }
}

Result<void> bind(const DbValue& value, MysqlArgs& args) {
  using V = DbValue;
  // Appended before the value is inspected, so each call adds exactly one parameter and positions
  // keep matching the statement's placeholders.
  MysqlArgs::Param& p = args.add();
  const auto text = [&](enum_field_types type, std::string s) {
    p.type = type;
    p.text = std::move(s);
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, V::Null>) {
          p.type = typed_null_type(v.kind);
          p.is_unsigned = v.kind == ColumnKind::Boolean;
          p.is_null = 1;
        } else if constexpr (std::is_same_v<T, V::Int>) {
          p.type = MYSQL_TYPE_LONGLONG;
          p.integer = v.value;
        } else if constexpr (std::is_same_v<T, V::Float>) {
          p.type = MYSQL_TYPE_DOUBLE;
          p.real = v.value;
        } else if constexpr (std::is_same_v<T, V::Decimal>) {
          // The digits travel as text, which avoids rounding through a double.
          text(MYSQL_TYPE_NEWDECIMAL, v.value.text());
        } else if constexpr (std::is_same_v<T, V::Bool>) {
          p.type = MYSQL_TYPE_TINY;
          p.is_unsigned = true;
          // Clears all bytes, then the next line sets the lowest-addressed one, which TINY reads.
          // Assigning 1 to the whole integer would put it in the last byte on a big-endian
          // machine, and true would be sent as 0.
          p.integer = 0;
          *reinterpret_cast<unsigned char*>(&p.integer) = v.value ? 1 : 0;
        } else if constexpr (std::is_same_v<T, V::Text> || std::is_same_v<T, V::Interval>) {
          text(MYSQL_TYPE_VAR_STRING, v.value);
        } else if constexpr (std::is_same_v<T, V::Uuid>) {
          text(MYSQL_TYPE_VAR_STRING, types::format_uuid(v.value));
        } else if constexpr (std::is_same_v<T, V::Date>) {
          p.type = MYSQL_TYPE_DATE;
          p.time = date_part(v.value, MYSQL_TIMESTAMP_DATE);
        } else if constexpr (std::is_same_v<T, V::Time>) {
          p.type = MYSQL_TYPE_TIME;
          p.time.time_type = MYSQL_TIMESTAMP_TIME;
          set_time_of_day(p.time, v.value);
        } else if constexpr (std::is_same_v<T, V::TimeTz>) {
          text(MYSQL_TYPE_VAR_STRING, format_timetz_layout(v));
        } else if constexpr (std::is_same_v<T, V::Timestamp>) {
          p.type = MYSQL_TYPE_DATETIME;
          p.time = date_part(v.value.date, MYSQL_TIMESTAMP_DATETIME);
          set_time_of_day(p.time, v.value.time);
        } else if constexpr (std::is_same_v<T, V::TimestampTz>) {
          text(MYSQL_TYPE_VAR_STRING, format_rfc3339_utc(v.value));
        } else if constexpr (std::is_same_v<T, V::Json>) {
          // Wrapping the alternative in a DbValue again reuses the general text conversion.
          text(MYSQL_TYPE_STRING, *DbValue{v}.to_text());
        } else if constexpr (std::is_same_v<T, V::Array>) {
          text(MYSQL_TYPE_VAR_STRING, *DbValue{v}.to_text());
        }
      },
      value.value);
  return {};
}

// The first failing value ends the loop and its error is returned, discarding the parameters built
// so far. An empty span gives no parameters.
Result<MysqlArgs> build_args(std::span<const DbValue> values) {
  MysqlArgs args;
  args.reserve(values.size());
  for (const auto& v : values) {
    if (auto r = bind(v, args); !r) return std::unexpected(std::move(r.error()));
  }
  return args;
}

}  // namespace vellumdock::db::mysql
