#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "app/entry.hpp"
#include "app/setup.hpp"
#include "logging.hpp"
#include "mcp/stdio.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"

namespace vellumdock::app {
namespace {

void print_error(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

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
    // One request at a time: a few blocking threads to start with (the pool grows when they are
    // all busy) keep the start quick. A thread out of work sleeps at once: a spin would take the
    // CPU from the server that is answering, which under load costs more than a wake-up.
    rt.emplace(runtime::RuntimeOptions{.worker_threads = 0, .blocking_threads = 4});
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
  // What the server opened is closed. Ending here, without stopping the runtime's threads one by
  // one, keeps static destructors from running under work still winding down on them; standard
  // output was written unbuffered.
  logging::flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vellumdock::app
