#pragma once
// Dates, times of day and UTC offsets: their types, the one reader and the one writer of each
// text form. The servers' texts and the interface's JSON texts differ in a few places; a reader
// takes a form that names which it reads. Readers answer nothing for a text they do not take.
//
//   TextCursor c{"2024-01-02 03:04:05.25+05:30"};
//   auto d = read_date(c, DateForm::Server);          // 2024-01-02, c after the date
//   parse_date("-0044-03-15", DateForm::Json);        // year -44; DateForm::Server refuses it
//   parse_datetime(text, rfc3339_form);               // "…T…Z" / "…±HH:MM", in UTC
//   format_time(t, FractionForm::Exact369)            "03:04:05.250"
//   format_offset(-19800, OffsetForm::HourMinute)     "-05:30"
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumdock::db::types {

// Time of day, nanosecond resolution.
struct TimeOfDay {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;  // below 1,000,000,000

  std::uint32_t microsecond() const noexcept { return nanosecond / 1000; }
  std::int64_t total_nanoseconds() const noexcept;
  // From nanoseconds since midnight; absent outside one day.
  static std::optional<TimeOfDay> from_nanoseconds(std::int64_t ns) noexcept;
};

// A date and a time of day, without zone (or in UTC, for DbValue::TimestampTz).
struct DateTime {
  std::chrono::year_month_day date{};
  TimeOfDay time;
};

// A time of day at a UTC offset (DbValue::TimeTz).
struct ZonedTime {
  TimeOfDay time;                   // local time at the offset
  std::int32_t offset_seconds = 0;  // east of UTC, as written: -05:30 is -19800
};

// A position in a text; every reader moves it on success only.
struct TextCursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const noexcept { return pos == text.size(); }
  char peek() const noexcept { return pos < text.size() ? text[pos] : '\0'; }
  std::string_view rest() const noexcept { return text.substr(pos); }
  bool eat(char c) noexcept {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool eat(std::string_view s) noexcept {
    if (text.substr(pos).starts_with(s)) {
      pos += s.size();
      return true;
    }
    return false;
  }
  // One of the characters of `set`.
  bool eat_any(std::string_view set) noexcept {
    if (pos < text.size() && set.find(text[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  }
  // Exactly `n` decimal digits.
  std::optional<std::uint32_t> digits(std::size_t n) noexcept;
  // One or more decimal digits (at most 9).
  std::optional<std::uint32_t> number() noexcept;
};

// ── Reading ─────────────────────────────────────────────────────────────────────────────────

// "YYYY-MM-DD"; the date must exist.
enum class DateForm : std::uint8_t {
  Server,  // four to six year digits, no sign (PostgreSQL writes " BC" after, read there)
  Json,    // four year digits, or a sign and four or five for years outside 0..9999
};
std::optional<std::chrono::year_month_day> read_date(TextCursor& c, DateForm form);

// Hours 0-23, minutes and seconds 0-59 (no leap second).
enum class TimeForm : std::uint8_t {
  Seconds,        // HH:MM:SS, then an optional fraction of 1 to 9 digits
  MinutesOrMore,  // the same, or HH:MM alone
};
std::optional<TimeOfDay> read_time(TextCursor& c, TimeForm form);

// A sign, then the offset as seconds east of UTC.
enum class OffsetForm : std::uint8_t {
  HourMinute,    // "±HH:MM", hours 0-23, minutes 0-59
  HourToSecond,  // "±HH", "±HH:MM" or "±HH:MM:SS", two digits each, as a server writes them
  Lenient,       // "±H[:M[:S]]" of 1 to 9 digits a part, or "±HHMM"; below one day in all
};
std::optional<std::int32_t> read_offset(TextCursor& c, OffsetForm form);

// After the time of a date and time.
enum class ZoneForm : std::uint8_t {
  None,      // nothing
  Optional,  // a UTC letter, an offset or nothing
  Required,  // a UTC letter or an offset
};

// The layout of a date and time.
struct DateTimeForm {
  DateForm date = DateForm::Server;
  std::string_view separators = "T ";  // any one of these between date and time
  TimeForm time = TimeForm::Seconds;
  ZoneForm zone = ZoneForm::None;
  OffsetForm offset = OffsetForm::HourMinute;
  std::string_view utc_letters = {};  // letters standing for offset 0, such as "Zz"
};

// The interface's timestamps: "YYYY-MM-DDTHH:MM[:SS[.f]]", 'T' or a blank.
inline constexpr DateTimeForm json_naive_form{DateForm::Json, "T ", TimeForm::MinutesOrMore};
// RFC 3339 as the interface writes it: date, 'T', 't' or a blank, time with seconds, then "Z",
// "z" or "±HH:MM".
inline constexpr DateTimeForm rfc3339_form{DateForm::Json,     "Tt ",
                                           TimeForm::Seconds,  ZoneForm::Required,
                                           OffsetForm::HourMinute, "Zz"};

// A local date and time and the offset written after it (0 when none).
struct OffsetDateTime {
  DateTime local;
  std::int32_t offset_seconds = 0;

  // The same instant in UTC.
  DateTime utc() const;
};
std::optional<OffsetDateTime> read_datetime(TextCursor& c, const DateTimeForm& form);

// The whole text as one reader: nothing unless the reader takes it all.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text, DateForm form);
std::optional<TimeOfDay> parse_time(std::string_view text, TimeForm form);
// The time, then the offset (required).
std::optional<ZonedTime> parse_zoned_time(std::string_view text, TimeForm time, OffsetForm offset);
// In UTC when the form has a zone.
std::optional<DateTime> parse_datetime(std::string_view text, const DateTimeForm& form);
// parse_datetime with json_naive_form.
std::optional<DateTime> parse_naive_datetime(std::string_view text);

// The UTC date and time of a local one at `offset_seconds` east of UTC.
DateTime to_utc(const DateTime& local, std::int32_t offset_seconds);
// Seconds since 1970-01-01 UTC as a date and time; nothing outside years 1..9999.
std::optional<DateTime> from_unix_seconds(std::int64_t seconds);

// ── Writing ─────────────────────────────────────────────────────────────────────────────────

// "YYYY-MM-DD", years outside 0..9999 with a sign and at least four digits.
std::string format_date(const std::chrono::year_month_day& date);

// The fraction after the seconds.
enum class FractionForm : std::uint8_t {
  Trimmed,   // microseconds without trailing zeros, nothing when zero: ".12"
  Micro6,    // always "." and six digits of microseconds: ".120000"
  Exact369,  // nothing when zero, else 3, 6 or 9 digits, the fewest that hold it exactly
};
// "HH:MM:SS" and the fraction.
std::string format_time(const TimeOfDay& time, FractionForm fraction);
void append_time(std::string& out, const TimeOfDay& time, FractionForm fraction);
// The date, `separator`, the time.
std::string format_datetime(const DateTime& value, char separator, FractionForm fraction);
// The sign, then the hours (two digits or more), ":MM", and ":SS" for HourToSecond.
std::string format_offset(std::int32_t offset_seconds, OffsetForm form);
void append_offset(std::string& out, std::int32_t offset_seconds, OffsetForm form);

// "HH:MM:SS", then "." and the microseconds without trailing zeros when not zero, then suffix.
std::string format_time_of_day(std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                               std::uint32_t microsecond, std::string_view suffix);
// The time (FractionForm::Trimmed), then the offset as "+HH:MM" / "-HH:MM".
std::string format_timetz(const ZonedTime& value);
// "YYYY-MM-DDTHH:MM:SS", the fraction (Exact369), "+00:00".
std::string format_rfc3339_utc(const DateTime& value);
// "1970-01-01 9:30:00.0 +02:00:00": hours without a leading zero, at least one fraction digit
// (trailing zeros dropped), the offset with seconds. MySQL and SQLite take a time with zone so.
std::string format_timetz_layout(const ZonedTime& value);

}  // namespace vellumdock::db::types
