#include "cli/entry.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "version.hpp"

namespace vellumdock::cli {

// Until the command-line grammar lands only the forms without a request are understood.
std::expected<std::optional<CliRequest>, std::string> parse_args(const std::vector<std::string>& args,
                                                                 const std::optional<std::filesystem::path>&) {
  if (args.size() <= 1) return std::nullopt;
  const std::string& first = args[1];
  if (first == "--help" || first == "-h" || first == "help") {
    return std::unexpected(std::string(
        "Usage: vellumdock [open]\n"
        "       vellumdock --mcp\n\n"
        "Connection addresses and `connect` are not available yet in this build."));
  }
  if (first == "--version" || first == "-V") return std::unexpected(fmt::format("vellumdock {}", version()));
  if (first == "open" && args.size() == 2) return CliRequest{OpenRequest{}};
  return std::unexpected(
      fmt::format("error: command-line requests are not available yet (unexpected argument '{}')", first));
}

std::optional<int> hand_off(const ConnectRequest&) {
  std::fputs("vellumdock: socket send failed: the command-line link is not available yet\n", stderr);
  return 1;
}

}  // namespace vellumdock::cli
