#include "db/vaults/bitwarden.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/vaults/fields.hpp"
#include "db/vaults/records.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db::vaults::bitwarden {

namespace {

using types::AppError;
using types::VaultAuthState;
using types::VaultProvider;

constexpr std::string_view tool = "bw";

EnvAdditions session_env(std::string_view session) { return {{"BW_SESSION", std::string(session)}}; }

}  // namespace

types::VaultAuthStatus check_auth(const CliContext& ctx, std::optional<std::string_view> session) {
  auto out = ctx.run(tool, {"status"}, session ? session_env(*session) : EnvAdditions{});
  if (!out) return failed_check(VaultProvider::Bitwarden, out.error().display(), VaultAuthState::Error);
  auto status = read_tool_output<BwStatus>(*out, "bw status");
  if (!status) {
    const auto* refused = status.error().get_if<AppError::InvalidParameter>();
    return {VaultProvider::Bitwarden, VaultAuthState::Error, refused ? refused->message : status.error().display()};
  }
  VaultAuthState state = VaultAuthState::Unauthenticated;
  if (status->status == "locked") {
    state = VaultAuthState::Locked;
  } else if (status->status == "unlocked") {
    state = VaultAuthState::Authenticated;
  }
  return {VaultProvider::Bitwarden, state, std::move(status->userEmail)};
}

Result<std::string> unlock(const CliContext& ctx, std::string_view master_password) {
  auto out = ctx.run(tool, {"unlock", "--raw", "--passwordenv", "BW_MASTER_PASSWORD"},
                     {{"BW_MASTER_PASSWORD", std::string(master_password)}});
  if (!out) return std::unexpected(out.error());
  const auto token = text::trim_space(*out);
  if (token.empty()) return std::unexpected(AppError::InvalidParameter{"bw unlock returned an empty session token"});
  return std::string(token);
}

Result<std::vector<types::VaultItemSummary>> list_items(const CliContext& ctx, std::string_view session) {
  auto out = ctx.run(tool, {"list", "items", "--pretty"}, session_env(session));
  if (!out) return std::unexpected(out.error());
  auto listed = read_tool_output<std::vector<BwItem>>(*out, "bw output");
  if (!listed) return std::unexpected(listed.error());
  std::vector<types::VaultItemSummary> items;
  items.reserve(listed->size());
  for (auto& item : *listed) {
    items.push_back({std::move(item.id), std::move(item.name), VaultProvider::Bitwarden, std::move(item.folderId),
                     std::move(item.revisionDate)});
  }
  return items;
}

Result<types::VaultItemDetail> get_item(const CliContext& ctx, std::string_view session, std::string_view item_id) {
  if (auto ok = check_argument(tool, item_id); !ok) return std::unexpected(ok.error());
  auto out = ctx.run(tool, {"get", "item", std::string(item_id)}, session_env(session));
  if (!out) return std::unexpected(out.error());
  auto item = read_tool_output<BwItemFull>(*out, "bw output");
  if (!item) return std::unexpected(item.error());

  types::VaultItemDetail detail{std::move(item->id), std::move(item->name), VaultProvider::Bitwarden, {}};
  auto& fields = detail.fields;
  if (item->login) {
    auto& login = *item->login;
    if (login.username) fields.push_back({"login.username", "Username", std::move(login.username), false, {}});
    if (login.password) fields.push_back({"login.password", "Password", std::move(login.password), true, {}});
    if (login.uris) {
      for (std::size_t i = 0; i < login.uris->size(); ++i) {
        auto& uri = (*login.uris)[i].uri;
        if (!uri) continue;  // skipped, but the later entries keep their numbers
        fields.push_back({fmt::format("login.uri.{}", i), fmt::format("URI {}", i + 1), std::move(uri), false, {}});
      }
    }
  }
  if (item->fields) {
    for (std::size_t i = 0; i < item->fields->size(); ++i) {
      auto& custom = (*item->fields)[i];
      fields.push_back({fmt::format("custom.{}", i), std::move(custom.name), std::move(custom.value), custom.type == 1, {}});
    }
  }
  return detail;
}

Result<std::string> resolve(const CliContext& ctx, std::string_view session, std::string_view item_id,
                            std::string_view field_id) {
  auto item = get_item(ctx, session, item_id);
  if (!item) return std::unexpected(item.error());
  if (auto value = field_value(*item, field_id)) return std::move(*value);
  return std::unexpected(
      AppError::InvalidParameter{fmt::format("Field '{}' not found in Bitwarden item '{}'", field_id, item_id)});
}

}  // namespace vellumdock::db::vaults::bitwarden
