#pragma once
// The command-line link's interface command: the interface answers a request that a shell
// invocation handed to this instance.
#include <expected>
#include <string>
#include <string_view>

namespace vellumdock::commands::cli {

// The socket server's waiting clients, registered as managed state (key "server") only while
// the command-line socket server runs.
class IpcServer {
 public:
  virtual ~IpcServer() = default;
  // Hands the answer to the client waiting for `request_id`; false when none waits.
  virtual bool respond(std::string_view request_id, bool ok, std::string message) = 0;
};

// `status` must be "ok" or "error" exactly, else "invalid status `{}`". An answer nobody waits
// for is only logged.
std::expected<void, std::string> cli_respond(IpcServer& server, std::string_view request_id,
                                             std::string_view status, std::string message);

}  // namespace vellumdock::commands::cli
