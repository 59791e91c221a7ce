#pragma once
// Bitwarden through the `bw` tool: the status check, unlocking with the master password (which
// gives the session token), the item list, one item's fields and one field's value. The token and
// the master password reach the tool only in its environment (BW_SESSION, BW_MASTER_PASSWORD).
//
//   auto token = bitwarden::unlock(ctx, master);                  // Result<std::string>, trimmed
//   auto status = bitwarden::check_auth(ctx, *token);             // never fails
//   auto items = bitwarden::list_items(ctx, *token);
//   auto pw = bitwarden::resolve(ctx, *token, "abc", "login.password");
//
// Argument lists: "status"; "unlock --raw --passwordenv BW_MASTER_PASSWORD"; "list items --pretty";
// "get item {id}". An item id beginning with "-" is refused before the tool runs ("Invalid bw
// argument: {}"). Failures: the runner's (db/vaults/cli.hpp, with the token and the master
// password masked in the tool's complaint), "Failed to parse bw output: {}", "bw unlock returned an
// empty session token", "Field '{}' not found in Bitwarden item '{}'". An expired token is whatever
// `bw` answers to it.
//
// Field ids of an item, in this order: "login.username", "login.password" (concealed),
// "login.uri.{n}" ("URI {n+1}", an entry without `uri` skipped but counted), "custom.{n}"
// (concealed exactly for type 1). No field has a reference.
//
// Blocking (tool runs): callers on the runtime go through runtime::run_blocking. Holds no lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/types/vault.hpp"
#include "db/vaults/cli.hpp"

namespace vellumdock::db::vaults::bitwarden {

// BW_SESSION is set only when a token is given (an empty one too). A failed run: unavailable
// ("CLI not found") or error; unreadable output: error "Failed to parse bw status: {}"; status
// "locked" locked, "unlocked" authenticated, any other unauthenticated, the detail its userEmail.
types::VaultAuthStatus check_auth(const CliContext& ctx, std::optional<std::string_view> session);

Result<std::string> unlock(const CliContext& ctx, std::string_view master_password);

// Summaries in the tool's order: title the name, group the folderId, updated_at the revisionDate.
Result<std::vector<types::VaultItemSummary>> list_items(const CliContext& ctx, std::string_view session);

Result<types::VaultItemDetail> get_item(const CliContext& ctx, std::string_view session, std::string_view item_id);

// The value of the first field with that id; none or no value: "Field '{}' not found in Bitwarden item '{}'".
Result<std::string> resolve(const CliContext& ctx, std::string_view session, std::string_view item_id,
                            std::string_view field_id);

}  // namespace vellumdock::db::vaults::bitwarden
