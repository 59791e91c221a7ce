#include <string>
#include <vector>

#include "app/entry.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return vellumdock::app::run_main(args, [&] { return vellumdock::run::run(args); });
}
