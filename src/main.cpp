#include <cstdio>
#include <cstring>

#include "shell/shell.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("vellumdock %s\n", vellumdock::version());
      return 0;
    }
  }
  return vellumdock::shell::run(argc, argv);
}
