/*
 * Carries an answer from the interface to a waiting shell client: the command entry takes the
 * server from managed state, and cli_respond checks the status, reduces it to a bool and moves the
 * message on.
 */
#include "commands/cli.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/command.hpp"
#include "commands/table.hpp"
#include "logging.hpp"

namespace vellumdock::commands::cli {

std::expected<void, std::string> cli_respond(IpcServer& server, std::string_view request_id,
                                             std::string_view status, std::string message) {
  // Checked before the server is touched: the comparison is exact, so "OK" is refused and respond
  // is not called.
  if (status != "ok" && status != "error") return std::unexpected(fmt::format("invalid status `{}`", status));
  // A missing waiter still counts as success for the interface.
  if (!server.respond(request_id, status == "ok", std::move(message))) {
    logging::log(logging::Level::Debug, "vellumdock_lib::commands::cli",
                 "cli_respond: no waiter (likely in-process same primary)", {{"request_id", request_id}});
  }
  return {};
}

}  // namespace vellumdock::commands::cli

namespace vellumdock::commands {

std::vector<app::Command> cli_commands() {
  using app::arg;
  using app::state;
  using std::string;
  return {
      app::sync_command("cli_respond",
                        [](const std::shared_ptr<cli::IpcServer>& server, const string& request_id,
                           const string& status, string message) {
                          return cli::cli_respond(*server, request_id, status, std::move(message));
                        },
                        state<cli::IpcServer>("server"), arg<string>("requestId"), arg<string>("status"),
                        arg<string>("message")),
  };
}

}  // namespace vellumdock::commands
