#pragma once
// Small records that use every member policy of the codec, for the codec tests.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "db/types/schema.hpp"

namespace vellumdock::db::types::samples {

namespace codec = vellumdock::codec;

struct Pair {
  std::int64_t a = 0;
};
constexpr auto codec_shape(std::type_identity<Pair>) {
  return codec::record("Pair", codec::field("a", &Pair::a));
}

// Required members, an optional written as null, optionals left out, defaults and a list.
struct Conn {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> ssl;    // null when absent
  std::optional<std::uint32_t> order;  // left out when absent
  bool hidden = false;               // may be missing; written only when true
  std::vector<std::string> tags;     // may be missing; left out when empty
};
constexpr auto codec_shape(std::type_identity<Conn>) {
  return codec::record("Conn", codec::field("id", &Conn::id), codec::field("port", &Conn::port),
                       codec::field("ssl", &Conn::ssl),
                       codec::field("order", &Conn::order).skip_if_default(),
                       codec::field("hidden", &Conn::hidden).or_default().skip_if_default(),
                       codec::field("tags", &Conn::tags).or_default().skip_if_default())
      .min_array(3);
}

enum class Shape : std::uint8_t { Circle, Square, Hex };
inline constexpr std::array<std::string_view, 3> shape_spellings{"circle", "square", "hex"};
constexpr auto codec_shape(std::type_identity<Shape>) {
  return codec::enumeration<Shape>("Shape", shape_spellings).accept_empty_object();
}

struct PaintNone {};
struct PaintIcon {
  std::string name;
  std::optional<std::string> color;
};
struct PaintShape {
  Shape shape = Shape::Circle;
  std::optional<std::string> color;
};
using Paint = std::variant<PaintNone, PaintIcon, PaintShape>;
constexpr auto codec_shape(std::type_identity<Paint>) {
  return codec::tagged<Paint>(
      "Paint", "kind", codec::alt<PaintNone>("none"),
      codec::alt<PaintIcon>("icon", codec::field("name", &PaintIcon::name),
                            codec::field("color", &PaintIcon::color).skip_if_default())
          .min_array(1),
      codec::alt<PaintShape>("shape", codec::field("shape", &PaintShape::shape),
                             codec::field("color", &PaintShape::color).skip_if_default())
          .min_array(1));
}

// A recursive variant behind a wrapper, with a JSON value member.
struct Tree;
struct Leaf {
  nlohmann::ordered_json value;
};
struct Group {
  std::string op;
  std::vector<Tree> children;
};
struct Tree {
  std::variant<Leaf, Group> node;
};
constexpr auto codec_shape(std::type_identity<Tree>) {
  return codec::tagged<Tree>("Tree", "type", &Tree::node,
                             codec::alt<Leaf>("leaf", codec::field("value", &Leaf::value)),
                             codec::alt<Group>("group", codec::field("op", &Group::op),
                                               codec::field("children", &Group::children)));
}

// Everything at once, for the fuzz run and the indented golden file.
struct Doc {
  Conn conn;
  std::optional<Paint> paint;
  std::vector<Tree> trees;
  std::vector<ColumnMeta> columns;
  double ratio = 0;
  std::vector<nlohmann::ordered_json> rows;
};
constexpr auto codec_shape(std::type_identity<Doc>) {
  return codec::record("Doc", codec::field("conn", &Doc::conn), codec::field("paint", &Doc::paint),
                       codec::field("trees", &Doc::trees).or_default(),
                       codec::field("columns", &Doc::columns), codec::field("ratio", &Doc::ratio),
                       codec::field("rows", &Doc::rows).or_default());
}

}  // namespace vellumdock::db::types::samples
