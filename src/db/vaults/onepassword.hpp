#pragma once
// 1Password through the `op` tool, which keeps its own sign-in: the account check, the database
// items, one item's fields and the read of one secret reference.
//
//   auto status = onepassword::check_auth(ctx);              // never fails
//   auto items = onepassword::list_items(ctx);               // Result<vector<VaultItemSummary>>
//   auto item = onepassword::get_item(ctx, "abc123");        // Result<VaultItemDetail>
//   auto pw = onepassword::read_secret(ctx, "op://Private/db/password");   // output unchanged
//
// Argument lists: "account list --format=json", "item list --categories=Database --format=json",
// "item get {id} --format=json", "read --no-newline {reference}"; no environment additions. An item
// id or reference beginning with "-" is refused before the tool runs ("Invalid op argument: {}").
// Failures: the runner's (db/vaults/cli.hpp) and "Failed to parse op output: {}".
//
// Blocking (tool runs): callers on the runtime go through runtime::run_blocking. Holds no lock.
#include <string_view>
#include <vector>

#include "db/types/vault.hpp"
#include "db/vaults/cli.hpp"

namespace vellumdock::db::vaults::onepassword {

// A failed run: unavailable ("CLI not found") or error, the detail its display text. Output that
// is no JSON array, or an empty one: unauthenticated "No 1Password accounts configured". Else
// authenticated, the detail the first account's "email" when that is a string.
types::VaultAuthStatus check_auth(const CliContext& ctx);

// Summaries in the tool's order: group the vault's name, updated_at as printed.
Result<std::vector<types::VaultItemSummary>> list_items(const CliContext& ctx);

// One field per element of `fields`, concealed exactly for type "CONCEALED", references unchanged.
Result<types::VaultItemDetail> get_item(const CliContext& ctx, std::string_view item_id);

Result<std::string> read_secret(const CliContext& ctx, std::string_view reference);

}  // namespace vellumdock::db::vaults::onepassword
