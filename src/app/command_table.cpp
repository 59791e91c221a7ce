// The 87 interface commands: each group's lines (src/commands/<group>.cpp, declared in
// commands/table.hpp), concatenated in table order. A new command goes into its group's file.
#include "app/command_table.hpp"

#include <iterator>
#include <vector>

#include "commands/table.hpp"

namespace vellumdock::app {
namespace {

std::vector<Command> build() {
  using Group = std::vector<Command> (*)();
  constexpr Group groups[] = {
      commands::cli_install_commands,
      commands::shell_commands,
      commands::changelog_commands,
      commands::mcp_server_commands,
      commands::logging_commands,
      commands::plugins_commands,
      commands::docker_commands,
      commands::tools_commands,
      commands::cli_commands,
      commands::connection_commands,
      commands::connection_store_commands,
      commands::cache_commands,
      commands::schema_commands,
      commands::queries_commands,
      commands::row_editing_commands,
      commands::vaults_commands,
      commands::neon_commands,
  };
  std::vector<Command> table;
  for (Group group : groups) {
    auto lines = group();
    table.insert(table.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  return table;
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build();
  return table;
}

}  // namespace vellumdock::app
