// The 1Password, Bitwarden and HashiCorp providers where the commands cannot reach: empty texts
// that still count as given, and what each run hands its tool.
#include "db/vaults/bitwarden.hpp"
#include "db/vaults/hashicorp.hpp"
#include "db/vaults/onepassword.hpp"
#include "fake_tools.hpp"

namespace vellumdock::testing {
namespace {

using db::types::VaultAuthState;
namespace bitwarden = db::vaults::bitwarden;
namespace hashicorp = db::vaults::hashicorp;

using ProvidersTest = FakeToolTest;

TEST_F(ProvidersTest, EmptyTextsCountAsGiven) {
  fixture("bw-status.out", R"({"status":"unlocked"})");
  EXPECT_EQ(bitwarden::check_auth(ctx(), std::nullopt).state, VaultAuthState::Authenticated);
  EXPECT_EQ(bitwarden::check_auth(ctx(), "").state, VaultAuthState::Authenticated);
  fixture("vault-lookup.out", R"({"data":{"display_name":""}})");
  const auto hc = hashicorp::check_auth(ctx(), "", "");
  EXPECT_EQ(hc.state, VaultAuthState::Authenticated);
  EXPECT_EQ(hc.detail, "");
  EXPECT_EQ(hashicorp::check_auth(ctx(), "http://a", std::nullopt).detail, "Vault address and token required");
  EXPECT_EQ(argvs(), (Argvs{{"status"}, {"status"}, {"token", "lookup", "-format=json"}}));
  EXPECT_EQ(envs(), (Argvs{{}, {"BW_SESSION="}, {"VAULT_ADDR=", "VAULT_TOKEN="}}));
}

TEST_F(ProvidersTest, UnlockTrimsTheTokenAndMasksThePasswordInComplaints) {
  fixture("bw-unlock.out", " \t s3cr3t-tok \r\n");
  auto token = bitwarden::unlock(ctx(), "s3cr3t-pw");
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "s3cr3t-tok");
  // A tool that repeats the password in its complaint has it masked.
  fixture("bw-unlock.err", "bad password s3cr3t-pw");
  fixture("bw-unlock.exit", "1");
  token = bitwarden::unlock(ctx(), "s3cr3t-pw");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(), "Invalid parameter: bw: bad password ***");
  EXPECT_EQ(envs(), (Argvs{{"BW_MASTER_PASSWORD=s3cr3t-pw"}, {"BW_MASTER_PASSWORD=s3cr3t-pw"}}));
}

}  // namespace
}  // namespace vellumdock::testing
