#pragma once
// HashiCorp Vault through the `vault` tool: the token check, the keys at a KV mount's root, one
// secret's keys (versions 1 and 2 of the engine) and one key's value. The address and the token
// reach the tool only in its environment (VAULT_ADDR, then VAULT_TOKEN).
//
//   auto status = hashicorp::check_auth(ctx, addr, token);                  // never fails
//   auto items = hashicorp::list_items(ctx, addr, token, "secret");         // the mount's root
//   auto item = hashicorp::get_item(ctx, addr, token, "secret", "app/db");  // fields in text order
//   auto pw = hashicorp::resolve(ctx, addr, token, "secret", "app/db", "password");
//
// Argument lists: "token lookup -format=json"; "kv list -mount={mount} -format=json /"; "kv get
// -mount={mount} -format=json {path}". A mount or path beginning with "-" is refused before the
// tool runs ("Invalid vault argument: {}"). Failures: the runner's (db/vaults/cli.hpp, the token
// masked in the tool's complaint), "Failed to parse vault output: {}", "Key '{}' not found in
// vault secret '{}/{}'". Field references read "{mount}/{path}#{key}".
//
// Blocking (tool runs): callers on the runtime go through runtime::run_blocking. Holds no lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/types/vault.hpp"
#include "db/vaults/cli.hpp"

namespace vellumdock::db::vaults::hashicorp {

// No address or no token: unauthenticated "Vault address and token required", nothing run. A
// failed run: unavailable ("CLI not found"), unauthenticated ("permission denied", "invalid") or
// error, the detail its display text. Success: authenticated, the detail data.display_name when
// that is a string, else the address.
types::VaultAuthStatus check_auth(const CliContext& ctx, std::optional<std::string_view> addr,
                                  std::optional<std::string_view> token);

// One summary per key, id and title the key, group the mount.
Result<std::vector<types::VaultItemSummary>> list_items(const CliContext& ctx, std::string_view addr,
                                                        std::string_view token, std::string_view mount);

// The fields of data.data (version 2) else of data (version 1); none when that is no object.
Result<types::VaultItemDetail> get_item(const CliContext& ctx, std::string_view addr, std::string_view token,
                                        std::string_view mount, std::string_view path);

Result<std::string> resolve(const CliContext& ctx, std::string_view addr, std::string_view token,
                            std::string_view mount, std::string_view path, std::string_view key);

// Whether two addresses name the same server: equal once the scheme and host are lower-cased and
// one trailing "/" is dropped. A token is only ever sent to the address it was entered for.
bool same_server(std::string_view a, std::string_view b);

}  // namespace vellumdock::db::vaults::hashicorp
