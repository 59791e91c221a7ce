// `vellumdock`: the command line and the instance link. The desktop application and the MCP
// mode live in the program "vellumdock-app" beside this one, which this process becomes
// (exec) when it has a mode to run; so a hand-off to a running instance loads neither the
// drivers nor GTK and WebKitGTK. A request no instance took travels to it in a memory file
// (cli/handover.hpp), and the application's command line is the program name alone. This
// process's own command line has its secrets written over as soon as they are copied.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "cli/handover.hpp"
#include "cli/translate.hpp"

namespace {

// `args` as given; `shown` as the command line shows them now (secrets written over), which is
// all the application's command line carries.
int become_app(const std::vector<std::string>& args, std::vector<std::string> shown,
               const std::optional<vellumdock::cli::ipc::PendingRequest>& pending) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path app = (ec ? std::filesystem::path() : self.parent_path()) / "vellumdock-app";
  std::vector<std::string>& words = shown;
  if (pending) {
    if (auto held = vellumdock::cli::handover::hold({*pending, args}); !held) {
      std::fprintf(stderr, "failed to hold the request for the application: %s\n", held.error().c_str());
      return 101;
    }
    words.resize(1);
  }
  std::vector<char*> argv;
  for (auto& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(app.c_str(), argv.data());
  std::fprintf(stderr, "failed to start %s: %s\n", app.c_str(), std::strerror(errno));
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  vellumdock::cli::scrub_secret_arguments(argc, argv);
  const std::vector<std::string> shown(argv, argv + argc);
  return vellumdock::app::run_main(
      args, [&](std::optional<vellumdock::cli::ipc::PendingRequest> pending) { return become_app(args, shown, pending); },
      [&] { return become_app(args, shown, std::nullopt); });
}
