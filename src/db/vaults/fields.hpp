#pragma once
// What the providers share when they turn a tool's answer into vault fields: the fields of a JSON
// object secret (HashiCorp data, an AWS secret string), the concealed test on a key's name, the
// look-up of one field's value, and the reading of a failed sign-in check.
//
//   detail.fields = vaults::object_fields(data, "secret/app/db");   // references "secret/app/db#{key}"
//   if (auto v = vaults::field_value(detail, key)) return *v;
//
// Pure; no lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/types/vault.hpp"

namespace vellumdock::db::vaults {

bool contains(std::string_view text, std::string_view word);

// True when the name, lower-cased, holds "password", "secret" or "token".
bool concealed_name(std::string_view name);

// A member's value as a field value: a JSON string's text, anything else its compact JSON.
std::string member_text(const nlohmann::ordered_json& value);

// One field per member of `object`, in the text's order: id and label the name, the value as
// member_text, concealed by concealed_name, reference "{reference_prefix}#{name}". Nothing for a
// value that is not an object.
std::vector<types::VaultField> object_fields(const nlohmann::ordered_json& object, std::string_view reference_prefix);

// The value of the first field whose id is `id`; none when there is no such field or it has no value.
std::optional<std::string> field_value(types::VaultItemDetail& detail, std::string_view id);

// The state of a sign-in check whose tool run failed with `display`: unavailable when the text
// holds "CLI not found", else `otherwise`; the detail is the whole text.
types::VaultAuthStatus failed_check(types::VaultProvider provider, std::string display, types::VaultAuthState otherwise);

}  // namespace vellumdock::db::vaults
