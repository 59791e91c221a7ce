/*
 * Starts, stops and reports one MCP server through the transport held by McpServerState, and
 * registers the three commands that do so. A start binds, announces itself, then records the
 * control and last the port; status reads the port alone. The control is the claim on the running
 * server: a stop and a serve loop that ends by itself both go through take_control, and only the
 * one that gets it announces the end. The start and the loop's callback settle their order through
 * a shared Lifecycle.
 */
#include "commands/mcp_server.hpp"

#include <string>
#include <utility>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "db/log_emitter.hpp"

namespace vellumdock::commands {

namespace mcp_server {

namespace asio = boost::asio;

std::optional<std::uint16_t> McpServerState::port() const {
  std::lock_guard lock(port_mutex_);
  return port_;
}

void McpServerState::set_port(std::optional<std::uint16_t> port) {
  std::lock_guard lock(port_mutex_);
  port_ = port;
}

void McpServerState::record_control(std::shared_ptr<ServerControl> control) {
  // Declared before the lock, so it is destroyed after it: if this was the last reference, the old
  // control's destructor runs with the mutex free.
  std::shared_ptr<ServerControl> released;
  std::lock_guard lock(control_mutex_);
  released = std::exchange(control_, std::move(control));
}

std::shared_ptr<ServerControl> McpServerState::take_control(const ServerControl* only) {
  std::lock_guard lock(control_mutex_);
  // The address is only compared, not followed; once another control has been recorded, the answer
  // is null and the newer one stays in place.
  if (only != nullptr && control_.get() != only) return nullptr;
  return std::exchange(control_, nullptr);
}

namespace {

void emit_stopped(const app::AppHandlePtr& app) {
  if (app) db::LogEmitter(*app).emit_mcp("server/stopped", std::nullopt, std::nullopt, 0, std::nullopt, false);
}

// Between a start and a serve loop that ends by itself: whichever of the two comes second clears
// the state, so a loop that ends before its start has recorded it is not left reading as running.
struct Lifecycle {
  std::mutex mutex;
  bool recorded = false;
  bool ended = false;
  const ServerControl* control = nullptr;
};

void ended_by_itself(const std::shared_ptr<McpServerState>& state, const app::AppHandlePtr& app,
                     const Lifecycle& lifecycle) {
  // Only this start's server: a stop, or a later start, has its own.
  if (!state->take_control(lifecycle.control)) return;
  state->set_port(std::nullopt);
  emit_stopped(app);
}

McpServerStatus status_of(std::optional<std::uint16_t> port) { return {port.has_value(), port}; }

}  // namespace

asio::awaitable<std::expected<McpServerStatus, std::string>> start_mcp_server(
    std::shared_ptr<db::ConnectionManager> manager, std::shared_ptr<McpServerState> state, app::AppHandlePtr app) {
  if (auto port = state->port()) co_return status_of(port);

  auto lifecycle = std::make_shared<Lifecycle>();
  // Held weakly, so a transport that keeps the callback does not keep the state alive through it.
  std::weak_ptr<McpServerState> weak_state = state;
  auto on_ended = [weak_state, app, lifecycle](const std::string&) {
    bool clear = false;
    {
      std::lock_guard lock(lifecycle->mutex);
      lifecycle->ended = true;
      clear = lifecycle->recorded;
    }
    if (auto state = weak_state.lock(); state && clear) ended_by_itself(state, app, *lifecycle);
  };
  auto bound = state->transport().bind_and_serve(app, std::move(manager), mcp_port, std::move(on_ended));
  if (!bound) co_return std::unexpected(std::move(bound.error()));

  if (app) {
    const std::string port_text = std::to_string(bound->port);
    db::LogEmitter(*app).emit_mcp("server/started", port_text, std::nullopt, 0, std::nullopt, false);
  }
  // Written without the mutex but before recorded turns true under it; the callback reads it only
  // after seeing that flag, so it sees the finished value.
  lifecycle->control = bound->control.get();
  state->record_control(bound->control);
  state->set_port(bound->port);
  bool ended = false;
  {
    std::lock_guard lock(lifecycle->mutex);
    lifecycle->recorded = true;
    ended = lifecycle->ended;
  }
  if (ended) ended_by_itself(state, app, *lifecycle);
  co_return status_of(bound->port);
}

McpServerStatus stop_mcp_server(std::shared_ptr<McpServerState> state, app::AppHandlePtr app) {
  auto control = state->take_control();
  // The control is already out of the state here, so an on_ended that runs during the abort finds
  // nothing to take and announces no second stop.
  if (control) control->abort();
  state->set_port(std::nullopt);
  if (control) {
    state->transport().remove_port_file();
    emit_stopped(app);
  }
  return status_of(std::nullopt);
}

McpServerStatus get_mcp_server_status(std::shared_ptr<McpServerState> state) { return status_of(state->port()); }

}  // namespace mcp_server

std::vector<app::Command> mcp_server_commands() {
  using app::app_handle;
  using app::async_command;
  using app::state;
  using app::sync_command;
  using mcp_server::McpServerState;
  return {
      sync_command("get_mcp_server_status", mcp_server::get_mcp_server_status, state<McpServerState>("server")),
      sync_command("stop_mcp_server", mcp_server::stop_mcp_server, state<McpServerState>("server"), app_handle()),
      async_command("start_mcp_server", mcp_server::start_mcp_server, state<db::ConnectionManager>("manager"),
                    state<McpServerState>("server"), app_handle()),
  };
}

}  // namespace vellumdock::commands
