/*
 * Gives tests a live Secret Service session and a second way to look into it, through shell
 * commands instead of the code under test. SetUp exports the session's environment and picks a
 * random prefix, which id() puts before names so that runs do not collide. The helpers place their
 * arguments between single quotes, so services, accounts and secrets must not contain that
 * character.
 */
#pragma once
// Tests against the private Secret Service of scripts/test-services, checked with secret-tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/wait.h>

#include "store_fixture.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {

class KeyringTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      if (auto v = test_setting(name)) ::setenv(name, v->c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    prefix_ = "t" + random_suffix() + "-";
  }

  // A connection or credential id unique to this run.
  std::string id(const std::string& name) const { return prefix_ + name; }

  // secret-tool helpers.
 public:
  // Output is read to its end before pclose collects the status. The result is the exit code, or
  // -1 if the pipe could not be opened or the command did not exit normally.
  static int run(const std::string& command, std::string* out = nullptr) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    const int status = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::optional<std::string> lookup(const std::string& service, const std::string& account) {
    std::string out;
    if (run("secret-tool lookup service '" + service + "' username '" + account + "' 2>/dev/null", &out) != 0) {
      return std::nullopt;
    }
    return out;
  }

  // printf %s adds no newline, which would otherwise become part of the secret. A failing ASSERT
  // here leaves seed but not the calling test.
  static void seed(const std::string& service, const std::string& account, const std::string& secret) {
    ASSERT_EQ(run("printf %s '" + secret + "' | secret-tool store --label=seed service '" + service + "' username '" +
                  account + "' target default"),
              0);
  }


 protected:
  std::string prefix_;
};

}  // namespace vellumdock::testing
