#pragma once
// Child processes for the desktop tests: started with a changed environment, output to files,
// waited for with a time limit (killed when it passes).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellumdock::testing {

struct Finished {
  int status = -1;  // exit status; -1 when killed or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A name mapped to nothing is removed from the environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd = {});
  Child(Child&&) = delete;
  ~Child();  // kills a child that is still running
  pid_t pid() const { return pid_; }
  bool running();
  Finished wait(std::chrono::milliseconds limit);
  std::string out() const;  // what it has written so far

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::optional<Finished> done_;
};

Finished run(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds limit,
             const std::string& cwd = {});

// The display and the private session bus of the test services; nothing when they are missing.
std::optional<EnvChanges> desktop_env();

std::string read_file(const std::string& path);

}  // namespace vellumdock::testing
