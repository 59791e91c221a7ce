#pragma once
// Date, time, UUID and byte texts that the row decoders read and the parameter binders write,
// shared by the three engines. Readers answer nothing for a text they do not take whole.
//
//   TextCursor c{"2024-01-02 03:04:05.25"};
//   auto d = read_date(c);  auto t = c.eat(' ') ? read_time(c, TimeForm::Seconds) : ...;
//   format_fraction_369(250'000'000)   ".250"
//   format_rfc3339_utc(dt)             "2024-03-01T12:00:00.500+00:00"
//   parse_json_text(cell, doc)          ordered_json::parse(cell, nullptr, false), quicker
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

#include "db/types/value.hpp"

namespace vellumdock::db {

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
  // Exactly `n` decimal digits.
  std::optional<std::uint32_t> digits(std::size_t n) noexcept;
  // One or more decimal digits (at most 9).
  std::optional<std::uint32_t> number() noexcept;
};

// "YYYY-MM-DD" with four or more year digits (no sign); the date must exist.
std::optional<std::chrono::year_month_day> read_date(TextCursor& c);

enum class TimeForm : std::uint8_t {
  Seconds,         // HH:MM:SS, then an optional fraction of 1 to 9 digits
  MinutesOrMore,   // the same, or HH:MM alone
};
// Hours 0-23, minutes and seconds 0-59.
std::optional<types::TimeOfDay> read_time(TextCursor& c, TimeForm form);

// The whole text as one reader: nothing unless the reader takes it all.
std::optional<std::chrono::year_month_day> parse_date_text(std::string_view text);
std::optional<types::TimeOfDay> parse_time_text(std::string_view text, TimeForm form);
// A date, `separator` (or either of 'T' and ' ' when it is '\0'), then a time.
std::optional<types::DateTime> parse_datetime_text(std::string_view text, TimeForm form,
                                                   char separator = '\0');

// The UTC date and time of a local one at `offset_seconds` east of UTC.
using types::to_utc;
// Seconds since 1970-01-01 UTC as a date and time; nothing outside years 1..9999.
std::optional<types::DateTime> from_unix_seconds(std::int64_t seconds);

// "YYYY-MM-DD", years outside 0..9999 with a sign and at least four digits.
std::string format_date(const std::chrono::year_month_day& date);
// Nothing for a zero fraction, else "." and 3, 6 or 9 digits, the fewest that hold it exactly.
std::string format_fraction_369(std::uint32_t nanosecond);
// "HH:MM:SS" and format_fraction_369.
std::string format_time_369(const types::TimeOfDay& time);
// "YYYY-MM-DD HH:MM:SS" and format_fraction_369.
std::string format_datetime_369(const types::DateTime& value);
// "YYYY-MM-DDTHH:MM:SS", format_fraction_369, "+00:00".
std::string format_rfc3339_utc(const types::DateTime& value);
// "1970-01-01 9:30:00.0 +02:00:00": hours without a leading zero, at least one fraction digit
// (trailing zeros dropped), the offset with seconds.
std::string format_timetz_layout(const types::DbValue::TimeTz& value);
// 36 characters, lower-case, hyphenated 8-4-4-4-12.
std::string format_uuid(const boost::uuids::uuid& uuid);

// The document of one JSON text into `out`, exactly as ordered_json::parse(text, nullptr, false)
// reads it; false (and `out` discarded) when that refuses the text. Plain documents (ASCII
// strings without escapes, integers, literals) are read without nlohmann's lexer.
bool parse_json_text(std::string_view text, nlohmann::ordered_json& out);

}  // namespace vellumdock::db
