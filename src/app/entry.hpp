#pragma once
// The process entry: picks the mode from the command line.
//   --mcp anywhere (exact, whole argument)  MCP server over standard input and output
//   a `connect` request                     hand-off to the running instance
//   nothing, or `open`                      the desktop application
// It needs only the command line and the instance link, so the program that runs it
// (src/main.cpp) starts without the drivers and the desktop layer; those live in the
// application program it hands the process over to (src/app_main.cpp).
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/ipc.hpp"

namespace vellumdock::app {

// True when any argument, the program name included, is exactly "--mcp".
bool wants_mcp(std::span<const std::string> args);

// A write to a pipe whose reader has gone fails with EPIPE instead of ending the process. A
// handler rather than SIG_IGN: exec resets it to the default, so the programs this process
// starts get the usual SIGPIPE (an exec'd program calls this again).
void survive_broken_pipes();

// The MCP mode: logs to standard error, serves until the input ends. Exit status 0, 1 when the
// server fails ("MCP server error: {}"), 101 when start-up fails. (In src/app/mcp_mode.cpp.)
int run_mcp_mode();

// Starts the desktop application and returns its exit status; `pending` is the request that no
// running instance took, for the application to serve.
using DesktopStart = std::function<int(std::optional<cli::ipc::PendingRequest> pending)>;

// The whole entry; `desktop` and `mcp` start those modes and return when they have ended.
// SIGPIPE is caught and dropped first: failed writes to standard output or error are errors of
// the write, never the end of the process. The data directory exists (0700 when made here)
// before the desktop starts.
// Exit status: 0, 1 or 2 (help, version and command lines that cannot be parsed), or what the
// MCP mode, the desktop or a start-up failure gives.
int run_main(const std::vector<std::string>& args, const DesktopStart& desktop, const std::function<int()>& mcp);

}  // namespace vellumdock::app
