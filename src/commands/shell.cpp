// The application shell's own commands.
#include "app/command.hpp"
#include "commands/table.hpp"

namespace vellumdock::commands {

std::vector<app::Command> shell_commands() {
  using app::app_handle;
  using app::AppHandlePtr;
  return {
      app::async_command("open_local_network_settings", [](const AppHandlePtr&) {}, app_handle()),
  };
}

}  // namespace vellumdock::commands
