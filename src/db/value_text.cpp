#include "db/value_text.hpp"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "codec/codec.hpp"

namespace vellumdock::db {

using types::DateTime;
using types::TimeOfDay;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_two(std::string& out, std::uint32_t v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void append_digits(std::string& out, std::uint32_t v, std::size_t width) {
  char buf[10];
  for (std::size_t i = width; i-- > 0;) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, width);
}

void append_hms(std::string& out, const TimeOfDay& t) {
  append_two(out, t.hour);
  out += ':';
  append_two(out, t.minute);
  out += ':';
  append_two(out, t.second);
}

}  // namespace

std::optional<std::uint32_t> TextCursor::digits(std::size_t n) noexcept {
  if (text.size() - pos < n) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  pos += n;
  return v;
}

std::optional<std::uint32_t> TextCursor::number() noexcept {
  std::size_t n = 0;
  while (pos + n < text.size() && is_digit(text[pos + n])) ++n;
  if (n == 0 || n > 9) return std::nullopt;
  return digits(n);
}

std::optional<std::chrono::year_month_day> read_date(TextCursor& c) {
  const std::size_t start = c.pos;
  std::size_t n = 0;
  while (c.pos + n < c.text.size() && is_digit(c.text[c.pos + n])) ++n;
  std::optional<std::uint32_t> year;
  if (n >= 4 && n <= 6) year = c.digits(n);
  std::optional<std::uint32_t> month, day;
  if (year && c.eat('-')) month = c.digits(2);
  if (month && c.eat('-')) day = c.digits(2);
  if (day) {
    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*year)},
                                          std::chrono::month{*month}, std::chrono::day{*day}};
    if (ymd.ok()) return ymd;
  }
  c.pos = start;
  return std::nullopt;
}

std::optional<TimeOfDay> read_time(TextCursor& c, TimeForm form) {
  const std::size_t start = c.pos;
  auto fail = [&]() -> std::optional<TimeOfDay> {
    c.pos = start;
    return std::nullopt;
  };
  const auto h = c.digits(2);
  if (!h || *h > 23 || !c.eat(':')) return fail();
  const auto m = c.digits(2);
  if (!m || *m > 59) return fail();
  TimeOfDay t{static_cast<std::uint8_t>(*h), static_cast<std::uint8_t>(*m), 0, 0};
  if (!c.eat(':')) return form == TimeForm::MinutesOrMore ? std::optional(t) : fail();
  const auto s = c.digits(2);
  if (!s || *s > 59) return fail();
  t.second = static_cast<std::uint8_t>(*s);
  if (c.eat('.')) {
    std::uint32_t ns = 0;
    std::size_t n = 0;
    while (is_digit(c.peek())) {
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

std::optional<std::chrono::year_month_day> parse_date_text(std::string_view text) {
  TextCursor c{text};
  auto d = read_date(c);
  if (!d || !c.done()) return std::nullopt;
  return d;
}

std::optional<TimeOfDay> parse_time_text(std::string_view text, TimeForm form) {
  TextCursor c{text};
  auto t = read_time(c, form);
  if (!t || !c.done()) return std::nullopt;
  return t;
}

std::optional<DateTime> parse_datetime_text(std::string_view text, TimeForm form, char separator) {
  TextCursor c{text};
  const auto d = read_date(c);
  if (!d) return std::nullopt;
  const bool sep = separator ? c.eat(separator) : (c.eat('T') || c.eat(' '));
  if (!sep) return std::nullopt;
  const auto t = read_time(c, form);
  if (!t || !c.done()) return std::nullopt;
  return DateTime{*d, *t};
}

std::optional<DateTime> from_unix_seconds(std::int64_t seconds) {
  using namespace std::chrono;
  constexpr std::int64_t min = -62135596800;  // 0001-01-01
  constexpr std::int64_t max = 253402300799;  // 9999-12-31 23:59:59
  if (seconds < min || seconds > max) return std::nullopt;
  const auto tp = sys_seconds{std::chrono::seconds{seconds}};
  const auto day = floor<days>(tp);
  return DateTime{year_month_day{day},
                  *TimeOfDay::from_nanoseconds((tp - day).count() * 1'000'000'000)};
}

std::string format_date(const std::chrono::year_month_day& date) {
  const int y = static_cast<int>(date.year());
  std::string out;
  out.reserve(12);
  if (y < 0 || y > 9999) out += y < 0 ? '-' : '+';
  const auto magnitude = static_cast<std::uint32_t>(y < 0 ? -y : y);
  append_digits(out, magnitude, magnitude > 9999 ? (magnitude > 99999 ? 6 : 5) : 4);
  out += '-';
  append_two(out, static_cast<unsigned>(date.month()));
  out += '-';
  append_two(out, static_cast<unsigned>(date.day()));
  return out;
}

std::string format_fraction_369(std::uint32_t nanosecond) {
  if (nanosecond == 0) return {};
  std::string out(".");
  if (nanosecond % 1'000'000 == 0) {
    append_digits(out, nanosecond / 1'000'000, 3);
  } else if (nanosecond % 1000 == 0) {
    append_digits(out, nanosecond / 1000, 6);
  } else {
    append_digits(out, nanosecond, 9);
  }
  return out;
}

std::string format_time_369(const TimeOfDay& time) {
  std::string out;
  out.reserve(18);
  append_hms(out, time);
  out += format_fraction_369(time.nanosecond);
  return out;
}

std::string format_datetime_369(const DateTime& value) {
  return format_date(value.date) + ' ' + format_time_369(value.time);
}

std::string format_rfc3339_utc(const DateTime& value) {
  return format_date(value.date) + 'T' + format_time_369(value.time) + "+00:00";
}

std::string format_timetz_layout(const types::DbValue::TimeTz& value) {
  std::string out = "1970-01-01 ";
  out += std::to_string(value.time.hour);
  out += ':';
  append_two(out, value.time.minute);
  out += ':';
  append_two(out, value.time.second);
  out += '.';
  std::string fraction;
  append_digits(fraction, value.time.nanosecond, 9);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  out += fraction;
  const std::int32_t offset = value.offset_seconds;
  const auto magnitude = static_cast<std::uint32_t>(offset < 0 ? -std::int64_t{offset} : offset);
  out += offset < 0 ? " -" : " +";
  append_two(out, magnitude / 3600);
  out += ':';
  append_two(out, magnitude % 3600 / 60);
  out += ':';
  append_two(out, magnitude % 60);
  return out;
}

std::string format_uuid(const boost::uuids::uuid& uuid) {
  return *types::DbValue{types::DbValue::Uuid{uuid}}.to_text();
}



namespace {

using ojson = nlohmann::ordered_json;

// A reader for the plain subset of JSON that builds the same document as nlohmann's parser. It
// answers false for anything outside the subset (escapes, non-ASCII or control characters in
// strings, fractions and exponents, integers of more than 18 digits, deep nesting, a byte-order
// mark) as well as for malformed text; the caller then runs the full parser.
class PlainJson {
 public:
  explicit PlainJson(std::string_view text) : s_(text) {}

  bool document(ojson& out) {
    blanks();
    if (!value(out, 0)) return false;
    blanks();
    return p_ == s_.size();
  }

 private:
  static constexpr int max_depth = 32;

  bool at(char c) const noexcept { return p_ < s_.size() && s_[p_] == c; }

  void blanks() noexcept {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  bool value(ojson& out, int depth) {
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        out = text;
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default: return number(out);
    }
  }

  bool literal(std::string_view word) noexcept {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // At '"': the characters up to the closing quote.
  bool string(std::string_view& out) noexcept {
    const std::size_t start = ++p_;
    for (; p_ < s_.size(); ++p_) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        out = s_.substr(start, p_ - start);
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    }
    return false;
  }

  // nlohmann's integer types: number_unsigned for non-negative values, number_integer below 0.
  bool number(ojson& out) noexcept {
    const bool negative = at('-');
    if (negative) ++p_;
    const std::size_t first = p_;
    std::uint64_t v = 0;
    while (p_ < s_.size() && is_digit(s_[p_])) v = v * 10 + static_cast<std::uint64_t>(s_[p_++] - '0');
    const std::size_t n = p_ - first;
    if (n == 0 || n > 18 || (n > 1 && s_[first] == '0')) return false;
    if (at('.') || at('e') || at('E')) return false;
    if (negative) {
      out = -static_cast<std::int64_t>(v);
    } else {
      out = v;
    }
    return true;
  }

  bool object(ojson& out, int depth) {
    if (depth >= max_depth) return false;
    ++p_;
    out = ojson(ojson::value_t::object);
    auto& members = out.get_ref<ojson::object_t&>();
    blanks();
    if (at('}')) {
      ++p_;
      return true;
    }
    members.reserve(4);
    while (true) {
      blanks();
      std::string_view key;
      if (!at('"') || !string(key)) return false;
      blanks();
      if (!at(':')) return false;
      ++p_;
      blanks();
      // A repeated key keeps its first place and takes the last value, as nlohmann's does.
      ojson* slot = nullptr;
      for (auto& member : members) {
        if (member.first == key) {
          slot = &member.second;
          break;
        }
      }
      if (slot == nullptr) slot = &members.emplace_back(std::string(key), nullptr).second;
      if (!value(*slot, depth + 1)) return false;
      blanks();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      return true;
    }
  }

  bool array(ojson& out, int depth) {
    if (depth >= max_depth) return false;
    ++p_;
    out = ojson(ojson::value_t::array);
    auto& elements = out.get_ref<ojson::array_t&>();
    blanks();
    if (at(']')) {
      ++p_;
      return true;
    }
    while (true) {
      blanks();
      if (!value(elements.emplace_back(), depth + 1)) return false;
      blanks();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      return true;
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

bool parse_json_text(std::string_view text, ojson& out) {
  if (PlainJson(text).document(out)) return true;
  out = ojson::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

}  // namespace vellumdock::db
