// "vellumdock-app": the desktop application and the MCP mode, which `vellumdock` (src/main.cpp)
// hands the process to. A request held for it arrives in the descriptor named by
// VELLUMDOCK_PENDING_REQUEST_FD, which is read once, closed and taken out of the environment
// before anything else runs.
#include <dlfcn.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/entry.hpp"
#include "cli/shell_bridge.hpp"

namespace {

void take_pending_request() {
  const char* named = std::getenv("VELLUMDOCK_PENDING_REQUEST_FD");
  if (!named) return;
  std::string_view text(named);
  int fd = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv("VELLUMDOCK_PENDING_REQUEST_FD");
  if (ec != std::errc() || fd < 3) return;
  std::string line;
  char buf[4096];
  for (::ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && line.size() < (std::size_t(1) << 20);) {
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (auto pending = vellumdock::cli::ipc::read_pending(line)) {
    vellumdock::cli::shell_bridge::set_pending_request(std::move(*pending));
  }
}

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
  const std::vector<std::string> args(argv, argv + argc);
  vellumdock::app::survive_broken_pipes();
  take_pending_request();
  if (vellumdock::app::wants_mcp(args)) return vellumdock::app::run_mcp_mode();
  return run_desktop(args);
}
