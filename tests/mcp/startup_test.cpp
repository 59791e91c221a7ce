// What `vellumdock --mcp` loads to answer its first request: none of the drivers' or the
// keychain's libraries (nor what they pull in), and nothing of the desktop layer. They are loaded
// on first use, which the connection tests exercise.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/temp_dir.hpp"
#include "mcp_process.hpp"

namespace vellumdock::testing {
namespace {

// The file names of the shared objects mapped into `pid`.
std::set<std::string> mapped_objects(pid_t pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
    out.insert(line.substr(slash + 1));
  }
  return out;
}

TEST(McpStartup, TheFirstAnswerNeedsNoDriverKeychainOrDesktopLibrary) {
#ifndef VELLUMDOCK_LAZY_LIBS
  GTEST_SKIP() << "this build loads its libraries at start-up";
#endif
  TempDir dir;
  const std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"VELLUMDOCK_DATA_DIR", (dir.path() / "data").string()}};
  McpProcess mcp(env, dir.path() / "stderr.log");
  ASSERT_TRUE(mcp.send_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  ASSERT_TRUE(mcp.read_line());
  ASSERT_TRUE(mcp.send_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  ASSERT_TRUE(mcp.read_line());
  const auto loaded = mapped_objects(mcp.pid());
  ASSERT_FALSE(loaded.empty());
  EXPECT_TRUE(std::any_of(loaded.begin(), loaded.end(), [](const std::string& n) { return n.starts_with("libc.so"); }))
      << "the maps were read";
  for (const char* lib : {"libpq.so", "libmariadb.so", "libssh.so", "libsecret-1.so", "libgio-2.0.so", "libglib-2.0.so",
                          "libcurl.so", "libsqlite3.so", "libgnutls.so", "libcrypto.so", "libgssapi_krb5.so", "libicuuc.so",
                          "libgtk-3.so", "libwebkit2gtk", "vellumdock-desktop.so"}) {
    for (const auto& name : loaded) EXPECT_FALSE(name.starts_with(lib)) << name << " is loaded at start-up";
  }
}

}  // namespace
}  // namespace vellumdock::testing
