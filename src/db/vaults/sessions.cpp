/*
 * Holds the sign-in values behind one lock each and builds the tool context for a provider. Every
 * read goes through copy and every write through replace, so the locking rule lives in those two
 * coroutines. The config getters and setters await them one after another and never hold two locks
 * together, which leaves no lock order to keep.
 */
#include "db/vaults/sessions.hpp"

#include <utility>

namespace vellumdock::db::vaults {

// `slot` is a reference held across a suspension, so the VaultSessions object must outlive the
// awaiting coroutine.
boost::asio::awaitable<std::optional<std::string>> VaultSessions::copy(const Slot& slot) {
  auto op = slot.lock.read();
  auto guard = co_await std::move(op);
  // The result is copied while `guard` is still alive; the lock is released only when the
  // coroutine's locals are destroyed.
  co_return slot.value;
}

// `value` is taken by value so that the coroutine owns the text while it waits for the lock.
boost::asio::awaitable<void> VaultSessions::replace(Slot& slot, std::string value) {
  auto op = slot.lock.write();
  auto guard = co_await std::move(op);
  // From now on the slot counts as set, even for an empty text; no operation here returns it to
  // unset.
  slot.value = std::move(value);
}

boost::asio::awaitable<std::optional<std::string>> VaultSessions::bw_session() const {
  auto op = copy(bw_session_);
  co_return co_await std::move(op);
}

boost::asio::awaitable<HcConfig> VaultSessions::hc_config() const {
  HcConfig config;
  auto addr = copy(hc_addr_);
  config.addr = co_await std::move(addr);
  auto token = copy(hc_token_);
  config.token = co_await std::move(token);
  auto mount = copy(hc_mount_);
  std::optional<std::string> held = co_await std::move(mount);
  // The default applies only to a slot that was never set: a mount stored as "" comes back as "",
  // not "secret".
  config.mount = held ? std::move(*held) : std::string("secret");
  co_return config;
}

// Unlike the mount, profile and region get no default: an unset one is returned as none.
boost::asio::awaitable<AwsConfig> VaultSessions::aws_config() const {
  AwsConfig config;
  auto profile = copy(aws_profile_);
  config.profile = co_await std::move(profile);
  auto region = copy(aws_region_);
  config.region = co_await std::move(region);
  co_return config;
}

boost::asio::awaitable<void> VaultSessions::set_bw_session(std::string token) {
  auto op = replace(bw_session_, std::move(token));
  co_await std::move(op);
}

// Each write finishes before the next begins, so the three values do not change as one step.
boost::asio::awaitable<void> VaultSessions::set_hc_config(std::string addr, std::string token, std::string mount) {
  auto a = replace(hc_addr_, std::move(addr));
  co_await std::move(a);
  auto t = replace(hc_token_, std::move(token));
  co_await std::move(t);
  auto m = replace(hc_mount_, std::move(mount));
  co_await std::move(m);
}

boost::asio::awaitable<void> VaultSessions::set_aws_config(std::string profile, std::string region) {
  auto p = replace(aws_profile_, std::move(profile));
  co_await std::move(p);
  auto r = replace(aws_region_, std::move(region));
  co_await std::move(r);
}

tool_paths::Tool provider_tool(types::VaultProvider provider) {
  using types::VaultProvider;
  using tool_paths::Tool;
  switch (provider) {
    case VaultProvider::Onepassword: return Tool::Op;
    case VaultProvider::Bitwarden: return Tool::Bw;
    case VaultProvider::Hashicorp: return Tool::Vault;
    case VaultProvider::Aws: return Tool::Aws;
  }
  // Reached only by a value outside the four enumerators; the function still has to return
  // something.
  return Tool::Op;
}

CliContext cli_ctx(const tool_paths::ToolPaths& paths, types::VaultProvider provider) {
  CliContext ctx;
  // The override is looked up by tool, not by provider, so Bitwarden reads the entry for Tool::Bw.
  ctx.path_override = paths.get_override(provider_tool(provider));
  ctx.use_login_shell = paths.use_login_shell();
  ctx.fixed_dirs = paths.fixed_dirs();
  return ctx;
}

}  // namespace vellumdock::db::vaults
