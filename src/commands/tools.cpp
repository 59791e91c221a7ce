// The external tool commands.
#include "commands/tools.hpp"

#include <exception>

#include "app/command.hpp"
#include "commands/blocking.hpp"
#include "commands/table.hpp"
#include "runtime/task.hpp"
#include "text/unicode.hpp"

namespace vellumdock::commands::tools {

namespace {

using db::types::AppError;
using Detection = std::expected<ToolsInfo, std::string>;

}  // namespace

boost::asio::awaitable<Result<ToolsInfo>> detect_tools(std::shared_ptr<ToolPaths> paths) {
  auto job = [data = paths->snapshot(), fixed = paths->fixed_dirs()]() -> Detection {
    try {
      return db::tool_paths::detect_all_tools(data.use_login_shell, data.overrides, fixed);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  Detection detected = std::unexpected(std::string("the detection job was cancelled"));
  try {
    auto op = runtime::run_blocking(std::move(job));
    detected = co_await std::move(op);
  } catch (const std::exception& e) {
    detected = std::unexpected(std::string(e.what()));
  }
  if (!detected) co_return std::unexpected(AppError::InvalidParameter{"Detection failed: " + detected.error()});
  co_return std::move(*detected);
}

Result<void> set_tool_path(std::shared_ptr<ToolPaths> paths, Tool tool, std::optional<std::string> path) {
  std::optional<std::string> stored;
  if (path) {
    if (const auto trimmed = text::trim_space(*path); !trimmed.empty()) stored = std::string(trimmed);
  }
  return paths->set_override(tool, std::move(stored));
}

Result<void> set_use_login_shell(std::shared_ptr<ToolPaths> paths, bool value) {
  return paths->set_use_login_shell(value);
}

}  // namespace vellumdock::commands::tools

namespace vellumdock::commands {

std::vector<app::Command> tools_commands() {
  using app::arg;
  using app::async_command;
  using app::opt;
  using app::state;
  using db::tool_paths::Tool;
  using db::tool_paths::ToolPaths;
  return {
      async_command("set_use_login_shell", on_blocking_pool(tools::set_use_login_shell), state<ToolPaths>("toolPaths"),
                    arg<bool>("value")),
      async_command("set_tool_path", on_blocking_pool(tools::set_tool_path), state<ToolPaths>("toolPaths"),
                    arg<Tool>("tool"), opt<std::string>("path")),
      async_command("detect_tools", tools::detect_tools, state<ToolPaths>("toolPaths")),
  };
}

}  // namespace vellumdock::commands
