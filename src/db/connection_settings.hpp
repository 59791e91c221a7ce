#pragma once
// Effective connect time-out, health settings and MCP access of a saved connection: its own
// value, else the nearest ancestor's along parentConnectionId (each id visited once; an id names
// its first record in `all`), else the application defaults ("state" → "connectionDefaults" of
// "settings.json"), else built-in values.
//
//   auto all = storage::load_saved_connections();
//   ConnectTimeouts t = connection_settings::resolve_connect_timeouts(conn, *all);
//   McpAccess access = connection_settings::resolve_mcp_access(conn, *all);
//
// Nothing here fails or writes; "settings.json" is read afresh on every call.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "db/types/connection.hpp"

namespace vellumdock::db::connection_settings {

using types::McpAccess;
using types::SavedConnection;

struct AppConnectionDefaults {
  std::optional<std::uint64_t> connectionTimeoutSeconds;
  std::optional<std::uint64_t> healthCheckIntervalSeconds;
  std::optional<std::uint64_t> healthPingTimeoutSeconds;
  std::optional<std::uint32_t> healthPingFailuresBeforeReconnect;
  std::optional<McpAccess> mcpAccess;
};

struct ConnectTimeouts {
  std::uint64_t connectionTimeoutSeconds = 30;
  std::uint64_t healthCheckIntervalSeconds = 10;
  std::uint64_t healthPingTimeoutSeconds = 15;
  std::uint32_t healthPingFailuresBeforeReconnect = 2;
};

// All members absent when the file is missing, unreadable or malformed; a member of the wrong
// type or range reads as absent.
AppConnectionDefaults load_app_connection_defaults();

ConnectTimeouts resolve_connect_timeouts(const SavedConnection& conn, std::span<const SavedConnection> all);
McpAccess resolve_mcp_access(const SavedConnection& conn, std::span<const SavedConnection> all);
// The same with the application defaults already read.
McpAccess resolve_mcp_access(const SavedConnection& conn, std::span<const SavedConnection> all,
                             const AppConnectionDefaults& defaults);
// resolve_mcp_access of every record of `all`, in order, in time linear in the records.
std::vector<McpAccess> resolve_mcp_access_all(std::span<const SavedConnection> all,
                                             const AppConnectionDefaults& defaults);

}  // namespace vellumdock::db::connection_settings
