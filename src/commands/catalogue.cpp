// The statistics, definition, schema-graph and materialized-view commands (stand-ins until they
// are built; the listing and description commands are in schema.cpp).
#include <optional>
#include <string>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

// Fixes the names and argument keys of the five commands ahead of their bodies: `connectionId` is
// required and `schema` optional in each, and all but the graph command also need the name of one
// table, view or object.
std::vector<app::Command> catalogue_commands() {
  using app::arg;
  using app::async_command;
  using app::opt;
  using std::string;
  // One handler value serves every entry, so it has to accept both the three-argument and the
  // two-argument forms.
  constexpr auto catalogue = unavailable("catalogue commands");
  return {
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
