#pragma once
// UTF-8 well-formedness: one check for every reader and writer, and the lossy repair that the
// decoders and the JSON writer share. Well-formed means Unicode's table 3-7: no overlong forms,
// no surrogates, nothing above U+10FFFF.
//
//   text::valid_utf8("caf\xC3\xA9")   true
//   text::lossy_utf8("\xff" "A")       "\uFFFD" "A"
//   text::utf8_prefix("h\xC3\xA9llo", 2)  {bytes 3, characters 5}
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vellumdock::text {

// Length of the sequence at `text[i]` and whether it is complete and well formed; an ill-formed
// one spans its maximal well-formed prefix (at least one byte), which becomes one U+FFFD.
std::pair<std::size_t, bool> utf8_sequence(std::string_view text, std::size_t i) noexcept;

// Whether all of `text` is well-formed UTF-8; runs of ASCII are checked a word at a time.
bool valid_utf8(std::string_view text) noexcept;

// Of well-formed `text`: the byte length of its first `limit` characters (code points; all of
// it when it has fewer) and its number of characters. Runs of ASCII go a word at a time.
struct Utf8Prefix {
  std::size_t bytes = 0;
  std::size_t characters = 0;
};
Utf8Prefix utf8_prefix(std::string_view text, std::size_t limit) noexcept;

// `bytes` with each ill-formed part (its maximal well-formed prefix) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; callers check surrogates).
void append_utf8(std::string& out, char32_t cp);

}  // namespace vellumdock::text
