// The row-editing commands. The write engine is not part of this build, so each refuses.
#include <string>
#include <vector>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "db/types/error.hpp"

namespace vellumdock::commands {

namespace {

// Takes whatever arguments its table line reads and refuses.
struct RowEditingUnsupported {
  template <class... A>
  Result<void> operator()(A&&...) const {
    return std::unexpected(AppError::QueryNotAllowed{"row editing is not supported in this build"});
  }
};

}  // namespace

std::vector<app::Command> row_editing_commands() {
  using app::arg;
  using app::async_command;
  using app::Json;
  using std::string;
  using Jsons = std::vector<Json>;
  constexpr RowEditingUnsupported row_editing;
  return {
      async_command("commit_changes", row_editing, arg<string>("connectionId"), arg<Jsons>("changes")),
      async_command("preview_changes_sql", row_editing, arg<string>("connectionId"), arg<Jsons>("changes")),
      async_command("insert_row", row_editing, arg<string>("connectionId"), arg<Json>("params")),
      async_command("update_cell", row_editing, arg<string>("connectionId"), arg<Json>("params")),
      async_command("delete_row", row_editing, arg<string>("connectionId"), arg<Json>("params")),
  };
}

}  // namespace vellumdock::commands
