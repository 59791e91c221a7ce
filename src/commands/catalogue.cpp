// The catalogue listing and schema commands (stand-ins until the schema worker is wired to them).
#include <optional>
#include <string>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

std::vector<app::Command> catalogue_commands() {
  using app::arg;
  using app::async_command;
  using app::opt;
  using std::string;
  constexpr auto catalogue = unavailable("catalogue commands");
  return {
      async_command("list_databases", catalogue, arg<string>("connectionId")),
      async_command("list_schemas", catalogue, arg<string>("connectionId")),
      async_command("list_tables", catalogue, arg<string>("connectionId"), opt<string>("schema")),
      async_command("describe_table", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table")),
      async_command("refresh_table_description", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table")),
      async_command("get_table_stats", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table")),
      async_command("refresh_table_stats", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table")),
      async_command("get_object_definition", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("name")),
      async_command("refresh_materialized_view", catalogue, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("view")),
      async_command("get_schema_graph", catalogue, arg<string>("connectionId"), opt<string>("schema")),
  };
}

}  // namespace vellumdock::commands
