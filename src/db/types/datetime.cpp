/*
 * Reads and writes dates, times of day and UTC offsets as text, with form values choosing between
 * the accepted or produced layouts. The read_ functions advance a shared TextCursor and put it
 * back where it was when they fail, so a caller can try something else at the same place. The
 * parse_ functions wrap them and also demand that the whole text is used up. Date-times with an
 * offset go through to_utc, which carries over into neighbouring days. The format_ functions build
 * a new string from the append_ helpers, which extend one owned by the caller.
 */
#include "db/types/datetime.hpp"

namespace vellumdock::db::types {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Two digits, or all of them from 100 on.
void append_two(std::string& out, std::uint32_t v) {
  if (v >= 100) {
    out += std::to_string(v);
    return;
  }
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// The last `width` digits of `v`, zero-padded.
void append_digits(std::string& out, std::uint32_t v, std::size_t width) {
  // The buffer limits `width` to 10. Digits are filled in from the right, and higher digits that
  // do not fit are dropped.
  char buf[10];
  for (std::size_t i = width; i-- > 0;) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, width);
}

void append_clock(std::string& out, std::uint32_t h, std::uint32_t m, std::uint32_t s) {
  append_two(out, h);
  out += ':';
  append_two(out, m);
  out += ':';
  append_two(out, s);
}

// Microseconds without trailing zeros, after a point; nothing when zero.
void append_trimmed_micros(std::string& out, std::uint32_t microsecond) {
  // This return also keeps the loop below finite, since zero stays divisible by 10 for ever.
  if (microsecond == 0) return;
  std::size_t width = 6;
  // `width` shrinks with each zero removed, so leading zeros survive: 5000 becomes 5 with width 3
  // and is written as ".005".
  while (microsecond % 10 == 0) {
    microsecond /= 10;
    --width;
  }
  out += '.';
  append_digits(out, microsecond, width);
}

void append_fraction(std::string& out, std::uint32_t nanosecond, FractionForm form) {
  switch (form) {
    // The division cuts off and does not round, so 999 ns leaves no fraction at all.
    case FractionForm::Trimmed: append_trimmed_micros(out, nanosecond / 1000); return;
    case FractionForm::Micro6:
      out += '.';
      append_digits(out, nanosecond / 1000, 6);
      return;
    case FractionForm::Exact369:
      if (nanosecond == 0) return;
      out += '.';
      // Picks the shortest of 3, 6 or 9 digits that loses nothing: 1,500,000 ns is not a whole
      // number of milliseconds, so it is written as ".001500".
      if (nanosecond % 1'000'000 == 0) {
        append_digits(out, nanosecond / 1'000'000, 3);
      } else if (nanosecond % 1000 == 0) {
        append_digits(out, nanosecond / 1000, 6);
      } else {
        append_digits(out, nanosecond, 9);
      }
      return;
  }
}

// OffsetForm::Lenient after the sign: the magnitude in seconds.
std::optional<std::uint32_t> read_lenient_offset(TextCursor& c) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t count = 0, first_width = 0;
  do {
    const std::size_t before = c.pos;
    // The count is tested before reading, so a fourth part fails instead of being stored past the
    // end of `parts`.
    const auto v = count < 3 ? c.number() : std::nullopt;
    if (!v) return std::nullopt;
    if (count == 0) first_width = c.pos - before;
    parts[count++] = *v;
  } while (c.eat(':'));
  // A lone group of four digits is hours and minutes run together: "0530" gives 5 and 30. A lone
  // "530" is taken as 530 hours and fails the limit below.
  if (count == 1 && first_width == 4) {
    parts[1] = parts[0] % 100;
    parts[0] /= 100;
  }
  // Summed in 64 bits because each part may have nine digits. Only the total is limited, to less
  // than a day, so "1:90" is accepted as 9000 seconds while "24:00" is refused.
  const std::int64_t total =
      std::int64_t{parts[0]} * 3600 + std::int64_t{parts[1]} * 60 + parts[2];
  if (total > 86399) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

void append_date(std::string& out, const std::chrono::year_month_day& date) {
  const int y = static_cast<int>(date.year());
  // Years 0 to 9999 carry no sign. Others get one, and the digits are padded to at least four, so
  // year -44 is written as "-0044".
  if (y < 0 || y > 9999) out += y < 0 ? '-' : '+';
  const auto magnitude = static_cast<std::uint32_t>(y < 0 ? -y : y);
  append_digits(out, magnitude, magnitude > 9999 ? (magnitude > 99999 ? 6 : 5) : 4);
  out += '-';
  append_two(out, static_cast<unsigned>(date.month()));
  out += '-';
  append_two(out, static_cast<unsigned>(date.day()));
}

}  // namespace

// ── TimeOfDay ───────────────────────────────────────────────────────────────────────────────

std::int64_t TimeOfDay::total_nanoseconds() const noexcept {
  // Widening `hour` first makes the whole calculation 64-bit; a day in nanoseconds does not fit in
  // 32 bits.
  return ((std::int64_t{hour} * 60 + minute) * 60 + second) * 1'000'000'000 + nanosecond;
}

std::optional<TimeOfDay> TimeOfDay::from_nanoseconds(std::int64_t ns) noexcept {
  // Accepts zero up to one nanosecond short of 24 hours, so the narrowing casts below cannot lose
  // anything.
  if (ns < 0 || ns >= std::int64_t{86'400'000'000'000}) return std::nullopt;
  const std::int64_t s = ns / 1'000'000'000;
  return TimeOfDay{static_cast<std::uint8_t>(s / 3600), static_cast<std::uint8_t>(s / 60 % 60),
                   static_cast<std::uint8_t>(s % 60),
                   static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// ── Reading ─────────────────────────────────────────────────────────────────────────────────

std::optional<std::uint32_t> TextCursor::digits(std::size_t n) noexcept {
  // The unsigned subtraction relies on `pos` never lying beyond the end of the text. `pos` moves
  // only once all `n` digits have been read, and `n` up to 9 cannot overflow the result.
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
  // A run of ten or more digits is refused as a whole, not read in part, because it might not fit
  // in 32 bits.
  if (n == 0 || n > 9) return std::nullopt;
  return digits(n);
}

std::optional<std::chrono::year_month_day> read_date(TextCursor& c, DateForm form) {
  const std::size_t start = c.pos;
  int sign = 1;
  bool signed_year = false;
  if (form == DateForm::Json) {
    if (c.eat('-')) {
      sign = -1;
      signed_year = true;
    } else if (c.eat('+')) {
      signed_year = true;
    }
  }
  // The year has no fixed width, so its digits are counted before digits() is asked for exactly
  // that many.
  std::size_t n = 0;
  while (c.pos + n < c.text.size() && is_digit(c.text[c.pos + n])) ++n;
  const std::size_t most = form == DateForm::Server ? 6 : signed_year ? 5 : 4;
  std::optional<std::uint32_t> year;
  if (n >= 4 && n <= most) year = c.digits(n);
  std::optional<std::uint32_t> month, day;
  // Each part is read only if the one before it succeeded, so an empty `day` stands for a failure
  // anywhere.
  if (year && c.eat('-')) month = c.digits(2);
  if (month && c.eat('-')) day = c.digits(2);
  if (day) {
    const std::chrono::year_month_day ymd{std::chrono::year{sign * static_cast<int>(*year)},
                                          std::chrono::month{*month}, std::chrono::day{*day}};
    // Catches days the month does not have, such as 30 February, as well as month or day zero.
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
  // Without a second colon, "12:30" is complete only for MinutesOrMore. Once the colon is eaten,
  // the seconds are required in either form.
  if (!c.eat(':')) return form == TimeForm::MinutesOrMore ? std::optional(t) : fail();
  const auto s = c.digits(2);
  // Second 60 is refused, so leap seconds are not accepted.
  if (!s || *s > 59) return fail();
  t.second = static_cast<std::uint8_t>(*s);
  if (c.eat('.')) {
    std::uint32_t ns = 0;
    std::size_t n = 0;
    while (is_digit(c.peek())) {
      // A tenth digit fails the whole time instead of being cut off, which also keeps `ns` within
      // 32 bits.
      if (++n > 9) return fail();
      ns = ns * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++c.pos;
    }
    if (n == 0) return fail();
    // Scales the digits up to nanoseconds: ".5" has read 5 with one digit, and eight
    // multiplications make it 500,000,000.
    for (; n < 9; ++n) ns *= 10;
    t.nanosecond = ns;
  }
  return t;
}

std::optional<std::int32_t> read_offset(TextCursor& c, OffsetForm form) {
  const std::size_t start = c.pos;
  const int sign = c.eat('+') ? 1 : c.eat('-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  std::optional<std::uint32_t> seconds;
  if (form == OffsetForm::Lenient) {
    seconds = read_lenient_offset(c);
  } else if (const auto h = c.digits(2); h && (form != OffsetForm::HourMinute || *h <= 23)) {
    // Parts left out count as zero, while a part that is started but malformed empties its
    // optional and fails the check below. "+05" is thus 18000 seconds for HourToSecond.
    std::optional<std::uint32_t> m = 0, s = 0;
    if (c.eat(':')) {
      m = c.digits(2);
      if (m && form == OffsetForm::HourToSecond && c.eat(':')) s = c.digits(2);
    } else if (form == OffsetForm::HourMinute) {
      // HourMinute requires the minutes, so a bare "+05" is turned into a failure here.
      m.reset();
    }
    if (m && s && (form != OffsetForm::HourMinute || *m <= 59)) seconds = *h * 3600 + *m * 60 + *s;
  }
  if (!seconds) {
    c.pos = start;
    return std::nullopt;
  }
  return sign * static_cast<std::int32_t>(*seconds);
}

DateTime OffsetDateTime::utc() const {
  return offset_seconds != 0 ? to_utc(local, offset_seconds) : local;
}

std::optional<OffsetDateTime> read_datetime(TextCursor& c, const DateTimeForm& form) {
  const std::size_t start = c.pos;
  auto fail = [&]() -> std::optional<OffsetDateTime> {
    c.pos = start;
    return std::nullopt;
  };
  const auto d = read_date(c, form.date);
  if (!d || !c.eat_any(form.separators)) return fail();
  const auto t = read_time(c, form.time);
  if (!t) return fail();
  OffsetDateTime out{DateTime{*d, *t}, 0};
  // For ZoneForm::None a zone is left unread, and the caller sees it as remaining text. Where a
  // zone is not required, a missing one leaves the offset at 0, so utc() returns the local value
  // unchanged.
  if (form.zone != ZoneForm::None && !c.eat_any(form.utc_letters)) {
    if (auto o = read_offset(c, form.offset)) {
      out.offset_seconds = *o;
    } else if (form.zone == ZoneForm::Required) {
      return fail();
    }
  }
  return out;
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view text, DateForm form) {
  TextCursor c{text};
  auto d = read_date(c, form);
  if (!d || !c.done()) return std::nullopt;
  return d;
}

std::optional<TimeOfDay> parse_time(std::string_view text, TimeForm form) {
  TextCursor c{text};
  auto t = read_time(c, form);
  if (!t || !c.done()) return std::nullopt;
  return t;
}

std::optional<ZonedTime> parse_zoned_time(std::string_view text, TimeForm time, OffsetForm offset) {
  TextCursor c{text};
  const auto t = read_time(c, time);
  if (!t) return std::nullopt;
  const auto o = read_offset(c, offset);
  if (!o || !c.done()) return std::nullopt;
  return ZonedTime{*t, *o};
}

std::optional<DateTime> parse_datetime(std::string_view text, const DateTimeForm& form) {
  TextCursor c{text};
  const auto dt = read_datetime(c, form);
  // Trailing text is refused before the conversion, and the offset itself is not returned, only
  // the UTC value.
  if (!dt || !c.done()) return std::nullopt;
  return dt->utc();
}

std::optional<DateTime> parse_naive_datetime(std::string_view text) {
  return parse_datetime(text, json_naive_form);
}

DateTime to_utc(const DateTime& local, std::int32_t offset_seconds) {
  using namespace std::chrono;
  constexpr std::int64_t day_ns = 86'400'000'000'000;
  std::int64_t ns = local.time.total_nanoseconds() - std::int64_t{offset_seconds} * 1'000'000'000;
  sys_days day{local.date};
  // Division rounded down, because `/` rounds towards zero. 01:00 at +02:00 gives minus one hour,
  // so `shift` is -1 and the remainder becomes 23:00 on the day before. An offset of several days
  // shifts by as many.
  const std::int64_t shift = ns < 0 ? -((-ns + day_ns - 1) / day_ns) : ns / day_ns;
  day += days{shift};
  ns -= shift * day_ns;
  // The remainder now lies within one day, so from_nanoseconds returns a value and may be
  // dereferenced.
  return DateTime{year_month_day{day}, *TimeOfDay::from_nanoseconds(ns)};
}

std::optional<DateTime> from_unix_seconds(std::int64_t seconds) {
  using namespace std::chrono;
  constexpr std::int64_t min = -62135596800;  // 0001-01-01
  constexpr std::int64_t max = 253402300799;  // 9999-12-31 23:59:59
  if (seconds < min || seconds > max) return std::nullopt;
  const auto tp = sys_seconds{std::chrono::seconds{seconds}};
  // floor keeps the time of day non-negative before 1970: -1 gives 1969-12-31 23:59:59.
  const auto day = floor<days>(tp);
  return DateTime{year_month_day{day},
                  *TimeOfDay::from_nanoseconds((tp - day).count() * 1'000'000'000)};
}

// ── Writing ─────────────────────────────────────────────────────────────────────────────────

std::string format_date(const std::chrono::year_month_day& date) {
  std::string out;
  out.reserve(12);
  append_date(out, date);
  return out;
}

void append_time(std::string& out, const TimeOfDay& time, FractionForm fraction) {
  append_clock(out, time.hour, time.minute, time.second);
  append_fraction(out, time.nanosecond, fraction);
}

std::string format_time(const TimeOfDay& time, FractionForm fraction) {
  std::string out;
  out.reserve(18);
  append_time(out, time, fraction);
  return out;
}

std::string format_datetime(const DateTime& value, char separator, FractionForm fraction) {
  std::string out;
  out.reserve(32);
  append_date(out, value.date);
  out += separator;
  append_time(out, value.time, fraction);
  return out;
}

void append_offset(std::string& out, std::int32_t offset_seconds, OffsetForm form) {
  // Negated in 64 bits, as the lowest 32-bit value has no positive counterpart.
  const auto magnitude = static_cast<std::uint32_t>(
      offset_seconds < 0 ? -std::int64_t{offset_seconds} : offset_seconds);
  out += offset_seconds < 0 ? '-' : '+';
  append_two(out, magnitude / 3600);
  out += ':';
  append_two(out, magnitude % 3600 / 60);
  // Other forms drop leftover seconds: 19815 is "+05:30:15" for HourToSecond and "+05:30"
  // otherwise.
  if (form == OffsetForm::HourToSecond) {
    out += ':';
    append_two(out, magnitude % 60);
  }
}

std::string format_offset(std::int32_t offset_seconds, OffsetForm form) {
  std::string out;
  append_offset(out, offset_seconds, form);
  return out;
}

std::string format_time_of_day(std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                               std::uint32_t microsecond, std::string_view suffix) {
  std::string out;
  // The fields are not checked or carried over, so this also writes durations: 120 hours, 5
  // minutes and 9 seconds give "120:05:09". `microsecond` must stay below 1,000,000.
  append_clock(out, hour, minute, second);
  append_trimmed_micros(out, microsecond);
  out += suffix;
  return out;
}

std::string format_timetz(const ZonedTime& value) {
  std::string out;
  out.reserve(24);
  append_time(out, value.time, FractionForm::Trimmed);
  append_offset(out, value.offset_seconds, OffsetForm::HourMinute);
  return out;
}

std::string format_rfc3339_utc(const DateTime& value) {
  // The suffix is fixed and nothing is converted, so `value` must already be in UTC.
  std::string out = format_datetime(value, 'T', FractionForm::Exact369);
  out += "+00:00";
  return out;
}

std::string format_timetz_layout(const ZonedTime& value) {
  std::string out = "1970-01-01 ";
  // The hour is not padded, unlike the minute and second: five past seven with a quarter second at
  // one hour east gives "1970-01-01 7:05:00.25 +01:00:00".
  out += std::to_string(value.time.hour);
  out += ':';
  append_two(out, value.time.minute);
  out += ':';
  append_two(out, value.time.second);
  out += '.';
  std::uint32_t ns = value.time.nanosecond;
  std::size_t width = 9;
  // Stopping at width 1 keeps one digit, so a whole second is written with ".0".
  while (width > 1 && ns % 10 == 0) {
    ns /= 10;
    --width;
  }
  append_digits(out, ns, width);
  out += ' ';
  append_offset(out, value.offset_seconds, OffsetForm::HourToSecond);
  return out;
}

}  // namespace vellumdock::db::types
