// The connection commands (stand-ins until the connection manager is wired to them).
#include <optional>
#include <string>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

std::vector<app::Command> connections_commands() {
  using app::arg;
  using app::async_command;
  using app::Json;
  using app::opt;
  using std::string;
  constexpr auto connections = unavailable("connection commands");
  return {
      async_command("connect", connections, arg<string>("id"), arg<Json>("params")),
      async_command("disconnect", connections, arg<string>("id")),
      async_command("reconnect_connection", connections, arg<string>("id")),
      async_command("ping_connection", connections, arg<string>("id")),
      async_command("test_connection", connections, arg<Json>("params"), opt<string>("connectionId")),
      async_command("test_ssh_tunnel", connections, arg<Json>("params")),
      async_command("check_ssh_agent", connections),
      async_command("list_connections", connections),
      async_command("hint_table_navigation", connections, arg<string>("connectionId"), arg<string>("schema"),
                    arg<string>("table")),
  };
}

}  // namespace vellumdock::commands
