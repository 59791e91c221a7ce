#pragma once
// The desktop application: start-up, the state every command shares, and exit.
//
//   return vellumdock::run::run(args);   // from main, for the desktop mode (args: argv as strings)
//
// Needs a display: without DISPLAY or WAYLAND_DISPLAY it ends at once, status 101, with the one
// line "the desktop application needs a display: ... run it in a graphical session (or use
// --mcp)". Without a session bus it runs without the keychain, single-instance start and
// accessibility, and points the bus address at nothing, so that no bus or accessibility helper
// is launched (they would outlive the program).
//
// A second launch is handed over to the first through the single-instance plug-in (only when
// VELLUMDOCK_DATA_DIR is not set): cli::shell_bridge::single_instance_callback. The set-up hook
// ends with cli::shell_bridge::setup, which starts the instance link's server.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/invoke.hpp"
#include "shell/shell.hpp"

namespace vellumdock::run {

// Background workers that exit waits for besides the connection manager's schema workers (the
// desktop test driver registers some), by connection id. `shutdown_all_workers` takes every
// worker out under the lock and then awaits each one's shutdown in turn, after the lock has been
// released.
class SchemaWorkers {
 public:
  using Shutdown = std::function<boost::asio::awaitable<void>()>;
  void add(std::string connection_id, Shutdown shutdown);
  std::size_t size() const;
  boost::asio::awaitable<void> shutdown_all_workers();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Shutdown>> workers_;
};

struct Options {
  std::vector<std::string> args;  // program name first
  // Runs on the main thread once the set-up hook has returned (the test driver uses it).
  std::function<void(shell::App&, const std::shared_ptr<app::Context>&)> on_ready;
  // How long an exit request waits for the workers before it lets the program end.
  std::chrono::milliseconds exit_deadline = std::chrono::seconds(10);
};

// Starts the desktop application and returns when it has ended: its exit status, or 101 after a
// start-up failure (the message is on standard error).
int run(const Options& options);
int run(std::vector<std::string> args);

// The generated application context: window "main", capabilities, icon, updater settings and the
// embedded interface. Built once, on a thread with an 8 MiB stack.
std::expected<shell::Context, std::string> inner();

}  // namespace vellumdock::run
