#include "db/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace vellumdock::db::child_process {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read;
  Fd write;
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.fd = fds[0];
  p.write.fd = fds[1];
  ::fcntl(p.read.fd, F_SETFL, ::fcntl(p.read.fd, F_GETFL) | O_NONBLOCK);
  return 0;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Reads what is there, up to `limit` bytes in all; false once the pipe has ended (or failed).
// Past the limit nothing more is kept and `over` is set.
bool drain(Fd& fd, std::string& into, std::size_t limit, bool& over) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = limit - std::min(limit, into.size());
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      if (static_cast<std::size_t>(n) > room) {
        over = true;
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// The inherited environment with the additions set over it; the strings live in `storage`.
std::vector<char*> child_environment(const std::vector<std::pair<std::string, std::string>>& additions,
                                     std::vector<std::string>& storage) {
  const auto replaced = [&](std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    for (const auto& [n, v] : additions) {
      if (n == name) return true;
    }
    return false;
  };
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    if (!replaced(*e)) env.push_back(*e);
  }
  storage.reserve(additions.size());
  for (std::size_t i = 0; i < additions.size(); ++i) {
    bool later = false;  // a later addition of the same name wins
    for (std::size_t j = i + 1; j < additions.size(); ++j) later = later || additions[j].first == additions[i].first;
    if (later) continue;
    storage.push_back(additions[i].first + "=" + additions[i].second);
  }
  for (auto& entry : storage) env.push_back(entry.data());
  env.push_back(nullptr);
  return env;
}

void record_status(int status, Output& output) {
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
}

}  // namespace

std::expected<Output, SpawnError> run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) return std::unexpected(SpawnError{EINVAL});
  const auto deadline = Clock::now() + options.deadline;

  Pipe out_pipe;
  Pipe err_pipe;
  if (int e = make_pipe(out_pipe)) return std::unexpected(SpawnError{e});
  if (int e = make_pipe(err_pipe)) return std::unexpected(SpawnError{e});

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.write.fd, 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.write.fd, 2);
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> env_list;
  char** env = environ;
  if (!options.environment.empty()) {
    env_list = child_environment(options.environment, env_storage);
    env = env_list.data();
  }

  pid_t pid = -1;
  const int spawned = options.search_path
                          ? ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env)
                          : ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), env);
  if (spawned != 0) return std::unexpected(SpawnError{spawned});
  out_pipe.write.reset();
  err_pipe.write.reset();

  Output output;
  bool reaped = false;
  const auto reap = [&](int flags) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, flags)) < 0 && errno == EINTR) {
    }
    if (got == pid) {
      reaped = true;
      record_status(status, output);
    }
  };
  const auto drain_both = [&] {
    if (out_pipe.read.fd >= 0) drain(out_pipe.read, output.out, options.output_limit, output.overflowed);
    if (err_pipe.read.fd >= 0) drain(err_pipe.read, output.err, options.output_limit, output.overflowed);
  };
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    for (Fd* fd : {&out_pipe.read, &err_pipe.read}) {
      if (fd->fd >= 0) fds[count++] = pollfd{fd->fd, POLLIN, 0};
    }
    if (count == 0) reap(WNOHANG);
    if (count == 0 && reaped) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      output.timed_out = true;
      break;
    }
    // Short slices, so a child that has exited is not waited for through a pipe that a
    // process it left behind keeps open, nor one that closed its output but runs on.
    const long most = count == 0 ? 5 : 100;  // no pipe left: the child is about to exit
    const int slice = static_cast<int>(left < most ? left : most);
    const int ready = count == 0 ? (::poll(nullptr, 0, slice), 0) : ::poll(fds, count, slice);
    if (ready > 0) {
      drain_both();
      if (output.overflowed) break;
      continue;
    }
    if (ready < 0 && errno != EINTR) break;
    if (count > 0 && !reaped) {
      reap(WNOHANG);
      if (reaped) {
        drain_both();
        break;
      }
    }
  }
  if (output.overflowed) {
    if (!reaped) {
      ::kill(-pid, SIGKILL);
      reap(0);
    }
    output.exit_code.reset();
    return output;
  }
  if (output.timed_out && !reaped) {
    ::kill(-pid, SIGKILL);
    reap(0);
    output.exit_code.reset();
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);  // the output failed: do not leave it running
    reap(0);
    output.exit_code.reset();
  }
  return output;
}

}  // namespace vellumdock::db::child_process
