// The secrets commands: keychain and vaults (stand-ins until the vaults are wired to them).
#include <string>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

std::vector<app::Command> vaults_commands() {
  using app::arg;
  using app::async_command;
  using app::Json;
  using std::string;
  constexpr auto vaults = unavailable("vault commands");
  return {
      async_command("resolve_vault_connection_password", vaults, arg<string>("id")),
      async_command("resolve_vault_secret", vaults, arg<Json>("provider"), arg<string>("reference")),
      async_command("list_vault_items", vaults, arg<Json>("provider")),
      async_command("get_vault_item", vaults, arg<Json>("provider"), arg<string>("itemId")),
      async_command("authenticate_vault", vaults, arg<Json>("provider"), arg<Json>("credentials")),
      async_command("check_vault_auth", vaults, arg<Json>("provider")),
      async_command("list_aws_profiles", vaults),
  };
}

}  // namespace vellumdock::commands
