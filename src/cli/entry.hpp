#pragma once
// The command line: its grammar and the hand-off of a request to the running instance.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumdock::cli {

struct OpenRequest {};
struct ConnectRequest {
  std::vector<std::string> args;
};
using CliRequest = std::variant<OpenRequest, ConnectRequest>;

// The whole argument list (program name first). An error text (also the help and version
// output), no request, or a request.
std::expected<std::optional<CliRequest>, std::string> parse_args(const std::vector<std::string>& args,
                                                                 const std::optional<std::filesystem::path>& cwd);

// Hands a `connect` request to the running instance and prints its answer. The exit status, or
// none when no instance answered: the request is then held as pending and the caller starts the
// desktop application, which serves it.
std::optional<int> hand_off(const ConnectRequest& request);

}  // namespace vellumdock::cli
