// The AWS Secrets Manager provider against the fake `aws` of bin/, which checks its argv.
#include "codec/codec.hpp"
#include "db/vaults/aws.hpp"
#include "fake_tools.hpp"

namespace vellumdock::testing {
namespace {

namespace aws = db::vaults::aws;
using db::types::VaultAuthState;
using db::types::VaultField;
using db::types::VaultProvider;
using Strings = std::vector<std::string>;

// Runs the aws provider against a fake command line tool. A test writes the tool's stdout, stderr
// and exit code as fixtures, calls a provider function with ctx(), then compares the result and
// the argument lists that argvs() reads back from the log. Fixtures stay in force until
// overwritten, and logged calls add up until log_path() is removed, so the order of steps within a
// test matters. Date conversion needs no tool and is tested directly.
class AwsTest : public FakeToolTest {};

TEST_F(AwsTest, CheckAuth) {
  // Profile without region, and the reverse: nothing runs.
  for (const auto& [profile, region] : std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string_view>>>{
           {"dev", std::nullopt}, {std::nullopt, "eu-west-1"}, {std::nullopt, std::nullopt}}) {
    // A missing profile or region differs from an empty one: std::nullopt stops here with this
    // status, while an empty string in the table below still runs the tool and only drops its
    // flag.
    EXPECT_EQ(codec::to_json(aws::check_auth(ctx(), profile, region)),
              R"({"provider":"aws","state":"unauthenticated","detail":"AWS profile and region required"})");
  }
  EXPECT_TRUE(argvs().empty());

  // out, err and exit are what the fake tool will produce; argv is the single call expected of the
  // provider. An empty detail means that no identity text could be read.
  struct Case {
    std::string name;
    std::string profile, region;
    std::string out, err, exit;
    Strings argv;
    VaultAuthState state;
    std::optional<std::string> detail;
  };
  const Strings base = {"sts", "get-caller-identity", "--output", "json"};
  // Works on a copy, so base stays the bare command that the cases with neither flag expect.
  const auto with = [&](Strings tail) {
    Strings a = base;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const std::string identity = R"({"UserId":"AIDA","Account":"123","Arn":"arn:aws:iam::123:user/me"})";
  // Exit code 0 alone means Authenticated: with {"Arn":7} or plain hello as output the state holds
  // and only detail is lost. On failure, detail carries stderr with its surrounding line breaks
  // trimmed, and the state tells credential trouble (Unauthenticated) from other failures such as
  // an unreachable endpoint (Error).
  const std::vector<Case> cases = {
      {"empty profile: region only", "", "eu-west-1", identity, "", "0", with({"--region", "eu-west-1"}),
       VaultAuthState::Authenticated, "arn:aws:iam::123:user/me"},
      {"both", "dev", "us-east-1", identity, "", "0", with({"--profile", "dev", "--region", "us-east-1"}),
       VaultAuthState::Authenticated, "arn:aws:iam::123:user/me"},
      {"both empty", "", "", "{\"Arn\":7}", "", "0", base, VaultAuthState::Authenticated, std::nullopt},
      {"output not JSON", "", "", "hello", "", "0", base, VaultAuthState::Authenticated, std::nullopt},
      {"no credentials", "dev", "eu-west-1", "", "\nUnable to locate credentials. You can configure credentials by "
       "running \"aws configure\".\n", "253", with({"--profile", "dev", "--region", "eu-west-1"}),
       VaultAuthState::Unauthenticated,
       "Invalid parameter: aws: Unable to locate credentials. You can configure credentials by running \"aws "
       "configure\"."},
      {"bad token", "", "r", "", "An error occurred (InvalidClientTokenId) when calling the GetCallerIdentity "
       "operation: The security token included in the request is invalid.", "254", with({"--region", "r"}),
       VaultAuthState::Unauthenticated,
       "Invalid parameter: aws: An error occurred (InvalidClientTokenId) when calling the GetCallerIdentity "
       "operation: The security token included in the request is invalid."},
      {"another failure", "", "r", "", "Could not connect to the endpoint URL", "255", with({"--region", "r"}),
       VaultAuthState::Error, "Invalid parameter: aws: Could not connect to the endpoint URL"},
  };
  for (const auto& c : cases) {
    // Without this, calls of earlier cases would still be in the log and the comparison with
    // exactly one argument list would fail.
    std::filesystem::remove(log_path());
    fixture("aws-identity.out", c.out);
    fixture("aws-identity.err", c.err);
    fixture("aws-identity.exit", c.exit);
    const auto got = aws::check_auth(ctx(), c.profile, c.region);
    EXPECT_EQ(got.provider, VaultProvider::Aws) << c.name;
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
    EXPECT_EQ(argvs(), Argvs{c.argv}) << c.name;
  }

  // No tool anywhere: unavailable.
  setenv("PATH", bin().string(), 1);
  // A tool that can't be found has its own state, apart from Error for one that ran and failed.
  // This comes after the table because the cases there need the tool to be found.
  const auto none = aws::check_auth(ctx(), "", "r");
  EXPECT_EQ(none.state, VaultAuthState::Unavailable);
  EXPECT_EQ(none.detail, "Invalid parameter: aws CLI not found");
}

// A value starting with a dash would be read by the tool as an option of its own, so profile,
// region and secret id are each tried with one, and the message names the refused value.
TEST_F(AwsTest, OptionLikeValuesAreRefusedBeforeTheToolRuns) {
  const std::string refused = "Invalid parameter: Invalid aws argument: ";
  EXPECT_EQ(aws::list_items(ctx(), "--endpoint-url=http://evil", "r").error().display(),
            refused + "--endpoint-url=http://evil");
  EXPECT_EQ(aws::list_items(ctx(), "p", "-r").error().display(), refused + "-r");
  EXPECT_EQ(aws::get_item(ctx(), "p", "r", "--debug").error().display(), refused + "--debug");
  EXPECT_EQ(aws::resolve(ctx(), "p", "r", "-x", "k").error().display(), refused + "-x");
  // check_auth has no error result to return, so the refusal arrives as state Error with the same
  // message in detail.
  const auto status = aws::check_auth(ctx(), "--profile", "r");
  EXPECT_EQ(status.state, VaultAuthState::Error);
  EXPECT_EQ(status.detail, refused + "--profile");
  // The log is never cleared in this test, so one check at the end covers all the calls above.
  EXPECT_TRUE(argvs().empty());
}

TEST_F(AwsTest, ListItems) {
  // One entry for each shape LastChangedDate can take; only the first has an ARN, so the others
  // show the fallback to Name as id.
  fixture("aws-list.out", R"({"SecretList":[)"
                          R"({"ARN":"arn:aws:sm:eu:1:secret:app/db-Ab","Name":"app/db","LastChangedDate":1700000000,"Tags":[]},)"
                          R"({"Name":"plain","LastChangedDate":1700000000.5},)"
                          R"({"Name":"far","LastChangedDate":9223372036854775807},)"
                          R"({"Name":"text","LastChangedDate":"2024-05-06T07:08:09.123000+02:00"},)"
                          R"({"Name":"bool","LastChangedDate":true},)"
                          R"({"Name":"obj","LastChangedDate":{"a":[1,2]}},)"
                          R"({"Name":"before","LastChangedDate":-1},)"
                          R"({"Name":"none","LastChangedDate":null}],"NextToken":null})"
                          "\n");
  auto got = aws::list_items(ctx(), "dev", "eu-west-1");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(argvs(), (Argvs{{"secretsmanager", "list-secrets", "--output", "json", "--profile", "dev", "--region",
                             "eu-west-1"}}));
  // Whole seconds become dates, also before 1970: -1 gives 1969-12-31T23:59:59. The fractional
  // 1700000000.5 gives the epoch, an integer too large for a date keeps its digits, text passes
  // unchanged, other JSON is written out as text, and null stays null. The group is the region
  // asked for.
  EXPECT_EQ(codec::to_json(*got),
            R"([{"id":"arn:aws:sm:eu:1:secret:app/db-Ab","title":"app/db","provider":"aws","group":"eu-west-1","updated_at":"2023-11-14T22:13:20+00:00"},)"
            R"({"id":"plain","title":"plain","provider":"aws","group":"eu-west-1","updated_at":"1970-01-01T00:00:00+00:00"},)"
            R"({"id":"far","title":"far","provider":"aws","group":"eu-west-1","updated_at":"9223372036854775807"},)"
            R"({"id":"text","title":"text","provider":"aws","group":"eu-west-1","updated_at":"2024-05-06T07:08:09.123000+02:00"},)"
            R"({"id":"bool","title":"bool","provider":"aws","group":"eu-west-1","updated_at":"true"},)"
            R"({"id":"obj","title":"obj","provider":"aws","group":"eu-west-1","updated_at":"{\"a\":[1,2]}"},)"
            R"({"id":"before","title":"before","provider":"aws","group":"eu-west-1","updated_at":"1969-12-31T23:59:59+00:00"},)"
            R"({"id":"none","title":"none","provider":"aws","group":"eu-west-1","updated_at":null}])");

  std::filesystem::remove(log_path());
  // Empty strings drop both flags, and with no region the items get no group.
  got = aws::list_items(ctx(), "", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(argvs(), (Argvs{{"secretsmanager", "list-secrets", "--output", "json"}}));
  for (const auto& item : *got) EXPECT_EQ(item.group, std::nullopt);

  // The second entry is the bad one, hence index 1. The exact comparison also proves that the
  // message gives only the type and the path, not the neighbouring value s3cr3t.
  fixture("aws-list.out", R"({"SecretList":[{"Name":"a"}, {"Name":"s3cr3t","ARN":false}]})");
  EXPECT_EQ(aws::list_items(ctx(), "", "").error().display(),
            "Invalid parameter: Failed to parse aws output: invalid type: boolean, expected a string at SecretList[1].ARN");
  // The malformed list is still the tool's stdout here, so this also shows that a failing exit
  // code is reported from stderr before any parsing.
  fixture("aws-list.exit", "254");
  fixture("aws-list.err", "An error occurred (AccessDeniedException)\n");
  EXPECT_EQ(aws::list_items(ctx(), "", "").error().display(), "Invalid parameter: aws: An error occurred (AccessDeniedException)");
}

// These are the limits of the conversion that list_items applies to LastChangedDate.
TEST(AwsDates, SecondsBecomeRfc3339) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(aws::changed_date_text(J(0)), "1970-01-01T00:00:00+00:00");
  // The last second with a four-digit year; one second more, on the next line, falls back to the
  // plain digits.
  EXPECT_EQ(aws::changed_date_text(J(253402300799)), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(aws::changed_date_text(J(253402300800)), "253402300800");
  EXPECT_EQ(aws::changed_date_text(J(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // Numbers that don't fit a signed 64-bit integer, this one and 1e300 below, count as zero and so
  // give the epoch.
  EXPECT_EQ(aws::changed_date_text(J(std::uint64_t{18446744073709551615u})), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(aws::changed_date_text(J(1e300)), "1970-01-01T00:00:00+00:00");
  // Here null becomes the word null, whereas list_items leaves updated_at as a JSON null, so the
  // two levels must be kept apart.
  EXPECT_EQ(aws::changed_date_text(J(nullptr)), "null");
}

TEST_F(AwsTest, GetItemAndResolve) {
  // answer is the tool's stdout; fields and id are what get_item must make of it.
  struct Case {
    std::string name;
    std::string answer;
    std::vector<VaultField> fields;
    std::string id;
  };
  const std::string arn = "arn:aws:sm:eu:1:secret:app/db-Ab";
  // A SecretString holding a JSON object gives one field per key, in the order of the text, with
  // values that aren't strings written as JSON and a reference of the form id#key. The flag is
  // true for password, ApiToken and my_secret but false for username, port and a. Anything else,
  // even a valid array, becomes one flagged field named value without a reference, and no
  // SecretString gives no fields.
  const std::vector<Case> cases = {
      {"object secret",
       R"({"ARN":")" + arn + R"(","Name":"app/db","SecretString":"{\"username\":\"app\",\"password\":\"s3cr3t-pw\",\"port\":5432,\"ApiToken\":null,\"a\":{\"b\":[1]}}","VersionId":"v"})",
       {VaultField{"username", "username", "app", false, arn + "#username"},
        VaultField{"password", "password", "s3cr3t-pw", true, arn + "#password"},
        VaultField{"port", "port", "5432", false, arn + "#port"},
        VaultField{"ApiToken", "ApiToken", "null", true, arn + "#ApiToken"},
        VaultField{"a", "a", R"({"b":[1]})", false, arn + "#a"}},
       arn},
      {"no ARN: the asked id", R"({"Name":"app/db","SecretString":"{\"my_secret\":\"s3cr3t-x\"}"})",
       {VaultField{"my_secret", "my_secret", "s3cr3t-x", true, "app/db#my_secret"}}, "app/db"},
      {"plain text", R"({"Name":"app/db","SecretString":"s3cr3t-plain {"})",
       {VaultField{"value", "Secret Value", "s3cr3t-plain {", true, std::nullopt}}, "app/db"},
      {"an array", R"({"Name":"app/db","ARN":"a1","SecretString":"[1,\"s3cr3t\"]"})",
       {VaultField{"value", "Secret Value", R"([1,"s3cr3t"])", true, std::nullopt}}, "a1"},
      {"no SecretString", R"({"Name":"app/db","SecretBinary":"AAEC"})", {}, "app/db"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_path());
    fixture("aws-value.out", c.answer);
    const auto got = aws::get_item(ctx(), "dev", "", "app/db");
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->id, c.id) << c.name;
    EXPECT_EQ(got->title, "app/db") << c.name;
    EXPECT_EQ(got->provider, VaultProvider::Aws) << c.name;
    // Comparing the JSON text checks every field and their order at once, and prints both sides on
    // a mismatch.
    EXPECT_EQ(codec::to_json(got->fields), codec::to_json(c.fields)) << c.name;
    EXPECT_EQ(argvs(), (Argvs{{"secretsmanager", "get-secret-value", "--secret-id", "app/db", "--output", "json",
                               "--profile", "dev"}}))
        << c.name;
  }

  // The keys pw2 and password are chosen so that the lookups of pw and PASSWORD below would
  // succeed if matching went by prefix or ignored case.
  fixture("aws-value.out", R"({"Name":"app/db","SecretString":"{\"password\":\"s3cr3t-pw\",\"pw2\":1}"})");
  // A failed call yields the question mark, so it shows up as a plain mismatch instead of access
  // to a missing value.
  EXPECT_EQ(aws::resolve(ctx(), "", "r", "app/db", "password").value_or("?"), "s3cr3t-pw");
  EXPECT_EQ(aws::resolve(ctx(), "", "r", "app/db", "pw2").value_or("?"), "1");
  EXPECT_EQ(aws::resolve(ctx(), "", "r", "app/db", "pw").error().display(),
            "Invalid parameter: Key 'pw' not found in AWS secret 'app/db'");
  EXPECT_EQ(aws::resolve(ctx(), "", "r", "app/db", "PASSWORD").error().display(),
            "Invalid parameter: Key 'PASSWORD' not found in AWS secret 'app/db'");
  // A secret that isn't an object answers to the key value, and its trailing newline must survive,
  // since it may be part of the secret.
  fixture("aws-value.out", R"({"Name":"app/db","SecretString":"s3cr3t-whole\n"})");
  EXPECT_EQ(aws::resolve(ctx(), "", "r", "app/db", "value").value_or("?"), "s3cr3t-whole\n");
  // The answer itself is cut off inside the string, so parsing the tool's output fails, not
  // parsing the secret within it.
  fixture("aws-value.out", R"({"Name":"app/db","SecretString":"s3cr3t-cut)");
  const auto broken = aws::resolve(ctx(), "", "r", "app/db", "value");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().display().starts_with("Invalid parameter: Failed to parse aws output: ")) << broken.error().display();
  // Parser messages may quote the text they failed on, so this makes sure that no piece of the
  // secret reaches the error.
  EXPECT_EQ(broken.error().display().find("s3cr3t"), std::string::npos) << broken.error().display();
  // The cut answer is still in place, yet the error must come from stderr because the exit code is
  // checked first.
  fixture("aws-value.exit", "254");
  fixture("aws-value.err", "An error occurred (ResourceNotFoundException): Secrets Manager can't find the specified secret.");
  EXPECT_EQ(aws::resolve(ctx(), "", "r", "app/db", "value").error().display(),
            "Invalid parameter: aws: An error occurred (ResourceNotFoundException): Secrets Manager can't find the "
            "specified secret.");
}

TEST_F(AwsTest, ParseProfiles) {
  // Headers may be indented and end in spaces or a carriage return. Empty names, comments and
  // lines with text before the bracket give nothing. Only the prefix "profile " with its one space
  // is removed, so the double space leaves " two", and the sso-session header is kept whole.
  write_file(home() / ".aws" / "config",
             "[default]\nregion = eu-west-1\n\n  [profile dev]  \r\nregion=x\r\n[sso-session corp]\n"
             "[profile ]\n[]\n[profile default]\n# [profile commented]\nfoo [bar]\n[profile  two]\n");
  write_file(home() / ".aws" / "credentials", "[dev]\r\naws_access_key_id = AKIA\r\n[ci]\r\n[default]\n");
  // Names from config come first, then new ones from credentials; dev and default appear in both
  // files but are listed once.
  EXPECT_EQ(aws::parse_profiles(home()), (Strings{"default", "dev", "sso-session corp", " two", "ci"}));

  // With config gone the order is that of credentials alone, which puts default last.
  std::filesystem::remove(home() / ".aws" / "config");
  EXPECT_EQ(aws::parse_profiles(home()), (Strings{"dev", "ci", "default"}));
  write_file(home() / ".aws" / "config", "[profile bad\xff]\n");
  EXPECT_EQ(aws::parse_profiles(home()), (Strings{"dev", "ci", "default"})) << "a file that is not UTF-8 is skipped";
  // A missing directory, like an unknown home on the next check, gives an empty list and not an
  // error.
  std::filesystem::remove_all(home() / ".aws");
  EXPECT_EQ(aws::parse_profiles(home()), Strings{});
  EXPECT_EQ(aws::parse_profiles(std::nullopt), Strings{});
  // Called without an argument, parse_profiles takes the home directory from the HOME variable, so
  // that must point at the test's directory first.
  setenv("HOME", home().string(), 1);
  write_file(home() / ".aws" / "credentials", "[only]\n");
  EXPECT_EQ(aws::parse_profiles(), Strings{"only"});
}

}  // namespace
}  // namespace vellumdock::testing
