#pragma once
// Where the database password of a saved connection lives. Never the password itself.
#include <string>
#include <type_traits>
#include <variant>

#include "codec/codec.hpp"

namespace vellumdock::db::types {

struct PasswordStorage {
  struct None {
    bool operator==(const None&) const = default;
  };
  // The database needs no password: an empty one is used.
  struct NotRequired {
    bool operator==(const NotRequired&) const = default;
  };
  // The saved connection's own `password` member.
  struct Plaintext {
    bool operator==(const Plaintext&) const = default;
  };
  // The keychain entry under the connection's id.
  struct Keychain {
    bool operator==(const Keychain&) const = default;
  };
  struct Onepassword {
    std::string secretRef;
    bool operator==(const Onepassword&) const = default;
  };
  struct Bitwarden {
    std::string itemId;
    std::string fieldId;
    bool operator==(const Bitwarden&) const = default;
  };
  struct Hashicorp {
    std::string addr;
    std::string mount;
    std::string path;
    std::string key;
    bool operator==(const Hashicorp&) const = default;
  };
  struct Aws {
    std::string profile;
    std::string region;
    std::string secretId;
    std::string key;
    bool operator==(const Aws&) const = default;
  };

  // Same order as the `kind` spellings (the variants' positions).
  using Variant = std::variant<None, NotRequired, Plaintext, Keychain, Onepassword, Bitwarden,
                               Hashicorp, Aws>;
  Variant value;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
  // Same variant and, for the vault variants, byte-equal members.
  bool operator==(const PasswordStorage&) const = default;
};

constexpr auto codec_shape(std::type_identity<PasswordStorage>) {
  using S = PasswordStorage;
  return codec::tagged<S>(
      "PasswordStorage", "kind", &S::value, codec::alt<S::None>("none"),
      codec::alt<S::NotRequired>("not_required"), codec::alt<S::Plaintext>("plaintext"),
      codec::alt<S::Keychain>("keychain"),
      codec::alt<S::Onepassword>("onepassword", codec::field("secretRef", &S::Onepassword::secretRef)),
      codec::alt<S::Bitwarden>("bitwarden", codec::field("itemId", &S::Bitwarden::itemId),
                               codec::field("fieldId", &S::Bitwarden::fieldId)),
      codec::alt<S::Hashicorp>("hashicorp", codec::field("addr", &S::Hashicorp::addr),
                               codec::field("mount", &S::Hashicorp::mount),
                               codec::field("path", &S::Hashicorp::path),
                               codec::field("key", &S::Hashicorp::key)),
      codec::alt<S::Aws>("aws", codec::field("profile", &S::Aws::profile),
                         codec::field("region", &S::Aws::region),
                         codec::field("secretId", &S::Aws::secretId),
                         codec::field("key", &S::Aws::key)));
}

}  // namespace vellumdock::db::types
