#pragma once
// The vault commands: a provider's sign-in state and sign-in, its items, one item's fields, one
// secret by reference, a saved connection's password from its vault, and the AWS profile names.
//
//   auto status = co_await vault::authenticate_vault(sessions, paths, VaultProvider::Hashicorp,
//                                                    {{"addr", addr}, {"token", token}});
//   auto items = co_await vault::list_vault_items(sessions, paths, VaultProvider::Hashicorp);
//   auto pw = co_await vault::resolve_vault_connection_password(sessions, paths, "c1");
//
// Each command builds its tool context from the tool-path settings, copies the session values
// it needs (no lock is held past the copy) and runs its tool work as one unit on the blocking
// pool. A unit's own failure is the answer unchanged; a unit that throws or is cancelled gives
// InvalidParameter "Auth check failed: {}", "List items failed: {}", "Get item failed: {}",
// "Resolve secret failed: {}", or the bare description (authenticate_vault,
// resolve_vault_connection_password). Refusals before any tool runs:
//   list_vault_items   bitwarden "Bitwarden vault is locked. Please unlock first."; hashicorp
//                      "HashiCorp Vault not configured. Please authenticate first.", "HashiCorp
//                      Vault token missing. Please authenticate first."
//   get_vault_item     the same without " Please unlock first." / " Please authenticate first."
//   resolve_vault_secret  "Invalid Bitwarden reference format. Expected 'item_id:field_id'",
//                      "Invalid HashiCorp reference format. Expected 'mount/path#key'", "Invalid
//                      AWS reference format. Expected 'secret_id#key'" (checked before the session)
//   authenticate_vault "Missing 'password' field", "Missing 'addr' field", "Missing 'token' field"
//   resolve_vault_connection_password  "Connection not found: {}", "Bitwarden vault is locked.
//                      Please unlock and reconnect.", "HashiCorp Vault session expired. Please
//                      re-authenticate." (also when the saved address is another server than the
//                      one the session's token was entered for)
// Secrets never reach a log, a file or an argument list: tokens and passwords go to the tools
// in their environment only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/tool_paths.hpp"
#include "db/types/vault.hpp"
#include "db/vaults/sessions.hpp"
#include "runtime/task.hpp"

namespace vellumdock::commands::vault {

using db::tool_paths::ToolPaths;
using db::types::AppError;
using db::types::Result;
using db::types::VaultAuthStatus;
using db::types::VaultItemDetail;
using db::types::VaultItemSummary;
using db::types::VaultProvider;
using db::vaults::VaultSessions;

boost::asio::awaitable<Result<VaultAuthStatus>> check_vault_auth(std::shared_ptr<VaultSessions> sessions,
                                                                 std::shared_ptr<ToolPaths> paths,
                                                                 VaultProvider provider);
// Stores what the user entered: the Bitwarden token after every successful unlock (before its
// check), the HashiCorp address, token and mount ("secret" when none is given) and the AWS
// profile and region only when the check answers authenticated.
boost::asio::awaitable<Result<VaultAuthStatus>> authenticate_vault(std::shared_ptr<VaultSessions> sessions,
                                                                   std::shared_ptr<ToolPaths> paths,
                                                                   VaultProvider provider,
                                                                   nlohmann::ordered_json credentials);
boost::asio::awaitable<Result<std::vector<VaultItemSummary>>> list_vault_items(std::shared_ptr<VaultSessions> sessions,
                                                                               std::shared_ptr<ToolPaths> paths,
                                                                               VaultProvider provider);
boost::asio::awaitable<Result<VaultItemDetail>> get_vault_item(std::shared_ptr<VaultSessions> sessions,
                                                               std::shared_ptr<ToolPaths> paths,
                                                               VaultProvider provider, std::string item_id);
// References: 1Password's own, passed as is; Bitwarden "item_id:field_id" (split at the first
// ":"); HashiCorp "mount/path#key" (the reference's mount, not the session's); AWS
// "secret_id#key" (split at the first "#").
boost::asio::awaitable<Result<std::string>> resolve_vault_secret(std::shared_ptr<VaultSessions> sessions,
                                                                 std::shared_ptr<ToolPaths> paths,
                                                                 VaultProvider provider, std::string reference);
// By the saved connection's password storage: the kinds without a vault as resolve_password
// (the keychain for instance); the vault kinds with the saved values, of the sessions only the
// Bitwarden or HashiCorp token.
boost::asio::awaitable<Result<std::string>> resolve_vault_connection_password(std::shared_ptr<VaultSessions> sessions,
                                                                              std::shared_ptr<ToolPaths> paths,
                                                                              std::string id);
// What a unit works on: the tool context, then copies of every session value.
struct UnitInputs {
  db::vaults::CliContext ctx;
  std::optional<std::string> bw;
  db::vaults::HcConfig hc;
  db::vaults::AwsConfig aws;
};

// The units: synchronous, blocking while their tool runs, on copies only. Each answers what its
// provider operation answers, or one of the refusals above before any tool runs.
namespace units {
VaultAuthStatus check(VaultProvider provider, const UnitInputs& in);
Result<std::vector<VaultItemSummary>> list(VaultProvider provider, const UnitInputs& in);
Result<VaultItemDetail> get(VaultProvider provider, const UnitInputs& in, std::string_view item_id);
Result<std::string> secret(VaultProvider provider, const UnitInputs& in, std::string_view reference);
}  // namespace units

// The names of ~/.aws/config and ~/.aws/credentials (read on the blocking pool). Never fails.
std::vector<std::string> list_aws_profiles();

// Runs `unit` on the blocking pool. When it throws or is cancelled: InvalidParameter with
// `prefix` and the failure's description.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_unit(F unit, std::string prefix) {
  std::optional<R> answer;
  std::string failure = "cancelled";
  try {
    auto op = runtime::run_blocking(std::move(unit));
    answer.emplace(co_await std::move(op));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!answer) co_return std::unexpected(AppError::InvalidParameter{prefix + failure});
  co_return std::move(*answer);
}

}  // namespace vellumdock::commands::vault
