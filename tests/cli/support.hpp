#pragma once
// Helpers of the command-line tests: temporary folders, child programs run through bash, a
// stand-in listener on a Unix socket, raw socket clients.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellumdock::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string quote(const std::string& s);
std::string read_file(const fs::path& p);

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// Runs a bash command line in `cwd` with `input` on standard input.
Ran run_shell(const std::string& command, const fs::path& cwd, const std::string& input = "");

// Waits until `pred` holds, checking every 20 ms.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

// Listens on `path`; every connection's line (read to "\n" or the end) is recorded, then
// `answer` is written as is and the connection closed.
class StandInListener {
 public:
  StandInListener(fs::path path, std::string answer);
  ~StandInListener();
  std::vector<std::string> lines() const;

 private:
  void serve();
  fs::path path_;
  std::string answer_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// A connected client socket, or -1.
int connect_unix(const fs::path& path);
// Writes `data` and optionally shuts down the sending side.
void send_text(int fd, const std::string& data, bool shut = false);
// Reads until the end of the stream (or `limit` passes): what arrived, and whether it ended.
std::pair<std::string, bool> read_all(int fd, std::chrono::milliseconds limit);

}  // namespace vellumdock::testing
