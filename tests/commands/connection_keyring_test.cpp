// The connect and test commands' secret completion against the private Secret Service of
// scripts/test-services and a real PostgreSQL: the database password by the saved record's
// storage, and the SSH secrets handed to a recording tunnel service.
#include "connection_fixture.hpp"

#include <random>

#include "db/credentials.hpp"
#include "db/pool/engine_support.hpp"

namespace vellumdock::commands::test {
namespace {

using db::credentials::SecretKind;
using db::schema::DatabaseEngine;
using db::types::SshAuth;
using db::types::SshPassphraseStorage;
using db::types::SshPasswordStorage;
using S = PasswordStorage;

// Points the keychain client inside the test process at the test Secret Service and gives each
// test ids of its own. Entries live in that service and not in the data directory, so the base
// fixture's cleanup does not reach them.
class KeyringCommandsTest : public ConnectionCommandsTest {
 protected:
  void SetUp() override {
    ConnectionCommandsTest::SetUp();
    VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // These two are optional: one that is not configured leaves the process environment as it was.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      if (auto v = vellumdock::testing::test_setting(name)) ::setenv(name, v->c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    // Drawn anew for each test, so ids such as "c123-pw0" do not meet entries left on the same bus
    // by another test or run.
    prefix_ = "c" + std::to_string(std::random_device{}()) + "-";
  }
  std::string id(const std::string& name) const { return prefix_ + name; }
  // The ASSERT returns from this helper only; a failed store is reported, but the calling test
  // carries on.
  static void put(const std::string& id, SecretKind kind, const std::string& secret) {
    ASSERT_TRUE(db::credentials::store_secret(id, kind, secret));
  }
  // A missing entry and a failed read both come back as nullopt.
  static std::optional<std::string> stored(const std::string& id, SecretKind kind) {
    auto s = db::credentials::retrieve_secret(id, kind);
    return s ? std::optional<std::string>(*s) : std::nullopt;
  }

  std::string prefix_;
};

TEST_F(KeyringCommandsTest, ResolvePasswordReadsTheKeychainEntryOrGivesTheKeychainsError) {
  // The record also carries a plaintext password, which must be ignored because the storage says
  // keychain. The lookup before `put` shows that it is not used as a fallback either.
  const auto record = saved_record(id("k"), "K", {S::Keychain{}}, "not this");
  auto missing = db::credentials::resolve_password(record);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Invalid parameter: Keychain error: No matching entry found in secure storage");
  put(record.id, SecretKind::DatabasePassword, "from keychain");
  auto found = db::credentials::resolve_password(record);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, "from keychain");
}

TEST_F(KeyringCommandsTest, ATypedPasswordWinsAndAnEmptyOneComesFromTheSavedRecordsStorage) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  enum class File { Record, NoRecord, Undecodable };
  // `storage` and `plaintext` reach the disk only with File::Record; in the other two cases they
  // have no effect.
  struct Case {
    std::string name;
    File file;
    PasswordStorage storage;
    std::optional<std::string> keychain;  // the database password entry of the id
    std::optional<std::string> plaintext;
    bool typed;                           // the right password typed, else none
    bool connects;
  };
  const std::string right = p.password;
  // Most refused cases plant the right password in a place that must not be read. With storage
  // none, for example, the keychain holds `right`, so a successful connect would mean the storage
  // had been ignored.
  const std::vector<Case> cases = {
      {"typed beats a wrong keychain entry", File::Record, {S::Keychain{}}, "wrong", std::nullopt, true, true},
      {"typed with storage none", File::Record, {S::None{}}, std::nullopt, std::nullopt, true, true},
      {"typed with a vault storage", File::Record, {S::Bitwarden{"i", "f"}}, std::nullopt, std::nullopt, true, true},
      {"empty, from the keychain", File::Record, {S::Keychain{}}, right, std::nullopt, false, true},
      {"empty, from the record", File::Record, {S::Plaintext{}}, std::nullopt, right, false, true},
      {"empty, keychain without an entry", File::Record, {S::Keychain{}}, std::nullopt, std::nullopt, false, false},
      {"empty, storage none", File::Record, {S::None{}}, right, std::nullopt, false, false},
      {"empty, no saved record", File::NoRecord, {S::Keychain{}}, right, std::nullopt, false, false},
      {"empty, undecodable file", File::Undecodable, {S::Keychain{}}, right, std::nullopt, false, false},
      {"empty, bitwarden", File::Record, {S::Bitwarden{"i", "f"}}, right, right, false, false},
      {"empty, hashicorp", File::Record, {S::Hashicorp{"A", "kv", "db", "pw"}}, right, right, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cid = id("pw" + std::to_string(n++));
    // Clears the file of the case before, which the NoRecord case would otherwise still find.
    remove_saved();
    if (c.file == File::Record) save({saved_record(cid, c.name, c.storage, c.plaintext)});
    if (c.file == File::Undecodable) save_undecodable();
    if (c.keychain) put(cid, SecretKind::DatabasePassword, *c.keychain);
    auto params = p;
    params.password = c.typed ? right : "";
    auto result = connect_cmd(cid, params);
    // The refused cases depend on a server that rejects an empty password; one that trusts local
    // clients would let them connect.
    EXPECT_EQ(result.has_value(), c.connects) << (result ? "" : result.error().display());
    if (!result) {
      // The attempt went to the server with the empty password: its refusal, never a vault's text.
      EXPECT_EQ(result.error().kind_name(), "Database");
      EXPECT_EQ(result.error().display().find("Bitwarden"), std::string::npos);
      EXPECT_EQ(result.error().display().find("HashiCorp"), std::string::npos);
      EXPECT_EQ(result.error().display().find("Keychain"), std::string::npos);
    }
    // Holds for a typed password as well: in the first case the entry is still "wrong" after
    // connecting with the right one.
    EXPECT_EQ(stored(cid, SecretKind::DatabasePassword), c.keychain) << "connect writes no database password";
    db::credentials::delete_all_secrets_for(cid);
  }
}

// No connections file is written here, so the storage choice comes from the tunnel settings in the
// parameters alone.
TEST_F(KeyringCommandsTest, SshSecretsComeFromTheKeychainOnlyWhenAbsentAndStoredOnlyAfterSuccess) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  fakes->forward = true;  // the tunnel forwards to the server
  const SshAuth pw_keychain{SshAuth::Password{SshPasswordStorage::Keychain}};
  const SshAuth pw_prompt{SshAuth::Password{SshPasswordStorage::Prompt}};
  const SshAuth key_keychain{SshAuth::PrivateKey{"/k", SshPassphraseStorage::Keychain}};
  const SshAuth key_none{SshAuth::PrivateKey{"/k", SshPassphraseStorage::None}};
  const SshAuth agent{SshAuth::Agent{}};
  // An absent secret and an empty one differ. With keychain storage, nullopt lets the entry be
  // read, while "" counts as typed: it is handed on as it is and does not replace the entry.
  struct Case {
    std::string name;
    SshAuth auth;
    std::optional<std::string> typed;   // the secret the auth kind asks for
    std::optional<std::string> entry;   // its keychain entry before the connect
    bool right_db_password;
    std::optional<std::string> handed;  // what the tunnel was given
    std::optional<std::string> after;   // the keychain entry after the connect
  };
  // With keychain storage, "typed" over an entry "old" is handed to the tunnel and then replaces
  // the entry. In the failed case "new" is handed over too, but "old" stays, because storing waits
  // for the whole connect to succeed.
  const std::vector<Case> cases = {
      {"password/keychain absent", pw_keychain, std::nullopt, "kept", true, "kept", "kept"},
      {"password/keychain absent, no entry", pw_keychain, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
      {"password/keychain typed", pw_keychain, "typed", "old", true, "typed", "typed"},
      {"password/keychain empty", pw_keychain, "", "old", true, "", "old"},
      {"password/prompt absent", pw_prompt, std::nullopt, "old", true, std::nullopt, "old"},
      {"password/prompt typed", pw_prompt, "typed", "old", true, "typed", "old"},
      {"key/keychain absent", key_keychain, std::nullopt, "kept", true, "kept", "kept"},
      {"key/keychain typed", key_keychain, "typed", "old", true, "typed", "typed"},
      {"key/keychain empty", key_keychain, "", "old", true, "", "old"},
      {"key/none absent", key_none, std::nullopt, "old", true, std::nullopt, "old"},
      {"agent", agent, std::nullopt, "old", true, std::nullopt, "old"},
      {"failed connect stores nothing", pw_keychain, "new", "old", false, "new", "old"},
      {"failed connect, key", key_keychain, "new", std::nullopt, false, "new", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cid = id("ssh" + std::to_string(n++));
    // False for the agent as well, so that case is checked against the SSH password entry, which
    // must be neither read nor changed.
    const bool key = c.auth.is<SshAuth::PrivateKey>();
    const SecretKind kind = key ? SecretKind::SshKeyPassphrase : SecretKind::SshPassword;
    const SecretKind other = key ? SecretKind::SshPassword : SecretKind::SshKeyPassphrase;
    if (c.entry) put(cid, kind, *c.entry);
    // A decoy under the other kind: reading the wrong entry would show in the tunnel arguments,
    // and writing to it in the check after the connect.
    put(cid, other, "never used");
    auto params = p;
    // Makes the connect fail at the database, after the tunnel has been opened, so the secret
    // handed over can be checked in the failing cases too.
    if (!c.right_db_password) params.password = "not-the-password";
    params.sshTunnel = db::test::ssh_config();
    params.sshTunnel->auth = c.auth;
    (key ? params.sshPassphrase : params.sshPassword) = c.typed;
    // The journal grows across cases; clearing it makes `opened[0]` the tunnel of this one.
    fakes->opened.clear();
    auto result = connect_cmd(cid, params);
    EXPECT_EQ(result.has_value(), c.right_db_password) << (result ? "" : result.error().display());
    ASSERT_EQ(fakes->opened.size(), 1u);
    const auto& args = fakes->opened[0];
    EXPECT_EQ(key ? args.key_passphrase : args.ssh_password, c.handed);
    EXPECT_EQ(key ? args.ssh_password : args.key_passphrase, std::nullopt) << "the other secret is not read";
    EXPECT_EQ(stored(cid, kind), c.after);
    EXPECT_EQ(stored(cid, other), "never used");
    // Only a successful connect leaves something to close; a refused one has no connection under
    // this id.
    if (result) {
      ASSERT_TRUE(disconnect_cmd(cid));
    }
    db::credentials::delete_all_secrets_for(cid);
  }
}

TEST_F(KeyringCommandsTest, TestingReadsSshSecretsOnlyForANamedConnection) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  fakes->forward = true;
  const std::string cid = id("test");
  put(cid, SecretKind::SshPassword, "kept");
  auto params = p;
  params.sshTunnel = db::test::ssh_config();
  // Keychain storage with no typed password, so the only possible source of the secret is the
  // entry stored under `cid`.
  params.sshTunnel->auth = SshAuth{SshAuth::Password{SshPasswordStorage::Keychain}};

  // Without an id there is no entry to look up, so the tunnel is opened with no password. The
  // recording service accepts that, and the test still succeeds.
  auto anonymous = test_cmd(params);
  ASSERT_TRUE(anonymous) << anonymous.error().display();
  auto named = test_cmd(params, cid);
  ASSERT_TRUE(named) << named.error().display();
  // Both tunnels are in the journal, the anonymous test first and the named one second.
  ASSERT_EQ(fakes->opened.size(), 2u);
  EXPECT_EQ(fakes->opened[0].ssh_password, std::nullopt);
  EXPECT_EQ(fakes->opened[1].ssh_password, "kept");
  EXPECT_EQ(fakes->opened[1].target_host, p.host) << "the forward goes to the database address";
  EXPECT_EQ(fakes->opened[1].target_port, p.port);
  // No pin: the server's key is reported; a matching pin answers {}.
  EXPECT_EQ(named->newHostKeyFingerprint, fakes->server_key);
  // The pin is the key the fake server reports, so this third run has no new key to tell and the
  // field is left out of the JSON.
  params.sshTunnel->hostKeyFingerprint = fakes->server_key;
  auto pinned = test_cmd(params, cid);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(codec::to_json(*pinned), "{}");
  // One close each for the anonymous, the named and the pinned run.
  EXPECT_EQ(fakes->count("tunnel close"), 3u) << "every test closes its tunnel";
  // Testing with an id does not register a connection under it.
  EXPECT_TRUE(open_ids().empty());
  db::credentials::delete_all_secrets_for(cid);
}

}  // namespace
}  // namespace vellumdock::commands::test
