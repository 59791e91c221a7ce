/*
 * Turns JSON members and failed tool runs into the vault types. The HashiCorp code passes a
 * secret's object to object_fields and can then pick one entry with field_value, which searches by
 * the id set here. Both that code and the name test rely on the same case-sensitive substring
 * search.
 */
#include "db/vaults/fields.hpp"

#include <utility>

#include "text/unicode.hpp"

namespace vellumdock::db::vaults {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool concealed_name(std::string_view name) {
  const std::string lower = text::to_lower_full(name);
  return contains(lower, "password") || contains(lower, "secret") || contains(lower, "token");
}

std::string member_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Compact form, so 5432 gives "5432" and null gives "null". The replace handler substitutes
  // invalid UTF-8 inside strings, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<types::VaultField> object_fields(const nlohmann::ordered_json& object, std::string_view reference_prefix) {
  std::vector<types::VaultField> fields;
  if (!object.is_object()) return fields;
  fields.reserve(object.size());
  for (const auto& [name, member] : object.items()) {
    types::VaultField field;
    field.id = name;
    field.label = name;
    field.value = member_text(member);
    field.concealed = concealed_name(name);
    std::string reference(reference_prefix);
    reference += '#';
    reference += name;
    field.reference = std::move(reference);
    fields.push_back(std::move(field));
  }
  return fields;
}

std::optional<std::string> field_value(types::VaultItemDetail& detail, std::string_view id) {
  for (auto& field : detail.fields) {
    // The value is moved out of `detail`, so ask for an id once. The first match ends the search
    // even when it has no value.
    if (field.id == id) return field.value ? std::optional<std::string>(std::move(*field.value)) : std::nullopt;
  }
  return std::nullopt;
}

types::VaultAuthStatus failed_check(types::VaultProvider provider, std::string display, types::VaultAuthState otherwise) {
  // Chosen before the return moves `display` away.
  const auto state = contains(display, "CLI not found") ? types::VaultAuthState::Unavailable : otherwise;
  return {provider, state, std::move(display)};
}

}  // namespace vellumdock::db::vaults
