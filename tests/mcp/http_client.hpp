#pragma once
// Clients of the MCP server over HTTP for the tests: curl (as this user, or through a prefix
// such as `runuser -u nobody --`) and a raw socket that sends exactly the bytes given.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vellumdock::testing {

// A shell word.
inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// curl with `args` (each one word) and the URL; its status line and content type come after the
// body, on lines of their own.
inline HttpReply curl(const std::vector<std::string>& args, const std::string& url, const std::string& prefix = "") {
  std::string command = prefix + " curl -sS --max-time 20 -w '\\n%{http_code}\\n%{content_type}'";
  for (const auto& a : args) command += " " + quoted(a);
  command += " " + quoted(url) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  ::pclose(pipe);
  HttpReply reply;
  const auto last = out.rfind('\n');
  const auto before = last == std::string::npos || last == 0 ? std::string::npos : out.rfind('\n', last - 1);
  if (before == std::string::npos) {
    reply.body = out;
    return reply;
  }
  reply.body = out.substr(0, before);
  reply.status = std::atoi(out.substr(before + 1, last - before - 1).c_str());
  reply.content_type = out.substr(last + 1);
  return reply;
}

// POST `body` with the given Content-Type ("" sends none).
inline HttpReply post(std::uint16_t port, const std::string& body, const std::string& content_type = "application/json",
                      std::vector<std::string> extra = {}, const std::string& path = "/mcp") {
  // The body goes through a file so that any bytes (and sizes) pass unchanged.
  char name[] = "/tmp/vd-http-body-XXXXXX";
  const int fd = ::mkstemp(name);
  for (std::size_t at = 0; at < body.size();) {
    const ssize_t n = ::write(fd, body.data() + at, body.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::vector<std::string> args{"-X", "POST", "-H", "Content-Type:" + (content_type.empty() ? "" : " " + content_type),
                                "--data-binary", std::string("@") + name};
  args.insert(args.end(), extra.begin(), extra.end());
  auto reply = curl(args, "http://127.0.0.1:" + std::to_string(port) + path);
  ::unlink(name);
  return reply;
}

// A plain TCP connection to 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void finish_sending() const { ::shutdown(fd_, SHUT_WR); }

  // What arrives until the peer closes, `until` has been seen, or `wait` passes with nothing new.
  // `closed` tells whether the peer closed.
  std::string receive(std::chrono::milliseconds wait, const std::string& until = "", bool* closed = nullptr) const {
    std::string got;
    if (closed) *closed = false;
    for (;;) {
      if (!until.empty() && got.find(until) != std::string::npos) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return got;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// One POST "/mcp" of `body` as raw HTTP/1.1 with keep-alive.
inline std::string raw_post(std::uint16_t port, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace vellumdock::testing
