// The interface's commands for the MCP server (stand-ins until the server is wired to them).
#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

std::vector<app::Command> mcp_server_commands() {
  using app::async_command;
  using app::sync_command;
  constexpr auto mcp_server = unavailable("MCP server commands");
  constexpr auto mcp_server_text = unavailable_text("MCP server commands");
  return {
      sync_command("get_mcp_server_status", mcp_server),
      sync_command("stop_mcp_server", mcp_server),
      async_command("start_mcp_server", mcp_server_text),
  };
}

}  // namespace vellumdock::commands
