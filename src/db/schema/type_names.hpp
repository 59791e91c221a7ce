#pragma once
// Exact-name tables of the type classifiers: each row maps "|"-separated names to one class.
#include <optional>
#include <span>
#include <string_view>

namespace vellumdock::db::schema {

template <class Kind>
struct NamedKinds {
  Kind kind;
  std::string_view names;  // "int|integer|smallint"
};

// The class of the first row listing `name` exactly (byte for byte), or nothing. Compares in
// place, without copying.
template <class Kind>
constexpr std::optional<Kind> find_kind(std::span<const NamedKinds<Kind>> table,
                                        std::string_view name) {
  for (const auto& row : table) {
    std::string_view rest = row.names;
    while (true) {
      const auto bar = rest.find('|');
      if (rest.substr(0, bar) == name) return row.kind;
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  return std::nullopt;
}

}  // namespace vellumdock::db::schema
