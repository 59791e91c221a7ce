#pragma once
// The one main of every fuzz target: a target gives its seeds, a few tokens worth splicing in and
// the function that takes one input (and aborts through VD_FUZZ_CHECK when a rule it checks is
// broken). The same binary serves three ways:
//
//   fuzz_x --seconds 30 [--seed N] [--corpus DIR]... [--crash-dir DIR]
//        fixed-seed mutation loop over the seeds and every file under the DIRs (their
//        "regressions" folders first, each run as it is), for that long
//   fuzz_x FILE...            each file run once (AFL++ hands its input this way, as @@)
//   fuzz_x --write-seeds DIR  the seeds as files, AFL++'s first inputs
//
// A crash, an abort or an input that runs longer than 10 s writes the input to the crash folder
// (default: the working directory) as "crash-<hash>" or "hang-<hash>" before the process dies,
// and names the file on standard error. Exit status 0 when every input ran.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vellumdock::fuzz {

struct FuzzTarget {
  std::string_view name;
  std::vector<std::string> (*seeds)();
  std::vector<std::string> tokens;
  void (*one)(std::string_view input);
};

int run(const FuzzTarget& target, int argc, char** argv);

[[noreturn]] void broken(const char* rule, const char* file, int line, std::string_view detail);

}  // namespace vellumdock::fuzz

// Aborts (keeping the input) when `cond` is false.
#define VD_FUZZ_CHECK(cond, detail)                                         \
  do {                                                                      \
    if (!(cond)) ::vellumdock::fuzz::broken(#cond, __FILE__, __LINE__, detail); \
  } while (0)
