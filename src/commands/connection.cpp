/*
 * Runs the interface's connection commands as coroutines over a shared ConnectionManager.
 * Connecting and testing follow one path: fill in absent secrets, ask whether the local network
 * may be reached, then open. The order matters, because the secrets to keep are picked from the
 * completed parameters before those are moved into the manager. Blocking file and keychain work
 * goes to the pool, and its results are applied after the coroutine resumes. Connect, disconnect
 * and ping also time the manager's call and report it as activity, while the table at the end
 * binds each command name to its function and arguments.
 */
#include "commands/connection.hpp"

#include <algorithm>
#include <utility>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "db/credentials.hpp"
#include "db/log_emitter.hpp"
#include "db/storage.hpp"
#include "logging.hpp"
#include "platform/net.hpp"
#include "runtime/task.hpp"
#include "tunnel/agent.hpp"
#include "tunnel/ssh.hpp"

namespace vellumdock::commands::connection {
namespace {

namespace asio = boost::asio;
namespace credentials = db::credentials;
using credentials::SecretKind;
using db::types::SavedConnection;
using db::types::SshAuth;
using db::types::SshPassphraseStorage;
using db::types::SshPasswordStorage;

const logging::Logger log("vellumdock_lib::commands::connection");

// The saved connections, or none when "connections.json" cannot be read (that error is dropped).
asio::awaitable<std::vector<SavedConnection>> saved_connections() {
  auto loading = runtime::run_blocking([] { return db::storage::load_saved_connections(); });
  auto saved = co_await std::move(loading);
  if (!saved) co_return std::vector<SavedConnection>{};
  co_return std::move(*saved);
}

// Takes the list by value so that the match can be moved out of it. If several records share the
// id the first one wins; an empty list or an unknown id gives nullopt.
std::optional<SavedConnection> first_saved(std::vector<SavedConnection> saved, const std::string& id) {
  auto it = std::find_if(saved.begin(), saved.end(), [&](const SavedConnection& s) { return s.id == id; });
  if (it == saved.end()) return std::nullopt;
  return std::move(*it);
}

// True only for a tunnel that uses password authentication with keychain storage. Without a
// tunnel, or with another authentication method, `auth` is null and the answer is false.
bool password_in_keychain(const ConnectParams& p) {
  const auto* auth = p.sshTunnel ? std::get_if<SshAuth::Password>(&p.sshTunnel->auth.value) : nullptr;
  return auth != nullptr && auth->storage == SshPasswordStorage::Keychain;
}

bool passphrase_in_keychain(const ConnectParams& p) {
  const auto* auth = p.sshTunnel ? std::get_if<SshAuth::PrivateKey>(&p.sshTunnel->auth.value) : nullptr;
  return auth != nullptr && auth->passphraseStorage == SshPassphraseStorage::Keychain;
}

// Reads the absent SSH secrets whose storage is the keychain from the entries of `account`; a
// failed read (a missing entry too) leaves the secret absent. A secret that was sent, even an
// empty one, is kept.
asio::awaitable<void> complete_ssh_secrets(ConnectParams& params, std::string account) {
  // At most one of the two flags can be true, because the tunnel's authentication holds either a
  // password or a private key, never both.
  const bool want_password = !params.sshPassword && password_in_keychain(params);
  const bool want_passphrase = !params.sshPassphrase && passphrase_in_keychain(params);
  if (!want_password && !want_passphrase) co_return;
  struct Read {
    std::optional<std::string> password;
    std::optional<std::string> passphrase;
  };
  // The task owns copies of the account and the flags and hands back a Read, so the pool thread
  // never touches `params`.
  auto reading = runtime::run_blocking([account = std::move(account), want_password, want_passphrase] {
    Read read;
    if (want_password) {
      if (auto s = credentials::retrieve_secret(account, SecretKind::SshPassword)) read.password = std::move(*s);
    }
    if (want_passphrase) {
      if (auto s = credentials::retrieve_secret(account, SecretKind::SshKeyPassphrase)) read.passphrase = std::move(*s);
    }
    return read;
  });
  Read read = co_await std::move(reading);
  // Assigned only when something was read, so a failed look-up does not disturb what `params`
  // already holds.
  if (read.password) params.sshPassword = std::move(read.password);
  if (read.passphrase) params.sshPassphrase = std::move(read.passphrase);
}

// The host the local-network check is asked about: the SSH server's, else the database's.
std::string reached_host(const ConnectParams& p) { return p.sshTunnel ? p.sshTunnel->host : p.host; }

// An awaitable does not start until it is awaited, and `p` is a reference, so the caller must keep
// the parameters alive and unmoved until this has finished.
asio::awaitable<Result<void>> check_network(const ConnectParams& p) {
  auto checking = platform::net::check_local_network_access(reached_host(p));
  co_return co_await std::move(checking);
}

// Makes blocking keychain calls, so it belongs on the blocking pool. A failed write is logged
// rather than returned: the connection is already open by then and stays usable.
void persist(const std::string& id, const SshPersistPlan& plan) {
  if (plan.password) {
    if (auto stored = credentials::store_secret(id, SecretKind::SshPassword, *plan.password); !stored) {
      log.warn("failed to persist SSH password", {{"connection_id", id}, {"error", stored.error()}});
    }
  }
  if (plan.passphrase) {
    if (auto stored = credentials::store_secret(id, SecretKind::SshKeyPassphrase, *plan.passphrase); !stored) {
      log.warn("failed to persist SSH passphrase", {{"connection_id", id}, {"error", stored.error()}});
    }
  }
}

// A null `error` means success and sends the record without an error text. The text is copied out
// here, so the pointer has to be valid only during the call.
void report(const app::AppHandlePtr& app, std::string_view id, std::string_view operation, std::uint64_t elapsed,
            const AppError* error) {
  if (!app) return;
  const std::optional<std::string> text = error ? std::optional<std::string>(error->display()) : std::nullopt;
  db::LogEmitter(*app).emit_connection(id, operation, elapsed, text);
}

}  // namespace

std::optional<SshPersistPlan> persist_plan(const ConnectParams& params) {
  if (!params.sshTunnel) return std::nullopt;
  // An empty secret is never planned, so connecting with "" cannot overwrite a stored entry. For
  // example, keychain storage with the password "abc" gives a plan holding "abc", while "" falls
  // through to nullopt.
  if (password_in_keychain(params) && params.sshPassword && !params.sshPassword->empty()) {
    return SshPersistPlan{.password = params.sshPassword, .passphrase = std::nullopt};
  }
  if (passphrase_in_keychain(params) && params.sshPassphrase && !params.sshPassphrase->empty()) {
    return SshPersistPlan{.password = std::nullopt, .passphrase = params.sshPassphrase};
  }
  return std::nullopt;
}

// `id` is both the key of the new connection and the keychain account of its SSH secrets. It is
// copied into each step, since the log and the activity record still need it at the end.
asio::awaitable<Result<ConnectionInfo>> connect(std::string id, ConnectParams params,
                                                std::shared_ptr<ConnectionManager> manager, app::AppHandlePtr app) {
  const auto span = log.span(logging::Level::Info, "connect", {{"id", id}, {"connection_id", id}});
  // A password that was sent skips both the file and the look-up. Otherwise each miss on the way
  // leaves the field empty and connecting goes ahead.
  if (params.password.empty()) {
    auto listed = co_await saved_connections();
    if (auto record = first_saved(std::move(listed), id)) {
      auto resolving = runtime::run_blocking([record = std::move(*record)] { return credentials::resolve_password(record); });
      auto resolved = co_await std::move(resolving);
      if (resolved) params.password = std::move(*resolved);
    }
  }
  auto completing = complete_ssh_secrets(params, id);
  co_await std::move(completing);
  // Taken after completion and before `params` is moved into the manager. A secret that was just
  // read from the keychain is therefore part of the plan too, and is written back unchanged on
  // success.
  const auto plan = persist_plan(params);
  auto checking = check_network(params);
  // A refusal returns before the clock starts, so it leaves neither a "connect failed" warning nor
  // an activity record.
  if (auto allowed = co_await std::move(checking); !allowed) co_return std::unexpected(std::move(allowed.error()));

  const auto started = db::StatementClock::now();
  auto connecting = manager->connect(id, std::move(params), app);
  auto result = co_await std::move(connecting);
  // Read before the keychain write, which therefore does not count towards the reported time.
  const std::uint64_t elapsed = db::elapsed_ms(started);

  // Waiting for success keeps a mistyped secret from replacing a good one in the keychain.
  if (result && plan) {
    auto persisting = runtime::run_blocking([id, plan = *plan] { persist(id, plan); });
    co_await std::move(persisting);
  } else if (!result) {
    log.warn("connect failed", {{"connection_id", id}, {"error", result.error()}});
  }
  report(app, id, "CONNECT", elapsed, result ? nullptr : &result.error());
  co_return result;
}

asio::awaitable<Result<TestConnectionResult>> test_connection(ConnectParams params,
                                                              std::optional<std::string> connection_id,
                                                              std::shared_ptr<ConnectionManager> manager,
                                                              app::AppHandlePtr) {
  const auto span = log.span(logging::Level::Info, "test_connection",
                             {{"connection_id", logging::optional_debug(connection_id)}, {"host", params.host},
                              {"database", params.database}});
  // Without an id there is no keychain account to read from, so absent SSH secrets stay absent.
  if (connection_id) {
    auto completing = complete_ssh_secrets(params, *connection_id);
    co_await std::move(completing);
  }
  auto checking = check_network(params);
  if (auto allowed = co_await std::move(checking); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto testing = manager->test_connection(params);
  auto tested = co_await std::move(testing);
  if (tested) log.info("test connection succeeded");
  co_return tested;
}

// The manager is held by reference across the wait, so the caller must keep it alive until the
// answer arrives.
asio::awaitable<Result<DatabaseConnection>> resolve_connection(const ConnectionManager& manager, std::string id) {
  auto resolving = manager.resolve_connection(std::move(id));
  co_return co_await std::move(resolving);
}

// The task outlives this call, so it owns everything it uses: a share of the manager, a copy of
// the id and the message text. The failure time is taken here rather than when the task runs, so
// that a delay in scheduling does not make the failure look newer than it is.
void funnel_connection_error(std::shared_ptr<ConnectionManager> manager, std::string_view id, const AppError& error) {
  if (!error.is_connection_failure()) return;
  (void)runtime::spawn([manager = std::move(manager), id = std::string(id), text = error.user_message(),
                        failed_at = std::chrono::steady_clock::now()]() {
    return manager->mark_unhealthy(id, text, failed_at);
  });
}

asio::awaitable<Result<void>> disconnect(std::string id, std::shared_ptr<ConnectionManager> manager,
                                         app::AppHandlePtr app) {
  const auto span = log.span(logging::Level::Info, "disconnect", {{"id", id}, {"connection_id", id}});
  const auto started = db::StatementClock::now();
  auto disconnecting = manager->disconnect(id);
  auto done = co_await std::move(disconnecting);
  // `done` is reported before it is returned, so the error pointer still refers to a live value.
  report(app, id, "DISCONNECT", db::elapsed_ms(started), done ? nullptr : &done.error());
  co_return done;
}

asio::awaitable<Result<void>> reconnect_connection(std::string id, std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "reconnect_connection", {{"id", id}, {"connection_id", id}});
  auto reconnecting = manager->reconnect(std::move(id));
  co_return co_await std::move(reconnecting);
}

asio::awaitable<Result<void>> ping_connection(std::string id, std::shared_ptr<ConnectionManager> manager,
                                              app::AppHandlePtr app) {
  const auto span = log.span(logging::Level::Info, "ping_connection", {{"id", id}, {"connection_id", id}});
  const auto started = db::StatementClock::now();
  // `id` is passed as a copy, unlike in reconnect_connection, because the record after the wait
  // still needs it.
  auto pinging = manager->ping(id);
  auto done = co_await std::move(pinging);
  report(app, id, "PING", db::elapsed_ms(started), done ? nullptr : &done.error());
  co_return done;
}

asio::awaitable<std::vector<ConnectionInfo>> list_connections(std::shared_ptr<ConnectionManager> manager) {
  auto listing = manager->list();
  co_return co_await std::move(listing);
}

asio::awaitable<void> hint_table_navigation(std::string connection_id, std::string schema, std::string table,
                                            std::shared_ptr<ConnectionManager> manager) {
  auto hinting = manager->hint_table_navigation(std::move(connection_id), std::move(schema), std::move(table));
  co_await std::move(hinting);
}

asio::awaitable<Result<TestConnectionResult>> test_ssh_tunnel(TestSshTunnelParams params) {
  // The secrets as a connect would complete them.
  ConnectParams secrets;
  // A ConnectParams is filled only so that complete_ssh_secrets and check_network can be reused.
  // Its database host stays at the default and is not consulted, because reached_host prefers the
  // tunnel's host.
  secrets.sshTunnel = params.tunnel;
  secrets.sshPassword = std::move(params.sshPassword);
  secrets.sshPassphrase = std::move(params.sshPassphrase);
  if (params.connectionId) {
    auto completing = complete_ssh_secrets(secrets, *params.connectionId);
    co_await std::move(completing);
  }
  auto checked = co_await check_network(secrets);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  tunnel::OpenTunnelArgs args;
  // The completed secrets are used from here on; the ones in `params` were moved away above.
  args.ssh_password = std::move(secrets.sshPassword);
  args.key_passphrase = std::move(secrets.sshPassphrase);
  args.config = params.tunnel;
  // The target is the SSH server's own host and port, so no database address is needed for the
  // test.
  args.target_host = params.tunnel.host;
  args.target_port = params.tunnel.port;
  args.trust_new_host_key = params.trustNewHostKey;
  auto opening = tunnel::ssh::open(std::move(args));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  TestConnectionResult result;
  // Copied as a string before the tunnel is closed, so the answer does not depend on the tunnel
  // object.
  const std::string seen = (*opened)->host_key_fingerprint();
  // With no pin, the seen fingerprint is returned for the interface to show or keep. With a pin
  // equal to it, the field stays unset, which means nothing new was seen.
  if (!params.tunnel.hostKeyFingerprint || *params.tunnel.hostKeyFingerprint != seen) {
    result.newHostKeyFingerprint = seen;
  }
  // Closing is awaited before the answer is given, so the test does not leave the closing to run
  // behind it.
  auto closing = (*opened)->close();
  co_await std::move(closing);
  co_return result;
}

asio::awaitable<SshAgentStatus> check_ssh_agent() {
  SshAgentStatus status;
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr) {
    status.error = "SSH_AUTH_SOCK is not set";
    co_return status;
  }
  // Set before the agent is asked, so a failed answer also tells which socket was tried.
  status.socket = sock;
  auto listing = tunnel::agent::list_identities(sock, std::chrono::seconds(5));
  auto keys = co_await std::move(listing);
  if (!keys) {
    // The stage separates an agent that could not be reached from one that was reached but did not
    // deliver its list.
    const bool connecting = keys.error().stage == tunnel::agent::AgentError::Stage::Connect;
    status.error = (connecting ? "Agent not responding: " : "Failed to list keys: ") + keys.error().message;
    co_return status;
  }
  // An agent that answers with no keys is still available: the result is true with a count of 0
  // and no error.
  status.available = true;
  status.keyCount = keys->size();
  co_return status;
}

}  // namespace vellumdock::commands::connection

namespace vellumdock::commands {

// The argument readers must stand in the order of each function's parameters. Reconnecting takes
// no application handle because it sends no record, and the tunnel and agent checks take no
// manager because they work without an open connection.
std::vector<app::Command> connection_commands() {
  namespace c = connection;
  using app::app_handle;
  using app::arg;
  using app::async_command;
  using app::opt;
  using app::state;
  using db::ConnectionManager;
  using db::types::ConnectParams;
  using std::string;
  // One descriptor for the managed state "manager", reused by each entry whose function takes the
  // manager.
  const auto manager = state<ConnectionManager>("manager");
  return {
      async_command("connect", c::connect, arg<string>("id"), arg<ConnectParams>("params"), manager, app_handle()),
      async_command("disconnect", c::disconnect, arg<string>("id"), manager, app_handle()),
      async_command("reconnect_connection", c::reconnect_connection, arg<string>("id"), manager),
      async_command("ping_connection", c::ping_connection, arg<string>("id"), manager, app_handle()),
      async_command("test_connection", c::test_connection, arg<ConnectParams>("params"), opt<string>("connectionId"),
                    manager, app_handle()),
      async_command("test_ssh_tunnel", c::test_ssh_tunnel, arg<c::TestSshTunnelParams>("params")),
      async_command("check_ssh_agent", c::check_ssh_agent),
      async_command("list_connections", c::list_connections, manager),
      async_command("hint_table_navigation", c::hint_table_navigation, arg<string>("connectionId"),
                    arg<string>("schema"), arg<string>("table"), manager),
  };
}

}  // namespace vellumdock::commands
