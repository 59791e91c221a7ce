// The interface's logging commands: its log level and its log records.
#include <string>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "logging.hpp"

namespace vellumdock::commands {

std::vector<app::Command> logging_commands() {
  using app::arg;
  using app::state;
  using app::sync_command;
  using std::string;
  return {
      sync_command("set_frontend_log_level",
                   [](const string& level, const logging::LevelSlot& slot) {
                     logging::set_frontend_log_level(slot, level);
                   },
                   arg<string>("level"), state<logging::InterfaceLogLevel>("levelSlot")),
      sync_command("log_message", logging::log_message, arg<string>("level"), arg<string>("target"),
                   arg<string>("message")),
  };
}

}  // namespace vellumdock::commands
