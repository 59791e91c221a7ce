#pragma once
// The interface commands run through the headless driver `vellumdock-invoke`, in an environment
// the test writes whole (PATH, HOME, the data directory), with fake tools in the test's folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/tool_paths/tool_fixture.hpp"

namespace vellumdock::testing {

using Json = nlohmann::ordered_json;

struct Invocation {
  std::vector<Json> answers;  // {"ok": ...} or {"err": ...}, one per request
  std::string err;
  int status = -1;
  std::chrono::steady_clock::duration took{};
};

// In a forked child: becomes the driver with exactly `env` and `args` (exit 127 if it cannot).
[[noreturn]] inline void exec_driver(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{VELLUMDOCK_INVOKE_BIN};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(VELLUMDOCK_INVOKE_BIN, argv.data(), envp.data());
  ::_exit(127);
}

// One live driver process: requests in over a pipe, one answer line each. Its pipes are
// close-on-exec, so drivers started from several threads do not hold each other's ends.
class Driver {
 public:
  Driver(const std::map<std::string, std::string>& env, const std::vector<std::string>& args, const fs::path& err) {
    ::signal(SIGPIPE, SIG_IGN);  // a driver that died fails the test, not the process
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(e, 2);
      exec_driver(env, args);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() { finish(); }

  // The answer line of one request: {"ok": ...} or {"err": ...}; null when the driver died.
  Json ask(const std::string& cmd, Json args = Json::object()) {
    const std::string line = Json{{"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    std::string answer;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) answer.push_back(static_cast<char>(c));
    if (answer.empty()) return Json();
    return Json::parse(answer, nullptr, false);
  }

  // Ends the input and waits for the driver; its exit status.
  int finish() {
    if (pid_ <= 0) return status_;
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

// Runs the driver in `dir` with exactly `env` and `args`, one request text per line.
inline Invocation run_driver_lines(const fs::path& dir, const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& args, const std::vector<std::string>& lines) {
  const fs::path in = dir / "requests.in";
  const fs::path out = dir / "answers.out";
  const fs::path err = dir / "driver.err";
  {
    std::ofstream f(in);
    for (const auto& line : lines) f << line << '\n';
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open(in.c_str(), O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    exec_driver(env, args);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Invocation r;
  r.took = std::chrono::steady_clock::now() - start;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = read_file(err);
  std::istringstream answers(read_file(out));
  for (std::string line; std::getline(answers, line);) r.answers.push_back(Json::parse(line));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.answers.size(), lines.size()) << r.err;
  return r;
}

// The same with one request per line.
inline Invocation run_driver(const fs::path& dir, const std::map<std::string, std::string>& env,
                             const std::vector<std::string>& args, const std::vector<Json>& requests) {
  std::vector<std::string> lines;
  lines.reserve(requests.size());
  for (const auto& r : requests) lines.push_back(r.dump());
  return run_driver_lines(dir, env, args, lines);
}

class InvokeTest : public ToolTest {
 protected:
  // The environment of the next run; every test starts from one that finds no tool at all.
  std::map<std::string, std::string> env;
  std::vector<std::string> args;

  void SetUp() override {
    ToolTest::SetUp();
    fs::create_directories(root() / "empty");
    env = {{"PATH", (root() / "empty").string()}, {"HOME", ""}, {"VELLUMDOCK_DATA_DIR", data().string()}};
    args = {"--tool-dirs", ""};
  }

  Invocation invoke(const std::vector<Json>& requests) { return run_driver(root(), env, args, requests); }
  // Request texts as given (a member twice, say).
  Invocation invoke_lines(const std::vector<std::string>& lines) { return run_driver_lines(root(), env, args, lines); }

  // One command's answer.
  Json call(const std::string& cmd, Json cmd_args = Json::object()) {
    auto r = invoke({Json{{"cmd", cmd}, {"args", std::move(cmd_args)}}});
    return r.answers.empty() ? Json() : r.answers[0];
  }

  // The log files of the data directory, concatenated.
  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data() / "logs", ec)) all += read_file(e.path());
    return all;
  }
};

inline Json ok(Json value) { return Json{{"ok", std::move(value)}}; }
inline Json err(Json value) { return Json{{"err", std::move(value)}}; }

}  // namespace vellumdock::testing
