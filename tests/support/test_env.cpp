/*
 * Looks up settings for the tests and offers small process helpers. A setting comes from the
 * environment first, then from an env file parsed once per process into a static map, so later
 * edits to that file go unseen. An empty value counts as unset in both places.
 */
#include "test_env.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace vellumdock::testing {
namespace {

// The stream is not checked after opening: a file that cannot be read gives no lines and so an
// empty map.
std::map<std::string, std::string> load_env_file() {
  std::map<std::string, std::string> out;
  const char* path = std::getenv("VELLUMDOCK_TEST_ENV_FILE");
  std::ifstream in(path && *path ? path : "/tmp/vellumdock-test-services/env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // A line `export PORT='5432'` ends as key PORT with value 5432: seven characters go here, the
    // quotes below.
    if (key.rfind("export ", 0) == 0) key = key.substr(7);
    // The file is written for the shell: values are single-quoted.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    // When a key is given twice, the later line wins.
    out[key] = value;
  }
  return out;
}

}  // namespace

std::optional<std::string> test_setting(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return std::string(v);
  static std::once_flag once;
  static std::map<std::string, std::string> file;
  std::call_once(once, [] { file = load_env_file(); });
  if (auto it = file.find(name); it != file.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false" && std::string(ci) != "0";
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace vellumdock::testing
