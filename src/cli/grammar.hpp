#pragma once
// The grammar of `vellumdock` outside the MCP mode, declared to CLI11:
//   vellumdock [URI]                     a URI alone (the `connect` shorthand)
//   vellumdock open                      launch or focus the application
//   vellumdock connect [URI] [--name NAME] [--host HOST] [--port PORT] ... [--no-connect]
// It checks only the known words and options, that --port is a 16-bit number, and that
// --password and --password-stdin are not both given; what the values mean is checked by
// cli::build_connect (cli/translate.hpp).
//
//   auto cli = cli::parse_grammar({"vellumdock", "connect", "--host", "h"});
//   if (!cli) print(cli.error());   // usage error, or the rendered help page or version line
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumdock::cli {

struct ConnectArgs {
  std::optional<std::string> uri;
  std::optional<std::string> name;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user;
  std::optional<std::string> database;
  std::optional<std::string> password;
  bool password_stdin = false;
  std::optional<std::string> driver;
  std::optional<std::string> ssl_mode;
  std::optional<std::string> save_password;
  std::optional<std::string> color;
  std::optional<std::string> badge;
  std::optional<std::string> folder;
  std::optional<std::string> ssh;
  std::optional<std::string> ssh_key;
  bool ssh_agent = false;
  bool ssh_password_prompt = false;
  bool no_connect = false;
};

struct OpenCommand {};
using Command = std::variant<OpenCommand, ConnectArgs>;

struct Cli {
  std::optional<std::string> positional;
  std::optional<Command> command;
};

inline constexpr std::string_view grammar_version = "0.5.19";

// `args` starts with the command name. The error is the parser's rendered message: a usage
// error, the help page or the version line.
std::expected<Cli, std::string> parse_grammar(const std::vector<std::string>& args);

}  // namespace vellumdock::cli
