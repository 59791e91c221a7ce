#pragma once
// The external tool commands: where the outside tools are, their versions, and the user's path
// overrides and login-shell switch (kept in "tool-paths.json", see db/tool_paths.hpp).
//
//   co_await tools::detect_tools(paths);                 // ToolsInfo; children on the blocking pool
//   tools::set_tool_path(paths, Tool::Docker, "  /opt/tools/docker  ");   // stored trimmed
//
// The setters block on the file write (the table runs them on the blocking pool) and fail with
// the store's error; the change stays in force in memory either way.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/tool_paths.hpp"

namespace vellumdock::commands::tools {

using db::tool_paths::Tool;
using db::tool_paths::ToolPaths;
using db::tool_paths::ToolsInfo;
using db::types::Result;

// Detects every tool as one job on the blocking pool; a job that fails or is cancelled is
// InvalidParameter "Detection failed: {}".
boost::asio::awaitable<Result<ToolsInfo>> detect_tools(std::shared_ptr<ToolPaths> paths);

// A path that is absent, null or only white space clears the override; any other is trimmed.
Result<void> set_tool_path(std::shared_ptr<ToolPaths> paths, Tool tool, std::optional<std::string> path);
Result<void> set_use_login_shell(std::shared_ptr<ToolPaths> paths, bool value);

}  // namespace vellumdock::commands::tools
