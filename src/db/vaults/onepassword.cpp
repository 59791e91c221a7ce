/*
 * Runs the `op` tool and maps its JSON onto the shared vault types. Item lists and single items go
 * through the strict records reader, whereas the account check parses leniently and reports
 * problems as a status. A secret reference found in an item's fields can be passed to read_secret,
 * which returns the tool's text without parsing it. No state is held here, and the tool receives
 * no extra environment.
 */
#include "db/vaults/onepassword.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "db/vaults/fields.hpp"
#include "db/vaults/records.hpp"

namespace vellumdock::db::vaults::onepassword {

namespace {

using types::VaultAuthState;
using types::VaultProvider;

constexpr std::string_view tool = "op";

}  // namespace

types::VaultAuthStatus check_auth(const CliContext& ctx) {
  auto out = ctx.run(tool, {"account", "list", "--format=json"}, {});
  // No refusal texts are singled out here: apart from a missing tool, a failed run is reported as
  // an error. Being signed out shows up below, as an empty account list.
  if (!out) return failed_check(VaultProvider::Onepassword, out.error().display(), VaultAuthState::Error);
  // Parsing without exceptions gives a discarded value for bad JSON; that is no array, so it ends
  // in the same answer as an empty list.
  const auto accounts = nlohmann::ordered_json::parse(*out, nullptr, false);
  if (!accounts.is_array() || accounts.empty()) {
    return {VaultProvider::Onepassword, VaultAuthState::Unauthenticated, "No 1Password accounts configured"};
  }
  types::VaultAuthStatus status{VaultProvider::Onepassword, VaultAuthState::Authenticated, {}};
  // front() needs a non-empty array, which the test above ensures. Without a string "email" the
  // detail stays empty and the state is still authenticated.
  if (const auto& first = accounts.front(); first.is_object()) {
    if (auto email = first.find("email"); email != first.end() && email->is_string()) {
      status.detail = email->get<std::string>();
    }
  }
  return status;
}

Result<std::vector<types::VaultItemSummary>> list_items(const CliContext& ctx) {
  auto out = ctx.run(tool, {"item", "list", "--categories=Database", "--format=json"}, {});
  if (!out) return std::unexpected(out.error());
  // One item without an id, title or vault name fails the whole list; a missing updated_at does
  // not.
  auto listed = read_tool_output<std::vector<OpItem>>(*out, "op output");
  if (!listed) return std::unexpected(listed.error());
  std::vector<types::VaultItemSummary> items;
  items.reserve(listed->size());
  for (auto& item : *listed) {
    items.push_back({std::move(item.id), std::move(item.title), VaultProvider::Onepassword,
                     std::move(item.vault.name), std::move(item.updated_at)});
  }
  return items;
}

Result<types::VaultItemDetail> get_item(const CliContext& ctx, std::string_view item_id) {
  // The id is a bare argument, so one with a leading "-" would be read by the tool as an option.
  if (auto ok = check_argument(tool, item_id); !ok) return std::unexpected(ok.error());
  auto out = ctx.run(tool, {"item", "get", std::string(item_id), "--format=json"}, {});
  if (!out) return std::unexpected(out.error());
  auto item = read_tool_output<OpItemFull>(*out, "op output");
  if (!item) return std::unexpected(item.error());
  // Id and title come from the answer, not from `item_id`.
  types::VaultItemDetail detail{std::move(item->id), std::move(item->title), VaultProvider::Onepassword, {}};
  detail.fields.reserve(item->fields.size());
  for (auto& field : item->fields) {
    // Taken from the tool's own type and not from the label, so a text field labelled "password"
    // is not concealed.
    const bool concealed = field.type == "CONCEALED";
    detail.fields.push_back({std::move(field.id), std::move(field.label), std::move(field.value), concealed,
                             std::move(field.reference)});
  }
  return detail;
}

Result<std::string> read_secret(const CliContext& ctx, std::string_view reference) {
  if (auto ok = check_argument(tool, reference); !ok) return std::unexpected(ok.error());
  // Without --no-newline the tool would end its output with a line break, which would become part
  // of the secret.
  return ctx.run(tool, {"read", "--no-newline", std::string(reference)}, {});
}

}  // namespace vellumdock::db::vaults::onepassword
