#pragma once
// Vault records: the outside secret managers, their sign-in state, item summaries and details
// (written to the interface, every member always, an absent text as null), and the field map of a
// connection imported from a vault item.
//
//   codec::to_json(VaultAuthStatus{VaultProvider::Aws, VaultAuthState::Unauthenticated, {}})
//     // {"provider":"aws","state":"unauthenticated","detail":null}
//   codec::from_json_text<VaultProvider>("\"aws\"")   // "AWS", "vault": unknown-variant error
//                                                      // listing the four names in order
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/codec.hpp"

namespace vellumdock::db::types {

// For each setting of a connection imported from a vault item, the id of the item's field that
// supplies it (empty: no field chosen). `port` names a field too, so it is text like the rest.
struct VaultFieldMap {
  std::string host;
  std::string port;
  std::string database;
  std::string user;
  std::string password;
};

// All five members required and always written; also read from an array of exactly five texts.
constexpr auto codec_shape(std::type_identity<VaultFieldMap>) {
  return codec::record("VaultFieldMap", codec::field("host", &VaultFieldMap::host),
                       codec::field("port", &VaultFieldMap::port),
                       codec::field("database", &VaultFieldMap::database),
                       codec::field("user", &VaultFieldMap::user),
                       codec::field("password", &VaultFieldMap::password));
}

enum class VaultProvider : std::uint8_t { Onepassword, Bitwarden, Hashicorp, Aws };

inline constexpr std::array<std::string_view, 4> vault_provider_spellings{"onepassword", "bitwarden", "hashicorp",
                                                                          "aws"};

constexpr auto codec_shape(std::type_identity<VaultProvider>) {
  return codec::enumeration<VaultProvider>("VaultProvider", vault_provider_spellings);
}

enum class VaultAuthState : std::uint8_t { Unavailable, Unauthenticated, Locked, Authenticated, Error };

inline constexpr std::array<std::string_view, 5> vault_auth_state_spellings{"unavailable", "unauthenticated", "locked",
                                                                            "authenticated", "error"};

constexpr auto codec_shape(std::type_identity<VaultAuthState>) {
  return codec::enumeration<VaultAuthState>("VaultAuthState", vault_auth_state_spellings);
}

struct VaultAuthStatus {
  VaultProvider provider = VaultProvider::Onepassword;
  VaultAuthState state = VaultAuthState::Unavailable;
  std::optional<std::string> detail;  // the signed-in identity, or why the state is what it is
  bool operator==(const VaultAuthStatus&) const = default;
};

constexpr auto codec_shape(std::type_identity<VaultAuthStatus>) {
  return codec::record("VaultAuthStatus", codec::field("provider", &VaultAuthStatus::provider),
                       codec::field("state", &VaultAuthStatus::state),
                       codec::field("detail", &VaultAuthStatus::detail));
}

struct VaultItemSummary {
  std::string id;
  std::string title;
  VaultProvider provider = VaultProvider::Onepassword;
  std::optional<std::string> group;
  std::optional<std::string> updated_at;
  bool operator==(const VaultItemSummary&) const = default;
};

constexpr auto codec_shape(std::type_identity<VaultItemSummary>) {
  return codec::record("VaultItemSummary", codec::field("id", &VaultItemSummary::id),
                       codec::field("title", &VaultItemSummary::title),
                       codec::field("provider", &VaultItemSummary::provider),
                       codec::field("group", &VaultItemSummary::group),
                       codec::field("updated_at", &VaultItemSummary::updated_at));
}

struct VaultField {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> value;
  bool concealed = false;
  std::optional<std::string> reference;  // fetches this one value later on its own
  bool operator==(const VaultField&) const = default;
};

constexpr auto codec_shape(std::type_identity<VaultField>) {
  return codec::record("VaultField", codec::field("id", &VaultField::id), codec::field("label", &VaultField::label),
                       codec::field("value", &VaultField::value),
                       codec::field("concealed", &VaultField::concealed),
                       codec::field("reference", &VaultField::reference));
}

struct VaultItemDetail {
  std::string id;
  std::string title;
  VaultProvider provider = VaultProvider::Onepassword;
  std::vector<VaultField> fields;
  bool operator==(const VaultItemDetail&) const = default;
};

constexpr auto codec_shape(std::type_identity<VaultItemDetail>) {
  return codec::record("VaultItemDetail", codec::field("id", &VaultItemDetail::id),
                       codec::field("title", &VaultItemDetail::title),
                       codec::field("provider", &VaultItemDetail::provider),
                       codec::field("fields", &VaultItemDetail::fields));
}

}  // namespace vellumdock::db::types
