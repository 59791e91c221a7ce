// `vellumdock`: the command line and the instance link. The desktop application and the MCP
// mode live in the program "vellumdock-app" beside this one, which this process becomes
// (exec) when it has a mode to run; so a hand-off to a running instance loads neither the
// drivers nor GTK and WebKitGTK. A request no instance took travels to it in an anonymous
// memory file whose descriptor is named by VELLUMDOCK_PENDING_REQUEST_FD.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/entry.hpp"

namespace {

int become_app(const std::vector<std::string>& args, const std::optional<vellumdock::cli::ipc::PendingRequest>& pending) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path app = (ec ? std::filesystem::path() : self.parent_path()) / "vellumdock-app";
  if (pending) {
    int fd = ::memfd_create("vellumdock-pending-request", 0);  // no close-on-exec: the app reads it
    const std::string line = vellumdock::cli::ipc::write_pending(*pending);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<::ssize_t>(line.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
      std::fprintf(stderr, "failed to hold the request for the application: %s\n", std::strerror(errno));
      return 101;
    }
    ::setenv("VELLUMDOCK_PENDING_REQUEST_FD", std::to_string(fd).c_str(), 1);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(app.c_str(), argv.data());
  std::fprintf(stderr, "failed to start %s: %s\n", app.c_str(), std::strerror(errno));
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return vellumdock::app::run_main(
      args, [&](std::optional<vellumdock::cli::ipc::PendingRequest> pending) { return become_app(args, pending); },
      [&] { return become_app(args, std::nullopt); });
}
