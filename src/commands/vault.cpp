// The vault commands and the units they run on the blocking pool.
#include "commands/vault.hpp"

#include <optional>
#include <variant>

#include "app/command.hpp"
#include "commands/blocking.hpp"
#include "commands/table.hpp"
#include "db/credentials.hpp"
#include "db/storage.hpp"
#include "db/vaults/aws.hpp"
#include "db/vaults/bitwarden.hpp"
#include "db/vaults/hashicorp.hpp"
#include "db/vaults/onepassword.hpp"

namespace vellumdock::commands::vault {

namespace {

namespace vaults = db::vaults;
using db::vaults::CliContext;
using db::vaults::HcConfig;
using db::types::SavedConnection;
using Json = nlohmann::ordered_json;

boost::asio::awaitable<UnitInputs> snapshot(const VaultSessions& sessions, const ToolPaths& paths,
                                          VaultProvider provider) {
  UnitInputs s{vaults::cli_ctx(paths, provider), {}, {}, {}};
  auto bw = sessions.bw_session();
  s.bw = co_await std::move(bw);
  auto hc = sessions.hc_config();
  s.hc = co_await std::move(hc);
  auto aws = sessions.aws_config();
  s.aws = co_await std::move(aws);
  co_return s;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::string_view or_empty(const std::optional<std::string>& text) { return text ? std::string_view(*text) : ""; }

template <class T>
Result<T> refuse(std::string text) {
  return std::unexpected(AppError::InvalidParameter{std::move(text)});
}

// A text member of the credentials; none when they are no object or the member is no string.
std::optional<std::string> text_member(const Json& credentials, std::string_view name) {
  if (!credentials.is_object()) return std::nullopt;
  const auto it = credentials.find(name);
  if (it == credentials.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<SavedConnection> find_saved(const std::string& id) {
  auto all = db::storage::load_saved_connections();
  if (!all) return std::unexpected(std::move(all.error()));
  for (auto& conn : *all) {
    if (conn.id == id) return std::move(conn);
  }
  return std::unexpected(AppError::ConnectionNotFound{id});
}

}  // namespace

namespace units {

VaultAuthStatus check(VaultProvider provider, const UnitInputs& s) {
  switch (provider) {
    case VaultProvider::Onepassword: return vaults::onepassword::check_auth(s.ctx);
    case VaultProvider::Bitwarden: return vaults::bitwarden::check_auth(s.ctx, view(s.bw));
    case VaultProvider::Hashicorp: return vaults::hashicorp::check_auth(s.ctx, view(s.hc.addr), view(s.hc.token));
    case VaultProvider::Aws: return vaults::aws::check_auth(s.ctx, view(s.aws.profile), view(s.aws.region));
  }
  return {provider, db::types::VaultAuthState::Error, std::nullopt};
}

Result<std::vector<VaultItemSummary>> list(VaultProvider provider, const UnitInputs& s) {
  using Items = std::vector<VaultItemSummary>;
  switch (provider) {
    case VaultProvider::Onepassword: return vaults::onepassword::list_items(s.ctx);
    case VaultProvider::Bitwarden:
      if (!s.bw) return refuse<Items>("Bitwarden vault is locked. Please unlock first.");
      return vaults::bitwarden::list_items(s.ctx, *s.bw);
    case VaultProvider::Hashicorp:
      if (!s.hc.addr) return refuse<Items>("HashiCorp Vault not configured. Please authenticate first.");
      if (!s.hc.token) return refuse<Items>("HashiCorp Vault token missing. Please authenticate first.");
      return vaults::hashicorp::list_items(s.ctx, *s.hc.addr, *s.hc.token, s.hc.mount);
    case VaultProvider::Aws: return vaults::aws::list_items(s.ctx, or_empty(s.aws.profile), or_empty(s.aws.region));
  }
  return Items{};
}

Result<VaultItemDetail> get(VaultProvider provider, const UnitInputs& s, std::string_view item_id) {
  switch (provider) {
    case VaultProvider::Onepassword: return vaults::onepassword::get_item(s.ctx, item_id);
    case VaultProvider::Bitwarden:
      if (!s.bw) return refuse<VaultItemDetail>("Bitwarden vault is locked. Please unlock first.");
      return vaults::bitwarden::get_item(s.ctx, *s.bw, item_id);
    case VaultProvider::Hashicorp:
      if (!s.hc.addr) return refuse<VaultItemDetail>("HashiCorp Vault not configured.");
      if (!s.hc.token) return refuse<VaultItemDetail>("HashiCorp Vault token missing.");
      return vaults::hashicorp::get_item(s.ctx, *s.hc.addr, *s.hc.token, s.hc.mount, item_id);
    case VaultProvider::Aws:
      return vaults::aws::get_item(s.ctx, or_empty(s.aws.profile), or_empty(s.aws.region), item_id);
  }
  return refuse<VaultItemDetail>("unknown provider");
}

Result<std::string> secret(VaultProvider provider, const UnitInputs& s, std::string_view reference) {
  switch (provider) {
    case VaultProvider::Onepassword: return vaults::onepassword::read_secret(s.ctx, reference);
    case VaultProvider::Bitwarden: {
      const auto colon = reference.find(':');
      if (colon == std::string_view::npos) {
        return refuse<std::string>("Invalid Bitwarden reference format. Expected 'item_id:field_id'");
      }
      if (!s.bw) return refuse<std::string>("Bitwarden vault is locked.");
      return vaults::bitwarden::resolve(s.ctx, *s.bw, reference.substr(0, colon), reference.substr(colon + 1));
    }
    case VaultProvider::Hashicorp: {
      const auto hash = reference.find('#');
      const auto slash = reference.substr(0, hash == std::string_view::npos ? 0 : hash).find('/');
      if (hash == std::string_view::npos || slash == std::string_view::npos) {
        return refuse<std::string>("Invalid HashiCorp reference format. Expected 'mount/path#key'");
      }
      if (!s.hc.addr) return refuse<std::string>("HashiCorp Vault not configured.");
      if (!s.hc.token) return refuse<std::string>("HashiCorp Vault token missing.");
      return vaults::hashicorp::resolve(s.ctx, *s.hc.addr, *s.hc.token, reference.substr(0, slash),
                                        reference.substr(slash + 1, hash - slash - 1), reference.substr(hash + 1));
    }
    case VaultProvider::Aws: {
      const auto hash = reference.find('#');
      if (hash == std::string_view::npos) {
        return refuse<std::string>("Invalid AWS reference format. Expected 'secret_id#key'");
      }
      return vaults::aws::resolve(s.ctx, or_empty(s.aws.profile), or_empty(s.aws.region), reference.substr(0, hash),
                                  reference.substr(hash + 1));
    }
  }
  return refuse<std::string>("unknown provider");
}

}  // namespace units

boost::asio::awaitable<Result<VaultAuthStatus>> check_vault_auth(std::shared_ptr<VaultSessions> sessions,
                                                                 std::shared_ptr<ToolPaths> paths,
                                                                 VaultProvider provider) {
  auto read = snapshot(*sessions, *paths, provider);
  UnitInputs s = co_await std::move(read);
  auto unit = [provider, s = std::move(s)]() -> Result<VaultAuthStatus> { return units::check(provider, s); };
  auto op = run_unit(std::move(unit), "Auth check failed: ");
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<std::vector<VaultItemSummary>>> list_vault_items(std::shared_ptr<VaultSessions> sessions,
                                                                               std::shared_ptr<ToolPaths> paths,
                                                                               VaultProvider provider) {
  auto read = snapshot(*sessions, *paths, provider);
  UnitInputs s = co_await std::move(read);
  auto unit = [provider, s = std::move(s)] { return units::list(provider, s); };
  auto op = run_unit(std::move(unit), "List items failed: ");
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<VaultItemDetail>> get_vault_item(std::shared_ptr<VaultSessions> sessions,
                                                               std::shared_ptr<ToolPaths> paths,
                                                               VaultProvider provider, std::string item_id) {
  auto read = snapshot(*sessions, *paths, provider);
  UnitInputs s = co_await std::move(read);
  auto unit = [provider, s = std::move(s), item_id = std::move(item_id)] { return units::get(provider, s, item_id); };
  auto op = run_unit(std::move(unit), "Get item failed: ");
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<std::string>> resolve_vault_secret(std::shared_ptr<VaultSessions> sessions,
                                                                 std::shared_ptr<ToolPaths> paths,
                                                                 VaultProvider provider, std::string reference) {
  auto read = snapshot(*sessions, *paths, provider);
  UnitInputs s = co_await std::move(read);
  auto unit = [provider, s = std::move(s), reference = std::move(reference)] {
    return units::secret(provider, s, reference);
  };
  auto op = run_unit(std::move(unit), "Resolve secret failed: ");
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<VaultAuthStatus>> authenticate_vault(std::shared_ptr<VaultSessions> sessions,
                                                                   std::shared_ptr<ToolPaths> paths,
                                                                   VaultProvider provider, Json credentials) {
  CliContext ctx = vaults::cli_ctx(*paths, provider);
  switch (provider) {
    case VaultProvider::Onepassword: {
      auto unit = [ctx = std::move(ctx)]() -> Result<VaultAuthStatus> { return vaults::onepassword::check_auth(ctx); };
      auto op = run_unit(std::move(unit), "");
      co_return co_await std::move(op);
    }
    case VaultProvider::Bitwarden: {
      auto master = text_member(credentials, "password");
      if (!master) co_return refuse<VaultAuthStatus>("Missing 'password' field");
      auto unlock = [ctx = std::move(ctx), master = std::move(*master)] { return vaults::bitwarden::unlock(ctx, master); };
      auto unlocking = run_unit(std::move(unlock), "");
      Result<std::string> token = co_await std::move(unlocking);
      if (!token) co_return std::unexpected(std::move(token.error()));
      auto store = sessions->set_bw_session(*token);
      co_await std::move(store);
      auto check = [ctx = vaults::cli_ctx(*paths, provider), token = std::move(*token)]() -> Result<VaultAuthStatus> {
        return vaults::bitwarden::check_auth(ctx, token);
      };
      auto op = run_unit(std::move(check), "");
      co_return co_await std::move(op);
    }
    case VaultProvider::Hashicorp: {
      auto addr = text_member(credentials, "addr");
      if (!addr) co_return refuse<VaultAuthStatus>("Missing 'addr' field");
      auto token = text_member(credentials, "token");
      if (!token) co_return refuse<VaultAuthStatus>("Missing 'token' field");
      std::string mount = text_member(credentials, "mount").value_or("secret");
      auto unit = [ctx = std::move(ctx), addr = *addr, token = *token]() -> Result<VaultAuthStatus> {
        return vaults::hashicorp::check_auth(ctx, addr, token);
      };
      auto checking = run_unit(std::move(unit), "");
      Result<VaultAuthStatus> status = co_await std::move(checking);
      if (status && status->state == db::types::VaultAuthState::Authenticated) {
        auto store = sessions->set_hc_config(std::move(*addr), std::move(*token), std::move(mount));
        co_await std::move(store);
      }
      co_return status;
    }
    case VaultProvider::Aws: {
      std::string profile = text_member(credentials, "profile").value_or("");
      std::string region = text_member(credentials, "region").value_or("");
      auto unit = [ctx = std::move(ctx), profile, region]() -> Result<VaultAuthStatus> {
        return vaults::aws::check_auth(ctx, std::string_view(profile), std::string_view(region));
      };
      auto checking = run_unit(std::move(unit), "");
      Result<VaultAuthStatus> status = co_await std::move(checking);
      if (status && status->state == db::types::VaultAuthState::Authenticated) {
        auto store = sessions->set_aws_config(std::move(profile), std::move(region));
        co_await std::move(store);
      }
      co_return status;
    }
  }
  co_return refuse<VaultAuthStatus>("unknown provider");
}

boost::asio::awaitable<Result<std::string>> resolve_vault_connection_password(std::shared_ptr<VaultSessions> sessions,
                                                                              std::shared_ptr<ToolPaths> paths,
                                                                              std::string id) {
  using S = db::types::PasswordStorage;
  auto finding = run_unit([id = std::move(id)] { return find_saved(id); }, "");
  Result<SavedConnection> found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  SavedConnection conn = std::move(*found);
  const auto& storage = conn.passwordStorage.value;

  if (const auto* op = std::get_if<S::Onepassword>(&storage)) {
    auto unit = [ctx = vaults::cli_ctx(*paths, VaultProvider::Onepassword), ref = op->secretRef] {
      return vaults::onepassword::read_secret(ctx, ref);
    };
    auto running = run_unit(std::move(unit), "");
    co_return co_await std::move(running);
  }
  if (const auto* bw = std::get_if<S::Bitwarden>(&storage)) {
    CliContext ctx = vaults::cli_ctx(*paths, VaultProvider::Bitwarden);
    auto reading = sessions->bw_session();
    std::optional<std::string> token = co_await std::move(reading);
    if (!token) co_return refuse<std::string>("Bitwarden vault is locked. Please unlock and reconnect.");
    auto unit = [ctx = std::move(ctx), token = std::move(*token), item = bw->itemId, field = bw->fieldId] {
      return vaults::bitwarden::resolve(ctx, token, item, field);
    };
    auto running = run_unit(std::move(unit), "");
    co_return co_await std::move(running);
  }
  if (const auto* hc = std::get_if<S::Hashicorp>(&storage)) {
    CliContext ctx = vaults::cli_ctx(*paths, VaultProvider::Hashicorp);
    auto reading = sessions->hc_config();
    HcConfig session = co_await std::move(reading);
    // The token goes only to the server it was entered for.
    if (!session.token || !session.addr || !vaults::hashicorp::same_server(hc->addr, *session.addr)) {
      co_return refuse<std::string>("HashiCorp Vault session expired. Please re-authenticate.");
    }
    auto unit = [ctx = std::move(ctx), token = std::move(*session.token), saved = *hc] {
      return vaults::hashicorp::resolve(ctx, saved.addr, token, saved.mount, saved.path, saved.key);
    };
    auto running = run_unit(std::move(unit), "");
    co_return co_await std::move(running);
  }
  if (const auto* aws = std::get_if<S::Aws>(&storage)) {
    auto unit = [ctx = vaults::cli_ctx(*paths, VaultProvider::Aws), saved = *aws] {
      return vaults::aws::resolve(ctx, saved.profile, saved.region, saved.secretId, saved.key);
    };
    auto running = run_unit(std::move(unit), "");
    co_return co_await std::move(running);
  }
  // No vault: the record, or the keychain.
  auto unit = [conn = std::move(conn)] { return db::credentials::resolve_password(conn); };
  auto running = run_unit(std::move(unit), "");
  co_return co_await std::move(running);
}

std::vector<std::string> list_aws_profiles() { return db::vaults::aws::parse_profiles(); }

}  // namespace vellumdock::commands::vault

namespace vellumdock::commands {

std::vector<app::Command> vaults_commands() {
  using app::arg;
  using app::async_command;
  using app::Json;
  using app::state;
  using db::tool_paths::ToolPaths;
  using db::types::VaultProvider;
  using db::vaults::VaultSessions;
  using std::string;
  constexpr auto sessions = state<VaultSessions>("vaultSessions");
  constexpr auto paths = state<ToolPaths>("toolPaths");
  return {
      async_command("resolve_vault_connection_password", vault::resolve_vault_connection_password, sessions, paths,
                    arg<string>("id")),
      async_command("resolve_vault_secret", vault::resolve_vault_secret, sessions, paths,
                    arg<VaultProvider>("provider"), arg<string>("reference")),
      async_command("list_vault_items", vault::list_vault_items, sessions, paths, arg<VaultProvider>("provider")),
      async_command("get_vault_item", vault::get_vault_item, sessions, paths, arg<VaultProvider>("provider"),
                    arg<string>("itemId")),
      async_command("authenticate_vault", vault::authenticate_vault, sessions, paths, arg<VaultProvider>("provider"),
                    arg<Json>("credentials")),
      async_command("check_vault_auth", vault::check_vault_auth, sessions, paths, arg<VaultProvider>("provider")),
      async_command("list_aws_profiles", on_blocking_pool(vault::list_aws_profiles)),
  };
}

}  // namespace vellumdock::commands
