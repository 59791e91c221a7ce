#include "text/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>

// ASCII is answered here without ICU, so that a process whose texts are ASCII never loads it
// (the program opens ICU on first use).
namespace vellumdock::text {

namespace {

// White_Space in ASCII: U+0009..U+000D and U+0020.
constexpr bool ascii_space(std::uint8_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

}  // namespace

bool space_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  if (s[pos] < 0x80) {
    len = 1;
    return ascii_space(s[pos]);
  }
  // Only the first few bytes matter; the sequence can be at most four bytes long.
  const auto avail = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(s + pos, i, avail, c);
  len = static_cast<std::size_t>(i);
  return c >= 0 && u_isUWhiteSpace(c);
}

bool word_char_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
  if (s[0] < 0x80) {
    len = 1;
    const auto c = s[0];
    return c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(s, i, window, c);
  len = static_cast<std::size_t>(i);
  if (c < 0) return false;
  const auto type = u_charType(c);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
         type == U_OTHER_NUMBER;
}

std::string_view trim_start_space(std::string_view text) {
  std::size_t pos = 0;
  std::size_t len = 0;
  while (pos < text.size() && space_at(text, pos, len)) pos += len;
  return text.substr(pos);
}

std::string_view trim_end_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = static_cast<std::int64_t>(text.size());
  while (end > 0) {
    if (s[end - 1] < 0x80) {
      if (!ascii_space(s[end - 1])) break;
      --end;
      continue;
    }
    // Step back to the start of the last sequence (at most four bytes) and decode forwards.
    std::int64_t start = end - 1;
    while (start > 0 && end - start < 4 && (s[start] & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const bool space = space_at(text, static_cast<std::size_t>(start), len);
    if (!space || static_cast<std::int64_t>(start + static_cast<std::int64_t>(len)) != end) break;
    end = start;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_space(std::string_view text) { return trim_end_space(trim_start_space(text)); }

namespace {

enum class Case { Upper, Lower };

// The root locale's case map of this thread ("" is the root locale: the result must not depend
// on the process locale, Turkish i); none when ICU cannot make one.
const UCaseMap* root_case_map() {
  struct Close {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  thread_local const std::unique_ptr<UCaseMap, Close> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) {
      ucasemap_close(m);
      m = nullptr;
    }
    return std::unique_ptr<UCaseMap, Close>(m);
  }();
  return map.get();
}

// ICU takes 32-bit lengths: very long texts are mapped in pieces cut at code point starts, small
// enough that a piece's mapping (at most three bytes a byte) has a 32-bit length too. ASCII maps
// byte by byte (the root locale maps only A-Z and a-z there).
std::string map_case(std::string_view text, Case which) {
  constexpr std::size_t max_piece = std::size_t{1} << 28;
  std::string out;
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // (the size given to the writer may exceed the one asked for: g++ 12's library passes the
    // capacity)
    out.resize_and_overwrite(text.size(), [&](char* o, std::size_t) {
      const std::size_t n = text.size();
      for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
        o[i] = which == Case::Upper ? (lower ? static_cast<char>(c - 32) : c) : (upper ? static_cast<char>(c + 32) : c);
      }
      return n;
    });
    return out;
  }
  out.reserve(text.size());
  const UCaseMap* map = root_case_map();
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), max_piece);
    if (n < text.size()) {
      std::size_t back = 0;
      while (back < 3 && (static_cast<unsigned char>(text[n - back]) & 0xC0) == 0x80) ++back;
      n -= back;
    }
    const std::string_view piece = text.substr(0, n);
    const std::size_t before = out.size();
    const auto mapped = [&](std::size_t room, UErrorCode& status) {
      out.resize(before + room);
      const auto map_piece = which == Case::Upper ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower;
      return map_piece(map, out.data() + before, static_cast<std::int32_t>(room), piece.data(),
                       static_cast<std::int32_t>(piece.size()), &status);
    };
    UErrorCode status = map ? U_ZERO_ERROR : U_MEMORY_ALLOCATION_ERROR;
    std::int32_t length = map ? mapped(piece.size() + piece.size() / 2 + 16, status) : 0;
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      length = mapped(static_cast<std::size_t>(length), status);
    }
    if (U_FAILURE(status)) {  // only on allocation failure: keep the piece as it was
      out.resize(before);
      out.append(piece);
    } else {
      out.resize(before + static_cast<std::size_t>(length));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string to_upper_full(std::string_view text) { return map_case(text, Case::Upper); }
std::string to_lower_full(std::string_view text) { return map_case(text, Case::Lower); }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace vellumdock::text
