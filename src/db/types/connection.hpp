#pragma once
// The connection model: saved connections, the parameters of one connect attempt and the
// summary of a connection, with their JSON forms.
//
//   auto saved = codec::from_json_value<SavedConnection>(doc);      // json_value.hpp
//   std::string reply = codec::to_json(*saved);                      // compact
//   std::string file = codec::to_json(list, codec::Style::Indented); // "connections.json"
//   auto params = codec::from_json_buffered<ConnectParams>(text);   // command-line request
//
// Records holding a password or passphrase (SavedConnection, ConnectParams) deliberately have
// no operator<<, formatter or debug printer, so no log line can carry a secret by accident.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/codec.hpp"
#include "db/schema/traits.hpp"
#include "db/types/connection_paint.hpp"
#include "db/types/connection_source.hpp"
#include "db/types/error.hpp"
#include "db/types/password_storage.hpp"
#include "db/types/ssh_tunnel.hpp"

namespace vellumdock::db::schema {

inline constexpr std::array<std::string_view, 3> database_engine_spellings{
    engine_name(DatabaseEngine::Postgres), engine_name(DatabaseEngine::Mysql),
    engine_name(DatabaseEngine::Sqlite)};

// A JSON string ("postgres", "mysql", "sqlite"); also read from {"sqlite": null}.
constexpr auto codec_shape(std::type_identity<DatabaseEngine>) {
  return codec::enumeration<DatabaseEngine>("DatabaseEngine", database_engine_spellings);
}

}  // namespace vellumdock::db::schema

namespace vellumdock::db::types {

using schema::DatabaseEngine;

// What MCP clients may do with a connection.
enum class McpAccess : std::uint8_t {
  Hidden = 0,  // not listed; tools naming it answer as for an unknown connection
  Read = 1,    // statements run read-only
  Write = 2,   // any statement may run
};
inline constexpr std::array<std::string_view, 3> mcp_access_spellings{"hidden", "read", "write"};
// The last fallback when neither a connection nor its ancestors nor the settings set one.
inline constexpr McpAccess default_mcp_access = McpAccess::Read;

constexpr auto codec_shape(std::type_identity<McpAccess>) {
  return codec::enumeration<McpAccess>("McpAccess", mcp_access_spellings);
}

// One stored connection. Absent settings (time-outs, health values, mcpAccess) are inherited
// along parentConnectionId by the configuration store; nothing here is validated beyond JSON
// type and range.
struct SavedConnection {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  std::optional<std::string> sslMode;
  std::optional<std::uint64_t> connectionTimeoutSeconds;
  std::optional<std::uint64_t> healthCheckIntervalSeconds;
  std::optional<std::uint64_t> healthPingTimeoutSeconds;
  std::optional<std::uint32_t> healthPingFailuresBeforeReconnect;
  DatabaseEngine driver = DatabaseEngine::Postgres;
  std::optional<std::string> filePath;  // SQLite database file
  std::optional<std::string> password;  // only with PasswordStorage::Plaintext
  PasswordStorage passwordStorage;
  std::optional<std::string> folderId;
  std::optional<ConnectionPaint> paint;
  std::optional<BadgeConfig> badge;
  std::optional<std::uint32_t> order;
  std::optional<ConnectionSource> source;
  std::optional<std::string> parentConnectionId;
  std::optional<bool> hidden;
  std::optional<SshTunnelConfig> sshTunnel;
  std::optional<McpAccess> mcpAccess;
};

constexpr auto codec_shape(std::type_identity<SavedConnection>) {
  using C = SavedConnection;
  return codec::record(
             "SavedConnection", codec::field("id", &C::id), codec::field("name", &C::name),
             codec::field("host", &C::host), codec::field("port", &C::port),
             codec::field("database", &C::database), codec::field("user", &C::user),
             codec::field("sslMode", &C::sslMode),  // null when absent
             codec::field("connectionTimeoutSeconds", &C::connectionTimeoutSeconds)
                 .skip_if_default(),
             codec::field("healthCheckIntervalSeconds", &C::healthCheckIntervalSeconds)
                 .skip_if_default(),
             codec::field("healthPingTimeoutSeconds", &C::healthPingTimeoutSeconds)
                 .skip_if_default(),
             codec::field("healthPingFailuresBeforeReconnect",
                          &C::healthPingFailuresBeforeReconnect)
                 .skip_if_default(),
             codec::field("driver", &C::driver).or_default(),
             codec::field("filePath", &C::filePath).skip_if_default(),
             codec::field("password", &C::password).skip_if_default(),
             codec::field("passwordStorage", &C::passwordStorage).or_default(),
             codec::field("folderId", &C::folderId).skip_if_default(),
             codec::field("paint", &C::paint).skip_if_default(),
             codec::field("badge", &C::badge).skip_if_default(),
             codec::field("order", &C::order).skip_if_default(),
             codec::field("source", &C::source).skip_if_default(),
             codec::field("parentConnectionId", &C::parentConnectionId).skip_if_default(),
             codec::field("hidden", &C::hidden).skip_if_default(),
             codec::field("sshTunnel", &C::sshTunnel).skip_if_default(),
             codec::field("mcpAccess", &C::mcpAccess).skip_if_default())
      .min_array(7);  // `id` to `sslMode`
}

// Everything one connect or test attempt needs, secrets typed for this attempt included.
struct ConnectParams {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;  // empty: none typed, resolved from the saved connection's storage
  std::optional<std::string> sslMode;
  std::optional<std::uint64_t> connectionTimeoutSeconds;
  std::optional<std::uint64_t> healthCheckIntervalSeconds;
  std::optional<std::uint64_t> healthPingTimeoutSeconds;
  std::optional<std::uint32_t> healthPingFailuresBeforeReconnect;
  DatabaseEngine driver = DatabaseEngine::Postgres;
  std::optional<std::string> filePath;
  std::optional<SshTunnelConfig> sshTunnel;
  std::optional<std::string> parentConnectionId;  // an open parent whose tunnel is shared
  std::optional<std::string> sshPassword;
  std::optional<std::string> sshPassphrase;
  bool trustNewHostKey = false;  // accept a host key that differs from the pinned one
};

constexpr auto codec_shape(std::type_identity<ConnectParams>) {
  using P = ConnectParams;
  return codec::record(
             "ConnectParams", codec::field("name", &P::name), codec::field("host", &P::host),
             codec::field("port", &P::port), codec::field("database", &P::database),
             codec::field("user", &P::user), codec::field("password", &P::password),
             codec::field("sslMode", &P::sslMode),  // null when absent
             codec::field("connectionTimeoutSeconds", &P::connectionTimeoutSeconds)
                 .skip_if_default(),
             codec::field("healthCheckIntervalSeconds", &P::healthCheckIntervalSeconds)
                 .skip_if_default(),
             codec::field("healthPingTimeoutSeconds", &P::healthPingTimeoutSeconds)
                 .skip_if_default(),
             codec::field("healthPingFailuresBeforeReconnect",
                          &P::healthPingFailuresBeforeReconnect)
                 .skip_if_default(),
             codec::field("driver", &P::driver).or_default(),
             codec::field("filePath", &P::filePath).skip_if_default(),
             codec::field("sshTunnel", &P::sshTunnel).skip_if_default(),
             codec::field("parentConnectionId", &P::parentConnectionId).skip_if_default(),
             codec::field("sshPassword", &P::sshPassword).skip_if_default(),
             codec::field("sshPassphrase", &P::sshPassphrase).skip_if_default(),
             codec::field("trustNewHostKey", &P::trustNewHostKey).or_default().skip_if_default())
      .min_array(7);  // `name` to `sslMode`
}

// The summary of a connection handed to the interface and to MCP clients. Written only.
struct ConnectionInfo {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string database;
  std::string user;
  bool connected = false;
  DatabaseEngine driver = DatabaseEngine::Postgres;
  std::optional<std::string> filePath;
  // The host-key fingerprint the tunnel saw when none or a different one was pinned.
  std::optional<std::string> newHostKeyFingerprint;
  McpAccess mcpAccess = default_mcp_access;
};

// Compact text and document values (codec::to_json, codec::to_json_value); there is no reader.
template <class W>
void codec_write(W& w, const ConnectionInfo& info) {
  using I = ConnectionInfo;
  static constexpr auto shape = codec::record(
      "ConnectionInfo", codec::field("id", &I::id), codec::field("name", &I::name),
      codec::field("host", &I::host), codec::field("port", &I::port),
      codec::field("database", &I::database), codec::field("user", &I::user),
      codec::field("connected", &I::connected), codec::field("driver", &I::driver),
      codec::field("filePath", &I::filePath).skip_if_default(),
      codec::field("newHostKeyFingerprint", &I::newHostKeyFingerprint).skip_if_default(),
      codec::field("mcpAccess", &I::mcpAccess));
  codec::write_shape(shape, w, info);
}

// Summary of a connection the manager has opened. `host` and `port` are where the driver
// connected (the local end of the forward for a tunnelled connection); `mcp_access` is the
// connection's effective access (connection_settings::resolve_mcp_access of its saved record).
ConnectionInfo open_connection_info(std::string id, const ConnectParams& params,
                                    std::string host, std::uint16_t port,
                                    std::optional<std::string> new_host_key_fingerprint,
                                    McpAccess mcp_access);

// A secret reaches the servers and the SSH library as a C string, where a NUL would cut it short
// and log in with its first part: InvalidParameter "{what} must not contain a NUL character".
Result<void> refuse_nul(std::string_view what, std::string_view secret);
// The database password, SSH password and key passphrase of one attempt, before any is sent.
Result<void> refuse_nul_secrets(const ConnectParams& params);

// Summary of a saved connection for the MCP listing; `connected`: open in the registry;
// `mcp_access`: the effective access, resolved along the parents and the settings default.
ConnectionInfo saved_connection_info(const SavedConnection& saved, bool connected, McpAccess mcp_access);

}  // namespace vellumdock::db::types
