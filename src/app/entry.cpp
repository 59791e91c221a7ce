#include "app/entry.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "cli/entry.hpp"
#include "logging.hpp"
#include "mcp/stdio.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"

namespace vellumdock::app {
namespace {

// Standard error writes ignore their own failures.
void print_error(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The directory exists (0700 when made here) before the desktop starts; the desktop warns about
// an open one and tidies it once its logging is set up.
int start_desktop(const std::function<int()>& desktop) {
  (void)paths::prepare_data_dir();
  return desktop();
}

// A write to a pipe whose reader has gone fails with EPIPE instead of ending the process, so the
// statuses stay those of the mode. A handler rather than SIG_IGN: exec resets a handler to the
// default, so the programs this process starts get the usual SIGPIPE.
void on_sigpipe(int) {}

void survive_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_sigpipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

bool wants_mcp(std::span<const std::string> args) {
  return std::ranges::find(args, std::string_view("--mcp")) != args.end();
}

int run_mcp_mode() {
  if (auto installed = logging::init_stderr_logging(); !installed) {
    print_error(fmt::format("Unable to install global subscriber: {}\n", installed.error()));
    return 101;
  }
  prepare_data_dir();
  logging::log(logging::Level::Debug, "vellumdock_lib::app::entry", "serving MCP over standard input and output",
               {{"data_dir", paths::data_dir().string()}});
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    print_error(fmt::format("failed to create the asynchronous runtime: {}\n", e.what()));
    return 101;
  }
  auto served = mcp::run_stdio(*rt);
  if (!served) {
    if (served.error().stage == mcp::StdioFailure::Stage::Startup) {
      print_error(served.error().message + "\n");
      std::_Exit(101);
    }
    print_error(fmt::format("MCP server error: {}\n", served.error().message));
    // Ends at once: tasks still running on the runtime are not waited for.
    std::_Exit(1);
  }
  rt->stop();
  return 0;
}

int run_main(const std::vector<std::string>& args, const std::function<int()>& desktop) {
  survive_broken_pipes();
  if (wants_mcp(args)) return run_mcp_mode();

  std::optional<std::filesystem::path> cwd;
  std::error_code ec;
  if (auto here = std::filesystem::current_path(ec); !ec) cwd = std::move(here);

  auto parsed = cli::parse_args(args, cwd);
  if (!parsed) {
    print_error(fmt::format("vellumdock: {}\n", parsed.error()));
    return 2;
  }
  if (parsed->is<cli::OpenRequest>()) return start_desktop(desktop);
  if (auto status = cli::hand_off(std::get<cli::ConnectRequest>(std::move(parsed->value)))) return *status;
  return start_desktop(desktop);
}

}  // namespace vellumdock::app
