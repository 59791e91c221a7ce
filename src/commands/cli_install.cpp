/*
 * Answers the three installer commands with fixed results, touching neither the file system nor
 * the application handle they are given.
 */
#include "commands/cli_install.hpp"

#include <vector>

#include "app/command.hpp"
#include "commands/table.hpp"

namespace vellumdock::commands::cli_install {

CliInstallStatus get_cli_install_status(const app::AppHandlePtr&) {
  // The defaults stand for the rest: all three flags false, both optional paths absent. A status
  // request therefore succeeds even though installing is refused.
  CliInstallStatus status;
  status.installPath = std::string(install_path);
  return status;
}

std::expected<CliInstallStatus, std::string> install_cli(const app::AppHandlePtr&) {
  return std::unexpected(std::string(unsupported_text));
}

}  // namespace vellumdock::commands::cli_install

namespace vellumdock::commands {

std::vector<app::Command> cli_install_commands() {
  using app::app_handle;
  using app::sync_command;
  return {
      sync_command("install_cli", cli_install::install_cli, app_handle()),
      sync_command("uninstall_cli", cli_install::install_cli, app_handle()),
      sync_command("get_cli_install_status", cli_install::get_cli_install_status, app_handle()),
  };
}

}  // namespace vellumdock::commands
