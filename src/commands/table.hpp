#pragma once
// The command table's groups: each returns its group's table lines (see app/command.hpp), in table
// order, and app/command_table.cpp concatenates them. A new command goes into its group's file.
//
//   std::vector<app::Command> commands::schema_commands() {   // src/commands/schema.cpp
//     return {async_command("list_schemas", schema::list_schemas, arg<std::string>("connectionId"), ...), ...};
//   }
#include <vector>

namespace vellumdock::app {
struct Command;
}

namespace vellumdock::commands {

std::vector<app::Command> cli_install_commands();       // installing the shell command
std::vector<app::Command> shell_commands();             // the application shell
std::vector<app::Command> changelog_commands();
std::vector<app::Command> mcp_server_commands();
std::vector<app::Command> logging_commands();
std::vector<app::Command> plugins_commands();
std::vector<app::Command> docker_commands();            // Docker discovery
std::vector<app::Command> tools_commands();             // external tool paths
std::vector<app::Command> cli_commands();               // the command-line instance link
std::vector<app::Command> connection_commands();        // connect, test, ping, disconnect, listing
std::vector<app::Command> connection_store_commands();  // saved connections, folders, state files
std::vector<app::Command> cache_commands();             // the result cache
std::vector<app::Command> schema_commands();            // listing, description, statistics, graph
std::vector<app::Command> queries_commands();
std::vector<app::Command> row_editing_commands();
std::vector<app::Command> vaults_commands();            // secrets: keychain and vaults
std::vector<app::Command> neon_commands();

}  // namespace vellumdock::commands
