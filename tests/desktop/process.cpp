/*
 * Starts a program in a process group of its own with stdout and stderr sent to temporary files,
 * and collects its exit status and output by polling. The constructor prepares all strings and
 * pointer arrays before the fork, so that the new process only has to make system calls before the
 * program starts. running() and wait() turn the reaped status into a stored result, and from then
 * on both answer from it and the destructor no longer kills or waits. The output files last as
 * long as the object and are removed with it.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_env.hpp"

extern char** environ;

namespace vellumdock::testing {

namespace {
std::atomic<int> counter{0};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd) {
  auto base = std::filesystem::temp_directory_path() /
              ("vd-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  out_path_ = base.string() + ".out";
  err_path_ = base.string() + ".err";
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // The split is at the first '=', so a value may contain more of them: A=b=c gives the name A
    // and the value b=c.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  // These hold bare pointers into env_text and argv_copy, so both vectors must be complete before
  // the pointers are taken and must not change until execve has used them.
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  // The new process leads its own group, which is why the kills elsewhere take -pid_: they also
  // reach what the program itself started. It exits with 126 when the working directory cannot be
  // entered and 127 when execve fails; args[0] is used as a path, with no PATH search.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Child::~Child() {
  if (!done_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

bool Child::running() {
  if (done_) return false;
  int status = 0;
  // WNOHANG makes this a poll, and 0 means the child still runs. Otherwise the child is reaped,
  // and since its status can be fetched only once, the result is stored at once.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  Finished f;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  f.out = read_file(out_path_);
  f.err = read_file(err_path_);
  done_ = f;
  return false;
}

Finished Child::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    // Reached only after a poll that found the child alive, so a child that has already ended
    // counts as finished even past the limit.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      Finished f;
      f.timed_out = true;
      f.out = read_file(out_path_);
      f.err = read_file(err_path_);
      done_ = f;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *done_;
}

std::string Child::out() const { return read_file(out_path_); }

Finished run(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds limit,
             const std::string& cwd) {
  Child child(argv, env, cwd);
  return child.wait(limit);
}

std::optional<EnvChanges> desktop_env() {
  auto display = test_setting("VELLUMDOCK_TEST_DISPLAY");
  auto bus = test_setting("DBUS_SESSION_BUS_ADDRESS");
  auto runtime = test_setting("XDG_RUNTIME_DIR");
  auto data = test_setting("XDG_DATA_HOME");
  if (!display || !bus || !runtime || !data) return std::nullopt;
  // With a display but no bus of its own, the keychain would start one and wait on an unlock prompt.
  return EnvChanges{{"DISPLAY", *display},          {"DBUS_SESSION_BUS_ADDRESS", *bus},
                    {"XDG_RUNTIME_DIR", *runtime},  {"XDG_DATA_HOME", *data},
                    {"GDK_BACKEND", "x11"},         {"NO_AT_BRIDGE", "1"},
                    {"WAYLAND_DISPLAY", std::nullopt}};
}

}  // namespace vellumdock::testing
