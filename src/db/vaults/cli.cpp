#include "db/vaults/cli.hpp"

#include <fmt/format.h>

#include "db/child_process.hpp"
#include "db/tool_paths.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::vaults {

namespace {

using types::AppError;

std::string deadline_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return fmt::format("{} s", deadline.count() / 1000);
  return fmt::format("{} ms", deadline.count());
}

// Where the first ill-formed sequence starts; the bytes themselves are not quoted.
std::string utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [length, ok] = text::utf8_sequence(bytes, i);
    if (!ok) return fmt::format("invalid UTF-8 sequence of {} bytes at byte {}", length, i);
    i += length;
  }
  return "invalid UTF-8";
}

// The tool's complaint; a secret it was handed through the environment (a session token, a
// master password) is masked, should the tool repeat it. A server address is no secret.
std::string failure_message(const child_process::Output& output, const EnvAdditions& env) {
  const std::string err = text::lossy_utf8(output.err);
  std::string message(text::trim_space(err));
  if (message.empty()) {
    const std::string out = text::lossy_utf8(output.out);
    message = std::string(text::trim_space(out));
  }
  for (const auto& [name, value] : env) {
    if (value.empty() || name == "VAULT_ADDR") continue;
    for (auto at = message.find(value); at != std::string::npos; at = message.find(value, at + 3)) {
      message.replace(at, value.size(), "***");
    }
  }
  return message;
}

}  // namespace

Result<std::string> CliContext::run(std::string_view tool, const std::vector<std::string>& args,
                                    const EnvAdditions& env) const {
  std::string program;
  if (path_override) {
    program = *path_override;
  } else {
    auto found = fixed_dirs ? tool_paths::resolve_binary(tool, {}, use_login_shell, *fixed_dirs)
                            : tool_paths::resolve_binary(tool, {}, use_login_shell);
    if (!found) return std::unexpected(AppError::InvalidParameter{fmt::format("{} CLI not found", tool)});
    program = std::move(*found);
  }

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(std::move(program));
  argv.insert(argv.end(), args.begin(), args.end());
  child_process::Options options;
  options.deadline = deadline;
  options.environment = env;
  auto ran = child_process::run(argv, options);
  if (!ran) return std::unexpected(AppError(types::IoError::from_errno(ran.error().error)));

  if (ran->overflowed) {
    return std::unexpected(AppError::InvalidParameter{fmt::format(
        "{}: stopped after more than {} MB of output", tool, options.output_limit >> 20)});
  }
  if (ran->timed_out) {
    return std::unexpected(
        AppError::InvalidParameter{fmt::format("{}: timed out after {}", tool, deadline_text(deadline))});
  }
  if (!ran->succeeded()) {
    return std::unexpected(AppError::InvalidParameter{fmt::format("{}: {}", tool, failure_message(*ran, env))});
  }
  if (!text::valid_utf8(ran->out)) {
    return std::unexpected(
        AppError::InvalidParameter{fmt::format("{} returned invalid UTF-8: {}", tool, utf8_error(ran->out))});
  }
  return std::move(ran->out);
}

Result<void> check_argument(std::string_view tool, std::string_view value) {
  if (value.starts_with('-')) {
    return std::unexpected(AppError::InvalidParameter{fmt::format("Invalid {} argument: {}", tool, value)});
  }
  return {};
}

}  // namespace vellumdock::db::vaults
