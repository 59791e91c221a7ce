/*
 * Converts UUIDs between text and their 16 bytes. parse_uuid first strips the wrapping that the
 * loose form allows, then reads two digits per byte; format_uuid writes lower-case text, and
 * new_uuid passes a generated value through it.
 */
#include "db/types/uuid.hpp"

#include <boost/uuid/random_generator.hpp>

namespace vellumdock::db::types {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<boost::uuids::uuid> parse_uuid(std::string_view s, UuidForm form) {
  if (form == UuidForm::Any) {
    // 36 characters and two braces make 38; the nine of "urn:uuid:" make 45.
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
      s = s.substr(1, 36);
    } else if (s.size() == 45 && s.starts_with("urn:uuid:")) {
      s.remove_prefix(9);
    }
  }
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && (form == UuidForm::Hyphenated || s.size() != 32)) return std::nullopt;
  boost::uuids::uuid u{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < s.size();) {
    // The digit groups have even lengths, so a pair never straddles a hyphen and i lands exactly
    // on these four positions. Either form fills all 16 bytes.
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

std::string new_uuid() {
  thread_local boost::uuids::random_generator generate;
  return format_uuid(generate());
}

}  // namespace vellumdock::db::types
