#pragma once
// Record shapes: how a record, tagged variant or enumeration names its members, and the
// error a reader gives. Include codec/codec.hpp for the readers and writers.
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

namespace vellumdock::codec {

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
  bool objects_only = false;
  bool struct_length = false;
  bool repeats_fail = false;

  constexpr RecordShape min_array(std::size_t n) const {
    RecordShape s = *this;
    s.min_len = n;
    return s;
  }
  // Read from an object only: the array form is a type error (outside documents, such as a
  // tool's answer, whose arrays must not pass for records).
  constexpr RecordShape object_only() const {
    RecordShape s = *this;
    s.objects_only = true;
    return s;
  }
  // An array of the wrong length names the record and all its members: "invalid length 6,
  // expected struct Name with 5 elements" (also where `min_array` lets fewer pass).
  constexpr RecordShape length_names_struct() const {
    RecordShape s = *this;
    s.struct_length = true;
    return s;
  }
  // A member given twice fails in Document mode as well (only this record's own members).
  constexpr RecordShape refuse_repeats() const {
    RecordShape s = *this;
    s.repeats_fail = true;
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

namespace detail {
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

// The variant a tagged shape reads and writes: the value itself, or its variant member.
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
  bool spelled_only = false;

  // The tag is a spelling in every mode: buffered content takes no position for it (its
  // members still read as buffered content).
  constexpr TaggedShape spelled_tag_only() const {
    TaggedShape s = *this;
    s.spelled_only = true;
    return s;
  }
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


}  // namespace vellumdock::codec
