// resolve_vault_connection_password for a keychain connection, with no vault session: the
// secret of the private Secret Service of scripts/test-services.
#include <random>

#include "db/credentials.hpp"
#include "support/test_env.hpp"
#include "vault_fixture.hpp"

namespace vellumdock::testing {
namespace {

using db::credentials::SecretKind;

// Stores a password in the keyring from the test process and has the driver process read it back
// through the vault command. Both need the same bus, so SetUp writes the settings to its own
// environment and to env, which the driver receives when the first ask() starts it. TearDown
// deletes the entries of the random id, then lets the base class search for leaks.
class VaultKeyringTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      if (auto v = test_setting(name)) {
        ::setenv(name, v->c_str(), 1);
        env[name] = *v;
      }
    }
    ::unsetenv("DISPLAY");
    id_ = "vk" + std::to_string(std::random_device{}());
  }
  void TearDown() override {
    db::credentials::delete_all_secrets_for(id_);
    VaultTest::TearDown();
  }
  std::string id_;
};

TEST_F(VaultKeyringTest, AKeychainPasswordNeedsNoVaultSession) {
  ASSERT_TRUE(db::credentials::store_secret(id_, SecretKind::DatabasePassword, "s3cr3t-kc"));
  db::types::SavedConnection c;
  c.id = id_;
  c.name = "kc";
  c.host = "db.example";
  c.port = 5432;
  c.database = "app";
  c.user = "app";
  c.passwordStorage = {db::types::PasswordStorage::Keychain{}};
  // The same record under an id that has no keyring entry.
  auto missing = c;
  missing.id = id_ + "-none";
  save_connections({c, missing});
  EXPECT_EQ(ask("resolve_vault_connection_password", {{"id", id_}}), ok("s3cr3t-kc"));
  EXPECT_EQ(ask("resolve_vault_connection_password", {{"id", missing.id}}),
            invalid("Keychain error: No matching entry found in secure storage"));
  // Neither the hit nor the miss started a vault tool.
  EXPECT_EQ(run_count(), 0u);
}

}  // namespace
}  // namespace vellumdock::testing
