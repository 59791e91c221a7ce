// The store's use of the keychain: secrets out of the file, and removed only after the write.
#include <gtest/gtest.h>

#include "db/credentials.hpp"
#include "db/storage.hpp"
#include "keyring_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace storage = db::storage;
using db::types::PasswordStorage;

// Drives saves, loads and deletes through the store and compares what lands in "connections.json"
// with what lies in the keychain. Entries are found by a service name and an account built from an
// id: the database password under the connection id itself, the two SSH secrets under the id plus
// a suffix, a Neon key under its credential id. Tests build records with a password, plant entries
// directly and count what is left afterwards. When the file cannot be written, both the file and
// the entries must stay as they were.
SavedConnection with_password(SavedConnection c, const std::string& pw, PasswordStorage::Variant storage) {
  c.password = pw;
  c.passwordStorage.value = storage;
  return c;
}

// Plants the three entries past the store, so cleanup can be tested for secrets the saved record
// says nothing about.
void seed_all(const std::string& conn_id) {
  KeyringTest::seed("vellumdock", conn_id, "db");
  KeyringTest::seed("vellumdock-ssh", conn_id + ":password", "ssh");
  KeyringTest::seed("vellumdock-ssh", conn_id + ":passphrase", "phrase");
}

// Answers 0 to 3, one for each entry that is present. A Neon key is not counted and needs its own
// lookup.
int entries_of(const std::string& conn_id) {
  return (KeyringTest::lookup("vellumdock", conn_id) ? 1 : 0) +
         (KeyringTest::lookup("vellumdock-ssh", conn_id + ":password") ? 1 : 0) +
         (KeyringTest::lookup("vellumdock-ssh", conn_id + ":passphrase") ? 1 : 0);
}

TEST_F(KeyringTest, PasswordMovesBetweenKeychainAndFile) {
  const std::string a = id("a");
  ASSERT_TRUE(storage::save_connection(with_password(conn(a), "s3cret-one", PasswordStorage::Keychain{})));
  EXPECT_EQ(get("connections.json")->find("s3cret-one"), std::string::npos);
  EXPECT_EQ(lookup("vellumdock", a), "s3cret-one");
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  // A load tells where the password is kept but does not fetch it: the storage kind is there, the
  // password itself is empty.
  EXPECT_TRUE((*read)[0].passwordStorage.is<PasswordStorage::Keychain>());
  EXPECT_FALSE((*read)[0].password);

  ASSERT_TRUE(storage::save_connection(with_password(conn(a), "s3cret-two", PasswordStorage::Plaintext{})));
  EXPECT_NE(get("connections.json")->find("s3cret-two"), std::string::npos);
  // Moving to plaintext must also drop the keychain entry, or the old "s3cret-one" would stay
  // behind.
  EXPECT_FALSE(lookup("vellumdock", a));

  ASSERT_TRUE(storage::save_connection(with_password(conn(a), "s3cret-three", PasswordStorage::Keychain{})));
  // Searches for the shared start "s3cret", so it catches both the new password and the
  // "s3cret-two" that the previous save wrote in plain text.
  EXPECT_EQ(get("connections.json")->find("s3cret"), std::string::npos);
  EXPECT_EQ(lookup("vellumdock", a), "s3cret-three");

  // Keychain storage without a password keeps the stored entry.
  auto same = conn(a);
  same.passwordStorage.value = PasswordStorage::Keychain{};
  ASSERT_TRUE(storage::save_connection(same));
  EXPECT_EQ(lookup("vellumdock", a), "s3cret-three");
  ASSERT_TRUE(storage::delete_saved_connection(a));
}

TEST_F(KeyringTest, DeletingAConnectionRemovesItsEntries) {
  const std::string a = id("a");
  const std::string other = id("other");
  ASSERT_TRUE(storage::save_connection(conn(a)));
  // Seeded after the save, and conn() sets no password, so the delete has to clear entries by id
  // and not by what the record mentions.
  seed_all(a);
  seed_all(other);
  ASSERT_TRUE(storage::delete_saved_connection(a));
  EXPECT_EQ(entries_of(a), 0);
  EXPECT_EQ(entries_of(other), 3);
  ASSERT_TRUE(storage::delete_saved_connection(id("never-saved")));  // unknown entries are fine
  // `other` was never saved as a connection, so its seeded entries are cleared directly.
  db::credentials::delete_all_secrets_for(other);
}

TEST_F(KeyringTest, AFailedWriteLeavesEverySecretInPlace) {
  const std::string a = id("a");
  // The fillers keep the file large. Dropping one record of 21 still leaves far more than half the
  // old size, so the delete below runs into the limit; with a single record the shorter file could
  // fit under it and the write would succeed.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(storage::save_connection(conn(id("filler" + std::to_string(i)))));
  ASSERT_TRUE(storage::save_connection(with_password(conn(a), "kept", PasswordStorage::Keychain{})));
  seed("vellumdock-ssh", a + ":password", "ssh");
  const std::string before = *get("connections.json");
  {
    // The limit lasts for this block only; its destructor restores the old one, so the final
    // delete can write again.
    FileSizeLimit limit(before.size() / 2);
    EXPECT_FALSE(storage::delete_saved_connection(a));
    EXPECT_FALSE(storage::save_connection(with_password(conn(a), "plain", PasswordStorage::Plaintext{})));
    // Must not leave "replacement" in the keychain: the lookup after the block still expects
    // "kept".
    EXPECT_FALSE(storage::save_connection(with_password(conn(a), "replacement", PasswordStorage::Keychain{})));
  }
  EXPECT_EQ(*get("connections.json"), before);
  EXPECT_EQ(lookup("vellumdock", a), "kept");
  EXPECT_EQ(lookup("vellumdock-ssh", a + ":password"), "ssh");
  ASSERT_TRUE(storage::delete_saved_connection(a));
  EXPECT_EQ(entries_of(a), 0);
}

TEST_F(KeyringTest, PrunedOrphansLoseTheirEntriesAfterTheWrite) {
  const std::string root = id("root");
  const std::string orphan = id("orphan");
  // The second record names a parent, "gone", that is not in the list, which makes it an orphan.
  put("connections.json", R"({"version":3,"connections":[)" + record_json(root) + "," +
                              record_json(orphan, R"("parentConnectionId":"gone")") + "]}");
  seed_all(root);
  seed_all(orphan);
  // Loading does more than read: it leaves the orphan out of the result and clears its three
  // entries, while the root keeps all of its own.
  auto read = storage::load_saved_connections();
  ASSERT_TRUE(read);
  EXPECT_EQ(ids_of(*read), std::vector<std::string>{root});
  EXPECT_EQ(entries_of(orphan), 0);
  EXPECT_EQ(entries_of(root), 3);
  db::credentials::delete_all_secrets_for(root);
}

TEST_F(KeyringTest, RemovingANeonCredentialRemovesBranchAndKeyEntries) {
  const std::string k1 = id("k1");
  const std::string k2 = id("k2");
  for (const auto& k : {k1, k2}) {
    ASSERT_TRUE(storage::save_neon_credential({k, "label", "api_key", "acct", std::nullopt}));
    seed("vellumdock-neon", k, "key");
  }
  std::vector<std::string> branch_ids;
  // Both projects belong to k1 and none to k2. Two projects with three branches each give six
  // connection ids, so a removal that stopped after the first project or the first branch would
  // show.
  for (const auto& p : {id("p1"), id("p2")}) {
    db::types::NeonProject project;
    project.id = p;
    project.credentialId = k1;
    ASSERT_TRUE(storage::save_neon_project(project));
    ASSERT_TRUE(storage::upsert_neon_branch_metadata(
        p, {{"main", "main", std::nullopt}, {"dev", "dev", "main"}, {"qa", "qa", "main"}}));
    // The store's own function derives the id, so the entries are seeded under the accounts that
    // the removal has to work out again from project and branch.
    for (const char* b : {"main", "dev", "qa"}) branch_ids.push_back(storage::branch_connection_id(p, b));
  }
  for (const auto& b : branch_ids) seed_all(b);

  ASSERT_TRUE(storage::remove_neon_credential(k1));
  for (const auto& b : branch_ids) EXPECT_EQ(entries_of(b), 0) << b;
  EXPECT_FALSE(lookup("vellumdock-neon", k1));
  EXPECT_EQ(lookup("vellumdock-neon", k2), "key");
  auto conns = storage::load_saved_connections();
  ASSERT_TRUE(conns);
  EXPECT_TRUE(conns->empty());
  // A credential without projects can be removed too, and its key goes with it.
  ASSERT_TRUE(storage::remove_neon_credential(k2));
  EXPECT_FALSE(lookup("vellumdock-neon", k2));
}

TEST_F(KeyringTest, DeletingTheConnectionsFileRemovesEveryEntry) {
  const std::string a = id("a");
  const std::string b = id("b");
  const std::string k = id("k");
  ASSERT_TRUE(storage::save_connection(conn(a)));
  ASSERT_TRUE(storage::save_connection(conn(b, a)));
  // Deleting the connections file must clear this credential's key as well, not only the entries
  // of the two connections.
  ASSERT_TRUE(storage::save_neon_credential({k, "label", "api_key", "acct", std::nullopt}));
  seed_all(a);
  seed_all(b);
  seed("vellumdock-neon", k, "key");
  ASSERT_TRUE(storage::delete_config_file("connections.json"));
  EXPECT_FALSE(get("connections.json"));
  EXPECT_EQ(entries_of(a), 0);
  EXPECT_EQ(entries_of(b), 0);
  EXPECT_FALSE(lookup("vellumdock-neon", k));
}

// The Secret Service takes C strings: a NUL would cut the secret and store only its head.
TEST_F(KeyringTest, ASecretWithANulIsRefusedAndTheEntryStaysAsItWas) {
  const std::string a = id("nul");
  ASSERT_TRUE(storage::save_connection(with_password(conn(a), "first", PasswordStorage::Keychain{})));
  const std::string before = *get("connections.json");
  const std::string refused = "Invalid parameter: secret must not contain a NUL character";
  // The lengths are given because a string built from a bare literal would stop at the NUL: 13 is
  // "ab", the NUL and the ten letters after it. The three cases put the NUL in the middle, alone
  // and at the end.
  for (const std::string& secret : {std::string("ab\0SECRETTAIL", 13), std::string("\0", 1), std::string("tail\0", 5)}) {
    auto saved = storage::save_connection(with_password(conn(a), secret, PasswordStorage::Keychain{}));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), refused);
    EXPECT_EQ(lookup("vellumdock", a), "first");
    EXPECT_EQ(*get("connections.json"), before);

    for (auto kind : {db::credentials::SecretKind::DatabasePassword, db::credentials::SecretKind::SshPassword,
                      db::credentials::SecretKind::SshKeyPassphrase, db::credentials::SecretKind::NeonApiKey}) {
      // Calls the credentials layer directly, so the refusal has to hold for each kind of secret
      // there and not only on the way through save_connection.
      auto stored = db::credentials::store_secret(a, kind, secret);
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error().display(), refused);
    }
    // These kinds had no entry before, so a refused secret must not create one; the database
    // password had one, which must still read "first".
    EXPECT_FALSE(lookup("vellumdock-ssh", a + ":password"));
    EXPECT_FALSE(lookup("vellumdock-neon", a));
  }
  EXPECT_EQ(lookup("vellumdock", a), "first");
  ASSERT_TRUE(storage::delete_saved_connection(a));
}

}  // namespace
}  // namespace vellumdock::testing
