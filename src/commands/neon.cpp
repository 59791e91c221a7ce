// The Neon integration's commands (stand-ins until the Neon client is wired to them) and the
// conversion of Neon API failures they share.
#include "commands/neon.hpp"

#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "commands/unavailable.hpp"

namespace vellumdock::commands {

namespace neon {

AppError api_err(vellumdock::neon::client::NeonApiError error) {
  using Kind = vellumdock::neon::client::NeonApiError::Kind;
  switch (error.kind()) {
    case Kind::Unauthorized: return AppError::InvalidParameter{"neon: unauthorized"};
    case Kind::NotFound: return AppError::InvalidParameter{"neon: not found"};
    default: return AppError::InvalidParameter{error.display()};
  }
}

}  // namespace neon

std::vector<app::Command> neon_commands() {
  using app::arg;
  using app::async_command;
  using app::Json;
  using app::opt;
  using std::string;
  using Strings = std::vector<std::string>;
  using Jsons = std::vector<Json>;
  constexpr auto neon = unavailable("Neon commands");
  return {
      async_command("neon_authenticate", neon, arg<string>("apiKey")),
      async_command("neon_discover_projects", neon, arg<string>("credentialId")),
      async_command("neon_add_credential", neon, arg<string>("apiKey"), arg<string>("label"),
                    arg<string>("authMethod"), arg<string>("accountId"), opt<string>("orgName"),
                    arg<Jsons>("projects")),
      async_command("neon_add_projects_to_credential", neon, arg<string>("credentialId"), arg<Jsons>("projects")),
      async_command("neon_remove_credential", neon, arg<string>("credentialId")),
      async_command("load_neon_credentials", neon),
      async_command("load_neon_projects", neon),
      async_command("neon_preview_branches", neon, arg<string>("apiKey"), arg<Strings>("neonProjectIds")),
      async_command("neon_preview_branches_for_credential", neon, arg<string>("credentialId"),
                    arg<Strings>("neonProjectIds")),
      async_command("neon_set_synced_branches", neon, arg<string>("projectId"), arg<Strings>("branchIds")),
      async_command("neon_set_project_visibility", neon, arg<string>("projectId"), arg<bool>("visible")),
      async_command("neon_refresh_project", neon, arg<string>("projectId")),
      async_command("neon_remove_project", neon, arg<string>("projectId")),
      async_command("neon_create_branch", neon, arg<string>("projectId"), arg<string>("parentBranchId"),
                    arg<string>("name")),
      async_command("neon_delete_branch", neon, arg<string>("projectId"), arg<string>("branchId")),
      async_command("neon_resolve_branch_credentials", neon, arg<string>("connectionId")),
  };
}

}  // namespace vellumdock::commands
