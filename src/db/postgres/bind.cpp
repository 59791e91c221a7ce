/*
 * Turns database values into the parallel type and text lists that a parameterised PostgreSQL
 * statement is sent with. bind_params feeds its values in order to bind, which picks the OID and
 * text form and hands both to push; arrays first go through json_to_vec_opt and element_text, then
 * become one array literal. bind_text_array builds such a literal straight from strings. Position
 * is the only link between a parameter and its $n, so each successful bind has to add one entry to
 * both lists.
 */
#include "db/postgres/bind.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/postgres/decode_rows.hpp"
#include "db/types/datetime.hpp"
#include "db/types/uuid.hpp"

namespace vellumdock::db::postgres {

using types::AppError;
using types::ArrayElemKind;
using types::ColumnKind;
using types::DateTime;
using types::FractionForm;
using types::OffsetForm;
using types::DbValue;
using json = nlohmann::ordered_json;

namespace {

// Type OIDs of the declared parameter types.
namespace oid {
constexpr std::uint32_t boolean = 16, int8 = 20, int4 = 23, text = 25, float4 = 700, float8 = 701,
                        date = 1082, time = 1083, timestamp = 1114, timestamptz = 1184,
                        timetz = 1266, numeric = 1700, uuid = 2950, jsonb = 3802;
// No declared type: the server takes the type the statement needs there (a column's enum, inet
// or cidr type, varchar, ...), as it does for a quoted literal.
constexpr std::uint32_t unspecified = 0;
}  // namespace oid

// PostgreSQL writes years before 1 as "YYYY-MM-DD BC" (1 BC is year 0 here).
struct PgDate {
  std::string text;
  // Kept apart from the text because the mark goes at the very end: in a timestamp the time and
  // zone come between the date and "BC".
  bool bc = false;
};

PgDate pg_date(const std::chrono::year_month_day& d) {
  const int y = static_cast<int>(d.year());
  // Year 0 is shown as 1 BC and year -43 as 44 BC (1 - -43), so the printed year is at least 1 and
  // needs no sign.
  const int shown = y <= 0 ? 1 - y : y;
  return {fmt::format("{:04}-{:02}-{:02}", shown, static_cast<unsigned>(d.month()),
                      static_cast<unsigned>(d.day())),
          y <= 0};
}

std::string date_text(const std::chrono::year_month_day& d) {
  auto p = pg_date(d);
  return p.bc ? p.text + " BC" : p.text;
}

// rfc3339_form with the servers' years (four to six digits, no sign).
constexpr types::DateTimeForm rfc3339_element_form{
    types::DateForm::Server,  "Tt ",     types::TimeForm::Seconds,
    types::ZoneForm::Required, OffsetForm::HourMinute, "Zz"};

// `zone` is written as given and nothing is converted, so the date and time must already be in
// that zone; a plain timestamp passes an empty one.
std::string timestamp_text(const DateTime& v, std::string_view zone) {
  auto p = pg_date(v.date);
  std::string out = p.text + ' ';
  types::append_time(out, v.time, FractionForm::Exact369);
  out += zone;
  if (p.bc) out += " BC";
  return out;
}

std::string timetz_text(const DbValue::TimeTz& v) {
  std::string out = format_time(v.time, FractionForm::Exact369);
  types::append_offset(out, v.offset_seconds, OffsetForm::HourToSecond);
  return out;
}

template <class F>
std::string float_text(F v) {
  // std::to_chars would spell these nan and inf, so PostgreSQL's own spellings are returned before
  // it runs.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  // F matters here: the float 0.1f gives "0.1", while the same value widened to double would give
  // "0.10000000149011612". The shortest form of a double takes at most 24 characters, so the
  // buffer cannot run out and ec needs no check.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest that reads back
  (void)ec;
  return std::string(buf, end);
}

std::string compact(const json& value) { return *DbValue{DbValue::Json{value}}.to_text(); }

// One array element's text in the element type of `elem`; nothing when it does not convert.
std::optional<std::string> element_text(const json& e, ArrayElemKind elem) {
  using K = ArrayElemKind;
  const auto via = [&](ColumnKind kind) -> std::optional<DbValue> {
    auto v = DbValue::from_json(e, kind);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  // Every `break` below ends in the nullopt at the bottom, meaning the element has no form in this
  // type. JSON null does not get here; json_to_vec_opt takes it out first.
  switch (elem) {
    case K::Text:
    case K::Unknown: return via(ColumnKind::Text)->to_text();
    case K::Int4:
      // 3.0 is a JSON float and is refused. Unsigned values are compared as uint64_t, because
      // 18446744073709551615 read as int64_t would become -1 and pass the range test. So
      // 2147483647 is sent and 2147483648 gives nothing.
      if (e.is_number_integer()) {
        if (e.is_number_unsigned()) {
          if (e.get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) break;
          return std::to_string(e.get<std::uint64_t>());
        }
        const auto v = e.get<std::int64_t>();
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max()) {
          break;
        }
        return std::to_string(v);
      }
      break;
    case K::Int8:
      // is_number_integer is also true for unsigned values, so this test has to come first:
      // 9223372036854775808 must fail here rather than wrap in the signed read below.
      if (e.is_number_unsigned()) {
        if (e.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) break;
        return std::to_string(e.get<std::uint64_t>());
      }
      if (e.is_number_integer()) return std::to_string(e.get<std::int64_t>());
      break;
    case K::Float4:
      if (e.is_number()) return float_text(static_cast<float>(e.get<double>()));
      break;
    case K::Float8:
      if (e.is_number()) return float_text(e.get<double>());
      break;
    case K::Bool:
      if (e.is_boolean()) return e.get<bool>() ? "t" : "f";
      break;
    case K::Uuid:
      if (e.is_string()) {
        if (auto v = via(ColumnKind::Uuid)) return v->to_text();
      }
      break;
    case K::Numeric:
      // A string is taken besides a number because nlohmann::json holds a fractional number as a
      // double, which cannot carry every digit of a long decimal.
      if (e.is_string() || e.is_number()) {
        if (auto v = via(ColumnKind::Numeric)) return v->to_text();
      }
      break;
    case K::Date:
      if (e.is_string()) {
        const std::string& s = e.get_ref<const std::string&>();
        if (auto d = parse_date(s, types::DateForm::Server)) return date_text(*d);
      }
      break;
    case K::Time:
      if (e.is_string()) {
        if (auto t = parse_time(e.get_ref<const std::string&>(), types::TimeForm::MinutesOrMore)) {
          return format_time(*t, FractionForm::Exact369);
        }
      }
      break;
    case K::TimeTz:
      if (e.is_string()) {
        if (auto t = parse_pg_timetz(e.get_ref<const std::string&>())) {
          return timetz_text(*t);
        }
      }
      break;
    case K::Timestamp:
      if (auto t = parse_ts_naive(e)) return timestamp_text(*t, {});
      break;
    case K::TimestampTz:
      if (e.is_string()) {
        // RFC 3339: an offset (Z or ±HH:MM) is required.
        if (auto t = parse_datetime(e.get_ref<const std::string&>(), rfc3339_element_form)) {
          return timestamp_text(*t, "+00");
        }
      }
      break;
  }
  return std::nullopt;
}

// One array element quoted, with backslash and double quote escaped.
void append_element(std::string& out, std::string_view element) {
  // Quoting every element, even plain ones, keeps the string NULL apart from SQL NULL and lets
  // commas, braces, spaces and empty strings through unchanged.
  out += '"';
  for (const char c : element) {
    // For example, a"b\c becomes "a\"b\\c".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Each element quoted; NULL bare.
std::string array_literal(const std::vector<std::optional<std::string>>& elements) {
  std::string out = "{";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ',';
    if (!elements[i]) {
      out += "NULL";
      continue;
    }
    append_element(out, *elements[i]);
  }
  out += '}';
  return out;
}

types::AppError element_nul_error() { return encode_err("array element contains a NUL character"); }

// The one place that grows the two lists, which keeps them the same length and in the same order.
void push(PgParams& args, std::uint32_t type, std::optional<std::string> text) {
  args.types.push_back(type);
  args.texts.push_back(std::move(text));
}

}  // namespace

std::vector<const char*> PgParams::value_pointers() const {
  std::vector<const char*> out;
  out.reserve(texts.size());
  // Short strings can keep their bytes inside the string object, so even appending a parameter may
  // leave these pointers dangling. nullptr is how libpq is told of a NULL.
  for (const auto& t : texts) out.push_back(t ? t->c_str() : nullptr);
  return out;
}

bool PgParams::has_unspecified() const { return std::ranges::find(types, oid::unspecified) != types.end(); }

std::vector<std::uint32_t> PgParams::types_as_text() const {
  auto out = types;
  std::ranges::replace(out, oid::unspecified, oid::text);
  return out;
}

AppError encode_err(std::string_view text) {
  return AppError::InvalidParameter{fmt::format("encode error: {}", text)};
}

std::uint32_t typed_null_oid(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Integer: return oid::int8;
    case ColumnKind::Float: return oid::float8;
    case ColumnKind::Numeric: return oid::numeric;
    case ColumnKind::Boolean: return oid::boolean;
    case ColumnKind::Uuid: return oid::uuid;
    case ColumnKind::Date: return oid::date;
    case ColumnKind::Time: return oid::time;
    case ColumnKind::TimeTz: return oid::timetz;
    case ColumnKind::Timestamp: return oid::timestamp;
    case ColumnKind::TimestampTz: return oid::timestamptz;
    case ColumnKind::Json: return oid::jsonb;
    // A ColumnKind says nothing of the element type, so a NULL array is declared text[] whatever
    // its column holds.
    case ColumnKind::Array: return array_oid(ArrayElemKind::Text);
    case ColumnKind::Text:
    case ColumnKind::Inet:
    case ColumnKind::Cidr:
    case ColumnKind::Unknown: return oid::unspecified;
    // Statements write casts for these two (::interval, the declared type).
    case ColumnKind::Interval:
    case ColumnKind::Vector: return oid::text;
  }
  return oid::text;
}

std::uint32_t array_oid(ArrayElemKind elem) {
  switch (elem) {
    case ArrayElemKind::Int4: return 1007;
    case ArrayElemKind::Int8: return 1016;
    case ArrayElemKind::Float4: return 1021;
    case ArrayElemKind::Float8: return 1022;
    case ArrayElemKind::Bool: return 1000;
    case ArrayElemKind::Uuid: return 2951;
    case ArrayElemKind::Numeric: return 1231;
    case ArrayElemKind::Date: return 1182;
    case ArrayElemKind::Time: return 1183;
    case ArrayElemKind::TimeTz: return 1270;
    case ArrayElemKind::Timestamp: return 1115;
    case ArrayElemKind::TimestampTz: return 1185;
    case ArrayElemKind::Text:
    case ArrayElemKind::Unknown: break;
  }
  // Text and Unknown land here: element_text gives both kinds the same text form, so both are
  // text[].
  return 1009;
}

Result<std::vector<std::optional<std::string>>> json_to_vec_opt(const json& elements,
                                                                ArrayElemKind elem) {
  std::vector<std::optional<std::string>> out;
  // A non-array is not an error: bind then sends the empty array {}.
  if (!elements.is_array()) return out;
  out.reserve(elements.size());
  for (const auto& e : elements) {
    if (e.is_null()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    auto text = element_text(e, elem);
    if (!text) {
      // For [1, null, "x"] as Int4 the first two convert, "x" ends the loop, and the error shows
      // it as JSON, quotes included; what was gathered is dropped.
      return std::unexpected(AppError::InvalidParameter{fmt::format(
          "cannot parse array element {} as {}", compact(e), types::array_elem_pg_name(elem))});
    }
    out.emplace_back(std::move(text));
  }
  return out;
}

Result<void> bind(const DbValue& value, PgParams& args) {
  using V = DbValue;
  // The branch is picked at compile time for each alternative. One without a branch would push
  // nothing and still return success, moving each later value to the wrong $n, so a new DbValue
  // alternative needs its own branch here. Checks run before push, so a refused value leaves
  // `args` as it was.
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, V::Null>) {
          push(args, typed_null_oid(v.kind), std::nullopt);
        } else if constexpr (std::is_same_v<T, V::Int>) {
          push(args, oid::int8, std::to_string(v.value));
        } else if constexpr (std::is_same_v<T, V::Float>) {
          push(args, oid::float8, float_text(v.value));
        } else if constexpr (std::is_same_v<T, V::Decimal>) {
          push(args, oid::numeric, v.value.text());
        } else if constexpr (std::is_same_v<T, V::Bool>) {
          push(args, oid::boolean, v.value ? "t" : "f");
        } else if constexpr (std::is_same_v<T, V::Text> || std::is_same_v<T, V::Interval>) {
          // A text parameter travels as a C string: a NUL inside would silently cut it.
          if (v.value.find('\0') != std::string::npos) {
            return std::unexpected(encode_err("text contains a NUL character"));
          }
          push(args, std::is_same_v<T, V::Text> ? oid::unspecified : oid::text, v.value);
        } else if constexpr (std::is_same_v<T, V::Uuid>) {
          push(args, oid::uuid, types::format_uuid(v.value));
        } else if constexpr (std::is_same_v<T, V::Date>) {
          push(args, oid::date, date_text(v.value));
        } else if constexpr (std::is_same_v<T, V::Time>) {
          push(args, oid::time, format_time(v.value, FractionForm::Exact369));
        } else if constexpr (std::is_same_v<T, V::TimeTz>) {
          push(args, oid::timetz, timetz_text(v));
        } else if constexpr (std::is_same_v<T, V::Timestamp>) {
          push(args, oid::timestamp, timestamp_text(v.value, {}));
        } else if constexpr (std::is_same_v<T, V::TimestampTz>) {
          push(args, oid::timestamptz, timestamp_text(v.value, "+00"));
        } else if constexpr (std::is_same_v<T, V::Json>) {
          push(args, oid::jsonb, compact(v.value.get()));
        } else if constexpr (std::is_same_v<T, V::Array>) {
          auto elements = json_to_vec_opt(v.value.get(), v.elem);
          if (!elements) return std::unexpected(std::move(elements.error()));
          for (const auto& e : *elements) {
            if (e && e->find('\0') != std::string::npos) return std::unexpected(element_nul_error());
          }
          push(args, array_oid(v.elem), array_literal(*elements));
        }
        return {};
      },
      value.value);
}

Result<PgParams> bind_text_array(std::span<const std::string> texts) {
  // Two bytes for the braces, then three per element for its quotes and a comma: "ab" and "c"
  // reserve 2 + 5 + 4 = 11 for the 10 characters of {"ab","c"}. Escapes are not counted, so text
  // with quotes or backslashes may still make the string grow.
  std::size_t size = 2;
  for (const auto& t : texts) {
    if (t.find('\0') != std::string::npos) return std::unexpected(element_nul_error());
    size += t.size() + 3;
  }
  std::string literal;
  literal.reserve(size);
  literal += '{';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) literal += ',';
    append_element(literal, texts[i]);
  }
  literal += '}';
  PgParams args;
  push(args, array_oid(ArrayElemKind::Text), std::move(literal));
  return args;
}

Result<PgParams> bind_params(std::span<const DbValue> values) {
  PgParams args;
  args.types.reserve(values.size());
  args.texts.reserve(values.size());
  for (const auto& v : values) {
    // A failure returns only the error, so callers never see a half-filled list. No values give an
    // empty PgParams, whose count is 0.
    if (auto r = bind(v, args); !r) return std::unexpected(std::move(r.error()));
  }
  return args;
}

}  // namespace vellumdock::db::postgres
