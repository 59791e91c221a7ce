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
//   // read: one function per input. A document keeps the last occurrence of a member given
//   // twice (also parsed text read in Mode::Document: command arguments, the store's files);
//   // JSON text, buffered content and MessagePack fail on it; buffered content and MessagePack
//   // also take a variant's position as its tag.
//   codec::Decoded<ColumnMeta> a = codec::from_json_value<ColumnMeta>(doc);      // json_value.hpp
//   codec::Decoded<ColumnMeta> a2 = codec::read<ColumnMeta>(*codec::parse_json(text), codec::Mode::Document);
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
// `record(...).object_only()` refuses the array form (a type error); `.length_names_struct()`
// words a wrong length "invalid length 6, expected struct Name with 5 elements";
// `.refuse_repeats()` fails on a member given twice in documents too.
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
// are listed here; list them in declaration order. `tagged(...).spelled_tag_only()` takes only
// a spelling as its own tag, in every mode.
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
#include "codec/json_writer.hpp"
#include "codec/msgpack.hpp"
#include "codec/reading.hpp"
#include "codec/shapes.hpp"
#include "codec/writing.hpp"
