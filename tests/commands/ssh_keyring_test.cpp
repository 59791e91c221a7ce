// test_ssh_tunnel and connect through the test sshd with SSH secrets kept in the private Secret
// Service of scripts/test-services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "commands/connection.hpp"
#include "db/credentials.hpp"
#include "runtime/task.hpp"
#include "support/sshd.hpp"
#include "support/test_env.hpp"

namespace vellumdock::commands::connection {
namespace {

namespace fs = std::filesystem;
using db::credentials::SecretKind;
using db::types::SshAuth;
using db::types::SshPassphraseStorage;
using db::types::SshPasswordStorage;

// Runs the SSH tunnel check and a full connect against a live sshd while the SSH password or key
// passphrase sits in a Secret Service keyring. SetUp points this process at the keyring's bus, a
// data directory of its own and the test ports, so it has to finish before a test stores a secret
// or connects. The tests then complete tunnel_ with a user and an auth kind and judge the call by
// its result or by stored(). Keyring entries use ids built from a random prefix and are deleted at
// the end of each test body, because TearDown removes only the data directory.
class SshKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
    VD_REQUIRE_SETTING(port, "VELLUMDOCK_TEST_SSH_PORT");
    VD_REQUIRE_SETTING(pg_port, "VELLUMDOCK_TEST_PG_PORT");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // Both are optional: a setting that is missing leaves the inherited variable as it is.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      if (auto v = vellumdock::testing::test_setting(name)) ::setenv(name, v->c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    // Keyring entries live outside this process, so the random prefix keeps the ids and the data
    // directory of one run apart from those of another.
    prefix_ = "ssh" + std::to_string(std::random_device{}()) + "-";
    tunnel_.host = "127.0.0.1";
    tunnel_.port = static_cast<std::uint16_t>(std::stoi(port));
    pg_port_ = static_cast<std::uint16_t>(std::stoi(pg_port));
    data_ = fs::temp_directory_path() / ("vd-ssh-data-" + prefix_);
    fs::create_directories(data_);
    ::setenv("VELLUMDOCK_DATA_DIR", data_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code a failed removal is ignored instead of thrown out of TearDown.
    std::error_code ec;
    fs::remove_all(data_, ec);
  }
  static std::optional<std::string> stored(const std::string& id, SecretKind kind) {
    auto s = db::credentials::retrieve_secret(id, kind);
    // A lookup without a value becomes nullopt, so a test can check for absence or compare the
    // result directly with a string.
    return s ? std::optional<std::string>(*s) : std::nullopt;
  }

  std::string prefix_;
  db::types::SshTunnelConfig tunnel_;
  std::uint16_t pg_port_ = 0;
  fs::path data_;
};

TEST_F(SshKeyringTest, TheTunnelTestTakesTheStoredPasswordUnlessOneIsSent) {
  VD_REQUIRE_SETTING(user, "VELLUMDOCK_TEST_SSH_PASSWORD_USER");
  VD_REQUIRE_SETTING(password, "VELLUMDOCK_TEST_SSH_PASSWORD");
  VD_REQUIRE_SETTING(fp, "VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT");
  tunnel_.user = user;
  // The auth says only where the password is kept; each row decides through connectionId and
  // sshPassword which one is tried.
  tunnel_.auth.value = SshAuth::Password{SshPasswordStorage::Keychain};
  const std::string id = prefix_ + "pw";
  ASSERT_TRUE(db::credentials::store_secret(id, SecretKind::SshPassword, password));
  const std::string refused = "SSH tunnel error: SSH authentication failed for " + user + "@127.0.0.1";
  struct Row {
    std::optional<std::string> connection_id;
    std::optional<std::string> sent;
    std::string error;  // empty: opens
  };
  // The rows tell absent from empty. With nothing sent, row 0 falls back to the entry of its id
  // and opens; an empty text counts as sent and is refused although the right password is stored.
  // The last two rows have nothing to fall back on: an id without an entry, and no id.
  const Row rows[] = {
      {id, std::nullopt, ""},
      {id, std::string(""), refused},
      {id, std::string("wrong"), refused},
      {prefix_ + "nobody", std::nullopt, refused},
      {std::nullopt, std::nullopt, refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.connection_id.value_or("(no id)") + " sent " + row.sent.value_or("(nothing)"));
    TestSshTunnelParams p;
    p.tunnel = tunnel_;
    p.sshPassword = row.sent;
    p.connectionId = row.connection_id;
    auto r = runtime::block_on(test_ssh_tunnel(p));
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->newHostKeyFingerprint, fp);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
  (void)db::credentials::delete_secret(id, SecretKind::SshPassword);
}

TEST_F(SshKeyringTest, AConnectReadsTheStoredPassphraseAndWritesATypedOneBackOnlyOnSuccess) {
  VD_REQUIRE_SETTING(user, "VELLUMDOCK_TEST_SSH_USER");
  VD_REQUIRE_SETTING(config, "VELLUMDOCK_TEST_SSH_CONFIG");
  VD_REQUIRE_SETTING(pg_password, "VELLUMDOCK_TEST_PG_PASSWORD");
  const std::string key = (data_ / "enc").string();
  // The key is made inside data_, so it is new for each run and goes away with the directory.
  vellumdock::testing::run_command("ssh-keygen -q -t ed25519 -N phrase-1 -f " + key);
  std::string pub;
  {
    std::ifstream in(key + ".pub");
    std::getline(in, pub);
  }
  std::string error;
  // The server is given the public half because the key did not exist before this test.
  auto sshd = vellumdock::testing::Sshd::start(config, false, error, pub);
  ASSERT_TRUE(sshd) << error;
  // This test talks to the sshd it started itself, so the port from SetUp is replaced.
  tunnel_.port = sshd->port();
  tunnel_.user = user;
  tunnel_.auth.value = SshAuth::PrivateKey{key, SshPassphraseStorage::Keychain};
  ConnectParams p;
  p.name = "enc";
  p.host = "127.0.0.1";
  p.port = pg_port_;
  p.database = "postgres";
  p.user = "postgres";
  p.password = pg_password;
  p.sshTunnel = tunnel_;
  auto manager = db::ConnectionManager::create(nullptr);

  // A wrong typed passphrase: the connect fails and nothing is stored.
  const std::string typed = prefix_ + "typed";
  p.sshPassphrase = "wrong";
  auto failed = runtime::block_on(connect(typed, p, manager, nullptr));
  ASSERT_FALSE(failed);
  // rfind from position 0 yields 0 only for a prefix, which leaves the key loader's own text after
  // the colon open.
  EXPECT_EQ(failed.error().display().rfind("SSH tunnel error: Failed to load key " + key + ": ", 0), 0u)
      << failed.error().display();
  // The id is new in this run, so an entry found here could come only from the failed connect.
  EXPECT_FALSE(stored(typed, SecretKind::SshKeyPassphrase));
  // The right one typed: connected, and written back.
  p.sshPassphrase = "phrase-1";
  auto done = runtime::block_on(connect(typed, p, manager, nullptr));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(stored(typed, SecretKind::SshKeyPassphrase), "phrase-1");
  // Absent: read from the keychain entry of the id.
  p.sshPassphrase.reset();
  // Nothing is typed now, so the passphrase can come only from what the previous connect wrote.
  // This makes the order of the three attempts matter.
  auto from_keychain = runtime::block_on(connect(typed, p, manager, nullptr));
  ASSERT_TRUE(from_keychain) << from_keychain.error().display();
  runtime::block_on(disconnect(typed, manager, nullptr));
  (void)db::credentials::delete_secret(typed, SecretKind::SshKeyPassphrase);
}

}  // namespace
}  // namespace vellumdock::commands::connection
