#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/entry.hpp"

namespace {

// The desktop layer (GTK, WebKitGTK) is the module beside the program, loaded only here: the MCP
// and command-line modes start without it.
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
  const std::vector<std::string> args(argv, argv + argc);
  return vellumdock::app::run_main(args, [&] { return run_desktop(args); });
}
