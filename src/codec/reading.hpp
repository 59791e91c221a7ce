#pragma once
// Reading records from parsed JSON or MessagePack values (codec/codec.hpp has the usage).
#include "codec/shapes.hpp"

namespace vellumdock::codec {

// ── Parsed input ────────────────────────────────────────────────────────────────────────────

class Node;
struct Entry;
struct Bytes {
  std::string data;
};
struct Ext {
  std::int8_t type = 0;
  std::string data;
};

// One parsed value. Maps keep every entry in input order, duplicates included; MessagePack map
// keys may be any value. Integers are Uint when not negative, Int otherwise.
class Node {
 public:
  enum class Type : std::uint8_t { Null, Bool, Uint, Int, Float, String, Bytes, Ext, Array, Map };
  using Array = std::vector<Node>;
  using Map = std::vector<Entry>;
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                               std::string, codec::Bytes, codec::Ext, Array, Map>;

  Storage value;

  Type type() const noexcept { return static_cast<Type>(value.index()); }
  template <class V>
  const V& as() const {
    return *std::get_if<V>(&value);
  }
};

struct Entry {
  Node key;
  Node value;
};

// How a value reaches the reader. A member given twice in one object keeps its last occurrence
// in Document mode (as a parsed document holds it: at its first place, with its last value) and
// fails in the other modes.
enum class Mode : std::uint8_t {
  Document,     // a parsed JSON document value, or text read as one (command arguments, the store)
  Text,         // JSON text read directly
  Buffered,     // buffered content of a tagged request: also takes a variant's index as its tag
  MessagePack,  // map keys may be positions; strings may be bin; enumerations take their index
};

struct In {
  const Node& node;
  Mode mode;
};

// Nesting deeper than this fails as a syntax error (keeps the readers' recursion bounded).
inline constexpr std::size_t max_depth = 512;

Decoded<Node> parse_json(std::string_view text);
// The same through nlohmann's reader alone, which words every error (for tests).
Decoded<Node> parse_json_reference(std::string_view text);
Decoded<Node> parse_msgpack(std::string_view bytes);

// ── Error helpers (for custom readers) ──────────────────────────────────────────────────────

DecodeError missing_member(std::string_view name);
DecodeError duplicate_member(std::string_view name);
DecodeError unknown_variant(std::string_view given, std::span<const std::string_view> allowed);
DecodeError invalid_length(std::size_t got, std::size_t min, std::size_t max);
DecodeError invalid_length(std::size_t got, std::string_view expected);
DecodeError invalid_type(In in, std::string_view expected);
DecodeError invalid_value(std::string_view got, std::string_view expected);
// How a value is named in messages, by its kind only: "null", "integer", "string", "object" ...
std::string describe(In in);

// ── Reading ─────────────────────────────────────────────────────────────────────────────────

Status codec_read(In in, bool& out);
Status codec_read(In in, std::string& out);
Status codec_read(In in, double& out);

namespace detail {
struct IntRange {
  std::int64_t min;
  std::uint64_t max;
  std::string_view name;
};
// The value's bits as two's complement, checked against the range.
Status read_integer(In in, const IntRange& range, std::uint64_t& bits);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "a signed 8-bit integer" : "an unsigned 8-bit integer";
    case 2: return s ? "a signed 16-bit integer" : "an unsigned 16-bit integer";
    case 4: return s ? "a signed 32-bit integer" : "an unsigned 32-bit integer";
    default: return s ? "a signed 64-bit integer" : "an unsigned 64-bit integer";
  }
}

// Key of a map entry → index of the member, `names.size()` to skip it, or an error.
std::expected<std::size_t, DecodeError> member_index(const Node& key,
                                                     std::span<const std::string_view> names,
                                                     Mode mode);
bool is_member_key(const Node& key, std::string_view name, Mode mode);
// `positions`: whether the mode's variant positions (buffered content, MessagePack) are taken.
std::expected<std::size_t, DecodeError> variant_index(In tag, std::span<const std::string_view> tags,
                                                      bool positions = true);
std::expected<std::size_t, DecodeError> enum_index(In in, std::span<const std::string_view> spellings,
                                                   std::string_view name, bool empty_object_unit);
std::string expected_record(std::string_view name);
std::string expected_tagged(std::string_view name);


// Calls fn with the element `index` of the tuple; returns its Status.
template <class Tuple, class Fn>
Status with_element(const Tuple& t, std::size_t index, Fn&& fn) {
  Status st;
  for_each_indexed(t, [&](auto i, const auto& element) {
    if (i == index) st = fn(element);
  });
  return st;
}

template <class... F>
constexpr auto names_of(const std::tuple<F...>& fields) {
  std::array<std::string_view, sizeof...(F)> names{};
  for_each_indexed(fields, [&](auto i, const auto& f) { names[i] = f.name; });
  return names;
}

template <class... A>
constexpr auto tags_of(const std::tuple<A...>& alts) {
  std::array<std::string_view, sizeof...(A)> tags{};
  for_each_indexed(alts, [&](auto i, const auto& a) { tags[i] = a.tag; });
  return tags;
}

template <class R, class M>
Status read_value(const Field<R, M>& f, In in, R& out) {
  return codec_read(in, out.*f.member);
}

template <class R, class M>
Status read_field(const Field<R, M>& f, In in, R& out) {
  auto st = read_value(f, in, out);
  if (!st) st.error().prepend_member(f.name);
  return st;
}

// A member that is not in the input: absent, its default, or a failure.
template <class R, class M>
bool member_may_be_missing(const Field<R, M>& f, R& out) {
  if constexpr (is_optional_v<M>) {
    (out.*f.member).reset();
    return true;
  } else {
    return f.defaulted;
  }
}

// After the members of a map: each one not `seen` (bit i for member i) may be missing, or fails.
template <class R, class... F>
Status check_missing(const RecordShape<R, F...>& shape, std::uint64_t seen, R& out) {
  Status st;
  for_each_indexed(shape.fields, [&](auto i, const auto& f) {
    if (!st || (seen >> i) & 1) return;
    if (!member_may_be_missing(f, out)) st = std::unexpected(missing_member(f.name));
  });
  return st;
}

// The one place where a member given twice is decided (see Mode): Document mode reads each
// member once, at its first place, from its last occurrence (unless the record refuses
// repeats); the other modes fail on the second.
template <class R, class... F, class Entries>
Status read_members(const RecordShape<R, F...>& shape, const Entries& entries, Mode mode,
                    R& out) {
  constexpr std::size_t n = sizeof...(F);
  static_assert(n <= 64, "records hold at most 64 members");
  const auto names = names_of(shape.fields);
  const bool last_wins = mode == Mode::Document && !shape.repeats_fail;
  std::array<const Node*, n> last{};
  if (last_wins) {
    for (const Entry& e : entries) {
      auto index = member_index(e.key, names, mode);
      if (index && *index < n) last[*index] = &e.value;
    }
  }
  std::uint64_t seen = 0;
  for (const Entry& e : entries) {
    auto index = member_index(e.key, names, mode);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index == n) continue;
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if (seen & bit) {
      if (last_wins) continue;
      return std::unexpected(duplicate_member(names[*index]));
    }
    seen |= bit;
    const Node& value = last_wins ? *last[*index] : e.value;
    auto st = with_element(shape.fields, *index,
                           [&](const auto& f) { return read_field(f, In{value, mode}, out); });
    if (!st) return st;
  }
  return check_missing(shape, seen, out);
}

// Elements are the members in declaration order; `base` is the index of the first one in the
// enclosing array (1 behind a tag), for error paths.
template <class R, class... F>
Status read_elements(const RecordShape<R, F...>& shape, std::span<const Node> items, Mode mode,
                     R& out, std::size_t base = 0) {
  constexpr std::size_t n = sizeof...(F);
  auto wrong_length = [&] {
    if (!shape.struct_length) return invalid_length(items.size(), shape.min_len, n);
    return invalid_length(items.size(), "struct " + std::string(shape.name) + " with " + std::to_string(n) +
                                            (n == 1 ? " element" : " elements"));
  };
  if (items.size() < shape.min_len || items.size() > n) return std::unexpected(wrong_length());
  Status st;
  for_each_indexed(shape.fields, [&](auto i, const auto& f) {
    if (!st) return;
    if (i < items.size()) {
      st = read_value(f, In{items[i], mode}, out);
      if (!st) st.error().prepend_index(base + i);
    } else if (!member_may_be_missing(f, out)) {
      st = std::unexpected(wrong_length());
    }
  });
  return st;
}

}  // namespace detail

template <std::integral I>
  requires(!std::is_same_v<I, bool>)
Status codec_read(In in, I& out) {
  static constexpr detail::IntRange range{
      std::is_signed_v<I> ? static_cast<std::int64_t>(std::numeric_limits<I>::min()) : 0,
      static_cast<std::uint64_t>(std::numeric_limits<I>::max()), detail::integer_name<I>()};
  std::uint64_t bits = 0;
  if (auto st = detail::read_integer(in, range, bits); !st) return st;
  out = static_cast<I>(bits);
  return {};
}

template <class T>
Status codec_read(In in, std::optional<T>& out) {
  if (in.node.type() == Node::Type::Null) {
    out.reset();
    return {};
  }
  return codec_read(in, out.emplace());
}

template <class T>
Status codec_read(In in, std::vector<T>& out) {
  if (in.node.type() != Node::Type::Array) return std::unexpected(invalid_type(in, "a list"));
  const auto& items = in.node.as<Node::Array>();
  out.clear();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto st = codec_read(In{items[i], in.mode}, out.emplace_back());
    if (!st) {
      st.error().prepend_index(i);
      return st;
    }
  }
  return {};
}

template <class R, class... F>
Status read_shape(const RecordShape<R, F...>& shape, In in, R& out) {
  switch (in.node.type()) {
    case Node::Type::Map:
      return detail::read_members(shape, in.node.as<Node::Map>(), in.mode, out);
    case Node::Type::Array:
      if (shape.objects_only) break;
      return detail::read_elements(shape, in.node.as<Node::Array>(), in.mode, out);
    default:
      break;
  }
  return std::unexpected(invalid_type(in, detail::expected_record(shape.name)));
}

template <class V, class Proj, class... A>
Status read_shape(const TaggedShape<V, Proj, A...>& shape, In in, V& out) {
  const auto tags = detail::tags_of(shape.alts);
  auto& var = detail::project<V>(shape.project, out);
  auto read_alt = [&](std::size_t index, auto&& read_members_of) {
    return detail::with_element(shape.alts, index, [&](const auto& a) {
      using AltT = std::remove_cvref_t<decltype(a)>;
      return read_members_of(a.shape, var.template emplace<typename AltT::Type>());
    });
  };
  if (in.node.type() == Node::Type::Map) {
    const Node* tag = nullptr;
    std::vector<std::reference_wrapper<const Entry>> rest;
    rest.reserve(in.node.as<Node::Map>().size());
    for (const Entry& e : in.node.as<Node::Map>()) {
      if (detail::is_member_key(e.key, shape.tag_member, in.mode)) {
        if (tag && in.mode != Mode::Document) return std::unexpected(duplicate_member(shape.tag_member));
        tag = &e.value;
      } else {
        rest.push_back(e);
      }
    }
    if (!tag) return std::unexpected(missing_member(shape.tag_member));
    auto index = detail::variant_index(In{*tag, in.mode}, tags, !shape.spelled_only);
    if (!index) {
      index.error().prepend_member(shape.tag_member);
      return std::unexpected(std::move(index.error()));
    }
    return read_alt(*index, [&](const auto& alt_shape, auto& alt_value) {
      return detail::read_members(alt_shape, rest, in.mode, alt_value);
    });
  }
  if (in.node.type() == Node::Type::Array) {
    const auto& items = in.node.as<Node::Array>();
    if (items.empty()) return std::unexpected(missing_member(shape.tag_member));
    auto index = detail::variant_index(In{items[0], in.mode}, tags, !shape.spelled_only);
    if (!index) {
      index.error().prepend_index(0);
      return std::unexpected(std::move(index.error()));
    }
    return read_alt(*index, [&](const auto& alt_shape, auto& alt_value) {
      return detail::read_elements(alt_shape, std::span<const Node>(items).subspan(1), in.mode,
                                   alt_value, 1);
    });
  }
  return std::unexpected(invalid_type(in, detail::expected_tagged(shape.name)));
}

template <class E, std::size_t N>
Status read_shape(const EnumShape<E, N>& shape, In in, E& out) {
  auto index = detail::enum_index(in, shape.spellings, shape.name, shape.empty_object_unit);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

template <class T>
  requires HasShape<T>
Status codec_read(In in, T& out) {
  static constexpr auto shape = codec_shape(std::type_identity<T>{});
  return read_shape(shape, in, out);
}

template <class T>
Decoded<T> read(const Node& node, Mode mode) {
  T out{};
  if (auto st = codec_read(In{node, mode}, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Decoded<T> read(const Decoded<Node>& parsed, Mode mode) {
  if (!parsed) return std::unexpected(parsed.error());
  return read<T>(*parsed, mode);
}

// ── JSON text read straight into records ───────────────────────────────────────────────────
// from_json_text first reads the text in place: members the record does not list are checked
// and passed over, the others go straight into the record, so no tree is built for a record,
// a list, a text or a boolean (anything else is read through a small tree of its own value).
// It takes exactly the grammar of parse_json's direct reader and answers only success; on any
// failure, syntax or record, the text is read again through parse_json and read(), which give
// the error and its words, so the two paths differ in speed only.

namespace detail {

// A position in JSON text. Each method answers false for what it does not take; `depth` counts
// the containers around the value as parse_json does (the document itself at 0).
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next byte after white space ('\0' at the end), left unread.
  char peek() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ == end_ ? '\0' : *p_;
  }
  // Past `c` when it comes next.
  bool consume(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  bool finished() { return peek() == '\0' && p_ == end_; }
  bool literal(std::string_view word);

  bool node(Node& out, std::size_t depth);  // one value into a tree
  bool skip(std::size_t depth);             // one value, checked, kept nowhere
  bool string(std::string& out);            // at the opening quote; appends the text
  // At the opening quote: a member name, a view into the text, or (when it holds escapes) into
  // a buffer the next key overwrites.
  bool key(std::string_view& out);

 private:
  bool object(Node& out, std::size_t depth);
  bool array(Node& out, std::size_t depth);
  bool number(Node& out);
  bool scan_string(std::string* out);
  bool hex4(std::uint32_t& out);

  const char* p_;
  const char* end_;
  std::string key_buffer_;
};

template <class T>
inline constexpr bool is_vector_v = false;
template <class T>
inline constexpr bool is_vector_v<std::vector<T>> = true;
template <class T>
inline constexpr bool is_record_shape_v = false;
template <class R, class... F>
inline constexpr bool is_record_shape_v<RecordShape<R, F...>> = true;

template <class T>
bool read_direct(TextCursor& c, T& out, std::size_t depth);

template <class R, class... F>
bool read_direct_members(const RecordShape<R, F...>& shape, TextCursor& c, R& out, std::size_t depth) {
  constexpr std::size_t n = sizeof...(F);
  static_assert(n <= 64, "records hold at most 64 members");
  if (++depth > max_depth) return false;
  c.consume('{');
  const auto names = names_of(shape.fields);
  std::uint64_t seen = 0;
  if (!c.consume('}')) {
    do {
      std::string_view name;
      if (c.peek() != '"' || !c.key(name) || !c.consume(':')) return false;
      std::size_t index = 0;
      while (index < n && names[index] != name) ++index;
      if (index == n) {
        if (!c.skip(depth)) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if (seen & bit) return false;
      seen |= bit;
      bool ok = false;
      for_each_indexed(shape.fields, [&](auto i, const auto& f) {
        if (i == index) ok = read_direct(c, out.*f.member, depth);
      });
      if (!ok) return false;
    } while (c.consume(','));
    if (!c.consume('}')) return false;
  }
  return check_missing(shape, seen, out).has_value();
}

template <class T>
bool read_direct(TextCursor& c, T& out, std::size_t depth) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (c.peek() != '"') return false;
    out.clear();
    return c.string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    const char first = c.peek();
    if (first != 't' && first != 'f') return false;
    out = first == 't';
    return c.literal(out ? "true" : "false");
  } else if constexpr (is_optional_v<T>) {
    if (c.peek() == 'n') {
      if (!c.literal("null")) return false;
      out.reset();
      return true;
    }
    return read_direct(c, out.emplace(), depth);
  } else if constexpr (is_vector_v<T>) {
    if (c.peek() != '[' || ++depth > max_depth) return false;
    c.consume('[');
    out.clear();
    if (c.consume(']')) return true;
    do {
      if (!read_direct(c, out.emplace_back(), depth)) return false;
    } while (c.consume(','));
    return c.consume(']');
  } else {
    if constexpr (HasShape<T>) {
      static constexpr auto shape = codec_shape(std::type_identity<T>{});
      if constexpr (is_record_shape_v<std::remove_cv_t<decltype(shape)>>) {
        if (c.peek() == '{') return read_direct_members(shape, c, out, depth);
      }
    }
    // The array form of a record, and every other kind: its own value as a tree.
    Node node;
    if (!c.node(node, depth)) return false;
    return codec_read(In{node, Mode::Text}, out).has_value();
  }
}

}  // namespace detail

template <class T>
Decoded<T> from_json_text(std::string_view text) {
  {
    T out{};
    detail::TextCursor cursor(text);
    if (detail::read_direct(cursor, out, 0) && cursor.finished()) return out;
  }
  return read<T>(parse_json(text), Mode::Text);
}

template <class T>
Decoded<T> from_json_buffered(std::string_view text) {
  return read<T>(parse_json(text), Mode::Buffered);
}

}  // namespace vellumdock::codec
