// MessagePack: the parser into Node and the writer.
#include <bit>

#include "codec/codec.hpp"
#include "text/utf8.hpp"

namespace vellumdock::codec {

namespace {

// The unsigned big-endian number of `width` bytes at `pos`, which moves past it.
std::uint64_t take_big_endian(std::string_view in, std::size_t& pos, std::size_t width) {
  std::uint64_t v = 0;
  // Each step moves the earlier bytes up by eight bits, so 0x01 0x02 gives 258. The cast stops
  // bytes from 0x80 up being sign-extended where char is signed. Nothing is checked here: the
  // caller must know that `width` bytes remain.
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(in[pos + i]);
  pos += width;
  return v;
}

// A recursive descent over the bytes: value() decodes one marker and hands containers to array()
// and map(), which call value() again for their contents. Reads are preceded by a has() check, and
// the first failure is returned unchanged through all levels.
class MsgPackParser {
 public:
  explicit MsgPackParser(std::string_view in, std::size_t pos = 0) : in_(in), pos_(pos) {}

  // One value from the current position, leaving the position behind it.
  Decoded<Node> parse_one() {
    Node out;
    // Depth starts at 0 for this value even when it lies inside other containers. Input reached
    // through MsgPackCursor has already had its full nesting checked from the root.
    if (auto st = value(out, 0); !st) return std::unexpected(std::move(st.error()));
    return out;
  }
  std::size_t position() const { return pos_; }

  Decoded<Node> parse() {
    Node root;
    if (auto st = value(root, 0); !st) return std::unexpected(std::move(st.error()));
    // One value must fill the input: 0x01 0x02 fails at byte 1.
    if (pos_ != in_.size()) return fail("trailing bytes after the MessagePack value");
    return root;
  }

 private:
  std::unexpected<DecodeError> fail(std::string what) const {
    // The message reports pos_ as it stands, so moving the position before or after a check
    // changes the error text. A truncated 0xcd 0x01 is reported at byte 1, just behind the marker.
    return std::unexpected(DecodeError{
        ErrorKind::Syntax, std::move(what) + " at byte " + std::to_string(pos_), {}, {}});
  }

  // pos_ never passes the end, so the subtraction cannot wrap, while adding a large declared
  // length to pos_ could.
  bool has(std::size_t n) const { return in_.size() - pos_ >= n; }

  std::uint64_t big_endian(std::size_t width) { return take_big_endian(in_, pos_, width); }

  // Reads an unsigned count of `width` bytes.
  Status count(std::size_t width, std::size_t& out) {
    if (!has(width)) return fail("unexpected end of MessagePack data");
    out = static_cast<std::size_t>(big_endian(width));
    return {};
  }

  Status raw(std::size_t n, std::string& out) {
    // The length comes from the input, so it is compared with what is left before the string
    // allocates anything.
    if (!has(n)) return fail("unexpected end of MessagePack data");
    out.assign(in_.substr(pos_, n));
    pos_ += n;
    return {};
  }

  template <class V, class... Args>
  static void set(Node& out, Args&&... args) {
    out.value.emplace<V>(std::forward<Args>(args)...);
  }

  static void set_signed(Node& out, std::int64_t v) {
    // Keeps the Node rule that Int means negative: 0xd0 0x05 becomes Uint 5, just like the single
    // byte 0x05.
    if (v >= 0) {
      set<std::uint64_t>(out, static_cast<std::uint64_t>(v));
    } else {
      set<std::int64_t>(out, v);
    }
  }

  Status ext(Node& out, std::size_t length) {
    // The declared length does not count the type byte, which comes first and needs its own check.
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
    // `depth` excludes this container, so the 512th nested level (depth 511) passes and the 513th
    // fails. Empty containers count too, as the test comes before any look at `n`.
    if (depth >= max_depth) return too_deep();
    // Every element takes at least one byte: refuse impossible counts before allocating.
    if (!has(n)) return fail("unexpected end of MessagePack data");
    auto& items = out.value.emplace<Node::Array>();
    // Sized once before the loop, so the elements stay in place while the recursion fills them.
    items.resize(n);
    for (auto& item : items) {
      if (auto st = value(item, depth + 1); !st) return st;
    }
    return {};
  }

  Status map(Node& out, std::size_t n, std::size_t depth) {
    if (depth >= max_depth) return too_deep();
    // An entry takes at least two bytes, one for the key and one for the value: with 5 bytes left,
    // at most 2 entries are possible. Halving the remainder avoids an overflow that doubling `n`
    // could cause.
    if (n > (in_.size() - pos_) / 2) return fail("unexpected end of MessagePack data");
    auto& entries = out.value.emplace<Node::Map>();
    entries.resize(n);
    for (auto& e : entries) {
      // Keys go through value() as well, so a key may be of any kind, containers included.
      // Repeated keys are kept here and left to the record readers.
      if (auto st = value(e.key, depth + 1); !st) return st;
      if (auto st = value(e.value, depth + 1); !st) return st;
    }
    return {};
  }

  // `depth`: the number of enclosing arrays and maps.
  Status value(Node& out, std::size_t depth) {
    if (!has(1)) return fail("unexpected end of MessagePack data");
    // Without the cast a signed char would make markers from 0x80 up negative and break the range
    // tests below.
    const auto m = static_cast<unsigned char>(in_[pos_]);
    ++pos_;
    std::size_t n = 0;
    // The marker is the number itself. set() returns nothing, so the comma expression supplies the
    // successful Status.
    if (m <= 0x7f) return set<std::uint64_t>(out, m), Status{};
    // The marker read as a signed byte is the value: 0xff is -1 and 0xe0 is -32. It is always
    // negative, so set_signed is not needed.
    if (m >= 0xe0) return set<std::int64_t>(out, static_cast<std::int8_t>(m)), Status{};
    // The low bits of these short markers hold the size: 0x83 is a map of 3 entries, 0x92 an array
    // of 2 elements, 0xa5 a string of 5 bytes.
    if (m >= 0x80 && m <= 0x8f) return map(out, m & 0x0f, depth);
    if (m >= 0x90 && m <= 0x9f) return array(out, m & 0x0f, depth);
    if (m >= 0xa0 && m <= 0xbf) return raw(m & 0x1f, out.value.emplace<std::string>());
    switch (m) {
      case 0xc0: out.value.emplace<std::monostate>(); return {};
      case 0xc2: set<bool>(out, false); return {};
      case 0xc3: set<bool>(out, true); return {};
      case 0xc4:
      case 0xc5:
      case 0xc6:
        // The marker's place in its group gives the width of the length field: 0xc4, 0xc5 and 0xc6
        // have 1, 2 and 4 bytes. The other groups below use the same shift.
        if (auto st = count(std::size_t{1} << (m - 0xc4), n); !st) return st;
        return raw(n, out.value.emplace<Bytes>().data);
      case 0xc7:
      case 0xc8:
      case 0xc9:
        if (auto st = count(std::size_t{1} << (m - 0xc7), n); !st) return st;
        return ext(out, n);
      case 0xca:
        // Leaving the switch leads to the end-of-data failure at the bottom of the method.
        if (!has(4)) break;
        // Widened to double, the only floating type a Node holds.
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
        // For 0xd0 0xfe, n is 1 and shift is 56: 0xfe moves into the top byte and the signed shift
        // back copies its sign bit down, giving -2. With 8 bytes the shift is 0 and the value
        // stays as read.
        set_signed(out, static_cast<std::int64_t>(big_endian(n) << shift) >> shift);
        return {};
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      // These five markers imply their length, 1, 2, 4, 8 or 16 bytes, so no length field is read.
      case 0xd8: return ext(out, std::size_t{1} << (m - 0xd4));
      case 0xd9:
      case 0xda:
      case 0xdb:
        if (auto st = count(std::size_t{1} << (m - 0xd9), n); !st) return st;
        return raw(n, out.value.emplace<std::string>());
      case 0xdc:
      case 0xdd:
        if (auto st = count(m == 0xdc ? 2 : 4, n); !st) return st;
        return array(out, n, depth);
      case 0xde:
      case 0xdf:
        if (auto st = count(m == 0xde ? 2 : 4, n); !st) return st;
        return map(out, n, depth);
      default: {
        // Only 0xc1 gets here. Stepping back makes the error name the position of the marker
        // itself.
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

// Accepts exactly what MsgPackParser accepts, without building anything.
class MsgPackChecker {
 public:
  // MsgPackCursor reads without bounds checks on the strength of this class, so a change to the
  // markers or limits in MsgPackParser has to be made here too, and the reverse.
  explicit MsgPackChecker(std::string_view in) : in_(in) {}

  bool check() { return value(0) && pos_ == in_.size(); }

 private:
  bool has(std::size_t n) const { return in_.size() - pos_ >= n; }
  std::uint64_t big_endian(std::size_t width) { return take_big_endian(in_, pos_, width); }
  bool count(std::size_t width, std::size_t& out) {
    if (!has(width)) return false;
    out = static_cast<std::size_t>(big_endian(width));
    return true;
  }
  bool raw(std::size_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }
  bool array(std::size_t n, std::size_t depth) {
    // The same depth and size limits as in the parser; a looser test here would let the cursor
    // into input that the parser refuses.
    if (depth >= max_depth || !has(n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!value(depth + 1)) return false;
    }
    return true;
  }
  bool map(std::size_t n, std::size_t depth) {
    if (depth >= max_depth || n > (in_.size() - pos_) / 2) return false;
    for (std::size_t i = 0; i < n; ++i) {
      // The first call steps over the key and the second over its value; `||` keeps them in that
      // order.
      if (!value(depth + 1) || !value(depth + 1)) return false;
    }
    return true;
  }
  bool value(std::size_t depth) {
    if (!has(1)) return false;
    const auto m = static_cast<unsigned char>(in_[pos_]);
    ++pos_;
    std::size_t n = 0;
    // The order of these tests matters: after this line `m` lies between 0x80 and 0xdf, so each
    // following test needs only an upper bound.
    if (m <= 0x7f || m >= 0xe0) return true;
    if (m <= 0x8f) return map(m & 0x0f, depth);
    if (m <= 0x9f) return array(m & 0x0f, depth);
    if (m <= 0xbf) return raw(m & 0x1f);
    switch (m) {
      case 0xc0:
      case 0xc2:
      case 0xc3: return true;
      case 0xc4:
      case 0xc5:
      case 0xc6: return count(std::size_t{1} << (m - 0xc4), n) && raw(n);
      case 0xc7:
      case 0xc8:
      // `&&` runs left to right, so count() has filled `n` before raw(n) uses it. The raw(1)
      // between them is the type byte.
      case 0xc9: return count(std::size_t{1} << (m - 0xc7), n) && raw(1) && raw(n);
      // Numbers are only stepped over, since every bit pattern of the right width is acceptable.
      case 0xca: return raw(4);
      case 0xcb: return raw(8);
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: return raw(std::size_t{1} << (m - 0xcc));
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: return raw(std::size_t{1} << (m - 0xd0));
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8: return raw(1) && raw(std::size_t{1} << (m - 0xd4));
      case 0xd9:
      case 0xda:
      case 0xdb: return count(std::size_t{1} << (m - 0xd9), n) && raw(n);
      case 0xdc:
      case 0xdd: return count(m == 0xdc ? 2 : 4, n) && array(n, depth);
      case 0xde:
      case 0xdf: return count(m == 0xde ? 2 : 4, n) && map(n, depth);
      default: return false;
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

void put_be(std::string& out, std::uint64_t v, std::size_t width) {
  // Testing before the decrement lets the unsigned index reach 0 without wrapping. 258 in two
  // bytes gives 0x01 0x02. Bits above `width` bytes are dropped, which is what lets sint() pass a
  // sign-extended value.
  for (std::size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

Decoded<Node> parse_msgpack(std::string_view bytes) { return MsgPackParser(bytes).parse(); }

namespace detail {

bool valid_msgpack(std::string_view bytes) noexcept {
  // The function is noexcept, so an exception must end here. It counts as a refusal, and
  // from_msgpack then goes through parse_msgpack.
  try {
    return MsgPackChecker(bytes).check();
  } catch (...) {
    return false;
  }
}

// The position must be at the start of a value in input that valid_msgpack accepted, as no length
// is checked. After a container header it stands at the first element or key, which the caller
// must read or skip.
MsgPackToken MsgPackCursor::next() noexcept {
  using K = MsgPackToken::Kind;
  // A fresh token is already Null, so the null marker needs no case of its own.
  MsgPackToken t;
  auto be = [&](std::size_t width) { return take_big_endian(in_, pos_, width); };
  auto text = [&](K kind, std::size_t n) {
    t.kind = kind;
    // A view into the input, not a copy: it is usable only while the input bytes live.
    t.text = in_.substr(pos_, n);
    pos_ += n;
  };
  auto integer = [&](std::int64_t v) {
    // The same split as the parser's set_signed, so readers can take a Uint from either family of
    // integer markers.
    if (v >= 0) {
      t.kind = K::Uint;
      t.uint = static_cast<std::uint64_t>(v);
    } else {
      t.kind = K::Int;
      t.sint = v;
    }
  };
  const auto m = static_cast<unsigned char>(in_[pos_++]);
  if (m <= 0x7f) {
    t.kind = K::Uint;
    t.uint = m;
  } else if (m >= 0xe0) {
    t.kind = K::Int;
    t.sint = static_cast<std::int8_t>(m);
  } else if (m <= 0x8f) {
    t.kind = K::Map;
    t.uint = m & 0x0f;
  } else if (m <= 0x9f) {
    t.kind = K::Array;
    t.uint = m & 0x0f;
  } else if (m <= 0xbf) {
    text(K::String, m & 0x1f);
  } else {
    switch (m) {
      case 0xc2:
      case 0xc3:
        t.kind = K::Bool;
        t.boolean = m == 0xc3;
        break;
      case 0xc4:
      case 0xc5:
      case 0xc6: text(K::Bytes, static_cast<std::size_t>(be(std::size_t{1} << (m - 0xc4)))); break;
      case 0xc7:
      case 0xc8:
      case 0xc9: {
        const auto n = static_cast<std::size_t>(be(std::size_t{1} << (m - 0xc7)));
        // The length field stands before the type, so it has to be read first. The token has no
        // place for the type; a reader that needs it goes back and uses node().
        ++pos_;  // the extension type
        text(K::Ext, n);
        break;
      }
      case 0xca:
        t.kind = K::Float;
        t.f64 = std::bit_cast<float>(static_cast<std::uint32_t>(be(4)));
        break;
      case 0xcb:
        t.kind = K::Float;
        t.f64 = std::bit_cast<double>(be(8));
        break;
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        t.kind = K::Uint;
        t.uint = be(std::size_t{1} << (m - 0xcc));
        break;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const std::size_t n = std::size_t{1} << (m - 0xd0);
        const auto shift = static_cast<int>(64 - 8 * n);
        integer(static_cast<std::int64_t>(be(n) << shift) >> shift);
        break;
      }
      case 0xd4:
      case 0xd5:
      case 0xd6:
      case 0xd7:
      case 0xd8:
        ++pos_;
        text(K::Ext, std::size_t{1} << (m - 0xd4));
        break;
      case 0xd9:
      case 0xda:
      case 0xdb: text(K::String, static_cast<std::size_t>(be(std::size_t{1} << (m - 0xd9)))); break;
      case 0xdc:
      case 0xdd:
        t.kind = K::Array;
        t.uint = be(m == 0xdc ? 2 : 4);
        break;
      case 0xde:
      case 0xdf:
        t.kind = K::Map;
        t.uint = be(m == 0xde ? 2 : 4);
        break;
      default: break;  // 0xc0: null
    }
  }
  return t;
}

void MsgPackCursor::skip() noexcept {
  // Counts the values still to be passed instead of recursing. For [1, {2: 3}] the count goes 1, 2
  // after the array header, 1 after the number, 2 after the map header, then 1 and 0.
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    const MsgPackToken t = next();
    if (t.kind == MsgPackToken::Kind::Array) pending += t.uint;
    // An entry is two values, its key and its content.
    if (t.kind == MsgPackToken::Kind::Map) pending += 2 * t.uint;
  }
}

Decoded<Node> MsgPackCursor::node() {
  // A second reader over the same bytes, started at the cursor's position. Its final position is
  // copied back, so after a success the cursor stands behind the whole value.
  MsgPackParser parser(in_, pos_);
  auto out = parser.parse_one();
  pos_ = parser.position();
  return out;
}

Status msgpack_read(MsgPackCursor& c, bool& out) {
  const std::size_t start = c.pos();
  const MsgPackToken t = c.next();
  if (t.kind == MsgPackToken::Kind::Bool) {
    out = t.boolean;
    return {};
  }
  // next() has moved past the marker, so the position is restored before the value is read again
  // as a Node. codec_read then decides the result and the words of any error; the other readers
  // follow the same pattern.
  c.seek(start);
  return msgpack_read_node(c, out);
}

Status msgpack_read(MsgPackCursor& c, std::string& out) {
  const std::size_t start = c.pos();
  const MsgPackToken t = c.next();
  // Binary data is taken as text too, provided it is valid UTF-8. Other bytes go through the Node
  // path, which decides the outcome.
  if ((t.kind == MsgPackToken::Kind::String || t.kind == MsgPackToken::Kind::Bytes) &&
      text::valid_utf8(t.text)) {
    out.assign(t.text);
    return {};
  }
  c.seek(start);
  return msgpack_read_node(c, out);
}

Status msgpack_read(MsgPackCursor& c, double& out) {
  const std::size_t start = c.pos();
  const MsgPackToken t = c.next();
  switch (t.kind) {
    case MsgPackToken::Kind::Float: out = t.f64; return {};
    // Integers are accepted for a floating member; beyond 2^53 the conversion may round.
    case MsgPackToken::Kind::Uint: out = static_cast<double>(t.uint); return {};
    case MsgPackToken::Kind::Int: out = static_cast<double>(t.sint); return {};
    default: c.seek(start); return msgpack_read_node(c, out);
  }
}

std::expected<std::size_t, DecodeError> msgpack_member_index(
    MsgPackCursor& c, std::span<const std::string_view> names) {
  const std::size_t start = c.pos();
  const MsgPackToken t = c.next();
  if (t.kind == MsgPackToken::Kind::String || t.kind == MsgPackToken::Kind::Bytes) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Names are compared byte for byte and directly against the input, so a usual key needs no
      // Node and no allocation.
      if (names[i] == t.text) return i;
    }
    return names.size();
  }
  if (t.kind == MsgPackToken::Kind::Uint) {
    // An unsigned key is a position in declaration order: with 3 members, 1 means the second,
    // while 7 yields 3, which tells the caller to skip the entry.
    return t.uint < names.size() ? static_cast<std::size_t>(t.uint) : names.size();
  }
  // Keys of the remaining kinds, such as null or a negative number, are read again as a Node and
  // judged by member_index.
  c.seek(start);
  auto key = c.node();
  if (!key) return std::unexpected(std::move(key.error()));
  return member_index(*key, names, Mode::MessagePack);
}

}  // namespace detail

void MsgPackWriter::null() { out_ += '\xc0'; }

void MsgPackWriter::boolean(bool value) { out_ += value ? '\xc3' : '\xc2'; }

void MsgPackWriter::uint(std::uint64_t v) {
  // The narrowest form that fits is chosen: 127 is one byte, 200 becomes 0xcc 0xc8 and 300 becomes
  // 0xcd 0x01 0x2c.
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
  // Non-negative values share the unsigned forms, so the same number gives the same bytes from
  // either method.
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  // The two's complement bits; writing just the low bytes keeps the value as long as it fits the
  // width. -33 becomes 0xd0 0xdf and -200 becomes 0xd1 0xff 0x38.
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    // From -32 to -1 the low byte is itself a marker between 0xe0 and 0xff.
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

void MsgPackWriter::f64(double value) {
  out_ += '\xcb';
  // The bit pattern is written unchanged, so negative zero and NaN bits are kept.
  put_be(out_, std::bit_cast<std::uint64_t>(value), 8);
}

void MsgPackWriter::header(std::size_t count, std::uint8_t fix, std::uint8_t fix_max,
                           std::uint8_t m16, std::uint8_t m32) {
  // The difference is the largest size the marker can carry. For arrays, 0x9f - 0x90 is 15: 3
  // elements give 0x93, while 16 give 0xdc 0x00 0x10.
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
    // With both short-form bounds at 0 only an empty value would fit the marker, and the size here
    // is above 255, so header() goes on to the wider forms.
    header(value.size(), 0, 0, 0xda, 0xdb);  // 16- or 32-bit length
  }
  out_ += value;
}

void MsgPackWriter::bin(std::string_view value) {
  // Binary data has no form with the length inside the marker, so even an empty value takes two
  // bytes.
  if (value.size() <= 0xff) {
    out_ += '\xc4';
    put_be(out_, value.size(), 1);
  } else {
    header(value.size(), 0, 0, 0xc5, 0xc6);
  }
  out_ += value;
}

// The count is fixed up front and end_array writes nothing, so the caller must follow with exactly
// `count` values. For a map it is `count` pairs of key and value.
void MsgPackWriter::begin_array(std::size_t count) { header(count, 0x90, 0x9f, 0xdc, 0xdd); }

void MsgPackWriter::begin_map(std::size_t count) { header(count, 0x80, 0x8f, 0xde, 0xdf); }

void MsgPackWriter::begin_record(std::size_t count) {
  if (form_ == MsgPackForm::Positional) {
    // Without names a reader knows members only by their place, so values have to be written in
    // declaration order.
    begin_array(count);
  } else {
    begin_map(count);
  }
}

void MsgPackWriter::member(std::string_view name) {
  // Writes nothing in the positional form, where a name would be taken for an extra array element.
  if (form_ == MsgPackForm::Named) string(name);
}

}  // namespace vellumdock::codec
