#pragma once
// Where a saved connection came from. Holds no secret.
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "codec/codec.hpp"
#include "db/types/vault.hpp"

namespace vellumdock::db::types {

struct ConnectionSource {
  // Entered by hand in the interface.
  struct Direct {};
  // Created from a command-line request.
  struct Cli {};
  // A database container of the local Docker engine.
  struct Docker {
    std::string containerId;
    std::optional<std::string> service;
  };
  struct Onepassword {
    std::string itemId;
    VaultFieldMap fieldMap;
  };
  struct Bitwarden {
    std::string itemId;
    VaultFieldMap fieldMap;
  };
  struct Hashicorp {
    std::string path;
    VaultFieldMap fieldMap;
  };
  struct Aws {
    std::string secretId;
    VaultFieldMap fieldMap;
  };
  struct NeonBranch {
    std::string projectId;
    std::string branchId;
    std::optional<std::string> parentBranchId;
    std::optional<std::string> endpointId;
  };

  // Same order as the `kind` spellings: buffered content may give the position as the tag.
  using Variant = std::variant<Direct, Cli, Docker, Onepassword, Bitwarden, Hashicorp, Aws,
                               NeonBranch>;
  Variant value;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value);
  }
};

constexpr auto codec_shape(std::type_identity<ConnectionSource>) {
  using S = ConnectionSource;
  return codec::tagged<S>(
      "ConnectionSource", "kind", &S::value, codec::alt<S::Direct>("direct"),
      codec::alt<S::Cli>("cli"),
      // `service` is written as null when absent.
      codec::alt<S::Docker>("docker", codec::field("containerId", &S::Docker::containerId),
                            codec::field("service", &S::Docker::service))
          .min_array(1),
      codec::alt<S::Onepassword>("onepassword", codec::field("itemId", &S::Onepassword::itemId),
                                 codec::field("fieldMap", &S::Onepassword::fieldMap)),
      codec::alt<S::Bitwarden>("bitwarden", codec::field("itemId", &S::Bitwarden::itemId),
                               codec::field("fieldMap", &S::Bitwarden::fieldMap)),
      codec::alt<S::Hashicorp>("hashicorp", codec::field("path", &S::Hashicorp::path),
                               codec::field("fieldMap", &S::Hashicorp::fieldMap)),
      codec::alt<S::Aws>("aws", codec::field("secretId", &S::Aws::secretId),
                         codec::field("fieldMap", &S::Aws::fieldMap)),
      // `parentBranchId` is written as null when absent, `endpointId` left out.
      codec::alt<S::NeonBranch>(
          "neonBranch", codec::field("projectId", &S::NeonBranch::projectId),
          codec::field("branchId", &S::NeonBranch::branchId),
          codec::field("parentBranchId", &S::NeonBranch::parentBranchId),
          codec::field("endpointId", &S::NeonBranch::endpointId).skip_if_default())
          .min_array(3));
}

}  // namespace vellumdock::db::types
