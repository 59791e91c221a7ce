#pragma once
// The interface's commands on live connections: connect, test, disconnect, reconnect, ping, the
// open-connection listing and the navigation hint; and the two functions the statement commands
// share, resolve_connection and funnel_connection_error. Each is a thin layer over the connection
// manager (db/manager.hpp); what it adds is told below. The commands take their interface
// arguments first, in the order the table reads them, then the managed state.
//
//   auto info = co_await connection::connect(id, params, manager, app);   // secrets completed first
//   auto conn = co_await connection::resolve_connection(*manager, id);   // names a closed saved one
//   if (!rows) connection::funnel_connection_error(manager, id, rows.error());   // never waits
//
// Nothing here holds a lock of its own: the registry lock is the manager's, taken only for its
// look-ups. The store reads, the password look-up and the keychain calls run on the blocking pool.
// "log_event" activity records ("CONNECT", "DISCONNECT", "PING") are sent only with an
// application handle.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/manager.hpp"
#include "db/types/connection.hpp"
#include "codec/codec.hpp"
#include "db/types/error.hpp"
#include "db/types/ssh_tunnel.hpp"
#include "events.hpp"

namespace vellumdock::commands::connection {

using db::ConnectionManager;
using db::DatabaseConnection;
using db::manager::TestConnectionResult;
using db::types::ConnectionInfo;
using db::types::ConnectParams;

// The SSH secret a successful connect writes to the keychain; at most one member is set.
struct SshPersistPlan {
  std::optional<std::string> password;
  std::optional<std::string> passphrase;
  bool operator==(const SshPersistPlan&) const = default;
};

// The secret to keep: a non-empty `sshPassword` for password authentication stored in the
// keychain, or a non-empty `sshPassphrase` for a key whose passphrase is stored there; else none.
std::optional<SshPersistPlan> persist_plan(const ConnectParams& params);

// Completes the secrets the interface did not send, then opens the connection:
//   - an empty `params.password` comes from resolve_password of the saved record of `id` (none
//     saved, an unreadable "connections.json" or a failed look-up: the empty password is used);
//   - an absent SSH password or key passphrase whose storage is the keychain is read from the
//     keychain entry of `id` (a failed read leaves it absent);
//   - the local-network check runs on the SSH host, else the database host.
// Success writes the planned SSH secret back to the keychain (a failed write is logged as
// "failed to persist SSH password"/"... passphrase" and ignored); failure logs "connect failed"
// and writes nothing. One "CONNECT" record either way, timed around the manager's connect only.
// The time-outs of `params` pass through unchanged. Answers the manager's result unchanged.
boost::asio::awaitable<Result<ConnectionInfo>> connect(std::string id, ConnectParams params,
                                                       std::shared_ptr<ConnectionManager> manager,
                                                       app::AppHandlePtr app);

// Opens the database once and closes it again (ConnectionManager::test_connection). With
// `connection_id`, absent SSH secrets stored in the keychain are read from its entries; the
// database password is always used as sent. Logs "test connection succeeded"; no activity
// record, nothing registered, no state event.
boost::asio::awaitable<Result<TestConnectionResult>> test_connection(ConnectParams params,
                                                                     std::optional<std::string> connection_id,
                                                                     std::shared_ptr<ConnectionManager> manager,
                                                                     app::AppHandlePtr app);

// The argument of test_ssh_tunnel; read from an object or an array of one to five members. Its
// own members refuse a repeat; inside `tunnel` the last occurrence counts, as in any argument.
struct TestSshTunnelParams {
  db::types::SshTunnelConfig tunnel;
  std::optional<std::string> sshPassword;
  std::optional<std::string> sshPassphrase;
  bool trustNewHostKey = false;
  std::optional<std::string> connectionId;
};

constexpr auto codec_shape(std::type_identity<TestSshTunnelParams>) {
  using T = TestSshTunnelParams;
  return codec::record("TestSshTunnelParams", codec::field("tunnel", &T::tunnel),
                       codec::field("sshPassword", &T::sshPassword), codec::field("sshPassphrase", &T::sshPassphrase),
                       codec::field("trustNewHostKey", &T::trustNewHostKey).or_default(),
                       codec::field("connectionId", &T::connectionId))
      .min_array(1)
      .length_names_struct()
      .refuse_repeats();
}

// Opens a tunnel to the SSH server itself and closes it again: nothing else is contacted, nothing
// stored. With `connectionId`, absent secrets kept in the keychain are read from its entries (a
// failed read leaves them absent). Answers the seen fingerprint unless it equals the pin; fails
// with the opening's error (SshConnectTimeout, SshHostKeyMismatch, SshTunnel).
boost::asio::awaitable<Result<TestConnectionResult>> test_ssh_tunnel(TestSshTunnelParams params);

// Whether the agent at $SSH_AUTH_SOCK answers, and with how many keys. All four members are
// always written.
struct SshAgentStatus {
  bool available = false;
  std::uint64_t keyCount = 0;
  std::optional<std::string> error;
  std::optional<std::string> socket;
};

constexpr auto codec_shape(std::type_identity<SshAgentStatus>) {
  using T = SshAgentStatus;
  return codec::record("SshAgentStatus", codec::field("available", &T::available),
                       codec::field("keyCount", &T::keyCount), codec::field("error", &T::error),
                       codec::field("socket", &T::socket));
}

// Never fails: "SSH_AUTH_SOCK is not set", "Agent not responding: …" (connecting failed) or
// "Failed to list keys: …" (the request failed, also after 5 s without an answer).
boost::asio::awaitable<SshAgentStatus> check_ssh_agent();

// The open connection of `id`. Not open: ConnectionNotConnected with the saved connection's name
// ("Connection '{}' is not connected") when one is saved under the id, else ConnectionNotFound
// ("Connection not found: {}"), also when "connections.json" cannot be read. The file is read
// only when the id is not open, after the registry lock is released.
boost::asio::awaitable<Result<DatabaseConnection>> resolve_connection(const ConnectionManager& manager,
                                                                      std::string id);

// After a failed statement: for a connection-class error (AppError::is_connection_failure) starts
// a detached task that marks the connection unhealthy with the error's user message; the one
// task that makes that change starts one reconnect. Any other error does nothing. Never waits,
// never fails.
void funnel_connection_error(std::shared_ptr<ConnectionManager> manager, std::string_view id, const AppError& error);

// ConnectionManager::disconnect (its children after it), with one "DISCONNECT" record on success
// and on failure ("Connection not found: {}").
boost::asio::awaitable<Result<void>> disconnect(std::string id, std::shared_ptr<ConnectionManager> manager,
                                                app::AppHandlePtr app);
// ConnectionManager::reconnect, passed through; no activity record.
boost::asio::awaitable<Result<void>> reconnect_connection(std::string id, std::shared_ptr<ConnectionManager> manager);
// ConnectionManager::ping with one "PING" record in whole milliseconds; the health state is left
// alone and a failure is not funnelled.
boost::asio::awaitable<Result<void>> ping_connection(std::string id, std::shared_ptr<ConnectionManager> manager,
                                                     app::AppHandlePtr app);

// The summaries of the open connections, in no defined order.
boost::asio::awaitable<std::vector<ConnectionInfo>> list_connections(std::shared_ptr<ConnectionManager> manager);
// Offers the table to the connection's schema worker without waiting; answers nothing, whatever
// becomes of the hint.
boost::asio::awaitable<void> hint_table_navigation(std::string connection_id, std::string schema, std::string table,
                                                   std::shared_ptr<ConnectionManager> manager);

}  // namespace vellumdock::commands::connection
