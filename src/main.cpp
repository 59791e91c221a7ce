#include <cstdio>
#include <string>
#include <vector>

#include "app/entry.hpp"

namespace {

// The desktop start-up takes this place when it lands; until then the desktop mode stops here.
int run_desktop(int, char**) {
  std::fputs("vellumdock: the desktop application is not available in this build yet\n", stderr);
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return vellumdock::app::run_main(args, [&] { return run_desktop(argc, argv); });
}
