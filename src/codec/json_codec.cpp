// JSON text: the parser into Node (nlohmann's SAX reader) and the writer.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/codec.hpp"
#include "text/utf8.hpp"

namespace vellumdock::codec {

namespace {

// Builds the Node tree from SAX events, keeping every member (duplicates too) in order.
class TreeBuilder {
 public:
  using json = nlohmann::ordered_json;

  bool null() { return set<std::monostate>(); }
  bool boolean(bool v) { return set<bool>(v); }
  // Only a text with a minus sign comes here: "-0" stays signed, so that a reader that wants a
  // non-negative integer written without one (a layout version) can refuse it.
  bool number_integer(json::number_integer_t v) {
    if (v > 0) return set<std::uint64_t>(static_cast<std::uint64_t>(v));
    return set<std::int64_t>(v);
  }
  bool number_unsigned(json::number_unsigned_t v) { return set<std::uint64_t>(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return set<double>(v); }
  bool string(json::string_t& v) { return set<std::string>(std::move(v)); }
  bool binary(json::binary_t&) { return set<std::monostate>(); }  // not produced by JSON text
  bool start_object(std::size_t) { return open<Node::Map>(); }
  bool key(json::string_t& k) {
    auto& e = std::get<Node::Map>(stack_.back()->value).emplace_back();
    e.key.value.emplace<std::string>(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open<Node::Array>(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag
    std::string_view what = ex.what();
    if (auto cut = what.find("] "); what.starts_with("[json.exception.") && cut != what.npos) {
      what.remove_prefix(cut + 2);
    }
    error_ = std::string(what);
    // "...; last read: '<text of the file>'" could quote a secret: keep the position only.
    constexpr std::string_view quoted = "; last read: '";
    if (auto from = error_.find(quoted); from != std::string::npos) {
      const auto to = error_.find("'; expected ", from + quoted.size());
      error_.erase(from, to == std::string::npos ? std::string::npos : to + 1 - from);
    }
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The slot of the next value: the root, a new array element, or the last member's value.
  Node& slot() {
    if (stack_.empty()) return root_;
    Node& top = *stack_.back();
    if (auto* items = std::get_if<Node::Array>(&top.value)) return items->emplace_back();
    return std::get<Node::Map>(top.value).back().value;
  }
  template <class V, class... Args>
  bool set(Args&&... args) {
    slot().value.template emplace<V>(std::forward<Args>(args)...);
    return true;
  }
  template <class Container>
  bool open() {
    if (stack_.size() >= max_depth) {
      error_ = "nesting deeper than " + std::to_string(max_depth) + " levels";
      return false;
    }
    // The parent is not touched again until this container closes, so the pointer stays valid.
    Node& n = slot();
    n.value.template emplace<Container>();
    stack_.push_back(&n);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string error_;
};


}  // namespace

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// The high bit of each of the 8 bytes that needs more than a copy: below 0x20, '"', '\\' or not
// ASCII. A borrow can only mark a byte above a marked one, so the lowest mark is exact.
constexpr std::uint64_t special_bytes(std::uint64_t w) {
  const std::uint64_t below_space = (w - ones * 0x20) & ~w;
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  const std::uint64_t quote = (q - ones) & ~q;
  const std::uint64_t backslash = (b - ones) & ~b;
  return (below_space | quote | backslash | w) & highs;
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The end of the run of string bytes from `p` that are no quote, backslash or control
// character, eight at a time; `ascii` turns false when the run holds a byte above 0x7F.
const char* string_run_end(const char* p, const char* end, bool& ascii) {
  while (true) {
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t special = special_bytes(w);
        if (special) {
          p += std::countr_zero(special) / 8;
          break;
        }
        p += 8;
      }
    }
    if (p == end) return p;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c >= 0x80) ascii = false;
    ++p;
  }
}

}  // namespace

namespace detail {

// The common case read directly: a well-formed document without a byte order mark, integers
// that fit 64 bits, finite numbers, nesting within max_depth. Anything else answers false and
// is read by nlohmann's parser above, which accepts exactly what JSON does and words the errors;
// so this reader may refuse more than JSON does, never accept more, and for what it accepts
// builds the same tree (numbers through from_chars, like nlohmann's correctly rounded strtod).
// from_json_text walks the same grammar straight into records (reading.hpp).

bool TextCursor::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool TextCursor::node(Node& out, std::size_t depth) {
  switch (peek()) {
    case '\0': return false;
    case '{': return object(out, depth + 1);
    case '[': return array(out, depth + 1);
    case '"': return string(out.value.emplace<std::string>());
    case 't': return literal("true") && (out.value.emplace<bool>(true), true);
    case 'f': return literal("false") && (out.value.emplace<bool>(false), true);
    case 'n': return literal("null") && (out.value.emplace<std::monostate>(), true);
    default: return number(out);
  }
}

bool TextCursor::skip(std::size_t depth) {
  switch (peek()) {
    case '\0': return false;
    case '"': return scan_string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    case '{': {
      if (++depth > max_depth) return false;
      ++p_;
      if (consume('}')) return true;
      do {
        if (peek() != '"' || !scan_string(nullptr) || !consume(':') || !skip(depth)) return false;
      } while (consume(','));
      return consume('}');
    }
    case '[': {
      if (++depth > max_depth) return false;
      ++p_;
      if (consume(']')) return true;
      do {
        if (!skip(depth)) return false;
      } while (consume(','));
      return consume(']');
    }
    default: {
      Node number_node;  // a number holds nothing on the heap
      return number(number_node);
    }
  }
}

bool TextCursor::object(Node& out, std::size_t depth) {
  if (depth > max_depth) return false;
  ++p_;  // {
  auto& members = out.value.emplace<Node::Map>();
  if (consume('}')) return true;
  members.reserve(8);  // skips the first regrowths, each of which moves every member
  do {
    if (peek() != '"') return false;
    auto& entry = members.emplace_back();
    if (!string(entry.key.value.emplace<std::string>()) || !consume(':')) return false;
    if (!node(entry.value, depth)) return false;
  } while (consume(','));
  return consume('}');
}

bool TextCursor::array(Node& out, std::size_t depth) {
  if (depth > max_depth) return false;
  ++p_;  // [
  auto& items = out.value.emplace<Node::Array>();
  if (consume(']')) return true;
  items.reserve(8);
  do {
    if (!node(items.emplace_back(), depth)) return false;
  } while (consume(','));
  return consume(']');
}

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool TextCursor::hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex(p_[i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  p_ += 4;
  return true;
}

bool TextCursor::string(std::string& out) { return scan_string(&out); }

bool TextCursor::key(std::string_view& out) {
  // Most names hold no escape: a view of the text, checked like any string.
  const char* start = p_ + 1;
  bool ascii = true;
  const char* q = string_run_end(start, end_, ascii);
  if (q != end_ && *q == '"') {
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    if (!ascii && !text::valid_utf8(out)) return false;
    p_ = q + 1;
    return true;
  }
  key_buffer_.clear();
  if (!scan_string(&key_buffer_)) return false;
  out = key_buffer_;
  return true;
}

// At the opening quote. Runs of bytes that need no care are copied whole (when `out` is given);
// the bytes of each run that is not ASCII are checked as UTF-8.
bool TextCursor::scan_string(std::string* out) {
  ++p_;
  while (true) {
    const char* run = p_;
    bool ascii = true;
    p_ = string_run_end(p_, end_, ascii);
    if (p_ != run) {
      const std::string_view bytes(run, static_cast<std::size_t>(p_ - run));
      if (!ascii && !text::valid_utf8(bytes)) return false;
      if (out) out->append(bytes);
    }
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c == '"') return true;
    if (c != '\\' || p_ == end_) return false;  // a control character, or a lone backslash
    char plain = 0;
    switch (*p_++) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) text::append_utf8(*out, static_cast<char32_t>(cp));
        continue;
      }
      default: return false;
    }
    if (out) out->push_back(plain);
  }
}

bool TextCursor::number(Node& out) {
  const char* start = p_;
  const bool negative = p_ != end_ && *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return false;
  }
  bool integral = true;
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits) return false;
  }
  if (integral) {
    if (negative) {
      std::int64_t v = 0;
      const auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;  // out of range: nlohmann reads a float
      if (v > 0) return false;
      out.value.emplace<std::int64_t>(v);
    } else {
      std::uint64_t v = 0;
      const auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out.value.emplace<std::uint64_t>(v);
    }
    return true;
  }
  double v = 0;
  const auto r = std::from_chars(start, p_, v);
  if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) return false;
  out.value.emplace<double>(v);
  return true;
}

}  // namespace detail

// nlohmann's reader alone; parse_json answers the same, faster for well-formed documents.
Decoded<Node> parse_json_reference(std::string_view text) {
  TreeBuilder builder;
  const bool ok = nlohmann::ordered_json::sax_parse(text.data(), text.data() + text.size(),
                                                    &builder);
  if (!ok) {
    return std::unexpected(
        DecodeError{ErrorKind::Syntax, builder.error().empty() ? "invalid JSON" : builder.error(),
                    {}, {}});
  }
  return std::move(builder.root());
}

Decoded<Node> parse_json(std::string_view text) {
  Node root;
  if (detail::TextCursor cursor(text); cursor.node(root, 0) && cursor.finished()) return root;
  return parse_json_reference(text);
}



char* write_integer(char* out, std::int64_t value) {
  return std::to_chars(out, out + max_integer_text, value).ptr;
}
char* write_integer(char* out, std::uint64_t value) {
  return std::to_chars(out, out + max_integer_text, value).ptr;
}

namespace {

// The shortest digits of a value with at most eight digits after the point, below 1e15 (prices,
// amounts, measures), and the exponent of the first: the digits to_chars gives, without its
// general search. Such a value is n / 10^k for the least k whose scaled value rounds to an n
// that divides back to it exactly (the division rounds as reading the text does); below 2^53 the
// scaled value is within a tenth of n, so no other text of k places reads back to it, and none of
// fewer places does either, k being the least. False for anything else.
bool short_decimal_digits(double value, char* digits, int& length, int& exponent) {
  static constexpr double tens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  if (!(value > 0 && value < 1e15)) return false;
  for (int k = 0; k < 9; ++k) {
    const double scaled = value * tens[k];
    if (scaled >= 9007199254740992.0) return false;
    const double n = std::nearbyint(scaled);
    if (n == 0 || n / tens[k] != value) continue;
    auto m = static_cast<std::uint64_t>(n);
    int places = k;
    while (m % 10 == 0) m /= 10, --places;  // only a whole number ends in zeros
    char text[24];
    const char* end = std::to_chars(text, text + sizeof text, m).ptr;
    length = static_cast<int>(end - text);
    std::memcpy(digits, text, static_cast<std::size_t>(length));
    exponent = length - 1 - places;
    return true;
  }
  return false;
}

}  // namespace

char* write_float(char* out, double value) {
  char* o = out;
  char digits[24];
  int length = 0;
  int exponent = 0;
  if (std::signbit(value)) *o++ = '-';
  if (!short_decimal_digits(std::fabs(value), digits, length, exponent)) {
    char buf[40];
    const char* end = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific).ptr;
    const char* p = buf;
    for (; p != end && *p != 'e'; ++p) {
      if (*p != '.') digits[length++] = *p;
    }
    if (p != end) {
      ++p;
      if (p != end && *p == '+') ++p;
      std::from_chars(p, end, exponent);
    }
  }
  auto put = [&](const char* from, int count) {
    std::memcpy(o, from, static_cast<std::size_t>(count));
    o += count;
  };
  auto zeros = [&](int count) {
    std::memset(o, '0', static_cast<std::size_t>(count));
    o += count;
  };
  // At most 24 bytes: "-0.0000" and 17 digits, or "-d." and 16 digits and "e-324".
  const int kk = exponent + 1;  // position of the decimal point from the first digit
  const int k = kk - length;    // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    put(digits, length);
    zeros(k);
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    put(digits, kk);
    *o++ = '.';
    put(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    zeros(-kk);
    put(digits, length);
  } else {
    *o++ = digits[0];
    if (length > 1) {
      *o++ = '.';
      put(digits + 1, length - 1);
    }
    *o++ = 'e';
    o = std::to_chars(o, out + max_float_text, kk - 1).ptr;
  }
  return o;
}

namespace {

template <class I>
void append_integer(std::string& out, I value) {
  char buf[max_integer_text];
  out.append(buf, write_integer(buf, value));
}

void append_float(std::string& out, double value) {
  char buf[max_float_text];
  out.append(buf, write_float(buf, value));
}

}  // namespace

char* write_json_chars(char* out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* data = s.data();
  const std::size_t size = s.size();
  char* o = out;
  std::size_t i = 0;
  while (i < size) {
#if defined(__SSE2__)
    // Long runs of plain ASCII 16 bytes at a time: as signed bytes, those from 0x80 are below
    // 0x20 too.
    while (i + 16 <= size) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      if (mask != 0) {
        const auto plain = static_cast<std::size_t>(std::countr_zero(mask));
        o += plain;
        i += plain;
        break;
      }
      o += 16;
      i += 16;
    }
#endif
    // Plain ASCII is copied 8 bytes at a time up to the next byte that is not (the buffer has
    // room for six bytes per input byte, so a whole word may be stored).
    while (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      const std::uint64_t special = special_bytes(w);
      std::memcpy(o, &w, 8);
      if (special) {
        if constexpr (std::endian::native == std::endian::little) {
          const auto plain = static_cast<std::size_t>(std::countr_zero(special) / 8);
          o += plain;
          i += plain;
        }
        break;
      }
      o += 8;
      i += 8;
    }
    while (i < size && plain_byte(static_cast<unsigned char>(data[i]))) *o++ = data[i++];
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      auto [len, ok] = text::utf8_sequence(s, i);
      if (ok) {
        for (std::size_t k = 0; k < len; ++k) *o++ = data[i + k];
      } else {
        std::memcpy(o, "\xEF\xBF\xBD", 3);
        o += 3;
      }
      i += len;
      continue;
    }
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = hex[c >> 4];
        *o++ = hex[c & 0xF];
    }
    ++i;
  }
  return o;
}

char* write_json_string(char* out, std::string_view s) {
  char* o = out;
  *o++ = '"';
  o = write_json_chars(o, s);
  *o++ = '"';
  return o;
}

void append_json_chars(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  const std::size_t room = json_string_room(s.size());
  // Grown by doubling, as appends are, so that many small texts into a large buffer move it
  // rarely; within the capacity nothing moves.
  if (out.capacity() - old < room) out.reserve(std::max(out.capacity() * 2, old + room));
  out.resize_and_overwrite(old + room, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(write_json_chars(buf + old, s) - buf);
  });
}

void append_json_string(std::string& out, std::string_view s) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + json_string_room(s.size()), [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(write_json_string(buf + old, s) - buf);
  });
}

std::string format_float(double value) {
  // Shortest round-trip digits and exponent, then laid out like the usual JSON writers do.
  std::string out;
  append_float(out, value);
  return out;
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  char& has_items = has_items_.back();
  if (has_items) out_ += ',';
  has_items = 1;
  if (style_ == Style::Indented) newline_indent();
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(0);
}

void JsonWriter::close(char bracket) {
  const bool had_items = has_items_.back() != 0;
  has_items_.pop_back();
  if (had_items && style_ == Style::Indented) newline_indent();
  out_ += bracket;
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::uint(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void JsonWriter::sint(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void JsonWriter::f64(double value) {
  before_value();
  if (std::isfinite(value)) {
    append_float(out_, value);
  } else {
    out_ += "null";
  }
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void JsonWriter::begin_array(std::size_t) { open('['); }
void JsonWriter::end_array() { close(']'); }
void JsonWriter::begin_map(std::size_t) { open('{'); }
void JsonWriter::end_map() { close('}'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  if (style_ == Style::Indented) out_ += ' ';
  after_key_ = true;
}

}  // namespace vellumdock::codec
