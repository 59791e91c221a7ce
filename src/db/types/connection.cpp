/*
 * Builds the ConnectionInfo summaries, one from the parameters of a connect attempt and one from a
 * saved record, and turns down secrets that contain a NUL. Neither summary carries a password or
 * passphrase across.
 */
#include "db/types/connection.hpp"

#include <utility>

namespace vellumdock::db::types {

ConnectionInfo open_connection_info(std::string id, const ConnectParams& params,
                                    std::string host, std::uint16_t port,
                                    std::optional<std::string> new_host_key_fingerprint,
                                    McpAccess mcp_access) {
  // `connected` is fixed to true here, so this summary fits only a connection that is already
  // open.
  return ConnectionInfo{
      .id = std::move(id),
      .name = params.name,
      .host = std::move(host),
      .port = port,
      .database = params.database,
      .user = params.user,
      .connected = true,
      .driver = params.driver,
      .filePath = params.filePath,
      .newHostKeyFingerprint = std::move(new_host_key_fingerprint),
      // The connection's effective access, not a fixed "read": a connection hidden from or
      // opened for writing by MCP clients must be reported as such.
      .mcpAccess = mcp_access,
  };
}

Result<void> refuse_nul(std::string_view what, std::string_view secret) {
  // The whole view is searched, so a NUL at the very end is refused too; an empty secret passes.
  // The message names the kind of secret and leaves out its value.
  if (secret.find('\0') == std::string_view::npos) return {};
  return std::unexpected(AppError::InvalidParameter{std::string(what) + " must not contain a NUL character"});
}

Result<void> refuse_nul_secrets(const ConnectParams& params) {
  // The first refusal ends the check, so one error is reported even if several secrets are bad. An
  // absent SSH secret is tested as an empty string and passes.
  if (auto bad = refuse_nul("password", params.password); !bad) return bad;
  if (auto bad = refuse_nul("SSH password", params.sshPassword.value_or("")); !bad) return bad;
  return refuse_nul("SSH key passphrase", params.sshPassphrase.value_or(""));
}

ConnectionInfo saved_connection_info(const SavedConnection& saved, bool connected, McpAccess mcp_access) {
  return ConnectionInfo{
      .id = saved.id,
      .name = saved.name,
      .host = saved.host,
      .port = saved.port,
      .database = saved.database,
      .user = saved.user,
      .connected = connected,
      .driver = saved.driver,
      .filePath = saved.filePath,
      .newHostKeyFingerprint = std::nullopt,
      .mcpAccess = mcp_access,
  };
}

}  // namespace vellumdock::db::types
