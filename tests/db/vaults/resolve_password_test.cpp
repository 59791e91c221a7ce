// Password resolution over every storage kind: the keychain on the private Secret Service of
// scripts/test-services, 1Password and AWS through the fake tools of bin/.
#include <random>

#include "db/credentials.hpp"
#include "fake_tools.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using db::credentials::SecretKind;
using db::types::PasswordStorage;
using db::types::SavedConnection;
using S = PasswordStorage;

// Adds a reachable keychain to the fake tools. Ids share a random prefix per test, and each id
// given a secret through keep is remembered, so that TearDown can delete it from the service.
class ResolvePasswordTest : public FakeToolTest {
 protected:
  // The base part runs first because it prepares the scratch folder, PATH and the variables of the
  // fake tools.
  void SetUp() override {
    FakeToolTest::SetUp();
    VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // These two are set only when the test settings hold them; otherwise the environment stays as
    // it is.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
      if (auto v = test_setting(name)) ::setenv(name, v->c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    // Entries in the service outlive the process, so a random prefix keeps this run's ids apart
    // from those of another.
    prefix_ = "r" + std::to_string(std::random_device{}()) + "-";
  }
  void TearDown() override {
    for (const auto& id : stored_) db::credentials::delete_all_secrets_for(id);
    FakeToolTest::TearDown();
  }
  // An absent password and an empty one are different inputs: for plaintext storage the first is
  // an error and the second a valid empty answer.
  SavedConnection record(const std::string& name, PasswordStorage storage,
                         std::optional<std::string> password = std::nullopt) {
    SavedConnection c;
    c.id = prefix_ + name;
    c.name = name;
    c.host = "db.example";
    c.port = 5432;
    c.database = "app";
    c.user = "app";
    c.passwordStorage = std::move(storage);
    c.password = std::move(password);
    return c;
  }
  void keep(const std::string& id, const std::string& secret) {
    // The id is noted before storing, so clean-up covers a store that fails as well. A failed
    // assertion here leaves only this helper, not the calling test.
    stored_.push_back(id);
    ASSERT_TRUE(db::credentials::store_secret(id, SecretKind::DatabasePassword, secret));
  }

  std::string prefix_;
  std::vector<std::string> stored_;
};

TEST_F(ResolvePasswordTest, EveryStorageKind) {
  // A user-set path for `op` that resolution must not use.
  const auto other = write_script(root() / "other" / "op", "printf wrong-tool");
  // Both tools are pointed at a script that prints wrong-tool, so a resolution that read these
  // overrides would show that text. The path goes into the JSON unescaped.
  write_file(data() / "tool-paths.json", R"({"overrides":{"op":")" + other.string() + R"(","aws":")" +
                                             other.string() + R"("},"use_login_shell":false})");
  fixture("op-read.out", "s3cr3t-op\n");
  // SecretString is JSON inside a JSON string; the key of the connection, here pw, picks the
  // member that becomes the password.
  fixture("aws-value.out", R"({"ARN":"arn:1","Name":"app/db","SecretString":"{\"user\":\"u\",\"pw\":\"s3cr3t-aws\"}"})");
  const auto in_keychain = record("kc", {S::Keychain{}}, "not this");
  keep(in_keychain.id, "s3cr3t-kc");

  struct Case {
    std::string name;
    SavedConnection conn;
    std::string expected;  // the password, or the error's display text
    bool ok;
    Argvs argv;
  };
  const std::string invalid = "Invalid parameter: ";
  // An empty argv means that no fake tool was started. This holds for the reference that reads as
  // an option, and for Bitwarden and HashiCorp, which answer that the session expired. The rows
  // with "kept" show that a password in the record does not stand in for another storage. An empty
  // AWS profile leaves out --profile altogether.
  const std::vector<Case> cases = {
      {"none, with a password kept", record("n", {S::None{}}, "kept"),
       invalid + "No password saved for this connection", false, {}},
      {"not_required", record("nr", {S::NotRequired{}}, "kept"), "", true, {}},
      {"plaintext, empty", record("p0", {S::Plaintext{}}, ""), "", true, {}},
      {"plaintext", record("p1", {S::Plaintext{}}, "s3cr3t-p"), "s3cr3t-p", true, {}},
      {"plaintext, absent", record("p2", {S::Plaintext{}}), invalid + "No password stored for this connection", false, {}},
      {"keychain", in_keychain, "s3cr3t-kc", true, {}},
      {"keychain, no entry", record("kc-none", {S::Keychain{}}, "kept"),
       invalid + "Keychain error: No matching entry found in secure storage", false, {}},
      {"onepassword", record("op", {S::Onepassword{"op://Private/db/password"}}), "s3cr3t-op\n", true,
       {{"read", "--no-newline", "op://Private/db/password"}}},
      {"onepassword, an option for a reference", record("op-", {S::Onepassword{"--account=evil"}}),
       invalid + "Invalid op argument: --account=evil", false, {}},
      {"bitwarden", record("bw", {S::Bitwarden{"abc", "def"}}),
       invalid + "Bitwarden session expired. Please unlock Bitwarden and reconnect. (item: abc, field: def)", false, {}},
      {"hashicorp", record("hv", {S::Hashicorp{"A", "kv", "app/db", "pw"}}),
       invalid + "HashiCorp Vault session expired. Please re-authenticate. (path: kv/app/db#pw, addr: A)", false, {}},
      {"aws", record("aws", {S::Aws{"dev", "eu-west-1", "app/db", "pw"}}), "s3cr3t-aws", true,
       {{"secretsmanager", "get-secret-value", "--secret-id", "app/db", "--output", "json", "--profile", "dev",
         "--region", "eu-west-1"}}},
      {"aws, missing key", record("aws2", {S::Aws{"", "eu-west-1", "app/db", "password"}}),
       invalid + "Key 'password' not found in AWS secret 'app/db'", false,
       {{"secretsmanager", "get-secret-value", "--secret-id", "app/db", "--output", "json", "--region", "eu-west-1"}}},
  };
  for (const auto& c : cases) {
    // The log gathers the runs of all tools, so it is removed before each case; with no log,
    // argvs() is empty.
    std::filesystem::remove(log_path());
    const auto got = db::credentials::resolve_password(c.conn);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error().display());
    EXPECT_EQ(got ? *got : got.error().display(), c.expected) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().kind_name(), "InvalidParameter") << c.name;
    }
    EXPECT_EQ(argvs(), c.argv) << c.name;
  }

  // The tool's own failure, unchanged.
  std::filesystem::remove(fake_dir() / "op-read.out");
  const auto failed = db::credentials::resolve_password(record("op-f", {S::Onepassword{"op://Private/gone/password"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Invalid parameter: op: [ERROR] 2026/12/27 08:00:00 could not read secret "
                                      "'op://Private/gone/password': item not found");
}

}  // namespace
}  // namespace vellumdock::testing
