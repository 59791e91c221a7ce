#pragma once
// MessagePack: the writer, direct reading from the bytes, from_msgpack and to_msgpack.
#include "codec/reading.hpp"
#include "codec/writing.hpp"

namespace vellumdock::codec {

enum class MsgPackForm : std::uint8_t { Named, Positional };

// MessagePack. Integers take the shortest form (unsigned when not negative), floats are always
// 64-bit, strings the shortest str form. Records are maps keyed by member name, or arrays of
// the written members in the positional form.
class MsgPackWriter {
 public:
  explicit MsgPackWriter(std::string& out, MsgPackForm form = MsgPackForm::Named)
      : out_(out), form_(form) {}

  void null();
  void boolean(bool value);
  void uint(std::uint64_t value);
  void sint(std::int64_t value);
  void f64(double value);
  void string(std::string_view value);
  void bin(std::string_view value);
  void begin_array(std::size_t count);
  void end_array() {}
  void begin_map(std::size_t count);
  void key(std::string_view name) { string(name); }
  void end_map() {}
  void begin_record(std::size_t count);
  void member(std::string_view name);
  void end_record() {}
  bool positional() const noexcept { return form_ == MsgPackForm::Positional; }

 private:
  void header(std::size_t count, std::uint8_t fix, std::uint8_t fix_max, std::uint8_t m16,
              std::uint8_t m32);
  std::string& out_;
  MsgPackForm form_;
};


// ── Direct MessagePack reading ──────────────────────────────────────────────────────────────
// from_msgpack reads well-formed input straight from the bytes instead of building a Node tree
// first. Only the common shapes are read directly (map-form records, lists, optionals, scalars
// and "any JSON" members); anything else, and every value that does not read cleanly, is parsed
// into a Node on the spot and read as before, so results and errors stay the same.
namespace detail {

// Whether `bytes` is exactly one MessagePack value that parse_msgpack accepts.
bool valid_msgpack(std::string_view bytes) noexcept;

// One MessagePack item of input known to be well formed.
struct MsgPackToken {
  enum class Kind : std::uint8_t { Null, Bool, Uint, Int, Float, String, Bytes, Ext, Array, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;  // Uint; Array, Map: the number of elements / entries
  std::int64_t sint = 0;   // Int (always negative)
  double f64 = 0;
  std::string_view text;   // String, Bytes, Ext
};

// Walks input that valid_msgpack accepted.
class MsgPackCursor {
 public:
  explicit MsgPackCursor(std::string_view bytes) : in_(bytes) {}

  std::size_t pos() const noexcept { return pos_; }
  void seek(std::size_t pos) noexcept { pos_ = pos; }
  // The next item; for an array or map only its header.
  MsgPackToken next() noexcept;
  // Steps over the next value, containers included.
  void skip() noexcept;
  // The next value as a Node.
  Decoded<Node> node();

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

template <class T>
Status msgpack_read_node(MsgPackCursor& c, T& out) {
  auto node = c.node();
  if (!node) return std::unexpected(std::move(node.error()));
  return codec_read(In{*node, Mode::MessagePack}, out);
}

// Anything without a direct reader.
template <class T>
Status msgpack_read(MsgPackCursor& c, T& out) {
  return msgpack_read_node(c, out);
}

Status msgpack_read(MsgPackCursor& c, bool& out);
Status msgpack_read(MsgPackCursor& c, std::string& out);
Status msgpack_read(MsgPackCursor& c, double& out);

template <std::integral I>
  requires(!std::is_same_v<I, bool>)
Status msgpack_read(MsgPackCursor& c, I& out) {
  const std::size_t start = c.pos();
  const MsgPackToken t = c.next();
  using K = MsgPackToken::Kind;
  if (t.kind == K::Uint && t.uint <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
    out = static_cast<I>(t.uint);
    return {};
  }
  if constexpr (std::is_signed_v<I>) {
    if (t.kind == K::Int && t.sint >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
      out = static_cast<I>(t.sint);
      return {};
    }
  }
  c.seek(start);
  return msgpack_read_node(c, out);
}

template <class T>
Status msgpack_read(MsgPackCursor& c, std::optional<T>& out) {
  const std::size_t start = c.pos();
  if (c.next().kind == MsgPackToken::Kind::Null) {
    out.reset();
    return {};
  }
  c.seek(start);
  return msgpack_read(c, out.emplace());
}

template <class T>
Status msgpack_read(MsgPackCursor& c, std::vector<T>& out) {
  const std::size_t start = c.pos();
  const MsgPackToken t = c.next();
  if (t.kind != MsgPackToken::Kind::Array) {
    c.seek(start);
    return msgpack_read_node(c, out);
  }
  const auto n = static_cast<std::size_t>(t.uint);
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto st = msgpack_read(c, out.emplace_back());
    if (!st) {
      st.error().prepend_index(i);
      return st;
    }
  }
  return {};
}

// Key of a map entry → index of the member or `names.size()` to skip it (member_index).
std::expected<std::size_t, DecodeError> msgpack_member_index(
    MsgPackCursor& c, std::span<const std::string_view> names);

// The map form of a record, member by member as read_members does it.
template <class R, class... F>
Status msgpack_read_members(const RecordShape<R, F...>& shape, MsgPackCursor& c, std::size_t count,
                            R& out) {
  constexpr std::size_t n = sizeof...(F);
  static_assert(n <= 64, "records hold at most 64 members");
  const auto names = names_of(shape.fields);
  std::uint64_t seen = 0;
  for (std::size_t k = 0; k < count; ++k) {
    auto index = msgpack_member_index(c, names);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index == n) {
      c.skip();
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if (seen & bit) return std::unexpected(duplicate_member(names[*index]));
    seen |= bit;
    auto st = with_element(shape.fields, *index, [&](const auto& f) {
      auto read = msgpack_read(c, out.*f.member);
      if (!read) read.error().prepend_member(f.name);
      return read;
    });
    if (!st) return st;
  }
  return check_missing(shape, seen, out);
}

template <class T>
  requires HasShape<T> && is_record_shape_v<std::remove_cvref_t<decltype(codec_shape(
                              std::type_identity<T>{}))>>
Status msgpack_read(MsgPackCursor& c, T& out) {
  static constexpr auto shape = codec_shape(std::type_identity<T>{});
  const std::size_t start = c.pos();
  const MsgPackToken t = c.next();
  if (t.kind != MsgPackToken::Kind::Map) {
    c.seek(start);
    return msgpack_read_node(c, out);
  }
  return msgpack_read_members(shape, c, static_cast<std::size_t>(t.uint), out);
}

}  // namespace detail

template <class T>
Decoded<T> from_msgpack(std::string_view bytes) {
  if (!detail::valid_msgpack(bytes)) return read<T>(parse_msgpack(bytes), Mode::MessagePack);
  detail::MsgPackCursor cursor(bytes);
  T out{};
  if (auto st = msgpack_read(cursor, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
std::string to_msgpack(const T& value, MsgPackForm form = MsgPackForm::Named) {
  return detail::written<MsgPackWriter>(value, form);
}

}  // namespace vellumdock::codec
