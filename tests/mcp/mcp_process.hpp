#pragma once
// `vellumdock --mcp` (or another program) as a peer sees it: started with exactly the given
// environment, fed through a pipe, its standard output read line by line, its standard error kept
// in a file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vellumdock::testing {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Starts `command` (the program's path first) with exactly `env`, `in_fd` as its standard input,
// `out_fd` as its standard output and standard error written to `err_file`; the caller closes its
// copies.
inline pid_t spawn_process(std::vector<std::string> command, const std::map<std::string, std::string>& env, int in_fd,
                           int out_fd, const fs::path& err_file) {
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

inline pid_t spawn_mcp(const std::map<std::string, std::string>& env, int in_fd, int out_fd, const fs::path& err_file) {
  return spawn_process({VELLUMDOCK_BIN, "--mcp"}, env, in_fd, out_fd, err_file);
}

class McpProcess {
 public:
  // `stdout_reader_gone`: standard output is a pipe whose reading end is closed before the server
  // writes.
  McpProcess(const std::map<std::string, std::string>& env, const fs::path& err_file, bool stdout_reader_gone = false)
      : McpProcess({VELLUMDOCK_BIN, "--mcp"}, env, err_file, stdout_reader_gone) {}
  McpProcess(std::vector<std::string> command, const std::map<std::string, std::string>& env, const fs::path& err_file,
             bool stdout_reader_gone = false)
      : err_file_(err_file) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    if (stdout_reader_gone) ::close(out[0]);
    pid_ = spawn_process(std::move(command), env, in[0], out[1], err_file);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    if (!stdout_reader_gone) from_child_ = out[0];
  }
  ~McpProcess() {
    close_stdin();
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
    }
  }
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  // Writes all of `bytes` (false when the server no longer reads).
  bool send(std::string_view bytes) {
    ::signal(SIGPIPE, SIG_IGN);
    while (!bytes.empty()) {
      const ssize_t n = ::write(to_child_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }

  void close_stdin() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // The next output line with its line feed; nothing when none comes in time or output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Everything the server writes until it closes its output (or `timeout` passes).
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && from_child_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_child_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    return std::exchange(pending_, {});
  }

  // The exit status (1000 + n: killed by signal n); nothing when it is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int raw = 0;
      const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = WIFSIGNALED(raw) ? 1000 + WTERMSIG(raw) : WEXITSTATUS(raw);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string err() const { return read_all(err_file_); }
  pid_t pid() const { return pid_; }

 private:
  fs::path err_file_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  bool eof_ = false;
  std::optional<int> status_;
};

struct McpRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines;  // `out` split after each line feed
};

// One run with all of `input` on a pipe, closed after it; waits for the end.
inline McpRun run_mcp(const std::map<std::string, std::string>& env, const fs::path& dir, std::string_view input) {
  McpProcess p(env, dir / "mcp.err");
  std::thread feeder([&p, input] {
    p.send(input);
    p.close_stdin();
  });
  McpRun r;
  r.out = p.read_rest(std::chrono::seconds(60));
  feeder.join();
  r.status = p.wait(std::chrono::seconds(30)).value_or(-1);
  r.err = p.err();
  std::size_t from = 0;
  for (std::size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1) {
    r.lines.push_back(r.out.substr(from, nl + 1 - from));
  }
  if (from < r.out.size()) r.lines.push_back(r.out.substr(from));
  return r;
}

}  // namespace vellumdock::testing
