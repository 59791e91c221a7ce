#include "cli/shell_bridge.hpp"

#include <mutex>
#include <optional>

#include "cli/translate.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::cli::shell_bridge {

namespace {

const logging::Logger log("vellumdock_lib::cli::shell_bridge");

std::mutex pending_mutex;
std::optional<ipc::PendingRequest>& pending_slot() {
  static std::optional<ipc::PendingRequest> slot;
  return slot;
}

std::optional<ipc::PendingRequest> take_pending() {
  std::optional<ipc::PendingRequest> taken;
  std::lock_guard lock(pending_mutex);
  taken.swap(pending_slot());
  return taken;
}

}  // namespace

void set_pending_request(ipc::PendingRequest pending) {
  std::lock_guard lock(pending_mutex);
  pending_slot() = std::move(pending);
}

void dispatch(const app::AppHandle& app, const ipc::PendingRequest& pending) {
  try {
    if (auto sent = app.emit("cli_request", ipc::write_pending(pending)); !sent) {
      log.error("failed to emit cli_request", {{"error", sent.error().message}});
    }
  } catch (const std::exception& e) {
    log.error("failed to emit cli_request", {{"error", std::string(e.what())}});
  }
}

void setup(std::shared_ptr<const Application> app, app::ManagedState& state, SetupOptions options) {
  std::weak_ptr<const Application> weak = app;
  auto server = ipc::start_server(
      [weak](ipc::PendingRequest pending) {
        if (auto a = weak.lock()) dispatch(*a, pending);
      },
      options.server);
  if (!server) {
    log.error("failed to start CLI IPC server", {{"error", server.error().message}});
  } else {
    state.manage<commands::cli::IpcServer>(*server);
  }
  auto pending = take_pending();
  if (!pending) return;
  runtime::spawn(runtime::Runtime::global(),
                 [app, pending = std::move(*pending), delay = options.replay_delay]() -> boost::asio::awaitable<void> {
                   co_await runtime::sleep_for(delay);
                   app->when_listening("cli_request", [app, pending] { dispatch(*app, pending); });
                 });
}

void single_instance_callback(const Application& app, const std::vector<std::string>& args, const std::string& cwd) {
  std::optional<std::filesystem::path> dir;
  if (!cwd.empty()) dir = cwd;
  auto parsed = parse_args(args, dir, Stdin::Refuse);
  if (!parsed) {
    log.warn("single-instance argv parse failed", {{"error", parsed.error()}});
    return;
  }
  app.focus_main();
  if (parsed->is<OpenRequest>()) return;
  dispatch(app, ipc::PendingRequest{ipc::new_request_id(), std::move(*parsed)});
}

}  // namespace vellumdock::cli::shell_bridge
