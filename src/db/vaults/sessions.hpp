#pragma once
// What the user entered to sign in to a vault, for one run of the program: the Bitwarden session
// token, the HashiCorp Vault address, token and mount, the AWS profile and region; and the tool
// context of a provider from the user's tool-path settings.
//
//   auto sessions = std::make_shared<VaultSessions>();   // managed state, empty at start-up
//   co_await sessions->set_bw_session(token);
//   std::optional<std::string> bw = co_await sessions->bw_session();       // a copy
//   HcConfig hc = co_await sessions->hc_config();                         // mount "secret" if unset
//   CliContext ctx = cli_ctx(*tool_paths, VaultProvider::Bitwarden);      // override of `bw`
//
// Six asynchronous reader-writer locks, one per value; each operation takes one at a time and
// holds it only to copy or replace the value, so no lock is ever held while a tool runs (and a
// reader racing a writer may see the new address with the old token). Values live in memory
// only: never written to a file, the keychain or a log, never cleared during a run. Nothing fails.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/tool_paths.hpp"
#include "db/types/vault.hpp"
#include "db/vaults/cli.hpp"
#include "runtime/sync.hpp"

namespace vellumdock::db::vaults {

struct HcConfig {
  std::optional<std::string> addr;
  std::optional<std::string> token;
  std::string mount;  // "secret" when none is held
};

struct AwsConfig {
  std::optional<std::string> profile;
  std::optional<std::string> region;
};

class VaultSessions {
 public:
  boost::asio::awaitable<std::optional<std::string>> bw_session() const;
  boost::asio::awaitable<HcConfig> hc_config() const;
  boost::asio::awaitable<AwsConfig> aws_config() const;

  boost::asio::awaitable<void> set_bw_session(std::string token);
  // Stored unchanged, in this order; an empty text is kept as an empty text.
  boost::asio::awaitable<void> set_hc_config(std::string addr, std::string token, std::string mount);
  boost::asio::awaitable<void> set_aws_config(std::string profile, std::string region);

 private:
  struct Slot {
    mutable runtime::RwLock lock;
    std::optional<std::string> value;
  };
  static boost::asio::awaitable<std::optional<std::string>> copy(const Slot& slot);
  static boost::asio::awaitable<void> replace(Slot& slot, std::string value);

  Slot bw_session_;
  Slot hc_addr_;
  Slot hc_token_;
  Slot hc_mount_;
  Slot aws_profile_;
  Slot aws_region_;
};

// The tool of each provider: op, bw, vault, aws.
tool_paths::Tool provider_tool(types::VaultProvider provider);

// The context of the provider's tool: the user's override for it, the login-shell switch and the
// fixed directories of the settings, as they are now (a snapshot).
CliContext cli_ctx(const tool_paths::ToolPaths& paths, types::VaultProvider provider);

}  // namespace vellumdock::db::vaults
