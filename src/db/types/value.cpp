#include "db/types/value.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

#include "codec/json_value.hpp"

namespace vellumdock::db::types {

namespace {

// ── Strict text readers and writers for the value forms ─────────────────────────────────────

// A cursor over a text; every reader consumes on success only.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos == text.size(); }
  bool eat(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  char peek() const { return pos < text.size() ? text[pos] : '\0'; }
  // Exactly n decimal digits.
  std::optional<std::uint32_t> digits(std::size_t n) {
    if (text.size() - pos < n) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    pos += n;
    return v;
  }
  // Two digits not above max.
  std::optional<std::uint32_t> two_digits(std::uint32_t max) {
    const std::size_t start = pos;
    auto v = digits(2);
    if (!v || *v > max) {
      pos = start;
      return std::nullopt;
    }
    return v;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD": four digits, or a sign and four or five digits for years outside 0..9999.
std::optional<std::chrono::year_month_day> read_date(Cursor& c) {
  const std::size_t start = c.pos;
  auto fail = [&] {
    c.pos = start;
    return std::nullopt;
  };
  int sign = 1;
  bool signed_year = false;
  if (c.eat('-')) {
    sign = -1;
    signed_year = true;
  } else if (c.eat('+')) {
    signed_year = true;
  }
  std::size_t n = 0;
  while (c.pos + n < c.text.size() && is_digit(c.text[c.pos + n])) ++n;
  if (n < 4 || n > (signed_year ? 5u : 4u)) return fail();
  const int year = sign * static_cast<int>(*c.digits(n));
  if (!c.eat('-')) return fail();
  auto month = c.two_digits(12);
  if (!month || !c.eat('-')) return fail();
  auto day = c.two_digits(31);
  if (!day) return fail();
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{*month},
                                  std::chrono::day{*day}};
  if (!ymd.ok()) return fail();
  return ymd;
}

// "HH:MM", then ":SS" (required unless seconds_optional), then "." and 1 to 9 fraction digits
// when fraction is allowed. Second 60 is refused: a leap second has no place in these types.
std::optional<TimeOfDay> read_time(Cursor& c, bool seconds_optional, bool fraction) {
  const std::size_t start = c.pos;
  auto fail = [&] {
    c.pos = start;
    return std::nullopt;
  };
  TimeOfDay t;
  auto h = c.two_digits(23);
  if (!h || !c.eat(':')) return fail();
  auto m = c.two_digits(59);
  if (!m) return fail();
  t.hour = static_cast<std::uint8_t>(*h);
  t.minute = static_cast<std::uint8_t>(*m);
  if (!c.eat(':')) {
    if (seconds_optional) return t;
    return fail();
  }
  auto s = c.two_digits(59);
  if (!s) return fail();
  t.second = static_cast<std::uint8_t>(*s);
  if (fraction && c.eat('.')) {
    std::uint32_t ns = 0;
    std::size_t n = 0;
    while (!c.done() && is_digit(c.peek())) {
      if (++n > 9) return fail();
      ns = ns * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++c.pos;
    }
    if (n == 0) return fail();
    for (; n < 9; ++n) ns *= 10;
    t.nanosecond = ns;
  }
  return t;
}

// "+HH:MM" or "-HH:MM", as seconds east of UTC.
std::optional<std::int32_t> read_offset(Cursor& c) {
  const std::size_t start = c.pos;
  int sign = 0;
  if (c.eat('+')) {
    sign = 1;
  } else if (c.eat('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  auto h = c.two_digits(23);
  std::optional<std::uint32_t> m;
  if (h && c.eat(':')) m = c.two_digits(59);
  if (!m) {
    c.pos = start;
    return std::nullopt;
  }
  return sign * static_cast<std::int32_t>(*h * 3600 + *m * 60);
}

// At least two digits, zero-padded.
std::string two(std::uint32_t v) { return v < 10 ? '0' + std::to_string(v) : std::to_string(v); }

std::string format_date(const std::chrono::year_month_day& d) {
  const int y = static_cast<int>(d.year());
  std::string out;
  if (y < 0 || y > 9999) out += y < 0 ? '-' : '+';
  const std::string digits = std::to_string(y < 0 ? -y : y);
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
  out += '-';
  out += two(static_cast<unsigned>(d.month()));
  out += '-';
  out += two(static_cast<unsigned>(d.day()));
  return out;
}

// "HH:MM:SS.ffffff": always six fraction digits.
std::string format_time6(const TimeOfDay& t) {
  std::string out = two(t.hour) + ':' + two(t.minute) + ':' + two(t.second) + '.';
  const std::string us = std::to_string(t.nanosecond / 1000);
  out.append(6 - std::min<std::size_t>(6, us.size()), '0');
  out += us;
  return out;
}

// Shortest text that reads back as the same double, in plain notation; whole values have no
// point.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;  // 400 characters hold every double in fixed notation
  return std::string(buf, end);
}

// Optional sign, then digits: the whole text, within the signed 64-bit range.
std::optional<std::int64_t> parse_int_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// Optional sign, digits with optional fraction and exponent, or inf / infinity / nan in any
// letter case. A value beyond the double range is refused.
std::optional<double> parse_float_text(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then [e [sign] digits]
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits; 8-4-4-4-12; the same in braces; the same behind "urn:uuid:".
std::optional<boost::uuids::uuid> parse_uuid_text(std::string_view s) {
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  }
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) return std::nullopt;
  boost::uuids::uuid u{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(s[i]);
    const int lo = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    u.data[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string format_uuid(const boost::uuids::uuid& u) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[u.data[i] >> 4];
    out += hex[u.data[i] & 15];
  }
  return out;
}

// Plain notation only: optional sign, digits, optional point and fraction digits.
std::optional<std::string> canonical_decimal(std::string_view s) {
  // One pass over the text; most texts (the servers' own) are canonical already and are copied.
  const std::string_view text = s;
  bool negative = false;
  const bool signed_text = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (signed_text) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::size_t point = s.npos;
  bool zero = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && point == s.npos) {
      point = i;
    } else if (!is_digit(c)) {
      return std::nullopt;
    } else if (c != '0') {
      zero = false;
    }
  }
  std::string_view whole = s.substr(0, point);
  const std::string_view frac = point == s.npos ? std::string_view{} : s.substr(point + 1);
  if (whole.empty() || (point != s.npos && frac.empty())) return std::nullopt;
  std::size_t lead = 0;
  while (lead + 1 < whole.size() && whole[lead] == '0') ++lead;
  whole.remove_prefix(lead);
  // The limits of PostgreSQL's numeric.
  if (whole.size() > 131072 || frac.size() > 16383) return std::nullopt;
  if (lead == 0 && (!signed_text || (negative && !zero))) return std::string(text);
  std::string out;
  out.reserve(whole.size() + frac.size() + 2);
  if (negative && !zero) out += '-';
  out += whole;
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  return out;
}
using json = nlohmann::ordered_json;

std::string compact(const json& value) {
  std::string out;
  codec::JsonWriter w(out);
  codec::codec_write(w, value);
  return out;
}

std::string quoted(std::string_view text, schema::DatabaseEngine engine) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\\' && engine == schema::DatabaseEngine::Mysql) {
      // MySQL reads a backslash in a string literal as an escape character.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string datetime_text(const DateTime& v) {
  return format_date(v.date) + 'T' + format_time6(v.time);
}

std::string time_text(const TimeOfDay& t) {
  return format_time_of_day(t.hour, t.minute, t.second, t.microsecond(), {});
}

// RFC 3339: date, "T" (or "t" or a blank), time with optional fraction, then "Z" or "±HH:MM".
std::optional<DateTime> parse_rfc3339_utc(std::string_view text) {
  Cursor c{text};
  auto date = read_date(c);
  if (!date) return std::nullopt;
  if (!c.eat('T') && !c.eat('t') && !c.eat(' ')) return std::nullopt;
  auto time = read_time(c, false, true);
  if (!time) return std::nullopt;
  std::int32_t offset = 0;
  if (!c.eat('Z') && !c.eat('z')) {
    auto o = read_offset(c);
    if (!o) return std::nullopt;
    offset = *o;
  }
  if (!c.done()) return std::nullopt;
  return to_utc(DateTime{*date, *time}, offset);
}

// "HH:MM:SS[.f]±HH:MM", the time and offset kept as written.
std::optional<DbValue::TimeTz> parse_timetz(std::string_view text) {
  Cursor c{text};
  auto time = read_time(c, false, true);
  if (!time) return std::nullopt;
  auto offset = read_offset(c);
  if (!offset || !c.done()) return std::nullopt;
  return DbValue::TimeTz{*time, *offset};
}

std::optional<TimeOfDay> parse_time(std::string_view text) {
  Cursor c{text};
  auto time = read_time(c, false, true);
  if (!time || !c.done()) return std::nullopt;
  return time;
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  Cursor c{text};
  auto date = read_date(c);
  if (!date || !c.done()) return std::nullopt;
  return date;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lower == "t" || lower == "true" || lower == "yes" || lower == "1") return true;
  if (lower == "f" || lower == "false" || lower == "no" || lower == "0") return false;
  return std::nullopt;
}

// The text a text-like column takes from any JSON value.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return compact(value);
}

}  // namespace

DateTime to_utc(const DateTime& local, std::int32_t offset_seconds) {
  using namespace std::chrono;
  constexpr std::int64_t day_ns = 86'400'000'000'000;
  std::int64_t ns = local.time.total_nanoseconds() - std::int64_t{offset_seconds} * 1'000'000'000;
  sys_days day{local.date};
  const std::int64_t shift = ns < 0 ? -((-ns + day_ns - 1) / day_ns) : ns / day_ns;
  day += days{shift};
  ns -= shift * day_ns;
  return DateTime{year_month_day{day}, *TimeOfDay::from_nanoseconds(ns)};
}

// ── TimeOfDay, ExactDecimal, JsonDocument ───────────────────────────────────────────────────

std::int64_t TimeOfDay::total_nanoseconds() const noexcept {
  return ((std::int64_t{hour} * 60 + minute) * 60 + second) * 1'000'000'000 + nanosecond;
}

std::optional<TimeOfDay> TimeOfDay::from_nanoseconds(std::int64_t ns) noexcept {
  if (ns < 0 || ns >= std::int64_t{86'400'000'000'000}) return std::nullopt;
  const std::int64_t s = ns / 1'000'000'000;
  return TimeOfDay{static_cast<std::uint8_t>(s / 3600), static_cast<std::uint8_t>(s / 60 % 60),
                   static_cast<std::uint8_t>(s % 60),
                   static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

std::optional<ExactDecimal> ExactDecimal::parse(std::string_view text) {
  ExactDecimal d;
  auto canonical = canonical_decimal(text);
  if (!canonical) return std::nullopt;
  d.text_ = std::move(*canonical);
  return d;
}

std::uint32_t ExactDecimal::scale() const noexcept {
  const auto point = text_.find('.');
  return point == std::string::npos ? 0 : static_cast<std::uint32_t>(text_.size() - point - 1);
}

static_assert(sizeof(json) == 16 && alignof(json) <= 8, "JsonDocument's storage holds one json");

JsonDocument::JsonDocument() { new (storage_) json(); }
JsonDocument::JsonDocument(const json& value) { new (storage_) json(value); }
JsonDocument::JsonDocument(json&& value) { new (storage_) json(std::move(value)); }
JsonDocument::JsonDocument(const JsonDocument& other) { new (storage_) json(other.get()); }
JsonDocument::JsonDocument(JsonDocument&& other) noexcept { new (storage_) json(std::move(other.get())); }
JsonDocument& JsonDocument::operator=(const JsonDocument& other) {
  if (this != &other) get() = other.get();
  return *this;
}
JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) get() = std::move(other.get());
  return *this;
}
const json& JsonDocument::get() const noexcept { return *std::launder(reinterpret_cast<const json*>(storage_)); }
json& JsonDocument::get() noexcept { return *std::launder(reinterpret_cast<json*>(storage_)); }
namespace {

// Empties the containers of `value` from the leaves up. nlohmann's destructor moves the children
// of every container it destroys onto a stack it allocates; emptied ones need none. Below
// `depth` levels the rest is left to that destructor.
void empty_containers(json& value, int depth) {
  if (depth == 0) return;
  if (value.is_array()) {
    auto& elements = value.get_ref<json::array_t&>();
    for (auto& e : elements) empty_containers(e, depth - 1);
    elements.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<json::object_t&>();
    for (auto& m : members) empty_containers(m.second, depth - 1);
    members.clear();
  }
}

}  // namespace

JsonDocument::~JsonDocument() {
  json& value = get();
  empty_containers(value, 64);
  value.~json();
}

// ── DbValue ─────────────────────────────────────────────────────────────────────────────────

namespace {
// The text of every variant but Null.
std::string text_form(const DbValue::Int& v) { return std::to_string(v.value); }
std::string text_form(const DbValue::Float& v) { return float_text(v.value); }
std::string text_form(const DbValue::Decimal& v) { return v.value.text(); }
std::string text_form(const DbValue::Bool& v) { return v.value ? "true" : "false"; }
std::string text_form(const DbValue::Text& v) { return v.value; }
std::string text_form(const DbValue::Uuid& v) { return format_uuid(v.value); }
std::string text_form(const DbValue::Date& v) { return format_date(v.value); }
std::string text_form(const DbValue::Time& v) { return time_text(v.value); }
std::string text_form(const DbValue::TimeTz& v) { return format_timetz(v); }
std::string text_form(const DbValue::Timestamp& v) { return datetime_text(v.value); }
std::string text_form(const DbValue::TimestampTz& v) { return datetime_text(v.value) + 'Z'; }
std::string text_form(const DbValue::Interval& v) { return v.value; }
std::string text_form(const DbValue::Json& v) { return compact(v.value.get()); }
std::string text_form(const DbValue::Array& v) { return compact(v.value.get()); }
}  // namespace

namespace {
// A JSON string read by `parse` (text → optional payload) into the variant V; any other JSON
// value, or a text that does not parse, is refused.
template <class V, class Parse>
Result<DbValue> from_string(const json& value, ColumnKind kind, Parse parse) {
  if (value.is_string()) {
    if (auto v = parse(value.get_ref<const std::string&>())) return DbValue{V{std::move(*v)}};
  }
  return std::unexpected(parse_err(kind, value));
}

std::optional<DateTime> parse_timestamp_tz(std::string_view text) {
  if (auto t = parse_rfc3339_utc(text)) return t;
  return parse_naive_datetime(text);  // taken as UTC
}
}  // namespace

Result<DbValue> DbValue::from_json_with_elem(const json& value, ColumnKind kind,
                                             ArrayElemType elem) {
  using K = ColumnKind;
  if (value.is_null()) return DbValue{Null{kind}};
  switch (kind) {
    case K::Integer:
      if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
        return DbValue{Int{static_cast<std::int64_t>(u)}};
      }
      if (value.is_number_integer()) return DbValue{Int{value.get<std::int64_t>()}};
      return from_string<Int>(value, kind, parse_int_text);
    case K::Float:
      if (value.is_number()) return DbValue{Float{value.get<double>()}};
      return from_string<Float>(value, kind, parse_float_text);
    case K::Numeric:
      if (value.is_number()) {
        // The number as the writer writes it: 12.5, and 1e-7 (refused).
        if (auto d = ExactDecimal::parse(compact(value))) return DbValue{Decimal{std::move(*d)}};
        break;
      }
      return from_string<Decimal>(value, kind, ExactDecimal::parse);
    case K::Boolean:
      if (value.is_boolean()) return DbValue{Bool{value.get<bool>()}};
      return from_string<Bool>(value, kind, parse_bool_text);
    case K::Uuid: return from_string<Uuid>(value, kind, parse_uuid_text);
    case K::Date: return from_string<Date>(value, kind, parse_date);
    case K::Time: return from_string<Time>(value, kind, parse_time);
    case K::TimeTz: return from_string<TimeTz>(value, kind, parse_timetz);
    case K::Timestamp: return from_string<Timestamp>(value, kind, parse_naive_datetime);
    case K::TimestampTz: return from_string<TimestampTz>(value, kind, parse_timestamp_tz);
    case K::Interval: return DbValue{Interval{text_of(value)}};
    case K::Json: return DbValue{Json{JsonDocument(value)}};
    case K::Array: return DbValue{Array{JsonDocument(value), elem}};
    case K::Text:
    case K::Inet:
    case K::Cidr:
    case K::Vector:
    case K::Unknown: return DbValue{Text{text_of(value)}};
  }
  return std::unexpected(parse_err(kind, value));
}

Result<DbValue> DbValue::from_json(const json& value, ColumnKind kind) {
  return from_json_with_elem(value, kind, ArrayElemType::Other);
}

json DbValue::to_json() const {
  return std::visit(
      [](const auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, Int> || std::is_same_v<V, Bool>) {
          return v.value;
        } else if constexpr (std::is_same_v<V, Float>) {
          return std::isfinite(v.value) ? json(v.value) : json(nullptr);
        } else if constexpr (std::is_same_v<V, Json> || std::is_same_v<V, Array>) {
          return v.value.get();
        } else if constexpr (std::is_same_v<V, Text> || std::is_same_v<V, Interval>) {
          return v.value;
        } else if constexpr (std::is_same_v<V, Decimal>) {
          return v.value.text();
        } else {
          return text_form(v);
        }
      },
      value);
}

json DbValue::into_json() && {
  if (auto* t = std::get_if<Text>(&value)) return std::move(t->value);
  if (auto* i = std::get_if<Interval>(&value)) return std::move(i->value);
  if (auto* j = std::get_if<Json>(&value)) return std::move(j->value.get());
  if (auto* a = std::get_if<Array>(&value)) return std::move(a->value.get());
  return to_json();
}

std::optional<std::string> DbValue::to_text() const {
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Null>) {
          return std::nullopt;
        } else {
          return text_form(v);
        }
      },
      value);
}

std::string DbValue::to_sql_literal(schema::DatabaseEngine engine) const {
  if (is_null()) return "NULL";
  if (const auto* f = get_if<Float>(); f && !std::isfinite(f->value)) {
    // Engines have no bare words for these; PostgreSQL reads the quoted forms as floats.
    if (std::isnan(f->value)) return "'NaN'";
    return f->value < 0 ? "'-Infinity'" : "'Infinity'";
  }
  std::string text = *to_text();
  if (std::holds_alternative<Int>(value) || std::holds_alternative<Float>(value) ||
      std::holds_alternative<Decimal>(value) || std::holds_alternative<Bool>(value)) {
    return text;
  }
  return quoted(text, engine);
}

namespace {

// Builds a document as nlohmann's parser does, but keeps a fraction or an integer beyond 64 bits
// as its source text (a string) wherever that text is a plain decimal: a double would round it.
class KeepDecimalText {
 public:
  explicit KeepDecimalText(json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    if (!ExactDecimal::parse(text)) return dom_.number_float(v, text);
    json::string_t copy = text;
    return dom_.string(copy);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

}  // namespace

Result<DbValue> DbValue::from_json_source(std::string_view json_text, ColumnKind kind,
                                          ArrayElemType elem) {
  json value;
  if (kind == ColumnKind::Array && elem == ArrayElemType::Numeric) {
    // Numeric elements keep every digit too: the binder reads a decimal text as exactly that.
    KeepDecimalText sax(value);
    if (!json::sax_parse(json_text, &sax)) value = json(json::value_t::discarded);
  } else {
    value = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  }
  if (value.is_discarded()) {
    return std::unexpected(AppError::InvalidParameter{"cannot parse " + std::string(json_text) +
                                                      " as JSON"});
  }
  if (kind == ColumnKind::Numeric && value.is_number_float()) {
    // A lone number: its source text is the whole text without the white space around it.
    const auto first = json_text.find_first_not_of(" \t\r\n");
    const auto last = json_text.find_last_not_of(" \t\r\n");
    const std::string_view number = json_text.substr(first, last - first + 1);
    auto d = ExactDecimal::parse(number);
    if (!d) {
      return std::unexpected(AppError::InvalidParameter{"cannot parse " + std::string(number) +
                                                        " as " + std::string(display_name(kind))});
    }
    return DbValue{Decimal{std::move(*d)}};
  }
  return from_json_with_elem(value, kind, elem);
}

std::string format_time_of_day(std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                               std::uint32_t microsecond, std::string_view suffix) {
  std::string out = two(hour) + ':' + two(minute) + ':' + two(second);
  if (microsecond != 0) {
    std::string digits = std::to_string(microsecond);
    if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += suffix;
  return out;
}

std::string format_timetz(const DbValue::TimeTz& value) {
  const std::int32_t total = value.offset_seconds;
  const std::uint32_t magnitude =
      static_cast<std::uint32_t>(total < 0 ? -std::int64_t{total} : total);
  std::string suffix(1, total < 0 ? '-' : '+');
  suffix += two(magnitude / 3600);
  suffix += ':';
  suffix += two(magnitude % 3600 / 60);
  return format_time_of_day(value.time.hour, value.time.minute, value.time.second,
                            value.time.microsecond(), suffix);
}

std::optional<DateTime> parse_naive_datetime(std::string_view text) {
  for (char separator : {'T', ' '}) {
    Cursor c{text};
    auto date = read_date(c);
    if (!date) return std::nullopt;
    if (!c.eat(separator)) continue;
    auto time = read_time(c, true, true);
    if (time && c.done()) return DateTime{*date, *time};
  }
  return std::nullopt;
}

AppError parse_err(ColumnKind kind, const json& value) {
  return AppError::InvalidParameter{"cannot parse " + compact(value) + " as " +
                                    std::string(display_name(kind))};
}

// ── RowExt ──────────────────────────────────────────────────────────────────────────────────

namespace {
template <class V>
const V* cell(const NamedRow& row, std::string_view column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : it->second.get_if<V>();
}

const json* array_cell(const NamedRow& row, std::string_view column) {
  const auto* a = cell<DbValue::Array>(row, column);
  return a && a->value.get().is_array() ? &a->value.get() : nullptr;
}
}  // namespace

std::string RowExt::get_str(const NamedRow& row, std::string_view column) {
  const auto* t = cell<DbValue::Text>(row, column);
  return t ? t->value : std::string();
}

std::optional<std::string> RowExt::get_optional_str(const NamedRow& row, std::string_view column) {
  const auto* t = cell<DbValue::Text>(row, column);
  return t ? std::optional<std::string>(t->value) : std::nullopt;
}

std::int64_t RowExt::get_i64(const NamedRow& row, std::string_view column) {
  const auto* i = cell<DbValue::Int>(row, column);
  return i ? i->value : 0;
}

std::int32_t RowExt::get_i32(const NamedRow& row, std::string_view column) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(get_i64(row, column), lo, hi));
}

double RowExt::get_f64(const NamedRow& row, std::string_view column) {
  if (const auto* f = cell<DbValue::Float>(row, column)) return f->value;
  if (const auto* i = cell<DbValue::Int>(row, column)) return static_cast<double>(i->value);
  return 0.0;
}

bool RowExt::get_bool(const NamedRow& row, std::string_view column) {
  const auto* b = cell<DbValue::Bool>(row, column);
  return b && b->value;
}

std::vector<std::string> RowExt::get_str_vec(const NamedRow& row, std::string_view column) {
  std::vector<std::string> out;
  if (const json* items = array_cell(row, column)) {
    for (const auto& item : *items) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

std::optional<std::vector<double>> RowExt::get_optional_f64_vec(const NamedRow& row,
                                                                std::string_view column) {
  const json* items = array_cell(row, column);
  if (!items) return std::nullopt;
  std::vector<double> out;
  for (const auto& item : *items) {
    if (item.is_number()) out.push_back(item.get<double>());
  }
  return out;
}

}  // namespace vellumdock::db::types
