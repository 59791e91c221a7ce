#pragma once
// Secrets in the operating system's keychain (the Secret Service on the session bus).
//
//   credentials::store_secret(conn.id, SecretKind::DatabasePassword, password);   // Result<void>
//   auto pw = credentials::retrieve_secret(conn.id, SecretKind::SshPassword);     // Result<std::string>
//   credentials::delete_secret(id, SecretKind::NeonApiKey);   // a missing entry is success
//   credentials::delete_all_secrets_for(conn.id);             // the three connection kinds, quietly
//   auto db_pw = credentials::resolve_password(saved);        // by the record's PasswordStorage
//
// Every call is one blocking round trip on the calling thread, bounded by keychain_timeout():
// a keychain that does not answer (for instance one waiting on an unlock prompt) fails the call
// instead of hanging it. Without a session bus the calls fail at once; no bus is ever launched.
// Failures are AppError::InvalidParameter "Keychain error: {}". Secrets are never logged.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/types/connection.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::credentials {

enum class SecretKind : std::uint8_t {
  DatabasePassword,  // service "vellumdock", account: the connection id
  SshPassword,       // service "vellumdock-ssh", account "{id}:password"
  SshKeyPassphrase,  // service "vellumdock-ssh", account "{id}:passphrase"
  NeonApiKey,        // service "vellumdock-neon", account: the Neon credential id
};

std::string_view service(SecretKind kind) noexcept;
std::string account(SecretKind kind, std::string_view id);

// Creates or replaces the entry. A secret holding NUL is refused before the keychain is asked:
// InvalidParameter "secret must not contain a NUL character".
types::Result<void> store_secret(std::string_view id, SecretKind kind, std::string_view secret);
// The stored text; a missing entry fails with "No matching entry found in secure storage".
types::Result<std::string> retrieve_secret(std::string_view id, SecretKind kind);
// Removes the entry; a missing one counts as removed.
types::Result<void> delete_secret(std::string_view id, SecretKind kind);
// Database password, SSH password and SSH key passphrase of a connection, each failure ignored.
void delete_all_secrets_for(std::string_view connection_id);

// The database password that the record's PasswordStorage names. Blocking (the keychain call):
// callers on the runtime run it on the blocking pool.
//   none          InvalidParameter "No password saved for this connection"
//   not_required  "" (whatever the record's `password` holds)
//   plaintext     the record's `password` (an empty one too); absent: InvalidParameter "No
//                 password stored for this connection"
//   keychain      retrieve_secret(id, DatabasePassword), its error unchanged
//   bitwarden     InvalidParameter "Bitwarden session expired. Please unlock Bitwarden and
//                 reconnect. (item: {}, field: {})"
//   hashicorp     InvalidParameter "HashiCorp Vault session expired. Please re-authenticate.
//                 (path: {mount}/{path}#{key}, addr: {addr})"
//   onepassword, aws  InvalidParameter "Passwords kept in {1Password|AWS Secrets Manager} are not
//                 available in this build yet"
types::Result<std::string> resolve_password(const types::SavedConnection& conn);

// How long one keychain call may take (default 30 s: long enough for a person to answer an
// unlock prompt).
std::chrono::milliseconds keychain_timeout() noexcept;
void set_keychain_timeout(std::chrono::milliseconds timeout) noexcept;

}  // namespace vellumdock::db::credentials
