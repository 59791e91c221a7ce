#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vellumdock::text {

std::pair<std::size_t, bool> utf8_sequence(std::string_view s, std::size_t i) noexcept {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
  } else if (c0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c0 >= 0xE1 && c0 <= 0xEC) || c0 == 0xEE || c0 == 0xEF) {
    need = 2;
  } else if (c0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c0 >= 0xF1 && c0 <= 0xF3) {
    need = 3;
  } else if (c0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return {k, false};
  }
  return {need + 1, true};
}

namespace {

// Lead bytes (anything but 10xxxxxx) in the eight bytes of `word`.
std::size_t lead_bytes(std::uint64_t word) noexcept {
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  const std::uint64_t continuation = word & ~(word << 1) & high;
  // The marks summed into the top byte by one multiplication: without a popcount instruction in
  // the target, __builtin_popcountll is a library call.
  return 8 - static_cast<std::size_t>(((continuation >> 7) * 0x0101010101010101ULL) >> 56);
}

std::size_t count_leads(const char* p, std::size_t n) noexcept {
  std::size_t count = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    count += lead_bytes(word);
  }
  for (; i < n; ++i) count += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
  return count;
}

}  // namespace

Utf8Prefix utf8_prefix(std::string_view text, std::size_t limit) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t chars = 0, i = 0;
  // Whole words while the limit is at least a word away.
  for (; i + 8 <= n && chars + 8 <= limit; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    chars += lead_bytes(word);
  }
  // Then byte by byte up to the lead byte of character limit + 1, which ends the prefix.
  for (; i < n; ++i) {
    if ((static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) break;
    ++chars;
  }
  if (i == n) return {n, chars};
  return {i, chars + count_leads(p + i, n - i)};
}

bool valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // four words at a time while they are all ASCII
    while (i + 32 <= text.size()) {
      std::uint64_t words[4];
      std::memcpy(words, text.data() + i, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    if (i == text.size()) break;  // the blocks ended the text: nothing is left to read
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    } else if (text.size() >= 8) {
      // the last bytes, in one word that reaches back over bytes already read
      std::uint64_t word;
      std::memcpy(&word, text.data() + text.size() - 8, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) break;
    }
    auto [len, ok] = utf8_sequence(text, i);
    if (!ok) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto [len, ok] = utf8_sequence(bytes, i);
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vellumdock::text
