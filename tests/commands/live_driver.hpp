#pragma once
// The headless driver `vellumdock-invoke --events FILE` kept running: one command at a time is
// sent and its answer read, while other clients talk to what the commands started. The test's
// CMake line defines VELLUMDOCK_INVOKE_BIN.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumdock::testing {

class LiveDriver {
 public:
  using Json = nlohmann::ordered_json;

  // `data_dir` need not exist; `events` is the file the events are appended to.
  LiveDriver(const std::filesystem::path& data_dir, const std::filesystem::path& events,
             const std::map<std::string, std::string>& extra_env = {})
      : events_(events) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("VELLUMDOCK_DATA_DIR", data_dir.c_str(), 1);
      ::unsetenv("VELLUMDOCK_LOG");
      for (const auto& [k, v] : extra_env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execl(VELLUMDOCK_INVOKE_BIN, VELLUMDOCK_INVOKE_BIN, "--idle-schema-worker", "--events", events.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LiveDriver() { finish(); }
  LiveDriver(const LiveDriver&) = delete;
  LiveDriver& operator=(const LiveDriver&) = delete;

  // The answer line of one command: {"ok": ...} or {"err": ...}; null when none came in 30 s.
  Json call(const std::string& cmd, Json args = Json::object()) {
    const std::string line = Json{{"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        Json answer = Json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        return answer;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The events sent so far.
  std::vector<Json> events() const {
    std::ifstream in(events_);
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // The "log_event" payloads of kind "mcp".
  std::vector<Json> mcp_events() const {
    std::vector<Json> out;
    for (auto& e : events()) {
      if (e["event"] == "log_event" && e["payload"]["kind"] == "mcp") out.push_back(e["payload"]);
    }
    return out;
  }

  // Closes the input and waits for the driver's end; its exit status.
  int finish() {
    if (pid_ <= 0) return -1;
    ::close(to_);
    ::close(from_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::filesystem::path events_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace vellumdock::testing
