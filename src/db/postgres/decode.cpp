/*
 * Decodes pgvector values, from their binary or text form, into floats or index/value pairs, and
 * turns the decoded result into JSON. A normalised type name chooses which layouts are tried
 * first; when none of them fits, the dispatcher at the end tries each layout regardless of name.
 * Binary decoders check the header and the exact length before reading elements, while text
 * decoders split at commas and hand the pieces to strict number parsers. Input that does not fit
 * gives an empty optional, not an exception. The functions share no mutable state, so they need no
 * call order.
 */
#include "db/postgres/decode.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::postgres {

namespace {

using text::trim_space;

constexpr std::uint32_t max_dense_dim = 16000;
constexpr std::int32_t max_sparse_nnz = 16000;

// Big-endian read without a bounds check: the caller must have proved that at + 1 lies inside the
// bytes. The same holds for be32 with at + 3.
std::uint16_t be16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Widens an IEEE 754 half (1 sign, 5 exponent, 10 fraction bits) to single precision. Each finite
// half has an exact float, so nothing is rounded.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t{h & 0x8000U} << 16;
  const std::uint32_t exp = (h >> 10) & 0x1FU;
  const std::uint32_t frac = h & 0x3FFU;
  if (exp == 0) {
    // Zero or subnormal: m x 2^-24 is exact in single precision.
    const float magnitude = std::ldexp(static_cast<float>(frac), -24);
    // Negating the float, instead of its bits, still keeps the sign of zero: 0x8000 gives -0.0.
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exp == 31) {
    // Each NaN becomes the one quiet NaN; its sign and payload are dropped.
    if (frac != 0) return std::bit_cast<float>(std::uint32_t{0x7FC00000});
    return std::bit_cast<float>(sign | 0x7F800000U);
  }
  // The exponent moves from bias 15 to bias 127, hence 112, and the fraction grows from 10 to 23
  // bits, hence the shift by 13. For 0x3C00 the exponent is 15 and the fraction 0, so 127 is
  // stored and the value is 1.0.
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (frac << 13));
}

// Base-ten order of magnitude of a decimal literal that from_chars found out of range: positive
// means it overflowed, otherwise it underflowed. Exponents saturate, so this cannot overflow.
bool decimal_overflows(std::string_view s) {
  std::size_t i = 0;
  std::int64_t int_digits = 0;
  std::int64_t leading_frac_zeros = 0;
  bool seen_nonzero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') seen_nonzero = true;
    // Leading zeros do not count, so "007" has one integer digit.
    if (seen_nonzero) ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (s[i] != '0') seen_nonzero = true;
      if (!seen_nonzero && int_digits == 0) ++leading_frac_zeros;
    }
  }
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The cap applies after each digit, so the product stays near 10^10 at most and fits 64 bits
      // however long the exponent is.
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  // Power of ten of the first non-zero digit: "123" gives 2, "0.001" gives -(2 + 1) = -3. With an
  // exponent, "0.001e50" comes to 47 and overflows, while "123e-60" comes to -58 and underflows.
  // Out-of-range floats lie far from 1 on either side, so the sign of the sum is enough.
  const std::int64_t order = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
  return order + exponent > 0;
}

// A 32-bit float in the common decimal syntax: optional sign, digits with optional fraction
// and exponent, or inf / infinity / nan in any case. Too large reads as infinity.
std::optional<float> parse_f32(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars would take a second sign, hex digits or "nan(...)": none of them is ours.
  if (body.empty() || body[0] == '+' || body[0] == '-' ||
      body.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  float value = 0.0F;
  const auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing characters refuse the whole piece. This can come before the error check because
  // from_chars also moves ptr past a number that is out of range.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched when out of range, so the result is chosen here; the sign
    // is applied below, and a tiny negative becomes -0.0.
    value = decimal_overflows(body) ? std::numeric_limits<float>::infinity() : 0.0F;
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Strict decimal integer: the whole text must be used, and overflow or empty input fails.
// from_chars takes no plus sign, so one is removed first; the extra test stops "+-5" from reading
// as -5.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}


// Calls `piece` for each comma-separated piece of `inner`, stopping when it returns false.
template <class F>
bool for_each_piece(std::string_view inner, F&& piece) {
  // Empty pieces are passed on too: "1,,2" gives three, "1," gives two, and an empty `inner` gives
  // one.
  while (true) {
    const auto comma = inner.find(',');
    if (!piece(inner.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    inner.remove_prefix(comma + 1);
  }
}

std::string_view as_text(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Dense forms shared by vector and halfvec: dim 1..16000, reserved 0, exact length, then the
// elements read by `element`.
template <class Read>
std::optional<std::vector<float>> read_dense(Bytes bytes, std::size_t element_size, Read element) {
  if (bytes.size() < 4) return std::nullopt;
  const std::size_t dim = be16(bytes, 0);
  if (dim == 0 || dim > max_dense_dim || be16(bytes, 2) != 0) return std::nullopt;
  // This equality keeps each element read below in bounds. Three 4-byte elements need exactly 16
  // bytes, three 2-byte ones 10.
  if (bytes.size() != 4 + element_size * dim) return std::nullopt;
  std::vector<float> out;
  out.reserve(dim);
  for (std::size_t i = 0; i < dim; ++i) out.push_back(element(bytes, 4 + element_size * i));
  return out;
}

}  // namespace

// Reduces a catalogue spelling to a base name. Whitespace and double quotes go and ASCII letters
// are lowered, then the schema, the modifier and the array marks are cut: public."Vector"(3)[]
// ends as vector, and _halfvec as halfvec.
std::optional<std::string_view> pgvector_base_type(std::string_view type_name) {
  std::string name;
  name.reserve(type_name.size());
  for (std::size_t pos = 0; pos < type_name.size();) {
    std::size_t len = 1;
    if (text::space_at(type_name, pos, len) || type_name[pos] == '"') {
      pos += len;
      continue;
    }
    char c = type_name[pos++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    name.push_back(c);
  }
  std::string_view rest = name;
  if (const auto dot = rest.rfind('.'); dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  if (const auto paren = rest.find('('); paren != std::string_view::npos) rest = rest.substr(0, paren);
  if (rest.ends_with("[]")) rest.remove_suffix(2);
  if (rest.starts_with('_')) rest.remove_prefix(1);
  for (std::string_view known : {"vector", "halfvec", "sparsevec"}) {
    // Returns the literal, not `rest`, which points into the local string and would dangle.
    if (rest == known) return known;
  }
  return std::nullopt;
}

nlohmann::ordered_json PgVectorDecoded::to_json() const {
  const auto number = [](float f) -> nlohmann::ordered_json {
    // JSON has no NaN or infinity, so such elements become null and keep their place in the array.
    if (!std::isfinite(f)) return nullptr;
    return static_cast<double>(f);
  };
  if (const auto* dense = std::get_if<Dense>(&value)) {
    auto out = nlohmann::ordered_json::array();
    for (const float f : *dense) out.push_back(number(f));
    return out;
  }
  const auto& sparse = std::get<Sparse>(value);
  auto entries = nlohmann::ordered_json::array();
  for (const auto& e : sparse.entries) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["index"] = e.index;
    entry["value"] = number(e.value);
    entries.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dim"] = sparse.dim;
  out["entries"] = std::move(entries);
  return out;
}

std::optional<std::vector<float>> decode_vector_binary(Bytes bytes) {
  return read_dense(bytes, 4, [](Bytes b, std::size_t at) { return std::bit_cast<float>(be32(b, at)); });
}

std::optional<std::vector<float>> decode_halfvec_binary(Bytes bytes) {
  return read_dense(bytes, 2, [](Bytes b, std::size_t at) { return half_to_float(be16(b, at)); });
}

std::optional<SparseVector> decode_sparsevec_binary(Bytes bytes) {
  if (bytes.size() < 12) return std::nullopt;
  const auto dim = static_cast<std::int32_t>(be32(bytes, 0));
  const auto nnz = static_cast<std::int32_t>(be32(bytes, 4));
  // Counts of 2^31 and above turn negative in the signed casts and are refused here, before `nnz`
  // is used as a size.
  if (dim < 0 || nnz < 0 || nnz > max_sparse_nnz || be32(bytes, 8) != 0) return std::nullopt;
  const auto count = static_cast<std::size_t>(nnz);
  if (bytes.size() != 12 + 8 * count) return std::nullopt;
  SparseVector out{dim, {}};
  out.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // All indices come first, then all values. With two entries the indices sit at 12 and 16, the
    // values at 20 and 24, and the total is 28 bytes.
    const auto index = static_cast<std::int32_t>(be32(bytes, 12 + 4 * i));
    if (index < 0 || index >= dim) return std::nullopt;
    const float value = std::bit_cast<float>(be32(bytes, 12 + 4 * count + 4 * i));
    // The wire counts indices from 0, the text form from 1; adding one makes both decoders give
    // the same entries. It cannot overflow, since index is below dim.
    out.entries.push_back({index + 1, value});
  }
  return out;
}

std::optional<std::vector<float>> decode_vector_text(std::string_view text) {
  text = trim_space(text);
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<float> out;
  // "[]" is an empty vector, but "[ ]" fails below because its single piece is blank.
  if (text.size() == 2) return out;
  const bool ok = for_each_piece(text.substr(1, text.size() - 2), [&](std::string_view piece) {
    const auto f = parse_f32(trim_space(piece));
    if (f) out.push_back(*f);
    return f.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

// Reads a list whose end was cut off, so a closing bracket rules it out. Pieces that do not parse
// are skipped: "[0.5,0.25,-" gives 0.5 and 0.25. With no number at all it fails.
std::optional<std::vector<float>> decode_truncated_vector_text(std::string_view text) {
  text = trim_space(text);
  if (!text.starts_with('[')) return std::nullopt;
  text.remove_prefix(1);
  if (text.find(']') != std::string_view::npos) return std::nullopt;
  std::vector<float> out;
  for_each_piece(text, [&](std::string_view piece) {
    if (const auto f = parse_f32(trim_space(piece))) out.push_back(*f);
    return true;
  });
  if (out.empty()) return std::nullopt;
  return out;
}

// Reads entries and dimension: "{1:0.5,3:2}/5" gives dim 5 with entries (1, 0.5) and (3, 2).
// "{}/5" is valid and has no entries.
std::optional<SparseVector> decode_sparsevec_text(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto dim = parse_i32(trim_space(text.substr(slash + 1)));
  if (!dim || *dim < 0) return std::nullopt;
  const auto body = trim_space(text.substr(0, slash));
  if (body.size() < 2 || body.front() != '{' || body.back() != '}') return std::nullopt;
  SparseVector out{*dim, {}};
  if (body.size() == 2) return out;
  const bool ok = for_each_piece(body.substr(1, body.size() - 2), [&](std::string_view piece) {
    const auto colon = piece.find(':');
    if (colon == std::string_view::npos) return false;
    const auto index = parse_i32(trim_space(piece.substr(0, colon)));
    const auto value = parse_f32(trim_space(piece.substr(colon + 1)));
    if (!index || !value) return false;
    out.entries.push_back({*index, *value});
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<PgVectorDecoded> decode_pgvector_decoded(std::string_view type_name, Bytes bytes) {
  const auto base = pgvector_base_type(type_name);
  const auto text = as_text(bytes);
  // Checked once, as it gates each text attempt; the binary attempts run whatever the answer.
  const bool utf8 = text::valid_utf8(text);
  const auto dense = [](std::optional<std::vector<float>> v) -> std::optional<PgVectorDecoded> {
    if (!v) return std::nullopt;
    return PgVectorDecoded{std::move(*v)};
  };
  const auto sparse = [](std::optional<SparseVector> v) -> std::optional<PgVectorDecoded> {
    if (!v) return std::nullopt;
    return PgVectorDecoded{std::move(*v)};
  };
  const auto dense_texts = [&]() -> std::optional<PgVectorDecoded> {
    if (!utf8) return std::nullopt;
    if (auto v = dense(decode_vector_text(text))) return v;
    return dense(decode_truncated_vector_text(text));
  };

  if (base == "vector") {
    // Binary goes first without capturing text: a leading '[' is 0x5B, which read as the high byte
    // of the dimension gives at least 23296, above the limit of 16000.
    if (auto v = dense(decode_vector_binary(bytes))) return v;
    if (auto v = dense_texts()) return v;
  } else if (base == "halfvec") {
    if (auto v = dense(decode_halfvec_binary(bytes))) return v;
    if (auto v = dense_texts()) return v;
  } else if (base == "sparsevec") {
    // The named layout must precede the general attempts, because some bytes fit two. A sparse
    // value of dim 131072 without entries is 00 02 followed by ten zero bytes, which is also a
    // dense vector of two zeros.
    if (auto v = sparse(decode_sparsevec_binary(bytes))) return v;
    if (utf8) {
      if (auto v = sparse(decode_sparsevec_text(text))) return v;
    }
  }
  // Any type, or nothing matched its own forms: try every form.
  if (auto v = dense(decode_vector_binary(bytes))) return v;
  // These two dense layouts cannot both match: for one dimension n they need 4 + 4n and 4 + 2n
  // bytes, and n is at least 1.
  if (auto v = dense(decode_halfvec_binary(bytes))) return v;
  if (auto v = sparse(decode_sparsevec_binary(bytes))) return v;
  if (!utf8) return std::nullopt;
  if (auto v = dense(decode_vector_text(text))) return v;
  if (auto v = sparse(decode_sparsevec_text(text))) return v;
  return dense(decode_truncated_vector_text(text));
}

}  // namespace vellumdock::db::postgres
