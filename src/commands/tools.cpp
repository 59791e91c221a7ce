// The commands for the external tools and Docker discovery (stand-ins until they land).
#include <optional>
#include <string>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

std::vector<app::Command> tools_commands() {
  using app::arg;
  using app::async_command;
  using app::Json;
  using app::opt;
  using std::string;
  constexpr auto docker = unavailable("Docker discovery commands");
  constexpr auto tools = unavailable("external tool commands");
  return {
      async_command("detect_docker_postgres", docker),
      async_command("set_use_login_shell", tools, arg<bool>("value")),
      async_command("set_tool_path", tools, arg<Json>("tool"), opt<string>("path")),
      async_command("detect_tools", tools),
  };
}

}  // namespace vellumdock::commands
