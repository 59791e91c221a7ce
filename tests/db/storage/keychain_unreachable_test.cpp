// The keychain fails fast instead of hanging when it cannot be reached.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/credentials.hpp"
#include "store_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace credentials = db::credentials;
using credentials::SecretKind;

// These are pure name mappings, so no keyring or fixture is needed. The id goes in unescaped:
// "a:b" becomes "a:b:password". Changing a name would make secrets already stored under the old
// one unfindable.
TEST(KeychainNames, ServiceAndAccountPerKind) {
  EXPECT_EQ(credentials::service(SecretKind::DatabasePassword), "vellumdock");
  EXPECT_EQ(credentials::account(SecretKind::DatabasePassword, "c1"), "c1");
  EXPECT_EQ(credentials::service(SecretKind::SshPassword), "vellumdock-ssh");
  EXPECT_EQ(credentials::account(SecretKind::SshPassword, "a:b"), "a:b:password");
  EXPECT_EQ(credentials::service(SecretKind::SshKeyPassphrase), "vellumdock-ssh");
  EXPECT_EQ(credentials::account(SecretKind::SshKeyPassphrase, "c1"), "c1:passphrase");
  EXPECT_EQ(credentials::service(SecretKind::NeonApiKey), "vellumdock-neon");
  EXPECT_EQ(credentials::account(SecretKind::NeonApiKey, "k9"), "k9");
}

// The expected text holds while DBUS_SESSION_BUS_ADDRESS is unset; with a bus address the calls
// would take another path.
TEST_F(FileStoreTest, WithoutASessionBusEveryCallFailsAtOnce) {
  ::setenv("DISPLAY", ":4242", 1);  // must not lead to launching a bus
  auto stored = credentials::store_secret("c1", SecretKind::DatabasePassword, "pw");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().display(),
            "Invalid parameter: Keychain error: Couldn't access platform secure storage: no D-Bus session bus "
            "(DBUS_SESSION_BUS_ADDRESS is not set)");
  EXPECT_FALSE(credentials::retrieve_secret("c1", SecretKind::DatabasePassword));
  EXPECT_FALSE(credentials::delete_secret("c1", SecretKind::DatabasePassword));
  // This call reports nothing, so the test merely requires that it returns.
  credentials::delete_all_secrets_for("c1");
  ::unsetenv("DISPLAY");
}

// A bus address whose peer accepts and then never answers: the call ends at the time-out.
TEST_F(FileStoreTest, ABusThatNeverAnswersTimesOut) {
  const std::string path = (root_ / "silent-bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size. The strict comparison leaves room for the terminating zero, which
  // the copy does not write but the zero-initialised addr already holds.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The test never calls accept. The kernel completes the connection into the backlog, so the
  // client connects, sends its greeting and then waits for a reply that does not come.
  ASSERT_EQ(::listen(listener, 4), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  // The time-out is shared by later tests in this process, so the old value is kept for restoring.
  const auto saved = credentials::keychain_timeout();
  credentials::set_keychain_timeout(std::chrono::milliseconds(300));

  auto stored = credentials::store_secret("c1", SecretKind::DatabasePassword, "pw");

  // Restoring comes before the assertions, because a failing ASSERT returns from the test and
  // would skip it.
  credentials::set_keychain_timeout(saved);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(listener);
  ASSERT_FALSE(stored);
  // The message repeats the configured 300 ms, which shows that the time-out set above ended the
  // call.
  EXPECT_NE(stored.error().display().find("Keychain error: Couldn't access platform secure storage: no answer within 300 ms"),
            std::string::npos)
      << stored.error().display();
}

}  // namespace
}  // namespace vellumdock::testing
