#pragma once
// Access to the services that scripts/test-services starts for the tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vellumdock::testing {

// A value from the environment, else from the test-services env file
// ($VELLUMDOCK_TEST_ENV_FILE, default /tmp/vellumdock-test-services/env).
std::optional<std::string> test_setting(const std::string& name);

// True when running under CI, where a missing service is a failure rather than a skip.
bool in_ci();

// A loopback port that nothing listens on (bound once to find it, then closed).
std::uint16_t closed_port();

// What a shell command (run by popen) writes to its standard output; empty when it cannot start.
std::string command_output(const std::string& command);

}  // namespace vellumdock::testing

// Binds `var` to the named setting, or skips (outside CI) / fails (in CI) the current test.
#define VD_REQUIRE_SETTING(var, name)                                                     \
  std::string var;                                                                        \
  do {                                                                                    \
    auto vd_value_ = ::vellumdock::testing::test_setting(name);                           \
    if (!vd_value_) {                                                                     \
      if (::vellumdock::testing::in_ci()) {                                               \
        FAIL() << name << " is not set: the test services did not start";                \
      }                                                                                   \
      GTEST_SKIP() << name << " is not set; run scripts/test-services start";             \
    }                                                                                     \
    var = *vd_value_;                                                                     \
  } while (0)
