#pragma once
// How a sidebar entry looks (paint, badge) and the sidebar folders.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "codec/codec.hpp"

namespace vellumdock::db::types {

enum class ShapeKind : std::uint8_t { Circle = 0, Square = 1, Triangle = 2, Hex = 3, Diamond = 4 };
inline constexpr std::array<std::string_view, 5> shape_kind_spellings{"circle", "square",
                                                                      "triangle", "hex", "diamond"};

// Also read from {"hex": null} and {"hex": {}}.
constexpr auto codec_shape(std::type_identity<ShapeKind>) {
  return codec::enumeration<ShapeKind>("ShapeKind", shape_kind_spellings).accept_empty_object();
}

// The marker drawn beside a saved connection. Icon names and colours are the interface's; they
// are kept as given.
struct ConnectionPaint {
  struct None {};
  struct Icon {
    std::string name;
    std::optional<std::string> color;
  };
  struct Shape {
    ShapeKind shape = ShapeKind::Circle;
    std::optional<std::string> color;
  };

  using Variant = std::variant<None, Icon, Shape>;
  Variant value;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

constexpr auto codec_shape(std::type_identity<ConnectionPaint>) {
  using P = ConnectionPaint;
  return codec::tagged<P>(
      "ConnectionPaint", "kind", &P::value, codec::alt<P::None>("none"),
      codec::alt<P::Icon>("icon", codec::field("name", &P::Icon::name),
                          codec::field("color", &P::Icon::color).skip_if_default())
          .min_array(1),
      codec::alt<P::Shape>("shape", codec::field("shape", &P::Shape::shape),
                           codec::field("color", &P::Shape::color).skip_if_default())
          .min_array(1));
}

// A short label shown with a saved connection or an imported Neon project.
struct BadgeConfig {
  std::string label;  // may be empty
  std::optional<std::string> color;
};

constexpr auto codec_shape(std::type_identity<BadgeConfig>) {
  return codec::record("BadgeConfig", codec::field("label", &BadgeConfig::label),
                       codec::field("color", &BadgeConfig::color).skip_if_default())
      .min_array(1);
}

// One sidebar folder; folders nest through `parentId`.
struct ConnectionFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parentId;  // absent: a top-level folder
  std::uint32_t order = 0;              // kept as given; nothing here sorts by it
};

constexpr auto codec_shape(std::type_identity<ConnectionFolder>) {
  using F = ConnectionFolder;
  return codec::record("ConnectionFolder", codec::field("id", &F::id),
                       codec::field("name", &F::name),
                       codec::field("parentId", &F::parentId).skip_if_default(),
                       codec::field("order", &F::order).or_default())
      .min_array(2);
}

}  // namespace vellumdock::db::types
