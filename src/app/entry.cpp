/*
 * Chooses how the process runs: MCP mode, a request handed to a running instance, or the desktop.
 * `--mcp` is looked for before the arguments are parsed, so it wins even on a line the parser
 * would reject. A request that hand_off gives back travels on to the desktop as `pending`.
 */
#include "app/entry.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "cli/entry.hpp"
#include "paths.hpp"

namespace vellumdock::app {
namespace {

// Standard error writes ignore their own failures.
void print_error(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void on_sigpipe(int) {}

}  // namespace

void survive_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_sigpipe;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets restartable system calls resume after the handler instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

bool wants_mcp(std::span<const std::string> args) {
  return std::ranges::find(args, std::string_view("--mcp")) != args.end();
}

int run_main(const std::vector<std::string>& args, const DesktopStart& desktop, const std::function<int()>& mcp) {
  survive_broken_pipes();
  if (wants_mcp(args)) return mcp();

  std::optional<std::filesystem::path> cwd;
  std::error_code ec;
  // The error_code overload does not throw: if the working directory was deleted, cwd stays empty
  // and parsing goes on.
  if (auto here = std::filesystem::current_path(ec); !ec) cwd = std::move(here);

  auto parsed = cli::parse_args(args, cwd);
  if (!parsed) {
    print_error(fmt::format("vellumdock: {}\n", parsed.error()));
    return 2;
  }
  std::optional<cli::ipc::PendingRequest> pending;
  if (!parsed->is<cli::OpenRequest>()) {
    auto handed = cli::hand_off(std::get<cli::ConnectRequest>(std::move(parsed->value)));
    if (handed) return *handed;
    pending = std::move(handed.error());
  }
  // The desktop warns about an open directory and tidies it once its logging is set up.
  (void)paths::prepare_data_dir();
  return desktop(std::move(pending));
}

}  // namespace vellumdock::app
