#include "support.hpp"
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vellumdock::testing {

Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "vd-cli-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and creates the
  // directory for this user alone.
  path_ = ::mkdtemp(pattern.data());
}

Scratch::~Scratch() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new one: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

Ran run_shell(const std::string& command, const fs::path& cwd, const std::string& input) {
  Scratch io;
  std::ofstream(io.path() / "in", std::ios::binary) << input;
  const std::string line = "cd " + quote(cwd.string()) + " && " + command + " < " + quote((io.path() / "in").string()) +
                           " > " + quote((io.path() / "out").string()) + " 2> " + quote((io.path() / "err").string());
  auto start = std::chrono::steady_clock::now();
  // Paths were quoted for the inner shell; the whole line is quoted once more for the outer one
  // that std::system starts.
  const int raw = std::system(("bash -c " + quote(line)).c_str());
  Ran r;
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A command killed by a signal has no exit code and gives -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(io.path() / "out");
  r.err = read_file(io.path() / "err");
  return r;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try, so a condition met during the final sleep still counts.
  return pred();
}

namespace {

sockaddr_un address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

}  // namespace

StandInListener::StandInListener(fs::path path, std::string answer) : path_(std::move(path)), answer_(std::move(answer)) {
  fs::create_directories(path_.parent_path());
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address(path_);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    ADD_FAILURE_AT(__FILE__, __LINE__);
  }
  thread_ = std::thread([this] { serve(); });
}

StandInListener::~StandInListener() {
  // Set before the shutdown that wakes the blocked accept, so the loop sees it and returns;
  // otherwise join would wait forever.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::vector<std::string> StandInListener::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void StandInListener::serve() {
  while (!stop_) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      if (stop_) return;
      continue;
    }
    std::string line;
    char ch;
    while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') line.push_back(ch);
    {
      // The line is recorded before the answer goes out, so a client that has its answer can rely
      // on finding it.
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    if (!answer_.empty()) (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

int connect_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& data, bool shut) {
  (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (shut) ::shutdown(fd, SHUT_WR);
}

// The flag is true when the peer ended the stream or reading failed, false when time ran out. Text
// received so far is returned either way.
std::pair<std::string, bool> read_all(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Measured against one fixed deadline, so a peer sending byte by byte cannot stretch the
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {out, false};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {out, false};
    char buf[4096];
    ::ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {out, true};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace vellumdock::testing
