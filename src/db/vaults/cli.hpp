#pragma once
// The one runner of the vault command-line tools (op, bw, vault, aws): finds the binary, runs it
// with a fixed argument vector (no shell) and extra environment variables, and answers its
// standard output or an AppError.
//
//   vaults::CliContext ctx{.path_override = overrides.op, .use_login_shell = true};
//   if (auto bad = vaults::check_argument("op", ref); !bad) return std::unexpected(bad.error());
//   auto out = ctx.run("op", {"read", "--no-newline", ref}, {});            // Result<std::string>
//   auto items = ctx.run("bw", {"list", "items"}, {{"BW_SESSION", token}});  // secrets: env only
//
// Failures:
//   no override and no binary found    InvalidParameter "{tool} CLI not found" (nothing started)
//   the child cannot be started        Io, the system's error (an override naming no file too)
//   a run past the context's deadline  InvalidParameter "{tool}: timed out after 60 s" (killed)
//   more than 8 MB on either stream    InvalidParameter "{tool}: stopped after more than 8 MB of
//                                      output" (killed at once; nothing more is read)
//   exit other than 0 (signal too)     InvalidParameter "{tool}: {message}": trimmed standard
//                                      error, else trimmed standard output, invalid UTF-8 as U+FFFD,
//                                      each environment addition's value (VAULT_ADDR's aside)
//                                      masked as "***"
//   exit 0, stdout not UTF-8           InvalidParameter "{tool} returned invalid UTF-8: {where}"
// On success the output is returned exactly as written (a final line feed stays); standard error
// is dropped. Standard input is the null device. Nothing is logged.
//
// Blocks the calling thread until the tool ends (and for the binary look-up): callers on the
// runtime go through runtime::run_blocking. Holds no lock; calls may run in parallel.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/types/error.hpp"

namespace vellumdock::db::vaults {

using types::Result;

// How long one tool run may take.
inline constexpr std::chrono::milliseconds tool_deadline{60'000};

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// How to find one tool; built per call.
struct CliContext {
  // The user's path for this tool: used unchanged, neither checked nor looked up.
  std::optional<std::string> path_override{};
  // Whether the look-up may ask the user's login shell.
  bool use_login_shell = true;
  // The fixed directories of the look-up; none: the usual ones ("/usr/local/bin", ...).
  std::optional<std::vector<std::filesystem::path>> fixed_dirs{};
  std::chrono::milliseconds deadline = tool_deadline;

  Result<std::string> run(std::string_view tool, const std::vector<std::string>& args,
                          const EnvAdditions& env) const;
};

// A caller's value that becomes an argv entry of its own must not read as an option:
// InvalidParameter "Invalid {tool} argument: {value}" when it begins with "-".
Result<void> check_argument(std::string_view tool, std::string_view value);

}  // namespace vellumdock::db::vaults
