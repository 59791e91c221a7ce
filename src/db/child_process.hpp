#pragma once
// Runs an outside program as an argument vector (never through a shell) and collects its output
// whole, within a deadline.
//
//   auto run = child_process::run({"/usr/bin/docker", "ps", "--format", "{{json .}}"});
//   if (!run) ...                       // could not be started: run.error() (see SpawnError)
//   else if (run->succeeded()) use(run->out);
//   else if (run->timed_out) ...        // killed at the deadline
//
// The child gets the program's environment with Options::environment set over it (in the child
// only: the program's own environment is never changed), standard input from /dev/null, its own process
// group and default signal dispositions. At the deadline the whole group is killed (SIGKILL) and
// what it wrote so far is returned with `timed_out` set. A child that writes more than
// Options::output_limit bytes to either stream is killed the same way at once, with
// `overflowed` set and its output cut at the limit. A child that exits while a process it left
// behind still holds its output open is not waited for beyond its own exit.
//
// Blocks the calling thread until the child ends or the deadline passes: callers on the runtime
// go through runtime::run_blocking. Holds no lock. Thread-safe.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumdock::db::child_process {

// Every child's time limit unless the caller gives another.
inline constexpr std::chrono::milliseconds default_deadline{10'000};
// The most that is read from one stream of a child; far above any answer a tool gives here.
inline constexpr std::size_t default_output_limit = std::size_t(8) << 20;

struct Options {
  std::chrono::milliseconds deadline = default_deadline;
  // Set in the child's environment in order, each added or replacing an inherited variable of
  // that name. The way to hand a child a secret: never put one in argv.
  std::vector<std::pair<std::string, std::string>> environment{};
  // Look the program (argv[0]) up on PATH when it holds no "/"; otherwise it is a path.
  bool search_path = false;
  // Bytes kept of each stream; more ends the child (see above).
  std::size_t output_limit = default_output_limit;
};

struct Output {
  std::optional<int> exit_code;  // none: killed by a signal, at the deadline or for its output
  bool timed_out = false;
  bool overflowed = false;  // killed for writing more than the output limit
  std::string out;  // standard output, bytes as written
  std::string err;  // standard error

  bool succeeded() const { return exit_code == 0; }
};

// The program could not be started: `error` is the errno of the failed start (ENOENT when no
// file is there, EACCES or ENOEXEC when it cannot be run, others for pipes and resources).
struct SpawnError {
  int error = 0;
};

// An empty `argv` is SpawnError EINVAL.
std::expected<Output, SpawnError> run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace vellumdock::db::child_process
