#pragma once
// Stored Neon credentials and imported Neon projects (kept in "connections.json").
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "codec/codec.hpp"
#include "db/types/connection_paint.hpp"

namespace vellumdock::db::types {

// A Neon management-API key as stored. The key itself lives in the keychain under `id`.
struct NeonCredential {
  std::string id;
  std::string label;
  std::string authMethod;  // as the Neon API reported it
  std::string accountId;
  std::optional<std::string> orgName;  // for an organisation's key
};

constexpr auto codec_shape(std::type_identity<NeonCredential>) {
  using C = NeonCredential;
  return codec::record("NeonCredential", codec::field("id", &C::id),
                       codec::field("label", &C::label),
                       codec::field("authMethod", &C::authMethod),
                       codec::field("accountId", &C::accountId),
                       codec::field("orgName", &C::orgName).skip_if_default())
      .min_array(4);
}

// A Neon project imported under a credential, with its sidebar entry's look and place.
struct NeonProject {
  std::string id;
  std::string credentialId;
  std::string neonProjectId;
  std::string name;
  std::string region;
  std::optional<std::string> orgId;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<BadgeConfig> badge;
  std::optional<std::string> folderId;
  std::optional<std::uint32_t> order;
  std::vector<std::string> syncedBranchIds;  // branches kept as saved connections, in order
};

constexpr auto codec_shape(std::type_identity<NeonProject>) {
  using P = NeonProject;
  return codec::record("NeonProject", codec::field("id", &P::id),
                       codec::field("credentialId", &P::credentialId),
                       codec::field("neonProjectId", &P::neonProjectId),
                       codec::field("name", &P::name), codec::field("region", &P::region),
                       codec::field("orgId", &P::orgId).skip_if_default(),
                       codec::field("color", &P::color).skip_if_default(),
                       codec::field("icon", &P::icon).skip_if_default(),
                       codec::field("badge", &P::badge).skip_if_default(),
                       codec::field("folderId", &P::folderId).skip_if_default(),
                       codec::field("order", &P::order).skip_if_default(),
                       // always written, an empty list as []
                       codec::field("syncedBranchIds", &P::syncedBranchIds).or_default())
      .min_array(5);
}

}  // namespace vellumdock::db::types
