// The seven vault commands through `vellumdock-invoke`, against fake op, bw, vault and aws tools
// that speak the real tools' output and refuse any argument list but the expected ones.
#include "vault_fixture.hpp"

namespace vellumdock::testing {
namespace {

using db::types::PasswordStorage;
using db::types::SavedConnection;
using S = PasswordStorage;

// Drives the vault commands end to end: fixture files decide what the fake tools print and how
// they exit, ask() sends the commands, and runs() shows which tools started, with which arguments
// and session variables. That tells a request refused up front from a tool that ran and failed.
// One driver serves a whole test, so a session opened by authenticate_vault carries over to later
// requests and their order matters. Fixtures stay in force until they are overwritten, and env
// must be set before the first ask(), which starts the driver.
SavedConnection saved(const std::string& id, PasswordStorage storage) {
  SavedConnection c;
  c.id = id;
  c.name = id;
  c.host = "db.example";
  c.port = 5432;
  c.database = "app";
  c.user = "app";
  c.passwordStorage = std::move(storage);
  return c;
}

// Arguments for a command that needs just the provider; one test also uses it to leave out a
// required itemId.
Json provider(const std::string& name) { return Json{{"provider", name}}; }

const std::string hc_addr = "http://vault.example:8200";
// The token contains secret_mark, so TearDown fails the test if it turns up in a log, an event or
// an argv.
const std::string hc_token = "s3cr3t-vt";

TEST_F(VaultTest, OnepasswordAuthChecks) {
  struct Case {
    std::string name;
    std::string out, err, exit;  // the account list's fixtures; exit "" is 0
    Json expected;
  };
  // A failing exit is an error whose detail carries the tool's own text, while a clean exit with
  // an empty or unreadable list means that no account is set up. With accounts the detail is the
  // first one's email, or null when that is missing or not a text; the state stays authenticated.
  const std::vector<Case> cases = {
      {"exits 1", "", "[ERROR] 2026/12/27 08:00:00 no accounts configured for use with 1Password CLI", "1",
       status("onepassword", "error",
              "Invalid parameter: op: [ERROR] 2026/12/27 08:00:00 no accounts configured for use with 1Password CLI")},
      {"empty list", "[]\n", "", "", status("onepassword", "unauthenticated", "No 1Password accounts configured")},
      {"not JSON", "You are not signed in\n", "", "", status("onepassword", "unauthenticated", "No 1Password accounts configured")},
      {"two accounts",
       R"([{"url":"a.1password.com","email":"first@example.com","user_uuid":"U1"},{"url":"b","email":"second@example.com"}])",
       "", "", status("onepassword", "authenticated", "first@example.com")},
      {"no email", R"([{"url":"a.1password.com","user_uuid":"U1"}])", "", "", status("onepassword", "authenticated", nullptr)},
      {"an email that is no text", R"([{"email":7}])", "", "", status("onepassword", "authenticated", nullptr)},
  };
  for (const auto& c : cases) {
    // Output, error text and exit code are rewritten for each case, because those of the previous
    // case would otherwise still apply.
    fixture("op-accounts.out", c.out);
    fixture("op-accounts.err", c.err);
    fixture("op-accounts.exit", c.exit.empty() ? "0" : c.exit);
    EXPECT_EQ(ask("check_vault_auth", provider("onepassword")), c.expected) << c.name;
  }
  // Six cases give six equal runs: every check asks the tool again and none is answered from an
  // earlier result.
  EXPECT_EQ(commands_of(runs()), std::vector<std::string>(cases.size(), "account list --format=json"));
  // authenticate_vault for 1Password is the same check; credentials are not read.
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "onepassword"}, {"credentials", "ignored"}}),
            status("onepassword", "authenticated", nullptr));
}

TEST_F(VaultTest, WithoutItsToolAProviderIsUnavailable) {
  // Takes the fakes off PATH. The driver gets env when it starts, so this has to come before the
  // first ask().
  env["PATH"] = "/usr/bin:/bin";
  EXPECT_EQ(ask("check_vault_auth", provider("onepassword")),
            status("onepassword", "unavailable", "Invalid parameter: op CLI not found"));
  EXPECT_EQ(ask("check_vault_auth", provider("bitwarden")),
            status("bitwarden", "unavailable", "Invalid parameter: bw CLI not found"));
  // The auth check wraps a missing tool in an "ok" answer with its own state, while listing fails
  // with the same text as an error.
  EXPECT_EQ(ask("list_vault_items", provider("onepassword")), invalid("op CLI not found"));
}

TEST_F(VaultTest, BitwardenStatusStates) {
  struct Case {
    std::string out;
    std::string state;
  };
  // The status word is compared with its case: "Locked" is not taken for "locked" and ends up as
  // unauthenticated. The email is the detail in all of these states.
  const std::vector<Case> cases = {
      {R"({"serverUrl":null,"lastSync":"2026-12-27T08:00:00.000Z","userEmail":"me@example.com","status":"locked"})", "locked"},
      {R"({"userEmail":"me@example.com","status":"unlocked"})", "authenticated"},
      {R"({"userEmail":"me@example.com","status":"Locked"})", "unauthenticated"},
      {R"({"userEmail":"me@example.com","status":"unauthenticated"})", "unauthenticated"},
  };
  for (const auto& c : cases) {
    fixture("bw-status.out", c.out);
    EXPECT_EQ(ask("check_vault_auth", provider("bitwarden")), status("bitwarden", c.state, "me@example.com")) << c.out;
  }
  fixture("bw-status.out", "? Master password: [hidden]\n");
  const Json broken = ask("check_vault_auth", provider("bitwarden"));
  // Output that is no JSON is still an "ok" answer, with the state error. Only the start of the
  // detail is compared, since the rest comes from the parser.
  EXPECT_EQ(broken["ok"]["state"], "error") << broken;
  EXPECT_TRUE(broken["ok"]["detail"].get<std::string>().starts_with("Failed to parse bw status: ")) << broken;
  // No session yet: the status query runs without BW_SESSION.
  for (const auto& r : runs()) {
    EXPECT_EQ(r.tool_args, "status");
    // A run keeps just the BW_* and VAULT_* variables, so an empty map means that no session went
    // along.
    EXPECT_TRUE(r.env.empty()) << r.tool_args;
  }
}

TEST_F(VaultTest, HashicorpAuthChecks) {
  // No session: nothing runs.
  EXPECT_EQ(ask("check_vault_auth", provider("hashicorp")),
            status("hashicorp", "unauthenticated", "Vault address and token required"));
  EXPECT_EQ(run_count(), 0u);

  fixture("vault-token", hc_token);
  fixture("vault-lookup.out", R"({"request_id":"r1","data":{"display_name":"token-app","policies":["default"]}})");
  // This sign-in gives the session its address and token; the checks in the loop below name only
  // the provider and depend on it.
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "hashicorp"}, {"credentials", {{"addr", hc_addr}, {"token", hc_token}}}}),
            status("hashicorp", "authenticated", "token-app"));
  struct Case {
    std::string name;
    std::string out, err, exit;
    Json expected;
  };
  // The text spans several lines and ends with a newline. The case below expects it less that last
  // character, so the end is trimmed and the blank lines inside stay.
  const std::string denied = "Error making API request.\n\nURL: GET " + hc_addr +
                             "/v1/auth/token/lookup-self\nCode: 403. Errors:\n\n* permission denied\n";
  // A zero exit is enough for authenticated: when the display name is missing, null or unreadable,
  // the address takes its place as the detail. With exit 2 the text decides: "permission denied"
  // and "invalid token" mean unauthenticated, while a refused connection is an error.
  const std::vector<Case> cases = {
      {"no display_name", R"({"data":{"policies":["root"]}})", "", "", status("hashicorp", "authenticated", hc_addr)},
      {"null display_name", R"({"data":{"display_name":null}})", "", "", status("hashicorp", "authenticated", hc_addr)},
      {"not JSON", "ok", "", "", status("hashicorp", "authenticated", hc_addr)},
      {"permission denied", "", denied, "2",
       status("hashicorp", "unauthenticated", "Invalid parameter: vault: " + denied.substr(0, denied.size() - 1))},
      {"invalid token", "", "Error looking up token: invalid token", "2",
       status("hashicorp", "unauthenticated", "Invalid parameter: vault: Error looking up token: invalid token")},
      {"server down", "", "Error looking up token: dial tcp 127.0.0.1:8200: connect: connection refused", "2",
       status("hashicorp", "error",
              "Invalid parameter: vault: Error looking up token: dial tcp 127.0.0.1:8200: connect: connection refused")},
  };
  for (const auto& c : cases) {
    fixture("vault-lookup.out", c.out);
    fixture("vault-lookup.err", c.err);
    fixture("vault-lookup.exit", c.exit.empty() ? "0" : c.exit);
    // A failed check does not end the session: the cases after "permission denied" still run with
    // the same address and token.
    EXPECT_EQ(ask("check_vault_auth", provider("hashicorp")), c.expected) << c.name;
  }
  for (const auto& r : runs()) {
    EXPECT_EQ(r.tool_args, "token lookup -format=json");
    // Holds for the sign-in and the checks alike: address and token travel in the environment, and
    // the argument list has neither.
    EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"VAULT_ADDR", hc_addr}, {"VAULT_TOKEN", hc_token}}));
  }
}

TEST_F(VaultTest, BitwardenUnlockKeepsTheTokenInMemoryAndInTheEnvironmentOnly) {
  // Shell syntax in the password is just text to the tool: nothing runs it through a shell.
  const std::string master = "s3cr3t-m $(touch pwned) `id` 'q\" ;*";
  fixture("bw-master", master);
  fixture("bw-status.out", R"({"userEmail":"me@example.com","status":"unlocked"})");
  // The first item carries a login password on purpose: the list answer expected below has no
  // place for it.
  fixture("bw-list.out", R"([{"object":"item","id":"abc","folderId":null,"name":"Prod DB","revisionDate":"2026-12-01T10:00:00.000Z","login":{"password":"s3cr3t-x"}},
{"id":"def","name":"Other","folderId":"f1"}])");

  // Locked: refused, nothing started.
  EXPECT_EQ(ask("list_vault_items", provider("bitwarden")), invalid("Bitwarden vault is locked. Please unlock first."));
  EXPECT_EQ(ask("get_vault_item", {{"provider", "bitwarden"}, {"itemId", "abc"}}),
            invalid("Bitwarden vault is locked. Please unlock first."));
  // Four shapes without a usable password: a number in its place, an empty object, null, and a
  // bare text instead of an object. All get the same answer.
  for (const Json& credentials : {Json{{"password", 5}}, Json::object(), Json(nullptr), Json("s3cr3t-master")}) {
    EXPECT_EQ(ask("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", credentials}}),
              invalid("Missing 'password' field"))
        << credentials;
  }
  EXPECT_EQ(run_count(), 0u);

  // A refused master password: the tool's own text, nothing stored.
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", {{"password", "s3cr3t-wrong"}}}}),
            invalid("bw: Invalid master password."));
  EXPECT_EQ(ask("list_vault_items", provider("bitwarden")), invalid("Bitwarden vault is locked. Please unlock first."));

  fixture("bw-unlock.out", "s3cr3t-tok\n");
  fixture("bw-session", "s3cr3t-tok");
  // The tool prints the token with a newline, yet the runs checked below carry it without one, so
  // it is trimmed before it is kept. The unknown key in the credentials is ignored, and the email
  // comes from a status query made after the unlock.
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", {{"password", master}, {"other", 1}}}}),
            status("bitwarden", "authenticated", "me@example.com"));
  // folderId becomes the group and revisionDate the update time. A null or missing value is
  // answered as null.
  EXPECT_EQ(ask("list_vault_items", provider("bitwarden")),
            ok(Json::parse(R"([{"id":"abc","title":"Prod DB","provider":"bitwarden","group":null,"updated_at":"2026-12-01T10:00:00.000Z"},
{"id":"def","title":"Other","provider":"bitwarden","group":"f1","updated_at":null}])")));

  // An unlock that prints no token fails and keeps the earlier one.
  fixture("bw-unlock.out", "\n");
  // A lone newline is empty once trimmed, so this counts as a failure even though an unlock was
  // carried out.
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", {{"password", master}}}}),
            invalid("bw unlock returned an empty session token"));
  // Both items still arrive, which needs the token from the earlier unlock.
  EXPECT_EQ(ask("list_vault_items", provider("bitwarden"))["ok"].size(), 2u);
  EXPECT_EQ(ask("check_vault_auth", provider("bitwarden")), status("bitwarden", "authenticated", "me@example.com"));
  // A relative file name would land in the working directory of whoever ran it, so the test's own
  // directory is searched as well as that of the fakes.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fake_dir() / "pwned"));

  const std::map<std::string, std::string> with_master{{"BW_MASTER_PASSWORD", master}};
  const std::map<std::string, std::string> with_token{{"BW_SESSION", "s3cr3t-tok"}};
  const auto all = runs();
  // The whole history in order. The refused unlock is not followed by a status query, the good one
  // is. The master password goes only with unlock and the token only with the other commands,
  // never both in one run. After the unlock without a token, the last two runs still use the old
  // one.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> expected = {
      {"unlock --raw --passwordenv BW_MASTER_PASSWORD", {{"BW_MASTER_PASSWORD", "s3cr3t-wrong"}}},
      {"unlock --raw --passwordenv BW_MASTER_PASSWORD", with_master},
      {"status", with_token},
      {"list items --pretty", with_token},
      {"unlock --raw --passwordenv BW_MASTER_PASSWORD", with_master},
      {"list items --pretty", with_token},
      {"status", with_token},
  };
  // Must stop the test on a mismatch, because the loop reads both lists by the same index.
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].tool_args, expected[i].first) << i;
    EXPECT_EQ(all[i].env, expected[i].second) << i;
  }
}

TEST_F(VaultTest, BitwardenItemFields) {
  fixture("bw-unlock.out", "s3cr3t-tok");
  fixture("bw-status.out", R"({"status":"unlocked"})");
  // Reading items needs a session. The sign-in takes the first two runs, unlock and status, which
  // runs(2) skips at the end of the test.
  ASSERT_EQ(ask("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", {{"password", "s3cr3t-m"}}}})["ok"]["state"],
            "authenticated");
  // The item is full of gaps: a null username, a URI entry without a URI, and a custom field
  // without a name.
  fixture("bw-get.out", R"({"object":"item","id":"abc","name":"Prod DB","type":1,
 "login":{"username":null,"password":"s3cr3t-pw","uris":[{"match":null,"uri":"https://a.example"},{"match":null},{"uri":"postgres://c"}]},
 "fields":[{"name":"host","value":"db.example","type":0},{"name":"pin","value":"s3cr3t-pin","type":1},{"value":"yes","type":2}]})");
  // A null username gives no field at all. Numbers follow the position in the source list, not the
  // count of fields kept: with the second URI skipped, the third is still login.uri.2 with the
  // label "URI 3". Of the custom fields only the one with type 1 is concealed; types 0 and 2 are
  // shown.
  EXPECT_EQ(ask("get_vault_item", {{"provider", "bitwarden"}, {"itemId", "abc"}}), ok(Json::parse(R"({"id":"abc","title":"Prod DB","provider":"bitwarden","fields":[
 {"id":"login.password","label":"Password","value":"s3cr3t-pw","concealed":true,"reference":null},
 {"id":"login.uri.0","label":"URI 1","value":"https://a.example","concealed":false,"reference":null},
 {"id":"login.uri.2","label":"URI 3","value":"postgres://c","concealed":false,"reference":null},
 {"id":"custom.0","label":"host","value":"db.example","concealed":false,"reference":null},
 {"id":"custom.1","label":"pin","value":"s3cr3t-pin","concealed":true,"reference":null},
 {"id":"custom.2","label":null,"value":"yes","concealed":false,"reference":null}]})")));
  // The part after the colon is a field id as get_vault_item returns it, so an id from that answer
  // can be used in a reference.
  EXPECT_EQ(ask("resolve_vault_secret", {{"provider", "bitwarden"}, {"reference", "abc:custom.1"}}), ok("s3cr3t-pin"));

  fixture("bw-get.out", R"({"id":"abc","name":"Prod DB","login":{"username":"app"}})");
  EXPECT_EQ(ask("resolve_vault_secret", {{"provider", "bitwarden"}, {"reference", "abc:login.password"}}),
            invalid("Field 'login.password' not found in Bitwarden item 'abc'"));
  // 256 is one more than a byte can hold. The whole item is then refused, rather than the number
  // wrapped or the field dropped.
  fixture("bw-get.out", R"({"id":"abc","name":"Prod DB","fields":[{"name":"x","type":256}]})");
  const Json bad = ask("get_vault_item", {{"provider", "bitwarden"}, {"itemId", "abc"}});
  EXPECT_TRUE(bad["err"]["message"].get<std::string>().starts_with("Invalid parameter: Failed to parse bw output: ")) << bad;

  // An item id that reads as an option never reaches the tool.
  const std::size_t before = run_count();
  EXPECT_EQ(ask("get_vault_item", {{"provider", "bitwarden"}, {"itemId", "--session=x"}}),
            invalid("Invalid bw argument: --session=x"));
  EXPECT_EQ(ask("resolve_vault_secret", {{"provider", "bitwarden"}, {"reference", "-x:login.password"}}),
            invalid("Invalid bw argument: -x"));
  EXPECT_EQ(run_count(), before);
  // Past the sign-in there is a single kind of run: resolving a reference fetches the item just as
  // get_vault_item does.
  for (const auto& r : runs(2)) EXPECT_EQ(r.tool_args, "get item abc");
}

TEST_F(VaultTest, HashicorpSessionsAndItems) {
  fixture("vault-token", hc_token);
  fixture("vault-lookup.out", R"({"data":{"display_name":"token"}})");
  EXPECT_EQ(ask("list_vault_items", provider("hashicorp")),
            invalid("HashiCorp Vault not configured. Please authenticate first."));
  EXPECT_EQ(ask("get_vault_item", {{"provider", "hashicorp"}, {"itemId", "app/db"}}), invalid("HashiCorp Vault not configured."));
  EXPECT_EQ(ask("resolve_vault_secret", {{"provider", "hashicorp"}, {"reference", "secret/app/db#password"}}),
            invalid("HashiCorp Vault not configured."));
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "hashicorp"}, {"credentials", {{"token", hc_token}}}}),
            invalid("Missing 'addr' field"));
  // A number is no token: a value of the wrong type is reported as missing, like an absent one.
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "hashicorp"}, {"credentials", {{"addr", hc_addr}, {"token", 1}}}}),
            invalid("Missing 'token' field"));
  // Commands without a session and sign-ins with incomplete credentials are all turned down before
  // a tool starts.
  EXPECT_EQ(run_count(), 0u);

  // No mount given: "secret".
  ASSERT_EQ(ask("authenticate_vault", {{"provider", "hashicorp"}, {"credentials", {{"addr", hc_addr}, {"token", hc_token}}}}),
            status("hashicorp", "authenticated", "token"));
  fixture("vault-list.out", "[\"app/\",\"db\"]\n");
  // The tool lists bare names, so each serves as id and as title; a folder keeps its slash. The
  // mount is the group.
  EXPECT_EQ(ask("list_vault_items", provider("hashicorp")),
            ok(Json::parse(R"([{"id":"app/","title":"app/","provider":"hashicorp","group":"secret","updated_at":null},
{"id":"db","title":"db","provider":"hashicorp","group":"secret","updated_at":null}])")));

  // A refused token: unauthenticated, and the earlier address, token and mount stay.
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "hashicorp"},
                                        {"credentials", {{"addr", "http://other:8200"}, {"token", "s3cr3t-bad"}, {"mount", "kv"}}}})["ok"]["state"],
            "unauthenticated");
  // The check runs with the address and token of the first sign-in, as the environment of run 3
  // confirms further down.
  EXPECT_EQ(ask("check_vault_auth", provider("hashicorp")), status("hashicorp", "authenticated", "token"));

  struct Case {
    std::string name;
    std::string answer;
    Json fields;
  };
  // Version 2 keeps the pairs one level deeper, beside the metadata, and version 1 directly under
  // data; both give the same kind of field. A value that is no text is written as compact JSON, so
  // 5432 becomes "5432" and the object loses its space. Concealing goes by the key's name,
  // whatever its case: password and API_Token are hidden, passphrase is not. Data without pairs
  // gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"version 2",
       R"({"request_id":"r","data":{"data":{"user":"app","password":"s3cr3t-pw"},"metadata":{"version":3}}})",
       Json::parse(R"([{"id":"user","label":"user","value":"app","concealed":false,"reference":"secret/app/db#user"},
{"id":"password","label":"password","value":"s3cr3t-pw","concealed":true,"reference":"secret/app/db#password"}])")},
      {"version 1 with a number, an object and names", R"({"data":{"port":5432,"opts":{"a": [1, true, null]},"API_Token":"t","passphrase":"p"}})",
       Json::parse(R"([{"id":"port","label":"port","value":"5432","concealed":false,"reference":"secret/app/db#port"},
{"id":"opts","label":"opts","value":"{\"a\":[1,true,null]}","concealed":false,"reference":"secret/app/db#opts"},
{"id":"API_Token","label":"API_Token","value":"t","concealed":true,"reference":"secret/app/db#API_Token"},
{"id":"passphrase","label":"passphrase","value":"p","concealed":false,"reference":"secret/app/db#passphrase"}])")},
      {"empty data", R"({"data":{"data":{}}})", Json::array()},
      {"data no object", R"({"data":"x"})", Json::array()},
  };
  for (const auto& c : cases) {
    fixture("vault-get.out", c.answer);
    EXPECT_EQ(ask("get_vault_item", {{"provider", "hashicorp"}, {"itemId", "app/db"}}),
              ok(Json{{"id", "app/db"}, {"title", "app/db"}, {"provider", "hashicorp"}, {"fields", c.fields}}))
        << c.name;
  }
  fixture("vault-get.out", cases[0].answer);
  // The first case's answer holds user and password, so the read succeeds and only the key lookup
  // fails.
  EXPECT_EQ(ask("resolve_vault_secret", {{"provider", "hashicorp"}, {"reference", "secret/app/db#x"}}),
            invalid("Key 'x' not found in vault secret 'secret/app/db'"));
  // JSON that breaks off is an error, unlike the well-formed answers above that merely had no
  // pairs.
  fixture("vault-get.out", "[1,");
  const Json broken = ask("get_vault_item", {{"provider", "hashicorp"}, {"itemId", "app/db"}});
  EXPECT_TRUE(broken["err"]["message"].get<std::string>().starts_with("Invalid parameter: Failed to parse vault output: "))
      << broken;

  const auto all = runs();
  // Ten runs: sign-in, list, refused sign-in and check, then six reads for the four cases, the
  // missing key and the broken answer. The checks below use these positions, so the count has to
  // hold first.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[1].tool_args, "kv list -mount=secret -format=json /");
  EXPECT_EQ(all[2].env.at("VAULT_TOKEN"), "s3cr3t-bad");
  EXPECT_EQ(all[3].env, (std::map<std::string, std::string>{{"VAULT_ADDR", hc_addr}, {"VAULT_TOKEN", hc_token}}));
  for (std::size_t i = 4; i < all.size(); ++i) EXPECT_EQ(all[i].tool_args, "kv get -mount=secret -format=json app/db");

  // A mount or path that reads as an option never reaches the tool.
  EXPECT_EQ(ask("get_vault_item", {{"provider", "hashicorp"}, {"itemId", "-output-policy"}}),
            invalid("Invalid vault argument: -output-policy"));
  // Signing in accepts this mount because the token lookup does not pass it on. It is refused by
  // the first command that would hand it to the tool.
  ASSERT_EQ(ask("authenticate_vault", {{"provider", "hashicorp"},
                                        {"credentials", {{"addr", hc_addr}, {"token", hc_token}, {"mount", "-m"}}}})["ok"]["state"],
            "authenticated");
  EXPECT_EQ(ask("list_vault_items", provider("hashicorp")), invalid("Invalid vault argument: -m"));
  // The one new run is the lookup of the sign-in; both refused requests added none.
  EXPECT_EQ(run_count(), all.size() + 1);
}

TEST_F(VaultTest, OnepasswordItems) {
  fixture("op-list.out", R"([{"id":"i1","title":"Prod","version":2,"vault":{"id":"v1","name":"Private"},"category":"DATABASE","updated_at":"2026-12-01T10:00:00Z"},
{"id":"i2","title":"Staging","vault":{"name":"Shared"}}])");
  // The group is the name of the item's vault, and an item without an update time gets null.
  EXPECT_EQ(ask("list_vault_items", provider("onepassword")),
            ok(Json::parse(R"([{"id":"i1","title":"Prod","provider":"onepassword","group":"Private","updated_at":"2026-12-01T10:00:00Z"},
{"id":"i2","title":"Staging","provider":"onepassword","group":"Shared","updated_at":null}])")));
  fixture("op-get.out", R"({"id":"i1","title":"Prod","fields":[
 {"id":"password","type":"CONCEALED","label":"password","value":"s3cr3t-pw","reference":"op://Private/Prod/password"},
 {"id":"pin","type":"concealed","label":"pin","value":"1"},
 {"id":"notes","type":"STRING"}]})");
  // Concealing needs the exact type "CONCEALED": the pin with the lower-case type is shown. A
  // label, value or reference that the tool leaves out is answered as null.
  EXPECT_EQ(ask("get_vault_item", {{"provider", "onepassword"}, {"itemId", "i1"}}), ok(Json::parse(R"({"id":"i1","title":"Prod","provider":"onepassword","fields":[
 {"id":"password","label":"password","value":"s3cr3t-pw","concealed":true,"reference":"op://Private/Prod/password"},
 {"id":"pin","label":"pin","value":"1","concealed":false,"reference":null},
 {"id":"notes","label":null,"value":null,"concealed":false,"reference":null}]})")));
  fixture("op-get.out", R"({"id":"i2","title":"Empty","fields":[]})");
  EXPECT_EQ(ask("get_vault_item", {{"provider", "onepassword"}, {"itemId", "i2"}}),
            ok(Json::parse(R"({"id":"i2","title":"Empty","provider":"onepassword","fields":[]})")));
  EXPECT_EQ(ask("get_vault_item", {{"provider", "onepassword"}, {"itemId", "--vault=x"}}),
            invalid("Invalid op argument: --vault=x"));
  // An item without its vault makes the whole list fail, while the missing update time above was
  // accepted.
  fixture("op-list.out", R"([{"id":"i1","title":"Prod"}])");
  const Json broken = ask("list_vault_items", provider("onepassword"));
  EXPECT_TRUE(broken["err"]["message"].get<std::string>().starts_with("Invalid parameter: Failed to parse op output: "))
      << broken;
  // Four runs for five requests: the item id that starts with dashes is the one that never got
  // here.
  EXPECT_EQ(commands_of(runs()), (std::vector<std::string>{"item list --categories=Database --format=json",
                                                           "item get i1 --format=json", "item get i2 --format=json",
                                                           "item list --categories=Database --format=json"}));
}

TEST_F(VaultTest, ResolveVaultSecretReferences) {
  fixture("op-read.out", "s3cr3t-op\n");
  fixture("bw-get.out", R"({"id":"abc","name":"Prod","login":{"password":"s3cr3t-bw"}})");
  fixture("vault-get.out", R"({"data":{"data":{"password":"s3cr3t-hc"}}})");
  fixture("aws-value.out", R"({"ARN":"arn:aws:secretsmanager:eu-west-1:1:secret:app","Name":"app","SecretString":"{\"a#b\":\"s3cr3t-aws\"}"})");
  fixture("vault-lookup.out", "{}");
  fixture("bw-unlock.out", "s3cr3t-tok");
  fixture("bw-status.out", R"({"status":"unlocked"})");
  const auto secret = [&](const std::string& p, const std::string& reference) {
    return ask("resolve_vault_secret", {{"provider", p}, {"reference", reference}});
  };
  // Formats are checked before the session.
  EXPECT_EQ(secret("bitwarden", "abc"), invalid("Invalid Bitwarden reference format. Expected 'item_id:field_id'"));
  EXPECT_EQ(secret("bitwarden", "abc:login.password"), invalid("Bitwarden vault is locked."));
  EXPECT_EQ(run_count(), 0u);
  ASSERT_EQ(ask("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", {{"password", "s3cr3t-m"}}}})["ok"]["state"],
            "authenticated");
  // The session's mount is kv, which no reference below uses, so the mount in each run must come
  // from the reference.
  ASSERT_EQ(ask("authenticate_vault", {{"provider", "hashicorp"},
                                        {"credentials", {{"addr", hc_addr}, {"token", hc_token}, {"mount", "kv"}}}})["ok"]["state"],
            "authenticated");
  // Marks where the sign-ins end, so that the environment check at the bottom sees only runs made
  // for references.
  const std::size_t signed_in = run_count();

  struct Case {
    std::string provider, reference;
    Json expected;
    std::string tool_args;  // "" : no tool runs
  };
  // Each provider splits at the first separator. For Bitwarden "abc:custom.0:x" is item abc and
  // field "custom.0:x"; for HashiCorp "other/deep/app/db" is mount other and path deep/app/db; for
  // AWS the key of "app#a#b" is "a#b", and the colons of the id do not count. A 1Password
  // reference goes to the tool whole, and its output comes back untrimmed, newline included.
  const std::vector<Case> cases = {
      {"onepassword", "op://Private/Prod/password", ok("s3cr3t-op\n"), "read --no-newline op://Private/Prod/password"},
      {"onepassword", "--account=x", invalid("Invalid op argument: --account=x"), ""},
      {"bitwarden", "abc:login.password", ok("s3cr3t-bw"), "get item abc"},
      {"bitwarden", "abc:custom.0:x", invalid("Field 'custom.0:x' not found in Bitwarden item 'abc'"), "get item abc"},
      {"hashicorp", "secret/app/db#password", ok("s3cr3t-hc"), "kv get -mount=secret -format=json app/db"},
      {"hashicorp", "other/deep/app/db#password", ok("s3cr3t-hc"), "kv get -mount=other -format=json deep/app/db"},
      {"hashicorp", "secret#password", invalid("Invalid HashiCorp reference format. Expected 'mount/path#key'"), ""},
      {"hashicorp", "app/db", invalid("Invalid HashiCorp reference format. Expected 'mount/path#key'"), ""},
      {"hashicorp", "secret/-app#password", invalid("Invalid vault argument: -app"), ""},
      {"hashicorp", "-m/app#password", invalid("Invalid vault argument: -m"), ""},
      {"aws", "arn:aws:secretsmanager:eu-west-1:1:secret:app#a#b", ok("s3cr3t-aws"),
       "secretsmanager get-secret-value --secret-id arn:aws:secretsmanager:eu-west-1:1:secret:app --output json"},
      {"aws", "arn:aws:secretsmanager:eu-west-1:1:secret:app", invalid("Invalid AWS reference format. Expected 'secret_id#key'"), ""},
  };
  for (const auto& c : cases) {
    // Counted anew for each case, so that runs(before) holds only what this case started.
    const std::size_t before = run_count();
    EXPECT_EQ(secret(c.provider, c.reference), c.expected) << c.provider << " " << c.reference;
    const auto ran = runs(before);
    if (c.tool_args.empty()) {
      EXPECT_TRUE(ran.empty()) << c.reference;
    } else {
      // Must stop the test when nothing ran, since ran[0] is read next.
      ASSERT_EQ(ran.size(), 1u) << c.reference;
      EXPECT_EQ(ran[0].tool_args, c.tool_args);
    }
  }
  // Only the session's token and address went with the HashiCorp reads.
  for (const auto& r : runs(signed_in)) {
    // The first word tells the tools apart: "kv" is HashiCorp and "get" Bitwarden. What remains
    // are the 1Password and AWS runs, which must not carry the session variables of the other two.
    if (r.tool_args.starts_with("kv")) {
      EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"VAULT_ADDR", hc_addr}, {"VAULT_TOKEN", hc_token}}));
    } else if (r.tool_args.starts_with("get")) {
      EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"BW_SESSION", "s3cr3t-tok"}}));
    } else {
      EXPECT_TRUE(r.env.empty()) << r.tool_args;
    }
  }
}

TEST_F(VaultTest, ResolveVaultConnectionPassword) {
  // The HashiCorp records are variations on the session's server: hc writes it with other letter
  // case and a final slash, hc-other changes the host and hc-port just the port. The two "-opt"
  // records hold an item id or a path that starts with a dash.
  save_connections({
      saved("bw", {S::Bitwarden{"abc", "login.password"}}),
      saved("bw-opt", {S::Bitwarden{"--raw", "login.password"}}),
      saved("hc", {S::Hashicorp{"HTTP://Vault.Example:8200/", "kv", "app/db", "password"}}),
      saved("hc-other", {S::Hashicorp{"http://evil.example:8200", "kv", "app/db", "password"}}),
      saved("hc-port", {S::Hashicorp{"http://vault.example:8201", "kv", "app/db", "password"}}),
      saved("hc-opt", {S::Hashicorp{hc_addr, "kv", "-app", "password"}}),
      saved("aws", {S::Aws{"dev", "eu-west-1", "app/db", "password"}}),
      saved("op", {S::Onepassword{"op://Private/Prod/password"}}),
      saved("plain", {S::Plaintext{}}),
      saved("none", {S::None{}}),
  });
  fixture("op-read.out", "s3cr3t-op");
  fixture("bw-get.out", R"({"id":"abc","name":"Prod","login":{"password":"s3cr3t-bw"}})");
  fixture("vault-get.out", R"({"data":{"data":{"password":"s3cr3t-hc"}}})");
  fixture("aws-value.out", R"({"Name":"app/db","SecretString":"{\"password\":\"s3cr3t-aws\"}"})");
  fixture("vault-lookup.out", "{}");
  fixture("vault-token", hc_token);
  fixture("bw-unlock.out", "s3cr3t-tok");
  fixture("bw-status.out", R"({"status":"unlocked"})");
  const auto password = [&](const std::string& id) { return ask("resolve_vault_connection_password", {{"id", id}}); };

  EXPECT_EQ(password("x"), err(Json{{"kind", "ConnectionNotFound"}, {"message", "Connection not found: x"}}));
  EXPECT_EQ(password("bw"), invalid("Bitwarden vault is locked. Please unlock and reconnect."));
  EXPECT_EQ(password("hc"), invalid("HashiCorp Vault session expired. Please re-authenticate."));
  EXPECT_EQ(password("plain"), invalid("No password stored for this connection"));
  EXPECT_EQ(password("none"), invalid("No password saved for this connection"));
  // All five requests were settled from the records and the missing sessions alone.
  EXPECT_EQ(run_count(), 0u);
  // AWS and 1Password need no session: the stored profile and region.
  EXPECT_EQ(password("aws"), ok("s3cr3t-aws"));
  EXPECT_EQ(password("op"), ok("s3cr3t-op"));
  // The profile and region of the record become options at the end of the command line.
  EXPECT_EQ(commands_of(runs()),
            (std::vector<std::string>{"secretsmanager get-secret-value --secret-id app/db --output json --profile dev --region eu-west-1",
                                      "read --no-newline op://Private/Prod/password"}));

  ASSERT_EQ(ask("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", {{"password", "s3cr3t-m"}}}})["ok"]["state"],
            "authenticated");
  // Signed in with another mount than the record's kv, so the mount seen in the run below shows
  // which of the two was used.
  ASSERT_EQ(ask("authenticate_vault", {{"provider", "hashicorp"},
                                        {"credentials", {{"addr", hc_addr}, {"token", hc_token}, {"mount", "other"}}}})["ok"]["state"],
            "authenticated");
  std::size_t before = run_count();
  EXPECT_EQ(password("bw"), ok("s3cr3t-bw"));
  // The saved address (the same server, written differently) and mount; only the token from the session.
  EXPECT_EQ(password("hc"), ok("s3cr3t-hc"));
  auto ran = runs(before);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].tool_args, "get item abc");
  EXPECT_EQ(ran[1].tool_args, "kv get -mount=kv -format=json app/db");
  // The tool gets the address exactly as it was saved; letter case and the final slash are evened
  // out only for the comparison with the session.
  EXPECT_EQ(ran[1].env,
            (std::map<std::string, std::string>{{"VAULT_ADDR", "HTTP://Vault.Example:8200/"}, {"VAULT_TOKEN", hc_token}}));

  // The token never goes to another server, and an option-like id or path never reaches a tool.
  before = run_count();
  // A session for another server counts as no session, so the text is the same as before the
  // sign-in. A different port is enough.
  EXPECT_EQ(password("hc-other"), invalid("HashiCorp Vault session expired. Please re-authenticate."));
  EXPECT_EQ(password("hc-port"), invalid("HashiCorp Vault session expired. Please re-authenticate."));
  // This record has the session's own address, so it passes the server comparison and fails on its
  // path alone.
  EXPECT_EQ(password("hc-opt"), invalid("Invalid vault argument: -app"));
  EXPECT_EQ(password("bw-opt"), invalid("Invalid bw argument: --raw"));
  EXPECT_EQ(run_count(), before);
}

TEST_F(VaultTest, AwsSessionsProfilesAndProviderNames) {
  write_file(home() / ".aws" / "config", "[default]\nregion = eu-west-1\n[profile dev]\n[sso-session corp]\n");
  write_file(home() / ".aws" / "credentials", "[dev]\naws_access_key_id = x\n[ci]\n");
  // The config file's sections come first, then those found only in the credentials file; dev is
  // in both and appears once. The word "profile" is removed from a section name, while
  // "sso-session corp" is kept whole.
  EXPECT_EQ(ask("list_aws_profiles"), ok(Json::parse(R"(["default","dev","sso-session corp","ci"])")));

  // A capital letter, the tool's name instead of the provider's, and an empty text are refused
  // while the arguments are read. Such an error is a plain text, not an object with kind and
  // message.
  for (const std::string name : {"Bitwarden", "vault", ""}) {
    const Json a = ask("list_vault_items", provider(name));
    ASSERT_TRUE(a.contains("err") && a["err"].is_string()) << a;
    EXPECT_TRUE(a["err"].get<std::string>().starts_with("invalid args `provider` for command `list_vault_items`: ")) << a;
  }
  EXPECT_EQ(ask("get_vault_item", provider("aws")),
            err("invalid args `itemId` for command `get_vault_item`: command get_vault_item missing required key itemId"));

  // AWS needs no sign-in for listing: no options without a session.
  fixture("aws-list.out", R"({"SecretList":[{"ARN":"arn:1","Name":"app/db","LastChangedDate":1700000000}]})");
  // The ARN is the id and the name the title. The date counts seconds since 1970 and is written in
  // UTC: 1700000000 becomes 2023-11-14T22:13:20+00:00.
  EXPECT_EQ(ask("list_vault_items", provider("aws")),
            ok(Json::parse(R"([{"id":"arn:1","title":"app/db","provider":"aws","group":null,"updated_at":"2023-11-14T22:13:20+00:00"}])")));
  // credentials null: the check with two empty texts, no options.
  fixture("aws-identity.out", R"({"UserId":"U","Account":"1","Arn":"arn:aws:iam::1:user/dev"})");
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "aws"}, {"credentials", nullptr}}),
            status("aws", "authenticated", "arn:aws:iam::1:user/dev"));
  EXPECT_EQ(ask("check_vault_auth", provider("aws")), status("aws", "authenticated", "arn:aws:iam::1:user/dev"));
  EXPECT_EQ(ask("list_vault_items", provider("aws"))["ok"].size(), 1u);
  fixture("aws-value.out", R"({"Name":"app/db","SecretString":"plain"})");
  // The secret here is plain text without keys of its own, so it is offered as a field with the id
  // "value".
  EXPECT_EQ(ask("get_vault_item", {{"provider", "aws"}, {"itemId", "app/db"}})["ok"]["fields"][0]["id"], "value");
  // A refused sign-in stores nothing.
  fixture("aws-identity.err", "Unable to locate credentials. You can configure credentials by running \"aws configure\".");
  fixture("aws-identity.exit", "255");
  EXPECT_EQ(ask("authenticate_vault", {{"provider", "aws"}, {"credentials", {{"profile", "prod"}, {"region", "us-east-1"}}}})["ok"]["state"],
            "unauthenticated");
  // Listing still works after the refused sign-in; the last command line below shows that it ran
  // without that profile and region.
  EXPECT_EQ(ask("list_vault_items", provider("aws"))["ok"].size(), 1u);
  // Only the refused sign-in carries options, and the listing after it has none again. The
  // requests with a bad provider or no itemId are absent, since they never reached a tool.
  EXPECT_EQ(commands_of(runs()), (std::vector<std::string>{
                                     "secretsmanager list-secrets --output json",
                                     "sts get-caller-identity --output json",
                                     "sts get-caller-identity --output json",
                                     "secretsmanager list-secrets --output json",
                                     "secretsmanager get-secret-value --secret-id app/db --output json",
                                     "sts get-caller-identity --output json --profile prod --region us-east-1",
                                     "secretsmanager list-secrets --output json",
                                 }));
}

}  // namespace
}  // namespace vellumdock::testing
