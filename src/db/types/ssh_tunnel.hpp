#pragma once
// How a connection reaches its database through an SSH server. The SSH secrets themselves are
// never members: a connect request carries them beside the record, the keychain keeps them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "codec/codec.hpp"

namespace vellumdock::db::types {

// Where the SSH login password lives. Written as a tagged object holding only `kind`.
enum class SshPasswordStorage : std::uint8_t { Keychain = 0, Prompt = 1 };
inline constexpr std::array<std::string_view, 2> ssh_password_storage_spellings{"keychain",
                                                                                "prompt"};

// Where the passphrase of a private-key file lives. Written like SshPasswordStorage.
enum class SshPassphraseStorage : std::uint8_t { None = 0, Keychain = 1, Prompt = 2 };
inline constexpr std::array<std::string_view, 3> ssh_passphrase_storage_spellings{
    "none", "keychain", "prompt"};

// The alternatives of SshAuth. They stand outside it so that they are complete (and default
// constructible) where the variant is declared.
struct SshPasswordAuth {
  SshPasswordStorage storage = SshPasswordStorage::Keychain;
};
// `path` may start with "~" or hold environment variables; the tunnel expands them.
struct SshPrivateKeyAuth {
  std::string path;
  SshPassphraseStorage passphraseStorage = SshPassphraseStorage::None;
};
// The identities of the running SSH agent.
struct SshAgentAuth {};

struct SshAuth {
  using Password = SshPasswordAuth;
  using PrivateKey = SshPrivateKeyAuth;
  using Agent = SshAgentAuth;

  using Variant = std::variant<Password, PrivateKey, Agent>;
  Variant value;

  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value);
  }
};

struct SshTunnelConfig {
  std::string host;
  std::uint16_t port = 0;  // no default: the command line fills in 22
  std::string user;
  SshAuth auth;
  // "SHA256:" and the unpadded base64 of the server's public-key digest; absent: nothing pinned.
  std::optional<std::string> hostKeyFingerprint;
};

// The two storages are tagged objects without members ({"kind":"prompt"}, or ["prompt"]).
codec::Status codec_read(codec::In in, SshPasswordStorage& out);
codec::Status codec_read(codec::In in, SshPassphraseStorage& out);

namespace detail {
template <class W>
void write_kind_only(W& w, std::string_view kind) {
  w.begin_record(1);
  w.member("kind");
  w.string(kind);
  w.end_record();
}
}  // namespace detail

template <class W>
void codec_write(W& w, SshPasswordStorage value) {
  detail::write_kind_only(w, ssh_password_storage_spellings[static_cast<std::size_t>(value)]);
}
template <class W>
void codec_write(W& w, SshPassphraseStorage value) {
  detail::write_kind_only(w, ssh_passphrase_storage_spellings[static_cast<std::size_t>(value)]);
}

constexpr auto codec_shape(std::type_identity<SshAuth>) {
  using A = SshAuth;
  return codec::tagged<A>(
      "SshAuth", "kind", &A::value,
      codec::alt<A::Password>("password", codec::field("storage", &A::Password::storage)),
      codec::alt<A::PrivateKey>(
          "privateKey", codec::field("path", &A::PrivateKey::path),
          codec::field("passphraseStorage", &A::PrivateKey::passphraseStorage)),
      codec::alt<A::Agent>("agent"));
}

constexpr auto codec_shape(std::type_identity<SshTunnelConfig>) {
  using T = SshTunnelConfig;
  return codec::record(
             "SshTunnelConfig", codec::field("host", &T::host), codec::field("port", &T::port),
             codec::field("user", &T::user), codec::field("auth", &T::auth),
             codec::field("hostKeyFingerprint", &T::hostKeyFingerprint).skip_if_default())
      .min_array(4);
}

}  // namespace vellumdock::db::types
