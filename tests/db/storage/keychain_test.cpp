// The keychain operations against a real Secret Service.
#include <gtest/gtest.h>

#include "db/credentials.hpp"
#include "keyring_fixture.hpp"

namespace vellumdock::testing {
namespace {

namespace credentials = db::credentials;
using credentials::SecretKind;

// Both SSH secrets share one service and are told apart by the account suffix, so storing one must
// not overwrite the other. lookup asks secret-tool, which checks the names independently of the
// code that stored them.
TEST_F(KeyringTest, EachKindLivesUnderItsServiceAndAccount) {
  const std::string c = id("c1:x");  // a colon in the id is kept as it is
  const std::string k = id("k9");
  ASSERT_TRUE(credentials::store_secret(c, SecretKind::DatabasePassword, "db-pw"));
  ASSERT_TRUE(credentials::store_secret(c, SecretKind::SshPassword, "ssh-pw"));
  ASSERT_TRUE(credentials::store_secret(c, SecretKind::SshKeyPassphrase, "phrase"));
  ASSERT_TRUE(credentials::store_secret(k, SecretKind::NeonApiKey, "neon-key"));
  EXPECT_EQ(lookup("vellumdock", c), "db-pw");
  EXPECT_EQ(lookup("vellumdock-ssh", c + ":password"), "ssh-pw");
  EXPECT_EQ(lookup("vellumdock-ssh", c + ":passphrase"), "phrase");
  EXPECT_EQ(lookup("vellumdock-neon", k), "neon-key");
  EXPECT_EQ(credentials::retrieve_secret(c, SecretKind::SshPassword).value_or("?"), "ssh-pw");

  // The call gives no result to check here, so the lookups below are the evidence that the three
  // secrets of c are gone.
  credentials::delete_all_secrets_for(c);
  credentials::delete_all_secrets_for(k);  // never touches the Neon key
  EXPECT_FALSE(lookup("vellumdock", c));
  EXPECT_FALSE(lookup("vellumdock-ssh", c + ":password"));
  EXPECT_FALSE(lookup("vellumdock-ssh", c + ":passphrase"));
  EXPECT_EQ(lookup("vellumdock-neon", k), "neon-key");
  // The Neon key has to be deleted by its own kind, which also keeps the test from leaving it in
  // the keyring.
  ASSERT_TRUE(credentials::delete_secret(k, SecretKind::NeonApiKey));
  EXPECT_FALSE(lookup("vellumdock-neon", k));
}

// Reading an absent entry is an error, but deleting one succeeds, so a caller may delete without
// looking first.
TEST_F(KeyringTest, MissingEntriesAndReplacement) {
  const std::string c = id("c2");
  auto missing = credentials::retrieve_secret(c, SecretKind::DatabasePassword);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Invalid parameter: Keychain error: No matching entry found in secure storage");
  EXPECT_TRUE(credentials::delete_secret(c, SecretKind::DatabasePassword));

  ASSERT_TRUE(credentials::store_secret(c, SecretKind::DatabasePassword, "first"));
  ASSERT_TRUE(credentials::store_secret(c, SecretKind::DatabasePassword, "second ünïcode"));
  EXPECT_EQ(credentials::retrieve_secret(c, SecretKind::DatabasePassword).value_or("?"), "second ünïcode");
  std::string out;
  // The grep counts result lines that begin with "[/", one for an item. Had the second store added
  // an entry instead of replacing the first, the output would be 2.
  run("secret-tool search --all service vellumdock username '" + c + "' 2>&1 | grep -c '^\\[/'", &out);
  EXPECT_EQ(out, "1\n");
  EXPECT_TRUE(credentials::delete_secret(c, SecretKind::DatabasePassword));
}

// The extra application attribute makes the second entry a separate item, though service and
// username are equal. A read cannot choose between them and reports the count.
TEST_F(KeyringTest, TwoMatchingEntriesAreReportedOnRead) {
  const std::string c = id("c3");
  seed("vellumdock", c, "one");
  ASSERT_EQ(run("printf two | secret-tool store --label=other service vellumdock username '" + c +
                "' target default application someone-else"),
            0);
  auto read = credentials::retrieve_secret(c, SecretKind::DatabasePassword);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().display().find("Keychain error: Entry is matched by 2 credentials"), std::string::npos)
      << read.error().display();
  // One delete removes both matching entries, as the lookup after it confirms.
  EXPECT_TRUE(credentials::delete_secret(c, SecretKind::DatabasePassword));
  EXPECT_FALSE(lookup("vellumdock", c));
}

}  // namespace
}  // namespace vellumdock::testing
