#include "commands/cli.hpp"

#include <fmt/format.h>

#include "logging.hpp"

namespace vellumdock::commands::cli {

std::expected<void, std::string> cli_respond(IpcServer& server, std::string_view request_id,
                                             std::string_view status, std::string message) {
  if (status != "ok" && status != "error") return std::unexpected(fmt::format("invalid status `{}`", status));
  if (!server.respond(request_id, status == "ok", std::move(message))) {
    logging::log(logging::Level::Debug, "vellumdock_lib::commands::cli",
                 "cli_respond: no waiter (likely in-process same primary)", {{"request_id", request_id}});
  }
  return {};
}

}  // namespace vellumdock::commands::cli
