#pragma once
// The process entry: picks the mode from the command line.
//   --mcp anywhere (exact, whole argument)  MCP server over standard input and output
//   a `connect` request                     hand-off to the running instance
//   nothing, or `open`                      the desktop application
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vellumdock::app {

// True when any argument, the program name included, is exactly "--mcp".
bool wants_mcp(std::span<const std::string> args);

// The MCP mode: logs to standard error, serves until the input ends. Exit status 0, 1 when the
// server fails ("MCP server error: {}"), 101 when start-up fails.
int run_mcp_mode();

// The whole entry; `desktop` starts the desktop application and returns when it has ended.
// SIGPIPE is caught and dropped first: failed writes to standard output or error are errors of
// the write, never the end of the process.
// Exit status: 0, 1 or 2 (help, version and command lines that cannot be parsed), or what the
// MCP mode or a start-up failure gives.
int run_main(const std::vector<std::string>& args, const std::function<int()>& desktop);

}  // namespace vellumdock::app
