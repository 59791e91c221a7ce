// The changelog command (a stand-in until the changelog client lands).
#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

std::vector<app::Command> changelog_commands() {
  constexpr auto changelog_text = unavailable_text("changelog commands");
  return {
      app::async_command("fetch_changelog", changelog_text),
  };
}

}  // namespace vellumdock::commands
