// The command-line hand-off round trip: `vellumdock <uri>` against socat writing the same
// request line to the same server, alternating, one process at a time; then 100 invocations
// at once, all answered, and the server's threads back to where they started.
//   cli_handoff <vellumdock> [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/ipc.hpp"
#include "cli/translate.hpp"

// Passed to posix_spawnp, so the children inherit the VELLUMDOCK_DATA_DIR that main sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ipc = vellumdock::cli::ipc;
using Clock = std::chrono::steady_clock;

// Linux lists one entry per thread of the process under /proc/self/task, so counting the entries
// counts the threads, the calling one included.
std::size_t threads_now() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) (void)e, ++n;
  return n;
}

// Starts argv with standard input from `input` (or /dev/null) and output to /dev/null.
pid_t start(const std::vector<std::string>& argv, const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from argv, whose strings outlive the spawn call. The cast is there because
  // posix_spawnp takes non-const pointers, though it does not write through them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH, which lets the peer be named plainly "socat". A failed start
  // becomes -1, which finish reports as a failure without waiting.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child and gives its exit code. A failed start, a failed wait and death by a signal
// all give -1, so callers need only compare with 0.
int finish(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Both figures sort the samples in place, so the order of the rounds is lost, and both need at
// least one sample. With 200 samples the median is the one at index 100 and the p90 the one at
// index 180.
struct Stats {
  std::vector<double> samples;
  double median() {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }
  double p90() {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * 9 / 10];
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cli_handoff <vellumdock> [rounds]\n");
    return 2;
  }
  const std::string program = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  char pattern[] = "/tmp/vd-bench-cli-XXXXXX";
  // mkdtemp writes the chosen name into pattern, which is why that is a writable array and not a
  // string literal.
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path data = dir / "data";
  ::setenv("VELLUMDOCK_DATA_DIR", data.c_str(), 1);

  // The handler needs the server in order to respond, but the server exists only once start_server
  // has returned. The outer pointer is shared with the handler first and filled afterwards, before
  // any client is started. The answer is given at once, so the timing covers the hand-off and no
  // work behind it.
  auto holder = std::make_shared<std::shared_ptr<ipc::IpcServer>>();
  auto server = ipc::start_server([holder](ipc::PendingRequest p) { (*holder)->respond(p.requestId, true, "ok"); },
                                  {.path = data / "cli.sock"});
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().message.c_str());
    return 1;
  }
  *holder = *server;

  // socat sends what vellumdock would: one PendingRequest line of a connect request.
  auto request = vellumdock::cli::parse_args({"vellumdock", "postgres://u@h/d"}, dir);
  const std::string line = ipc::write_pending({ipc::new_request_id(), std::move(*request)}) + "\n";
  const fs::path input = dir / "line";
  // The temporary stream closes at the end of this statement, so the line is on file before socat
  // opens it. The same line, with the same request id, is sent in each round.
  std::ofstream(input) << line;

  const std::vector<std::string> ours{program, "postgres://u@h/d"};
  // The -t 5 lets socat wait up to 5 seconds for the reply after its input has ended.
  const std::vector<std::string> peer{"socat", "-t", "5", "STDIO", "UNIX-CONNECT:" + (data / "cli.sock").string()};
  for (int i = 0; i < 5; ++i) {  // warm the page cache
    finish(start(ours, ""));
    finish(start(peer, input.string()));
  }
  // Taken after the warm-up, so threads that the server keeps from its first connections belong to
  // the baseline and are not taken for a leak.
  const std::size_t baseline = threads_now();
  Stats a, b;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    failures += finish(start(ours, "")) != 0;
    // One clock reading ends our run and starts the peer's. Each sample spans process start to
    // exit, not just the socket exchange.
    auto t1 = Clock::now();
    failures += finish(start(peer, input.string())) != 0;
    auto t2 = Clock::now();
    a.samples.push_back(ms(t1 - t0));
    b.samples.push_back(ms(t2 - t1));
  }
  std::printf("round trip, %d rounds each (median / p90 ms):\n", rounds);
  std::printf("  vellumdock <uri>     %7.2f / %7.2f\n", a.median(), a.p90());
  std::printf("  socat, same line     %7.2f / %7.2f\n", b.median(), b.p90());
  std::printf("  ratio (median)       %7.2fx  (target: within 3x)\n", a.median() / b.median());

  // 100 at once.
  std::vector<pid_t> pids;
  auto t0 = Clock::now();
  // All 100 are started before the first is waited for, so that they overlap.
  for (int i = 0; i < 100; ++i) pids.push_back(start(ours, ""));
  int answered = 0;
  for (pid_t pid : pids) answered += finish(pid) == 0;
  auto wall = Clock::now() - t0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // Handler threads may outlast the clients they served, so they get up to 5 seconds to go. The
  // deadline turns a leftover thread into a printed figure instead of a hang, and the wall time
  // above is already taken.
  while ((threads_now() > baseline || (*server)->connections() > 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("100 concurrent invocations: %d answered in %.1f ms; server threads %zu before, %zu after, %zu serving\n",
              answered, ms(wall), baseline, threads_now(), (*server)->connections());
  std::printf("failed runs: %d\n", failures);
  (*server)->stop();
  std::error_code ec;
  // With the error_code form, a failed clean-up neither throws nor changes the exit status.
  fs::remove_all(dir, ec);
  return failures == 0 && answered == 100 ? 0 : 1;
}
