// The plug-in commands (stand-ins until plug-ins land).
#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

std::vector<app::Command> plugins_commands() {
  using app::sync_command;
  constexpr auto plugins = unavailable("plug-in commands");
  constexpr auto plugins_text = unavailable_text("plug-in commands");
  return {
      sync_command("ensure_plugins_dir_cmd", plugins_text),
      sync_command("discover_plugins_cmd", plugins),
  };
}

}  // namespace vellumdock::commands
