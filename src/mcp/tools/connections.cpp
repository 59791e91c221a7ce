// The tools on connections as a whole: list_connections and connect.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "codec/json_value.hpp"
#include "db/connection_settings.hpp"
#include "db/credentials.hpp"
#include "db/storage.hpp"
#include "mcp/tools/bodies.hpp"
#include "runtime/task.hpp"

namespace vellumdock::mcp::tools {

namespace asio = boost::asio;
using db::types::AppError;
using db::types::ConnectionInfo;
using db::types::ConnectParams;
using db::types::PasswordStorage;
using db::types::Result;

namespace connection_settings = db::connection_settings;

// Joins two sources: the records in the store, read anew here, and the connections the manager has
// open now. The call's own `all` would not do, since it is empty when the arguments name no
// connection.
asio::awaitable<ToolOutcome> list_connections(const McpHandler& handler, const ToolCall&) {
  auto loading = runtime::run_blocking([] { return db::storage::load_saved_connections(); });
  auto saved = co_await std::move(loading);
  if (!saved) co_return std::unexpected(saved.error().display());
  auto listing = handler.manager->list();
  const auto open = co_await std::move(listing);
  std::unordered_set<std::string> open_ids;
  for (const auto& info : open) open_ids.insert(info.id);
  // Capturing by reference is sound because the coroutine waits for the job, which keeps both
  // locals alive in its frame.
  auto building = runtime::run_blocking([&saved, &open_ids] { return handler::visible_connection_infos(*saved, open_ids); });
  const auto infos = co_await std::move(building);
  // Explicitly an array, so that no visible connection gives [] and not null.
  Json out = Json::array();
  for (const auto& info : infos) out.push_back(codec::to_json_value(info));
  co_return out;
}

namespace {

struct Prepared {
  std::string password;
  connection_settings::ConnectTimeouts timeouts;
};

// The password the record's storage names ("none" and "not_required": the empty text) and the
// inherited time-outs. Blocking: the keychain, a vault tool, "settings.json".
Result<Prepared> prepare(const SavedConnection& saved, std::span<const SavedConnection> all) {
  Prepared p;
  // These two kinds skip the look-up altogether, so a record without a password cannot fail on
  // one. For the other kinds a failed look-up ends here, before the time-outs are resolved.
  if (!saved.passwordStorage.is<PasswordStorage::None>() && !saved.passwordStorage.is<PasswordStorage::NotRequired>()) {
    auto password = db::credentials::resolve_password(saved);
    if (!password) return std::unexpected(std::move(password.error()));
    p.password = std::move(*password);
  }
  p.timeouts = connection_settings::resolve_connect_timeouts(saved, all);
  return p;
}

}  // namespace

// The checks run from cheap to costly: argument, record, already open, host key. Only then is the
// password looked up, so a call that is refused or finds the connection open never touches the
// keychain or a vault tool.
asio::awaitable<ToolOutcome> connect(const McpHandler& handler, const ToolCall& call) {
  auto id_arg = handler::get_str(call.arguments, "connection_id");
  if (!id_arg) co_return std::unexpected(std::move(id_arg.error()));
  const std::string id(*id_arg);
  // Request handling resolved the record from the same text before the tool runs.
  if (call.saved == nullptr) co_return std::unexpected(AppError(AppError::ConnectionNotFound{id}).display());
  // A reference into the caller's data that is still read after several waits, so the record
  // behind the call has to outlive this coroutine.
  const SavedConnection& saved = *call.saved;

  auto listing = handler.manager->list();
  const auto open = co_await std::move(listing);
  if (auto it = std::ranges::find(open, id, &ConnectionInfo::id); it != open.end()) {
    // Nothing reopened; the access is the one in force now (this call's), as list_connections
    // reports it.
    ConnectionInfo info = *it;
    // Changes only this copy; the manager's own entry keeps the access it had.
    info.mcpAccess = call.access;
    co_return codec::to_json_value(info);
  }

  // A missing fingerprint and an empty one are refused alike; a record without a tunnel passes.
  if (const auto& tunnel = saved.sshTunnel; tunnel && (!tunnel->hostKeyFingerprint || tunnel->hostKeyFingerprint->empty())) {
    co_return std::unexpected(
        AppError(AppError::SshTunnel{fmt::format("Host key not pinned for {}@{}:{}; connect once in the desktop application "
                                        "to confirm it",
                                        tunnel->user, tunnel->host, tunnel->port)})
            .display());
  }

  // The time-outs are resolved in the same job as the password, so one trip to the blocking pool
  // covers both.
  auto preparing = runtime::run_blocking([&saved, &call] { return prepare(saved, call.all); });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error().display());

  // Designated initialisers have to follow the order in which ConnectParams declares its members.
  // The password is moved out of `prepared`, whose time-outs are still read afterwards.
  // `trustNewHostKey` stays false in keeping with the pinned-key check above.
  ConnectParams params{
      .name = saved.name,
      .host = saved.host,
      .port = saved.port,
      .database = saved.database,
      .user = saved.user,
      .password = std::move(prepared->password),
      .sslMode = saved.sslMode,
      .connectionTimeoutSeconds = prepared->timeouts.connectionTimeoutSeconds,
      .healthCheckIntervalSeconds = prepared->timeouts.healthCheckIntervalSeconds,
      .healthPingTimeoutSeconds = prepared->timeouts.healthPingTimeoutSeconds,
      .healthPingFailuresBeforeReconnect = prepared->timeouts.healthPingFailuresBeforeReconnect,
      .driver = saved.driver,
      .filePath = saved.filePath,
      .sshTunnel = saved.sshTunnel,
      .parentConnectionId = saved.parentConnectionId,
      .sshPassword = std::nullopt,
      .sshPassphrase = std::nullopt,
      .trustNewHostKey = false,
  };
  // Opened under the saved record's id, the same id the search above compares, so a later call
  // finds this connection and answers it without reopening.
  auto connecting = handler.manager->connect(id, std::move(params), handler.app);
  auto info = co_await std::move(connecting);
  if (!info) co_return std::unexpected(info.error().display());
  co_return codec::to_json_value(*info);
}

}  // namespace vellumdock::mcp::tools
