// "vellumdock-app": the desktop application and the MCP mode, which `vellumdock` (src/main.cpp)
// hands the process to. A request held for it arrives in a memory file (cli/handover.hpp), read
// and closed before anything else runs, with the launch's arguments, which the desktop hands to
// a first instance when this launch turns out to be a second one.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/entry.hpp"
#include "cli/handover.hpp"
#include "cli/shell_bridge.hpp"

namespace {

// The desktop layer (GTK, WebKitGTK) is the module beside the program, loaded only here: the MCP
// mode starts without it. The module takes the core's symbols from this program.
int run_desktop(const std::vector<std::string>& args) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto module = (ec ? std::filesystem::path(".") : self.parent_path()) / "vellumdock-desktop.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
  using Entry = int (*)(const std::vector<std::string>*);
  Entry entry = handle ? reinterpret_cast<Entry>(::dlsym(handle, "vellumdock_desktop_main")) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "the desktop application could not be loaded: %s\n", ::dlerror());
    return 101;
  }
  return entry(&args);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  vellumdock::app::survive_broken_pipes();
  if (auto taken = vellumdock::cli::handover::take()) {
    vellumdock::cli::shell_bridge::set_pending_request(std::move(taken->pending));
    if (!taken->args.empty()) args = std::move(taken->args);
  }
  if (vellumdock::app::wants_mcp(args)) return vellumdock::app::run_mcp_mode();
  return run_desktop(args);
}
