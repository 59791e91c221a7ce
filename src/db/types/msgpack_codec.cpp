// MessagePack: the parser into Node and the writer.
#include <bit>

#include "db/types/codec.hpp"

namespace vellumdock::db::types::codec {

namespace {

// Recursive descent over a borrowed view: the input must outlive the parser, while strings and
// binary data are copied into the nodes. Nothing resets pos_, so one parser serves one input.
class MsgPackParser {
 public:
  explicit MsgPackParser(std::string_view in) : in_(in) {}

  // Accepts exactly one value. Empty input fails at byte 0, and the two bytes c0 c0 fail at byte 1
  // as trailing data.
  Decoded<Node> parse() {
    Node root;
    if (auto st = value(root, 0); !st) return std::unexpected(std::move(st.error()));
    if (pos_ != in_.size()) return fail("trailing bytes after the MessagePack value");
    return root;
  }

 private:
  std::unexpected<DecodeError> fail(std::string what) const {
    return std::unexpected(DecodeError{
        ErrorKind::Syntax, std::move(what) + " at byte " + std::to_string(pos_), {}, {}});
  }

  // Subtracting keeps a huge n from overflowing, as pos_ + n could. pos_ never passes the end,
  // because each advance follows a check.
  bool has(std::size_t n) const { return in_.size() - pos_ >= n; }

  // The caller must have checked has(width), with width at most 8. The bytes 01 02 give 0x0102,
  // which is 258.
  std::uint64_t big_endian(std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(in_[pos_ + i]);
    pos_ += width;
    return v;
  }

  // Reads an unsigned count of `width` bytes.
  Status count(std::size_t width, std::size_t& out) {
    if (!has(width)) return fail("unexpected end of MessagePack data");
    out = static_cast<std::size_t>(big_endian(width));
    return {};
  }

  Status raw(std::size_t n, std::string& out) {
    // Checked before the copy, so a huge length in a short input allocates nothing.
    if (!has(n)) return fail("unexpected end of MessagePack data");
    out.assign(in_.substr(pos_, n));
    pos_ += n;
    return {};
  }

  template <class V, class... Args>
  static void set(Node& out, Args&&... args) {
    out.value.emplace<V>(std::forward<Args>(args)...);
  }

  // Keeps one form per number: 5 sent in a signed format becomes the same Uint node as 5 sent as a
  // single byte.
  static void set_signed(Node& out, std::int64_t v) {
    if (v >= 0) {
      set<std::uint64_t>(out, static_cast<std::uint64_t>(v));
    } else {
      set<std::int64_t>(out, v);
    }
  }

  // `length` counts the data alone, without the type byte before it. The type is signed, so 0xff
  // reads as -1.
  Status ext(Node& out, std::size_t length) {
    if (!has(1)) return fail("unexpected end of MessagePack data");
    Ext e;
    e.type = static_cast<std::int8_t>(in_[pos_++]);
    if (auto st = raw(length, e.data); !st) return st;
    set<Ext>(out, std::move(e));
    return {};
  }

  Status too_deep() const {
    return fail("nesting deeper than " + std::to_string(max_depth) + " levels");
  }

  Status array(Node& out, std::size_t n, std::size_t depth) {
    if (depth >= max_depth) return too_deep();
    // Every element takes at least one byte: refuse impossible counts before allocating.
    if (!has(n)) return fail("unexpected end of MessagePack data");
    auto& items = out.value.emplace<Node::Array>();
    items.resize(n);
    for (auto& item : items) {
      if (auto st = value(item, depth + 1); !st) return st;
    }
    return {};
  }

  Status map(Node& out, std::size_t n, std::size_t depth) {
    if (depth >= max_depth) return too_deep();
    // An entry takes at least two bytes, one each for key and value, so 5 remaining bytes allow at
    // most 2 entries. Dividing the remainder avoids the overflow that doubling n could bring.
    if (n > (in_.size() - pos_) / 2) return fail("unexpected end of MessagePack data");
    auto& entries = out.value.emplace<Node::Map>();
    entries.resize(n);
    // Keys may be of any kind, and repeated keys are kept in input order.
    for (auto& e : entries) {
      if (auto st = value(e.key, depth + 1); !st) return st;
      if (auto st = value(e.value, depth + 1); !st) return st;
    }
    return {};
  }

  // `depth`: the number of enclosing arrays and maps.
  Status value(Node& out, std::size_t depth) {
    if (!has(1)) return fail("unexpected end of MessagePack data");
    const auto m = static_cast<unsigned char>(in_[pos_]);
    // Steps past the marker so that the helpers below start at the payload.
    ++pos_;
    std::size_t n = 0;
    if (m <= 0x7f) return set<std::uint64_t>(out, m), Status{};
    // The marker is itself the number in two's complement: 0xff is -1 and 0xe0 is -32.
    if (m >= 0xe0) return set<std::int64_t>(out, static_cast<std::int8_t>(m)), Status{};
    if (m >= 0x80 && m <= 0x8f) return map(out, m & 0x0f, depth);
    if (m >= 0x90 && m <= 0x9f) return array(out, m & 0x0f, depth);
    // The low five bits are the length, so 0xa3 announces 3 bytes.
    if (m >= 0xa0 && m <= 0xbf) return raw(m & 0x1f, out.value.emplace<std::string>());
    switch (m) {
      case 0xc0: out.value.emplace<std::monostate>(); return {};
      case 0xc2: set<bool>(out, false); return {};
      case 0xc3: set<bool>(out, true); return {};
      case 0xc4:
      case 0xc5:
      case 0xc6:
        // The three markers carry lengths of 1, 2 and 4 bytes, which the shift derives from the
        // marker's distance to the first.
        if (auto st = count(std::size_t{1} << (m - 0xc4), n); !st) return st;
        return raw(n, out.value.emplace<Bytes>().data);
      case 0xc7:
      case 0xc8:
      case 0xc9:
        if (auto st = count(std::size_t{1} << (m - 0xc7), n); !st) return st;
        return ext(out, n);
      case 0xca:
        // A break in this switch leads to the shared end-of-data error after it.
        if (!has(4)) break;
        set<double>(out, std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(4))));
        return {};
      case 0xcb:
        if (!has(8)) break;
        set<double>(out, std::bit_cast<double>(big_endian(8)));
        return {};
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        n = std::size_t{1} << (m - 0xcc);
        if (!has(n)) break;
        set<std::uint64_t>(out, big_endian(n));
        return {};
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        n = std::size_t{1} << (m - 0xd0);
        if (!has(n)) break;
        const auto shift = static_cast<int>(64 - 8 * n);  // sign-extend from n bytes
        // The left shift, done unsigned, brings the sign bit to the top, and the signed right
        // shift copies it down. For ff 38, n is 2 and shift is 48, giving -200; with 8 bytes the
        // shift is 0.
        set_signed(out, static_cast<std::int64_t>(big_endian(n) << shift) >> shift);
        return {};
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      // Fixed data lengths of 1, 2, 4, 8 and 16 bytes, with no length field.
      case 0xd8: return ext(out, std::size_t{1} << (m - 0xd4));
      case 0xd9:
      case 0xda:
      case 0xdb:
        if (auto st = count(std::size_t{1} << (m - 0xd9), n); !st) return st;
        return raw(n, out.value.emplace<std::string>());
      case 0xdc:
      case 0xdd:
        // Arrays and maps have no one-byte count, so the width cannot come from a shift starting
        // at 1.
        if (auto st = count(m == 0xdc ? 2 : 4, n); !st) return st;
        return array(out, n, depth);
      case 0xde:
      case 0xdf:
        if (auto st = count(m == 0xde ? 2 : 4, n); !st) return st;
        return map(out, n, depth);
      default: {
        // Only 0xc1 arrives here. Stepping back makes the error name the marker's own position.
        --pos_;
        static constexpr char hex[] = "0123456789abcdef";
        return fail(std::string("invalid MessagePack marker 0x") + hex[m >> 4] + hex[m & 0xF]);
      }
    }
    return fail("unexpected end of MessagePack data");
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// Writes the highest byte first. Bits above `width` bytes are dropped, which sint relies on for
// negatives: -200 in two bytes becomes ff 38.
void put_be(std::string& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

Decoded<Node> parse_msgpack(std::string_view bytes) { return MsgPackParser(bytes).parse(); }

void MsgPackWriter::null() { out_ += '\xc0'; }

void MsgPackWriter::boolean(bool value) { out_ += value ? '\xc3' : '\xc2'; }

// Picks the shortest form that holds the value: 127 takes one byte, 200 becomes cc c8.
void MsgPackWriter::uint(std::uint64_t v) {
  if (v <= 0x7f) {
    out_ += static_cast<char>(v);
  } else if (v <= 0xff) {
    out_ += '\xcc';
    put_be(out_, v, 1);
  } else if (v <= 0xffff) {
    out_ += '\xcd';
    put_be(out_, v, 2);
  } else if (v <= 0xffffffff) {
    out_ += '\xce';
    put_be(out_, v, 4);
  } else {
    out_ += '\xcf';
    put_be(out_, v, 8);
  }
}

void MsgPackWriter::sint(std::int64_t v) {
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  const auto bits = static_cast<std::uint64_t>(v);
  // From -32 to -1 the low byte doubles as the marker: -5 is written as fb.
  if (v >= -32) {
    out_ += static_cast<char>(bits & 0xff);
  } else if (v >= -128) {
    out_ += '\xd0';
    put_be(out_, bits, 1);
  } else if (v >= -32768) {
    out_ += '\xd1';
    put_be(out_, bits, 2);
  } else if (v >= -2147483648LL) {
    out_ += '\xd2';
    put_be(out_, bits, 4);
  } else {
    out_ += '\xd3';
    put_be(out_, bits, 8);
  }
}

// Always nine bytes, with the bit pattern unchanged, so NaN and the infinities are kept, unlike in
// ValueWriter.
void MsgPackWriter::f64(double value) {
  out_ += '\xcb';
  put_be(out_, std::bit_cast<std::uint64_t>(value), 8);
}

void MsgPackWriter::header(std::size_t count, std::uint8_t fix, std::uint8_t fix_max,
                           std::uint8_t m16, std::uint8_t m32) {
  // The difference is the largest count the one-byte form holds. For arrays it is 15: 3 items give
  // 93, while 16 give dc 00 10.
  if (count <= static_cast<std::size_t>(fix_max - fix)) {
    out_ += static_cast<char>(fix + count);
  } else if (count <= 0xffff) {
    out_ += static_cast<char>(m16);
    put_be(out_, count, 2);
  } else {
    out_ += static_cast<char>(m32);
    put_be(out_, count, 4);
  }
}

void MsgPackWriter::string(std::string_view value) {
  if (value.size() <= 31) {
    out_ += static_cast<char>(0xa0 + value.size());
  } else if (value.size() <= 0xff) {
    out_ += '\xd9';
    put_be(out_, value.size(), 1);
  } else {
    // Equal zero bounds switch the one-byte form off, as it would take only a count of 0 and the
    // size here is above 255.
    header(value.size(), 0, 0, 0xda, 0xdb);  // 16- or 32-bit length
  }
  out_ += value;
}

// Binary data has no one-byte header, so even an empty value takes two bytes, c4 00.
void MsgPackWriter::bin(std::string_view value) {
  if (value.size() <= 0xff) {
    out_ += '\xc4';
    put_be(out_, value.size(), 1);
  } else {
    header(value.size(), 0, 0, 0xc5, 0xc6);
  }
  out_ += value;
}

// The count goes out before the elements, so exactly that many values must follow.
void MsgPackWriter::begin_array(std::size_t count) { header(count, 0x90, 0x9f, 0xdc, 0xdd); }

void MsgPackWriter::begin_map(std::size_t count) { header(count, 0x80, 0x8f, 0xde, 0xdf); }

// A record with a single member a = 1 becomes 81 a1 61 01 when named and 91 01 when positional.
void MsgPackWriter::begin_record(std::size_t count) {
  if (form_ == MsgPackForm::Positional) {
    begin_array(count);
  } else {
    begin_map(count);
  }
}

void MsgPackWriter::member(std::string_view name) {
  // In positional form the name is dropped and order alone identifies a member, so values must
  // come in the order the reader expects.
  if (form_ == MsgPackForm::Named) string(name);
}

}  // namespace vellumdock::db::types::codec
