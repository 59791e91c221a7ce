#pragma once
// Joins the instance link to the desktop application: starts the socket server at set-up and
// keeps it as managed state (key "server", the `cli_respond` command's), turns every request
// into the event "cli_request" for the page, and serves the two paths that reach the
// application without a socket connection: the request this process stashed before it became
// the application, and a later launch's arguments from the single-instance plug-in.
//
//   cli::shell_bridge::set_pending_request(pending);       // entry, before the desktop starts
//   cli::shell_bridge::setup(app, ctx->state);              // last step of the set-up hook
//   cli::shell_bridge::single_instance_callback(app, args, cwd);
//
// The pending slot has its own mutex, held only to swap its content. The stashed request is
// dispatched once, when the page has registered its "cli_request" listener and no sooner than
// 500 ms after set-up. Log records: "failed to start CLI IPC server" (error), "failed to emit
// cli_request" (error), "single-instance argv parse failed" (warn).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "cli/ipc.hpp"
#include "events.hpp"

namespace vellumdock::cli::shell_bridge {

// The desktop application as the bridge needs it; the desktop start-up implements it over the
// shell. Every member may be called from any thread.
class Application : public app::AppHandle {
 public:
  // Shows the window "main" and gives it the focus; failures are ignored.
  virtual void focus_main() const = 0;
  // Calls `then` once, when a page has registered a listener for `event` (at once when one has).
  virtual void when_listening(std::string event, std::function<void()> then) const = 0;
};

void set_pending_request(ipc::PendingRequest pending);

struct SetupOptions {
  ipc::ServerOptions server;
  std::chrono::milliseconds replay_delay = std::chrono::milliseconds(500);
};

// Starts the server (its failure is logged; the application runs without the link), manages
// it, then replays the stashed request, if any, on the runtime.
void setup(std::shared_ptr<const Application> app, app::ManagedState& state, SetupOptions options = {});

// Emits "cli_request" with the request as payload; an emit the shell refuses is logged
// ("failed to emit cli_request" with its text as `error`) and dropped.
void dispatch(const app::AppHandle& app, const ipc::PendingRequest& pending);

// A later launch: `open` only brings "main" forward; `connect` also dispatches the request
// under a fresh id. Its --password-stdin is refused (it would read this process's input).
void single_instance_callback(const Application& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vellumdock::cli::shell_bridge
