#pragma once
// Unicode-aware helpers for the SQL text checks and type-name classifiers: white space by the
// Unicode White_Space property and full (root locale) case mapping of UTF-8 text. Ill-formed
// UTF-8 is never an error: bad bytes are not space and pass through case mapping unchanged.
#include <string>
#include <string_view>

namespace vellumdock::text {

// Drops leading / trailing / both-end Unicode white space; returns a view into `text`.
std::string_view trim_start_space(std::string_view text);
std::string_view trim_end_space(std::string_view text);
std::string_view trim_space(std::string_view text);

// Whether the code point that starts at `text[pos]` is white space; sets `len` to its byte length
// (1 for a byte that starts no well-formed sequence).
bool space_at(std::string_view text, std::size_t pos, std::size_t& len);

// Whether the code point that starts at `text[pos]` is a letter or digit in the Unicode sense
// (Alphabetic, or a decimal, letter or other number) or "_"; sets `len` to its byte length (1 for
// a byte that starts no well-formed sequence, which is not one).
bool word_char_at(std::string_view text, std::size_t pos, std::size_t& len);

// Full case mapping in the root locale, independent of the process locale ("ß" -> "SS",
// "ı" -> "I"). Linear in the input.
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);

// Case-insensitive ASCII comparison of whole texts; other bytes must match exactly.
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace vellumdock::text
