/*
 * Turns C++ values into calls on a writer W by overload. Scalars map to one call, while optionals
 * and vectors recurse into their contents. A type with a codec_shape goes through write_shape,
 * where records and tagged alternatives meet in write_members, which calls codec_write again for
 * the members it keeps. Sizes are announced before contents, so what is left out must be settled
 * before a record begins.
 */
#pragma once
// Writing records through any writer with the common calls (codec/codec.hpp has the usage).
#include "codec/shapes.hpp"

namespace vellumdock::codec {

// Every writer offers the same calls, so codec_write is written once for all of them:
//   null boolean uint sint f64 string | begin_array(n) end_array | begin_map(n) key end_map
//   | begin_record(n) member end_record   (n: the number of elements / members that follow)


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
// Takes char types too, so a char is written as a number and not as text.
template <class W, std::integral I>
  requires(!std::is_same_v<I, bool>)
void codec_write(W& w, I value) {
  if constexpr (std::is_signed_v<I>) {
    w.sint(value);
  } else {
    w.uint(value);
  }
}
// Nesting is flattened: an empty outer optional and an empty inner one both come out as null.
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
// The order of the tests matters: an optional counts as default only when it holds nothing, so one
// holding 0 or "" is still written. A type that fits no test is never skipped.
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
  auto skipped = [&](const auto& f) { return f.skip_default && is_default(value.*f.member); };
  // Positional records are read by place, so only a trailing run of defaults may be left out.
  bool positional = false;
  // A writer without positional() is treated as one that writes names.
  if constexpr (requires { w.positional(); }) positional = w.positional();
  std::size_t kept_prefix = 0;
  if (positional) {
    for_each_indexed(shape.fields, [&](auto i, const auto& f) {
      if (!skipped(f)) kept_prefix = i + 1;
    });
  }
  // Take members a, b, c where only b is a skippable default: by name, a and c are written; by
  // position, kept_prefix is 3 and b is written too. If c is skippable as well, kept_prefix is 1
  // and only a remains.
  auto written = [&](std::size_t i, const auto& f) {
    return positional ? i < kept_prefix : !skipped(f);
  };
  std::size_t count = tag_member.empty() ? 0 : 1;
  // Counts with the same test as the writing loop below, so the announced number matches the
  // members that follow, tag included.
  for_each_indexed(shape.fields, [&](auto i, const auto& f) { count += written(i, f) ? 1 : 0; });
  w.begin_record(count);
  if (!tag_member.empty()) {
    w.member(tag_member);
    w.string(tag);
  }
  for_each_indexed(shape.fields, [&](auto i, const auto& f) {
    if (!written(i, f)) return;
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
    // Alternatives are matched by type, not by index. A held type that has no alt in the shape
    // writes nothing.
    if (const auto* held = std::get_if<typename AltT::Type>(&var)) {
      detail::write_members(a.shape, w, *held, shape.tag_member, a.tag);
    }
  });
}

template <class W, class E, std::size_t N>
void write_shape(const EnumShape<E, N>& shape, W& w, E value) {
  // The enumerator's value is the index into spellings, so enumerators must run from 0 in that
  // order.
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
// Nothing is flushed after codec_write, so W must have put its whole output in out by then.
template <class W, class T, class Option>
std::string written(const T& value, Option option) {
  std::string out;
  W w(out, option);
  codec_write(w, value);
  return out;
}
}  // namespace detail

}  // namespace vellumdock::codec
