#pragma once
// Record codecs: JSON text (compact and indented), JSON document values and MessagePack.
//
// ── Usage ──────────────────────────────────────────────────────────────────────────────────
// A record describes its members once, with `codec_shape` beside the struct (same namespace,
// found by argument-dependent lookup); every reader and writer below is derived from it.
//
//   struct ColumnMeta {
//     std::string name;
//     std::string data_type;
//     ColumnKind column_kind = ColumnKind::Unknown;
//   };
//   constexpr auto codec_shape(std::type_identity<ColumnMeta>) {
//     return codec::record("ColumnMeta",
//                          codec::field("name", &ColumnMeta::name),
//                          codec::field("data_type", &ColumnMeta::data_type),
//                          codec::field("column_kind", &ColumnMeta::column_kind));
//   }
//
//   // read: one function per input. A document value holds each member once (its last
//   // occurrence); JSON text, buffered content and MessagePack fail on a member given twice;
//   // buffered content and MessagePack also take a variant's position as its tag.
//   codec::Decoded<ColumnMeta> a = codec::from_json_value<ColumnMeta>(doc);      // json_value.hpp
//   codec::Decoded<ColumnMeta> b = codec::from_json_text<ColumnMeta>(text);      // strict text
//   codec::Decoded<ColumnMeta> c = codec::from_json_buffered<ColumnMeta>(text);  // buffered content
//   codec::Decoded<ColumnMeta> d = codec::from_msgpack<ColumnMeta>(bytes);
//   if (!a) log(a.error().message());  // "missing field `data_type`"; .kind, .member, .path
//   // write
//   std::string compact = codec::to_json(meta);                                // {"name":"id",...}
//   std::string indented = codec::to_json(meta, codec::Style::Indented);       // two spaces per level
//   nlohmann::ordered_json value = codec::to_json_value(meta);                 // json_value.hpp
//   std::string packed = codec::to_msgpack(meta);   // named map; MsgPackForm::Positional: array
//
// Members (`field(name, &R::member)`), by the member's C++ type:
//   T                      required; `null` refused (type error); always written
//   std::optional<T>       may be missing or `null`: absent; written as `null` when absent
//   .or_default()          may be missing: keeps the struct's default member value; `null` refused
//   .skip_if_default()     left out when absent (optional), empty (lists, texts) or false (bool)
//   std::vector<T>         a JSON / MessagePack array
//   nlohmann::ordered_json any JSON value, kept as is (include json_value.hpp)
// Integers are range-checked by their C++ type (a float is a type error, a value out of range
// an invalid-value error); double accepts any number.
//
// Array form: a record may also be read from an array of its members in declaration order. By
// default all members must be there; `record(...).min_array(n)` lets the members after the
// first n be left off from the end (each then counts as missing). Longer arrays always fail.
//
// Tagged variants: the object holds the tag member (anywhere among the members, written first)
// beside the variant's members; the array form is the tag followed by the members.
//
//   struct PaintNone {};
//   struct PaintIcon { std::string name; std::optional<std::string> color; };
//   using ConnectionPaint = std::variant<PaintNone, PaintIcon>;
//   constexpr auto codec_shape(std::type_identity<ConnectionPaint>) {
//     return codec::tagged<ConnectionPaint>("ConnectionPaint", "kind",
//         codec::alt<PaintNone>("none"),
//         codec::alt<PaintIcon>("icon", codec::field("name", &PaintIcon::name),
//                               codec::field("color", &PaintIcon::color).skip_if_default())
//             .min_array(1));
//   }
// A recursive or wrapped variant names its member: tagged<FilterNode>(name, "type",
// &FilterNode::node, alts...). A tag given as a position counts in the order the alternatives
// are listed here; list them in declaration order.
//
// Plain enumerations: values 0..N-1 with one spelling each, written as the spelling; read from
// the spelling or a one-member object {"spelling": null} (MessagePack also takes the index).
//   constexpr auto codec_shape(std::type_identity<ShapeKind>) {
//     return codec::enumeration<ShapeKind>("ShapeKind", shape_kind_spellings);
//   }
//   codec::spelling(ShapeKind::Hex) == "hex";  codec::parse_spelling<ShapeKind>("hex")
//
// Shapes are constexpr; records and alternatives must be default-constructible.
// Anything else provides its own pair, found by argument-dependent lookup:
//   codec::Status codec_read(codec::In in, T& out);
//   template <class W> void codec_write(W& w, const T& value);   // W: any writer below
// ────────────────────────────────────────────────────────────────────────────────────────────

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellumdock::db::types::codec {

// ── Errors ──────────────────────────────────────────────────────────────────────────────────

enum class ErrorKind : std::uint8_t {
  Syntax,          // not JSON / MessagePack at all, or nested too deep
  Missing,         // missing field `x`
  Duplicate,       // duplicate field `x`
  UnknownVariant,  // unknown variant, expected one of `a`, `b`
  Length,          // invalid length 2, expected 3 elements
  Type,            // invalid type: integer, expected a string
  Value,           // invalid value: integer out of range, expected an unsigned 16-bit integer
};

// The texts name the member (path), the expected and the found type, never a value read.
struct DecodeError {
  ErrorKind kind = ErrorKind::Syntax;
  std::string detail;  // the text without its location
  std::string member;  // Missing, Duplicate: the member; UnknownVariant: the spelling read
  std::string path;    // where: "columns[2].column_kind"; empty at the top of the document

  // detail, then " at <path>" when the error lies below the top.
  std::string message() const;
  void prepend_member(std::string_view name);
  void prepend_index(std::size_t index);
};

using Status = std::expected<void, DecodeError>;
template <class T>
using Decoded = std::expected<T, DecodeError>;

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

// How a value reaches the reader. A document value (nlohmann) holds each member once (its last
// occurrence), so duplicates can only be met in the other modes, where they fail.
enum class Mode : std::uint8_t {
  Document,     // a parsed JSON document value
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
Decoded<Node> parse_msgpack(std::string_view bytes);

// ── Writers ─────────────────────────────────────────────────────────────────────────────────
// Every writer offers the same calls, so codec_write is written once for all of them:
//   null boolean uint sint f64 string | begin_array(n) end_array | begin_map(n) key end_map
//   | begin_record(n) member end_record   (n: the number of elements / members that follow)

enum class Style : std::uint8_t { Compact, Indented };

// JSON text. Floats take their shortest text (format_float), non-finite ones are written as
// null, and invalid UTF-8 in strings is replaced by U+FFFD.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void null();
  void boolean(bool value);
  void uint(std::uint64_t value);
  void sint(std::int64_t value);
  void f64(double value);
  void string(std::string_view value);
  void begin_array(std::size_t count);
  void end_array();
  void begin_map(std::size_t count);
  void key(std::string_view name);
  void end_map();
  void begin_record(std::size_t count) { begin_map(count); }
  void member(std::string_view name) { key(name); }
  void end_record() { end_map(); }

  Style style() const noexcept { return style_; }
  // For writing one value's text directly: what goes before the next value is written, and
  // the caller appends exactly one JSON value (compact, or laid out for this place).
  std::string& value_out() {
    before_value();
    return out_;
  }

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  Style style_;
  std::vector<char> has_items_;  // per open container: whether it holds an item yet
  bool after_key_ = false;
};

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

 private:
  void header(std::size_t count, std::uint8_t fix, std::uint8_t fix_max, std::uint8_t m16,
              std::uint8_t m32);
  std::string& out_;
  MsgPackForm form_;
};

// Shortest text that reads back as the same double: 1e-7 → "1e-7", 12.5 → "12.5", 1.0 → "1.0",
// 1e16 → "1e16", 1e15 → "1000000000000000.0". Finite values only.
std::string format_float(double value);

// Appends `value` as a quoted JSON string, invalid UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view value);
// JSON texts written into a buffer known to have room for them, for writers that size their
// output once for many values; each returns the end of the text. write_float writes
// format_float's text (finite values only).
inline constexpr std::size_t max_float_text = 32;
inline constexpr std::size_t max_integer_text = 20;
constexpr std::size_t json_string_room(std::size_t bytes) { return 6 * bytes + 2; }
char* write_json_string(char* out, std::string_view value);
char* write_float(char* out, double value);
char* write_integer(char* out, std::int64_t value);
char* write_integer(char* out, std::uint64_t value);

bool valid_utf8(std::string_view text) noexcept;

// ── Shapes ──────────────────────────────────────────────────────────────────────────────────

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  bool defaulted = false;
  bool skip_default = false;

  constexpr Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  constexpr Field skip_if_default() const {
    Field f = *this;
    f.skip_default = true;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

template <class R, class... F>
struct RecordShape {
  std::string_view name;
  std::tuple<F...> fields;
  std::size_t min_len = sizeof...(F);

  constexpr RecordShape min_array(std::size_t n) const {
    RecordShape s = *this;
    s.min_len = n;
    return s;
  }
};

namespace detail {
template <class R, class... F>
struct record_of {
  using type = R;
};
template <class F0, class... F>
struct record_of<void, F0, F...> {
  using type = typename F0::Record;
};
}  // namespace detail

// record<R>(name) for a record without members; otherwise R follows from the fields.
template <class R = void, class... F>
constexpr auto record(std::string_view name, F... fields) {
  using Rec = typename detail::record_of<R, F...>::type;
  return RecordShape<Rec, F...>{name, {fields...}};
}

template <class A, class S>
struct Alt {
  using Type = A;
  std::string_view tag;
  S shape;

  constexpr Alt min_array(std::size_t n) const {
    Alt a = *this;
    a.shape.min_len = n;
    return a;
  }
};

template <class A, class... F>
constexpr Alt<A, RecordShape<A, F...>> alt(std::string_view tag, F... fields) {
  return {tag, RecordShape<A, F...>{tag, {fields...}}};
}

template <class T>
inline constexpr bool is_alt_v = false;
template <class A, class S>
inline constexpr bool is_alt_v<Alt<A, S>> = true;

// V: the type read and written; Proj: nullptr when V is the variant, else V's variant member.
template <class V, class Proj, class... A>
struct TaggedShape {
  std::string_view name;
  std::string_view tag_member;
  Proj project;
  std::tuple<A...> alts;
};

template <class V, class... A>
  requires(is_alt_v<A> && ...)
constexpr auto tagged(std::string_view name, std::string_view tag_member, A... alts) {
  return TaggedShape<V, std::nullptr_t, A...>{name, tag_member, nullptr, {alts...}};
}

template <class W, class Var, class... A>
  requires(is_alt_v<A> && ...)
constexpr auto tagged(std::string_view name, std::string_view tag_member, Var W::*member,
                      A... alts) {
  return TaggedShape<W, Var W::*, A...>{name, tag_member, member, {alts...}};
}

template <class E, std::size_t N>
struct EnumShape {
  std::string_view name;
  std::array<std::string_view, N> spellings;
  bool empty_object_unit = false;

  // Also read {"spelling": {}} as the value (besides {"spelling": null}).
  constexpr EnumShape accept_empty_object() const {
    EnumShape s = *this;
    s.empty_object_unit = true;
    return s;
  }
};

template <class E, std::size_t N>
constexpr EnumShape<E, N> enumeration(std::string_view name,
                                      const std::array<std::string_view, N>& spellings) {
  return {name, spellings};
}

template <class T>
concept HasShape = requires { codec_shape(std::type_identity<T>{}); };

// ── Error helpers (for custom readers) ──────────────────────────────────────────────────────

DecodeError missing_member(std::string_view name);
DecodeError duplicate_member(std::string_view name);
DecodeError unknown_variant(std::string_view given, std::span<const std::string_view> allowed);
DecodeError invalid_length(std::size_t got, std::size_t min, std::size_t max);
DecodeError invalid_type(In in, std::string_view expected);
DecodeError invalid_value(std::string_view got, std::string_view expected);
// How a value is named in messages: "null", "integer `5`", "string \"x\"", "object" ...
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
std::expected<std::size_t, DecodeError> variant_index(In tag,
                                                      std::span<const std::string_view> tags);
std::expected<std::size_t, DecodeError> enum_index(In in, std::span<const std::string_view> spellings,
                                                   std::string_view name, bool empty_object_unit);
std::string expected_record(std::string_view name);
std::string expected_tagged(std::string_view name);

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class Tuple, class Fn>
constexpr void for_each_indexed(const Tuple& t, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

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

template <class R, class... F, class Entries>
Status read_members(const RecordShape<R, F...>& shape, const Entries& entries, Mode mode,
                    R& out) {
  constexpr std::size_t n = sizeof...(F);
  static_assert(n <= 64, "records hold at most 64 members");
  const auto names = names_of(shape.fields);
  std::uint64_t seen = 0;
  for (const Entry& e : entries) {
    auto index = member_index(e.key, names, mode);
    if (!index) return std::unexpected(std::move(index.error()));
    if (*index == n) continue;
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if (seen & bit) return std::unexpected(duplicate_member(names[*index]));
    seen |= bit;
    auto st = with_element(shape.fields, *index,
                           [&](const auto& f) { return read_field(f, In{e.value, mode}, out); });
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
  if (items.size() < shape.min_len || items.size() > n) {
    return std::unexpected(invalid_length(items.size(), shape.min_len, n));
  }
  Status st;
  for_each_indexed(shape.fields, [&](auto i, const auto& f) {
    if (!st) return;
    if (i < items.size()) {
      st = read_value(f, In{items[i], mode}, out);
      if (!st) st.error().prepend_index(base + i);
    } else if (!member_may_be_missing(f, out)) {
      st = std::unexpected(invalid_length(items.size(), shape.min_len, n));
    }
  });
  return st;
}

template <class V, class Proj>
auto& project(const Proj& proj, V& value) {
  if constexpr (std::is_same_v<Proj, std::nullptr_t>) {
    return value;
  } else {
    return value.*proj;
  }
}
template <class V, class Proj>
const auto& project(const Proj& proj, const V& value) {
  if constexpr (std::is_same_v<Proj, std::nullptr_t>) {
    return value;
  } else {
    return value.*proj;
  }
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
      return detail::read_elements(shape, in.node.as<Node::Array>(), in.mode, out);
    default:
      return std::unexpected(invalid_type(in, detail::expected_record(shape.name)));
  }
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
        if (tag) return std::unexpected(duplicate_member(shape.tag_member));
        tag = &e.value;
      } else {
        rest.push_back(e);
      }
    }
    if (!tag) return std::unexpected(missing_member(shape.tag_member));
    auto index = detail::variant_index(In{*tag, in.mode}, tags);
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
    auto index = detail::variant_index(In{items[0], in.mode}, tags);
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

template <class T>
Decoded<T> from_json_text(std::string_view text) {
  return read<T>(parse_json(text), Mode::Text);
}

template <class T>
Decoded<T> from_json_buffered(std::string_view text) {
  return read<T>(parse_json(text), Mode::Buffered);
}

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

template <class S>
inline constexpr bool is_record_shape_v = false;
template <class R, class... F>
inline constexpr bool is_record_shape_v<RecordShape<R, F...>> = true;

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

// ── Writing ─────────────────────────────────────────────────────────────────────────────────

template <class W>
void codec_write(W& w, bool value) {
  w.boolean(value);
}
template <class W>
void codec_write(W& w, const std::string& value) {
  w.string(value);
}
template <class W>
void codec_write(W& w, std::string_view value) {
  w.string(value);
}
template <class W>
void codec_write(W& w, double value) {
  w.f64(value);
}
template <class W, std::integral I>
  requires(!std::is_same_v<I, bool>)
void codec_write(W& w, I value) {
  if constexpr (std::is_signed_v<I>) {
    w.sint(value);
  } else {
    w.uint(value);
  }
}
template <class W, class T>
void codec_write(W& w, const std::optional<T>& value) {
  if (value) {
    codec_write(w, *value);
  } else {
    w.null();
  }
}
template <class W, class T>
void codec_write(W& w, const std::vector<T>& values) {
  w.begin_array(values.size());
  for (const auto& v : values) codec_write(w, v);
  w.end_array();
}

namespace detail {
template <class M>
bool is_default(const M& v) {
  if constexpr (is_optional_v<M>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::equality_comparable<M>) {
    return v == M{};
  } else {
    return false;
  }
}

template <class W, class R, class... F>
void write_members(const RecordShape<R, F...>& shape, W& w, const R& value,
                   std::string_view tag_member = {}, std::string_view tag = {}) {
  std::size_t count = tag_member.empty() ? 0 : 1;
  auto written = [&](const auto& f) { return !(f.skip_default && is_default(value.*f.member)); };
  for_each_indexed(shape.fields, [&](auto, const auto& f) { count += written(f) ? 1 : 0; });
  w.begin_record(count);
  if (!tag_member.empty()) {
    w.member(tag_member);
    w.string(tag);
  }
  for_each_indexed(shape.fields, [&](auto, const auto& f) {
    if (!written(f)) return;
    w.member(f.name);
    codec_write(w, value.*f.member);
  });
  w.end_record();
}
}  // namespace detail

template <class W, class R, class... F>
void write_shape(const RecordShape<R, F...>& shape, W& w, const R& value) {
  detail::write_members(shape, w, value);
}

template <class W, class V, class Proj, class... A>
void write_shape(const TaggedShape<V, Proj, A...>& shape, W& w, const V& value) {
  const auto& var = detail::project<V>(shape.project, value);
  detail::for_each_indexed(shape.alts, [&](auto, const auto& a) {
    using AltT = std::remove_cvref_t<decltype(a)>;
    if (const auto* held = std::get_if<typename AltT::Type>(&var)) {
      detail::write_members(a.shape, w, *held, shape.tag_member, a.tag);
    }
  });
}

template <class W, class E, std::size_t N>
void write_shape(const EnumShape<E, N>& shape, W& w, E value) {
  const auto index = static_cast<std::size_t>(value);
  w.string(index < N ? shape.spellings[index] : std::string_view{});
}

template <class W, class T>
  requires HasShape<T>
void codec_write(W& w, const T& value) {
  static constexpr auto shape = codec_shape(std::type_identity<T>{});
  write_shape(shape, w, value);
}

namespace detail {
template <class W, class T, class Option>
std::string written(const T& value, Option option) {
  std::string out;
  W w(out, option);
  codec_write(w, value);
  return out;
}
}  // namespace detail

template <class T>
std::string to_json(const T& value, Style style = Style::Compact) {
  return detail::written<JsonWriter>(value, style);
}

template <class T>
std::string to_msgpack(const T& value, MsgPackForm form = MsgPackForm::Named) {
  return detail::written<MsgPackWriter>(value, form);
}

// ── Enumerations ────────────────────────────────────────────────────────────────────────────

template <class E>
  requires std::is_enum_v<E> && HasShape<E>
constexpr std::string_view spelling(E value) {
  constexpr auto shape = codec_shape(std::type_identity<E>{});
  const auto index = static_cast<std::size_t>(value);
  return index < shape.spellings.size() ? shape.spellings[index] : std::string_view{};
}

template <class E>
  requires std::is_enum_v<E> && HasShape<E>
constexpr std::optional<E> parse_spelling(std::string_view text) {
  constexpr auto shape = codec_shape(std::type_identity<E>{});
  for (std::size_t i = 0; i < shape.spellings.size(); ++i) {
    if (shape.spellings[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace vellumdock::db::types::codec
