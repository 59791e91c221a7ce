#include "commands/cli_install.hpp"

namespace vellumdock::commands::cli_install {

CliInstallStatus get_cli_install_status(const app::AppHandlePtr&) {
  CliInstallStatus status;
  status.installPath = std::string(install_path);
  return status;
}

std::expected<CliInstallStatus, std::string> install_cli(const app::AppHandlePtr&) {
  return std::unexpected(std::string(unsupported_text));
}

}  // namespace vellumdock::commands::cli_install
