#pragma once
// The managed state that every command shares, registered the same way by the desktop start-up
// and by headless runs (the test driver).
#include <expected>
#include <string>

#include "app/state.hpp"
#include "logging.hpp"

namespace vellumdock::app {

// Registers, in this order, what exists of: the connection manager, the cache (made here unless
// the caller registered one), the tool paths (ToolPaths::load, unless the caller registered its
// own), the interface log level (from `logging`), the MCP server state and the vault sessions.
// The vault sessions start empty; the MCP server state starts stopped, over the HTTP transport.
// An error is a start-up stop: its text goes to standard error and the process ends with
// status 101.
std::expected<void, std::string> manage_shared_state(ManagedState& state, const logging::LoggingHandles& logging);

// Start-up step of every mode that uses the data directory, once logging is set up: creates the
// directory (0700) when missing, warns once per process when it is open to other users, and
// removes the temporary copies of store files that a killed process left (under each file's
// cross-process lock, so another live process's write is never touched). Never fails.
void prepare_data_dir();

}  // namespace vellumdock::app
