/*
 * Checks how a saved connection and the records nested in it are written as JSON text and read
 * back. Builder functions make C++ values, constants hold the exact text those values must
 * produce, and expect_round_trip compares the two in each text mode. Other tests feed in shorter,
 * array-shaped or damaged input and compare either the normalised text or the kind, path and
 * member of the error. The last tests pin the inputs on which buffered content and a parsed
 * document give different results. The tests share only constants and functions that return fresh
 * values, so they can run in any order.
 */
#include "db/types/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "round_trip.hpp"

namespace vellumdock::db::types {
namespace {

using codec::ErrorKind;
using codec::Mode;
using codec::Style;
using testing::expect_read_fails;
using testing::expect_round_trip;
using testing::Failure;
using testing::json;
using testing::read_as;

// Holds just the six members a reader insists on in the object form. It is also the base that
// patched() edits, so a member added here reaches every failure case built from it.
constexpr std::string_view kMinimalIn =
    R"({"id":"c1","name":"Local","host":"localhost","port":5432,"database":"app","user":"me"})";
// Three members appear here that kMinimalIn lacks: sslMode, driver and passwordStorage are written
// even when they hold their defaults. passwordStorage has to stay last, because minimal_text()
// cuts the text at that key and appends whatever follows.
constexpr std::string_view kMinimalOut =
    R"({"id":"c1","name":"Local","host":"localhost","port":5432,"database":"app","user":"me",)"
    R"("sslMode":null,"driver":"postgres","passwordStorage":{"kind":"none"}})";

// Sets the six required members and leaves the rest to the defaults of the C++ type. Comparing its
// text with kMinimalOut therefore tests those defaults too.
SavedConnection minimal() {
  SavedConnection c;
  c.id = "c1";
  c.name = "Local";
  c.host = "localhost";
  c.port = 5432;
  c.database = "app";
  c.user = "me";
  return c;
}

// The compact text of minimal() with `tail` (members after passwordStorage) appended, and
// `storage` as its passwordStorage.
std::string minimal_text(std::string_view storage = R"({"kind":"none"})",
                         std::string_view tail = "") {
  // The cut keeps everything before the key, including the comma after "postgres". A non-empty
  // `tail` must bring its own leading comma, as in `,"order":1`, and must not close the outer
  // object, since the brace is added below.
  std::string out(kMinimalOut.substr(0, kMinimalOut.find(R"("passwordStorage")")));
  out += R"("passwordStorage":)";
  out += storage;
  out += tail;
  out += '}';
  return out;
}

// Reads the short text in every mode and then writes the equivalent C++ value, so the defaults
// filled in by the reader and those of a freshly built object must agree.
TEST(SavedConnection, MinimalObjectReadsDefaultsAndWritesTheGoldenText) {
  for (Mode mode : testing::text_modes) {
    auto c = read_as<SavedConnection>(mode, kMinimalIn);
    ASSERT_TRUE(c) << c.error().message();
    // A missing sslMode reads as empty, yet it is written as null, whereas the optionals in the
    // check below leave no member at all.
    EXPECT_FALSE(c->sslMode);
    EXPECT_EQ(c->driver, DatabaseEngine::Postgres);
    EXPECT_TRUE(c->passwordStorage.is<PasswordStorage::None>());
    // Each operand tests whether a value is present, not what it is: a `hidden` of false or an
    // `order` of 0 would make this fail. Optionals not listed, such as badge and folderId, are
    // covered by the text comparison that follows, because a present value would be written.
    EXPECT_FALSE(c->connectionTimeoutSeconds || c->filePath || c->password || c->paint ||
                 c->source || c->hidden || c->sshTunnel || c->mcpAccess || c->order);
    EXPECT_EQ(codec::to_json(*c), kMinimalOut);
  }
  expect_round_trip(minimal(), kMinimalOut);
  // expect_round_trip only requires the indented text to hold the same document and to reproduce
  // itself. The layout is spelled out here so that a change of indent width, spacing or line
  // breaks is noticed.
  EXPECT_EQ(codec::to_json(minimal(), Style::Indented),
            "{\n"
            "  \"id\": \"c1\",\n"
            "  \"name\": \"Local\",\n"
            "  \"host\": \"localhost\",\n"
            "  \"port\": 5432,\n"
            "  \"database\": \"app\",\n"
            "  \"user\": \"me\",\n"
            "  \"sslMode\": null,\n"
            "  \"driver\": \"postgres\",\n"
            "  \"passwordStorage\": {\n"
            "    \"kind\": \"none\"\n"
            "  }\n"
            "}");
}

// Gives all 24 members a value, starting from minimal(). A member added to SavedConnection should
// be set here and placed in kFullOut, or the array test below will count wrongly.
SavedConnection full() {
  SavedConnection c = minimal();
  c.id = "c2";
  c.sslMode = "require";
  c.connectionTimeoutSeconds = 0;
  c.healthCheckIntervalSeconds = 30;
  c.healthPingTimeoutSeconds = 5;
  // This is 2^32 - 1, the largest value an unsigned 32-bit number can hold, so it would be damaged
  // by a pass through a signed or narrower type.
  c.healthPingFailuresBeforeReconnect = 4294967295u;
  c.driver = DatabaseEngine::Mysql;
  c.filePath = "/tmp/x.db";
  c.password = "pw";
  c.passwordStorage.value = PasswordStorage::Plaintext{};
  c.folderId = "f1";
  c.paint = ConnectionPaint{ConnectionPaint::Shape{ShapeKind::Hex, "#f00"}};
  c.badge = BadgeConfig{"PROD", "red"};
  c.order = 0;
  // The two empty branch members behave differently: parentBranchId is written as null, while
  // endpointId is left out of the text.
  c.source = ConnectionSource{ConnectionSource::NeonBranch{"p", "b", std::nullopt, std::nullopt}};
  c.parentConnectionId = "c1";
  c.hidden = false;
  c.sshTunnel = SshTunnelConfig{
      "bastion", 22, "ops",
      SshAuth{SshAuth::PrivateKey{"~/.ssh/id_ed25519", SshPassphraseStorage::Keychain}},
      "SHA256:abc"};
  c.mcpAccess = McpAccess::Write;
  return c;
}

// The order of members matters beyond the byte comparison: the array test takes the values from
// this text in sequence and reads them by position.
constexpr std::string_view kFullOut =
    R"({"id":"c2","name":"Local","host":"localhost","port":5432,"database":"app","user":"me",)"
    R"("sslMode":"require","connectionTimeoutSeconds":0,"healthCheckIntervalSeconds":30,)"
    R"("healthPingTimeoutSeconds":5,"healthPingFailuresBeforeReconnect":4294967295,)"
    R"("driver":"mysql","filePath":"/tmp/x.db","password":"pw",)"
    R"("passwordStorage":{"kind":"plaintext"},"folderId":"f1",)"
    R"("paint":{"kind":"shape","shape":"hex","color":"#f00"},"badge":{"label":"PROD","color":"red"},)"
    R"("order":0,"source":{"kind":"neonBranch","projectId":"p","branchId":"b","parentBranchId":null},)"
    R"("parentConnectionId":"c1","hidden":false,)"
    R"("sshTunnel":{"host":"bastion","port":22,"user":"ops","auth":{"kind":"privateKey",)"
    R"("path":"~/.ssh/id_ed25519","passphraseStorage":{"kind":"keychain"}},)"
    R"("hostKeyFingerprint":"SHA256:abc"},"mcpAccess":"write"})";

TEST(SavedConnection, EveryMemberPresentRoundTrips) {
  // Zero time-outs, order 0 and hidden false are present values and are written.
  expect_round_trip(full(), kFullOut);
}

// Derives the array from the object text instead of repeating the values, then expects the same
// object text back, so a value that landed in the wrong member would show up.
TEST(SavedConnection, ArrayFormTakesMembersInDeclarationOrder) {
  json all = json::array();
  const json object = json::parse(kFullOut);
  // The ordered JSON type keeps members in the order of the text. The default nlohmann type would
  // sort them by key and put the values in the wrong positions. Nested records stay objects inside
  // the outer array.
  for (const auto& [key, value] : object.items()) all.push_back(value);
  // Stops the test early if kFullOut gains or loses a member, since the length limits checked
  // below depend on this count.
  ASSERT_EQ(all.size(), 24u);
  auto c = codec::from_json_value<SavedConnection>(all);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(codec::to_json(*c), kFullOut);

  // Seven elements are the shortest accepted array. It ends with sslMode, which the object form
  // may omit but the array must hold, here as null. driver and passwordStorage, which come later,
  // take their defaults.
  auto seven = codec::from_json_value<SavedConnection>(
      json::parse(R"(["c1","Local","localhost",5432,"app","me",null])"));
  ASSERT_TRUE(seven) << seven.error().message();
  EXPECT_EQ(codec::to_json(*seven), kMinimalOut);

  // One element below the shortest length and one above the longest. The extra element is null,
  // which shows that even an empty surplus value is refused.
  json six = json::parse(R"(["c1","Local","localhost",5432,"app","me"])");
  json twenty_five = all;
  twenty_five.push_back(nullptr);
  for (const json& bad : {six, twenty_five}) {
    auto r = codec::from_json_value<SavedConnection>(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Length) << r.error().message();
  }
}

TEST(SavedConnection, AbsentAndNullOptionalsAndUnknownMembers) {
  // sslMode null stays null; null optionals are absent and left out; an unknown member (the
  // older colour) is dropped.
  auto c = read_as<SavedConnection>(
      Mode::Document,
      R"({"color":"#123","id":"c1","name":"Local","host":"localhost","port":5432,"database":"app",)"
      R"("user":"me","sslMode":null,"filePath":null,"mcpAccess":null,"paint":null,"source":null,)"
      R"("sshTunnel":null,"hidden":null,"order":null,"badge":null})");
  ASSERT_TRUE(c) << c.error().message();
  // This is the same text as for input without any optional member, so a null read from the file
  // leaves no trace when the connection is saved again. driver and passwordStorage are missing
  // from the input and come from their defaults.
  EXPECT_EQ(codec::to_json(*c), kMinimalOut);
}

// Golden texts of every variant of the tagged and plain enumerations, each round-tripped
// standalone and inside a saved connection.
TEST(PasswordStorage, EveryVariantRoundTrips) {
  using S = PasswordStorage;
  struct Case {
    S value;
    // A view is enough here because the texts are string literals, which live as long as the
    // program.
    std::string_view text;
  };
  // The inner braces build the PasswordStorage from one of its variants. The Hashicorp entry
  // without arguments shows that empty strings are still written as members, unlike empty
  // optionals.
  const Case cases[] = {
      {{S::None{}}, R"({"kind":"none"})"},
      {{S::NotRequired{}}, R"({"kind":"not_required"})"},
      {{S::Plaintext{}}, R"({"kind":"plaintext"})"},
      {{S::Keychain{}}, R"({"kind":"keychain"})"},
      {{S::Onepassword{"op://vault/item/password"}},
       R"({"kind":"onepassword","secretRef":"op://vault/item/password"})"},
      {{S::Bitwarden{"item-1", "password"}},
       R"({"kind":"bitwarden","itemId":"item-1","fieldId":"password"})"},
      {{S::Hashicorp{"https://vault:8200", "secret", "db/prod", "pw"}},
       R"({"kind":"hashicorp","addr":"https://vault:8200","mount":"secret","path":"db/prod","key":"pw"})"},
      {{S::Hashicorp{}}, R"({"kind":"hashicorp","addr":"","mount":"","path":"","key":""})"},
      {{S::Aws{"default", "eu-west-1", "prod/db", "password"}},
       R"({"kind":"aws","profile":"default","region":"eu-west-1","secretId":"prod/db","key":"password"})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    expect_round_trip(value, text);
    // The same value is now tested as a member, where minimal_text() swaps the expected storage
    // text into the otherwise unchanged minimal record.
    SavedConnection c = minimal();
    c.passwordStorage = value;
    expect_round_trip(c, minimal_text(text));
    for (Mode mode : testing::text_modes) {
      auto back = read_as<PasswordStorage>(mode, text);
      ASSERT_TRUE(back);
      // The round trip compares only texts. This compares the values themselves, so a field that
      // was read wrongly but written back plausibly would also be caught.
      EXPECT_TRUE(*back == value);
    }
  }
}

TEST(PasswordStorage, EqualityIsByVariantAndExactText) {
  using S = PasswordStorage;
  EXPECT_TRUE(S{S::Keychain{}} == S{S::Keychain{}});
  EXPECT_FALSE(S{S::Keychain{}} == S{S::Plaintext{}});
  // The two values differ only in the letter case of the region, so equality must not fold case.
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the commas inside the braces.
  EXPECT_FALSE((S{S::Aws{"p", "eu-west-1", "s", "k"}} == S{S::Aws{"p", "EU-west-1", "s", "k"}}));
  // An empty reference does not make a Onepassword value equal to None: the variant is compared as
  // well as its content.
  EXPECT_FALSE((S{S::Onepassword{""}} == S{S::None{}}));
}

TEST(PasswordStorage, ObjectAndArrayForms) {
  using S = PasswordStorage;
  // Extra members beside a plain variant are dropped.
  auto k = read_as<S>(Mode::Document, R"({"secretRef":"x","kind":"keychain"})");
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->is<S::Keychain>());
  // In the array form the tag comes first and the variant's members follow in declaration order,
  // so "item" becomes itemId and "field" becomes fieldId.
  auto b = read_as<S>(Mode::Document, R"(["bitwarden","item","field"])");
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b == S{S::Bitwarden{"item", "field"}}));
  // A variant without members is an array holding nothing but its tag.
  auto none = read_as<S>(Mode::Document, R"(["none"])");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is<S::None>());
}

TEST(SshAuth, EveryVariantAndStorageRoundTrips) {
  struct Case {
    SshAuth value;
    std::string_view text;
  };
  // The storage choices are written as objects with a `kind`, not as bare strings like the engine
  // names. Paths with `~` or `$HOME` must come back unchanged: reading and writing do not expand
  // them.
  const Case cases[] = {
      {{SshAuth::Password{SshPasswordStorage::Keychain}},
       R"({"kind":"password","storage":{"kind":"keychain"}})"},
      {{SshAuth::Password{SshPasswordStorage::Prompt}},
       R"({"kind":"password","storage":{"kind":"prompt"}})"},
      {{SshAuth::PrivateKey{"~/.ssh/id", SshPassphraseStorage::None}},
       R"({"kind":"privateKey","path":"~/.ssh/id","passphraseStorage":{"kind":"none"}})"},
      {{SshAuth::PrivateKey{"$HOME/k", SshPassphraseStorage::Keychain}},
       R"({"kind":"privateKey","path":"$HOME/k","passphraseStorage":{"kind":"keychain"}})"},
      {{SshAuth::PrivateKey{"k", SshPassphraseStorage::Prompt}},
       R"({"kind":"privateKey","path":"k","passphraseStorage":{"kind":"prompt"}})"},
      {{SshAuth::Agent{}}, R"({"kind":"agent"})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    expect_round_trip(value, text);
    SavedConnection c = minimal();
    c.sshTunnel = SshTunnelConfig{"bastion", 2222, "ops", value, std::nullopt};
    // The tail starts with a comma and its last brace closes the tunnel object, while
    // minimal_text() closes the connection. The empty fingerprint leaves no member behind.
    expect_round_trip(c, minimal_text(R"({"kind":"none"})",
                                      R"(,"sshTunnel":{"host":"bastion","port":2222,"user":"ops",)"
                                      R"("auth":)" + std::string(text) + "}"));
  }
}

TEST(SshTunnelConfig, ObjectAndArrayForms) {
  constexpr std::string_view agent =
      R"({"host":"h","port":22,"user":"u","auth":{"kind":"agent"}})";
  // Three spellings of one tunnel must give one text: the plain object, an object with a stray
  // `path` and a null fingerprint, and an array of four that stops before the optional
  // fingerprint.
  for (std::string_view in :
       {agent, std::string_view(R"({"host":"h","port":22,"user":"u","auth":{"kind":"agent","path":"x"},"hostKeyFingerprint":null})"),
        std::string_view(R"(["h",22,"u",["agent"]])")}) {
    auto t = read_as<SshTunnelConfig>(Mode::Document, in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_FALSE(t->hostKeyFingerprint);
    EXPECT_EQ(codec::to_json(*t), agent);
  }
  // Reading checks types and ranges but does not demand useful content, so empty strings and port
  // 0 are accepted. The tags nest as arrays too: `["password",["prompt"]]` becomes two objects,
  // each with a `kind`.
  auto empty = read_as<SshTunnelConfig>(
      Mode::Document, R"({"host":"","port":0,"user":"","auth":["password",["prompt"]]})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(codec::to_json(*empty),
            R"({"host":"","port":0,"user":"","auth":{"kind":"password","storage":{"kind":"prompt"}}})");
}

TEST(ConnectionSource, EveryVariantRoundTrips) {
  using S = ConnectionSource;
  // The port here is text, unlike the numeric port of a connection. The empty database shows that
  // an empty entry is kept and written.
  const VaultFieldMap map{"h", "5432", "", "u", "pw"};
  constexpr std::string_view map_text =
      R"({"host":"h","port":"5432","database":"","user":"u","password":"pw"})";
  // Takes an object text that is still open, adds the shared field map and closes the object, so
  // `head` must not end with a brace.
  auto with_map = [&](std::string_view head) {
    return std::string(head) + R"(,"fieldMap":)" + std::string(map_text) + "}";
  };
  struct Case {
    S value;
    // Owns its text because with_map() returns a temporary string, and a view of it would dangle
    // once the table is built.
    std::string text;
  };
  // The optional members follow two rules. An empty docker service or parentBranchId is written as
  // null, while endpointId appears only when it has a value.
  const Case cases[] = {
      {{S::Direct{}}, R"({"kind":"direct"})"},
      {{S::Cli{}}, R"({"kind":"cli"})"},
      {{S::Docker{"abc123", "db"}}, R"({"kind":"docker","containerId":"abc123","service":"db"})"},
      {{S::Docker{"abc123", std::nullopt}},
       R"({"kind":"docker","containerId":"abc123","service":null})"},
      {{S::Onepassword{"item", map}}, with_map(R"({"kind":"onepassword","itemId":"item")")},
      {{S::Bitwarden{"item", map}}, with_map(R"({"kind":"bitwarden","itemId":"item")")},
      {{S::Hashicorp{"db/prod", map}}, with_map(R"({"kind":"hashicorp","path":"db/prod")")},
      {{S::Aws{"prod/db", map}}, with_map(R"({"kind":"aws","secretId":"prod/db")")},
      {{S::NeonBranch{"p", "b", "main", "ep-1"}},
       R"({"kind":"neonBranch","projectId":"p","branchId":"b","parentBranchId":"main","endpointId":"ep-1"})"},
      {{S::NeonBranch{"p", "b", std::nullopt, std::nullopt}},
       R"({"kind":"neonBranch","projectId":"p","branchId":"b","parentBranchId":null})"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    expect_round_trip(value, text);
    SavedConnection c = minimal();
    c.source = value;
    expect_round_trip(c, minimal_text(R"({"kind":"none"})", R"(,"source":)" + text));
  }
}

TEST(ConnectionSource, ObjectAndArrayForms) {
  using S = ConnectionSource;
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Each input differs from the text written back. A missing docker service becomes null, the tag
  // need not come first, and field map members given in reverse order are put back in declaration
  // order. Trailing optionals may be dropped from an array, but not all of them:
  // `["neonBranch","p","b",null]` omits only endpointId, and the same array without the null is a
  // length error in the failure table below.
  const Case cases[] = {
      {R"({"kind":"docker","containerId":"c"})", R"({"kind":"docker","containerId":"c","service":null})"},
      {R"({"containerId":"c","kind":"direct"})", R"({"kind":"direct"})"},
      {R"(["docker","c"])", R"({"kind":"docker","containerId":"c","service":null})"},
      {R"(["aws","s",["h","p","d","u","w"]])",
       R"({"kind":"aws","secretId":"s","fieldMap":{"host":"h","port":"p","database":"d","user":"u","password":"w"}})"},
      {R"(["neonBranch","p","b",null])", R"({"kind":"neonBranch","projectId":"p","branchId":"b","parentBranchId":null})"},
      {R"({"kind":"onepassword","itemId":"i","fieldMap":{"password":"","user":"","database":"","port":"","host":"","extra":1}})",
       R"({"kind":"onepassword","itemId":"i","fieldMap":{"host":"","port":"","database":"","user":"","password":""}})"},
  };
  for (const auto& [in, out] : cases) {
    for (Mode mode : testing::text_modes) {
      SCOPED_TRACE(std::string(in));
      auto s = read_as<S>(mode, in);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(codec::to_json(*s), out);
    }
  }
}

TEST(Enumerations, EngineAndMcpAccessRoundTripAsStrings) {
  // std::pair deduces the literals as character pointers, so entries with names of different
  // lengths share one type and can stand in the same list.
  for (auto [engine, text] : {std::pair{DatabaseEngine::Postgres, "postgres"},
                              std::pair{DatabaseEngine::Mysql, "mysql"},
                              std::pair{DatabaseEngine::Sqlite, "sqlite"}}) {
    expect_round_trip(engine, "\"" + std::string(text) + "\"");
    EXPECT_EQ(codec::to_json_value(engine), json(text));
    // Besides the bare string, an object whose single key is the name and whose value is null,
    // such as `{"mysql":null}`, is read as the same engine.
    auto unit = codec::from_json_value<DatabaseEngine>(json::parse("{\"" + std::string(text) + "\":null}"));
    ASSERT_TRUE(unit);
    EXPECT_EQ(*unit, engine);
    SavedConnection c = minimal();
    c.driver = engine;
    std::string expected = minimal_text();
    // The 10 characters replaced are the eight letters of postgres and its two quotes. The quoted
    // name occurs once in the minimal text, as the value of driver, so the first match is the
    // right one.
    expected.replace(expected.find("\"postgres\""), 10, "\"" + std::string(text) + "\"");
    expect_round_trip(c, expected);
  }
  for (auto [access, text] : {std::pair{McpAccess::Hidden, "hidden"},
                              std::pair{McpAccess::Read, "read"},
                              std::pair{McpAccess::Write, "write"}}) {
    expect_round_trip(access, "\"" + std::string(text) + "\"");
    EXPECT_EQ(codec::to_json_value(access), json(text));
    SavedConnection c = minimal();
    c.mcpAccess = access;
    // mcpAccess is optional and comes last, so it is added through the tail, while driver is
    // always written and had to be replaced in place above.
    expect_round_trip(c, minimal_text(R"({"kind":"none"})",
                                      ",\"mcpAccess\":\"" + std::string(text) + "\""));
  }
}

// One member of the minimal record replaced (or removed, when `value` is empty).
json patched(std::string_view member, std::string_view value) {
  // Parses the text afresh on each call, so one case cannot affect another.
  json doc = json::parse(kMinimalIn);
  // Empty text removes the member, while the text `null` sets it to null. The failure table relies
  // on the difference: a missing user is reported as Missing, a null id as Type.
  if (value.empty()) {
    doc.erase(std::string(member));
  } else {
    // `value` is JSON text, so a string needs its own quotes: `5432` sets a number and `"5432"`
    // with quotes sets a string. An existing member keeps its position, and a new one goes to the
    // end.
    doc[std::string(member)] = json::parse(value);
  }
  return doc;
}

TEST(SavedConnection, BadInputFailsWithTheRightErrorAndMember) {
  // Lists the tags in declaration order. The message must contain this text as it stands, so
  // adding, renaming or reordering a variant means changing it here.
  const std::string storages =
      "expected one of `none`, `not_required`, `plaintext`, `keychain`, `onepassword`, "
      "`bitwarden`, `hashicorp`, `aws`";
  const std::string sources =
      "expected one of `direct`, `cli`, `docker`, `onepassword`, `bitwarden`, `hashicorp`, "
      "`aws`, `neonBranch`";
  struct Case {
    std::string label;
    json doc;
    // The initialisers in the table follow the order kind, path, member, message part. An empty
    // member or message part is not checked, but an empty path is: it demands an error at the top
    // level.
    Failure want;
  };
  // With both members gone the error must name `name`, the first missing one in declaration order,
  // not `user`.
  json no_name_no_user = patched("user", "");
  no_name_no_user.erase("name");
  // A whole number outside the range is a Value error (65536, -1), while one written with a
  // fraction or exponent is a Type error even if it is integral (5432.0, 1e2). A missing member is
  // reported at the record that lacks it, but an unknown tag at the tag itself, as in
  // `source.kind`. Array positions count from zero with the tag included, so in
  // `["aws","s",["h","p","d","u"]]` the short field map is `source[2]`.
  const Case cases[] = {
      {"port 65536", patched("port", "65536"), {ErrorKind::Value, "port", "", "integer out of range"}},
      {"port -1", patched("port", "-1"), {ErrorKind::Value, "port", "", "integer out of range"}},
      {"port 5432.0", patched("port", "5432.0"), {ErrorKind::Type, "port", "", ""}},
      {"port as text", patched("port", R"("5432")"), {ErrorKind::Type, "port", "", ""}},
      {"driver SQLite", patched("driver", R"("SQLite")"),
       {ErrorKind::UnknownVariant, "driver", "SQLite", "expected one of `postgres`, `mysql`, `sqlite`"}},
      {"driver postgresql", patched("driver", R"("postgresql")"),
       {ErrorKind::UnknownVariant, "driver", "postgresql", ""}},
      {"driver null", patched("driver", "null"), {ErrorKind::Type, "driver", "", ""}},
      {"passwordStorage null", patched("passwordStorage", "null"),
       {ErrorKind::Type, "passwordStorage", "", ""}},
      {"passwordStorage as a string", patched("passwordStorage", R"("none")"),
       {ErrorKind::Type, "passwordStorage", "", "PasswordStorage"}},
      {"missing user", patched("user", ""), {ErrorKind::Missing, "", "user", "missing field `user`"}},
      {"missing name and user", no_name_no_user, {ErrorKind::Missing, "", "name", ""}},
      {"id null", patched("id", "null"), {ErrorKind::Type, "id", "", ""}},
      {"mcpAccess Write", patched("mcpAccess", R"("Write")"),
       {ErrorKind::UnknownVariant, "mcpAccess", "Write", "expected one of `hidden`, `read`, `write`"}},
      {"order above 32 bits", patched("order", "4294967296"), {ErrorKind::Value, "order", "", ""}},
      {"negative failure count", patched("healthPingFailuresBeforeReconnect", "-1"),
       {ErrorKind::Value, "healthPingFailuresBeforeReconnect", "", ""}},
      {"time-out with exponent", patched("connectionTimeoutSeconds", "1e2"),
       {ErrorKind::Type, "connectionTimeoutSeconds", "", ""}},
      {"hidden as a number", patched("hidden", "1"), {ErrorKind::Type, "hidden", "", ""}},
      // Tags in the wrong letter case, or with an added underscore.
      {"storage Keychain", patched("passwordStorage", R"({"kind":"Keychain"})"),
       {ErrorKind::UnknownVariant, "passwordStorage.kind", "Keychain", storages}},
      {"storage not_required_", patched("passwordStorage", R"({"kind":"not_required_"})"),
       {ErrorKind::UnknownVariant, "passwordStorage.kind", "not_required_", storages}},
      {"source neonbranch", patched("source", R"({"kind":"neonbranch","projectId":"p","branchId":"b"})"),
       {ErrorKind::UnknownVariant, "source.kind", "neonbranch", sources}},
      {"source Docker", patched("source", R"({"kind":"Docker","containerId":"c"})"),
       {ErrorKind::UnknownVariant, "source.kind", "Docker", sources}},
      {"auth Agent", patched("sshTunnel", R"({"host":"h","port":22,"user":"u","auth":{"kind":"Agent"}})"),
       {ErrorKind::UnknownVariant, "sshTunnel.auth.kind", "Agent",
        "expected one of `password`, `privateKey`, `agent`"}},
      {"ssh storage Prompt",
       patched("sshTunnel", R"({"host":"h","port":22,"user":"u","auth":{"kind":"password","storage":{"kind":"Prompt"}}})"),
       {ErrorKind::UnknownVariant, "sshTunnel.auth.storage.kind", "Prompt",
        "expected one of `keychain`, `prompt`"}},
      {"paint Icon", patched("paint", R"({"kind":"Icon","name":"db"})"),
       {ErrorKind::UnknownVariant, "paint.kind", "Icon", "expected one of `none`, `icon`, `shape`"}},
      {"shape Hex", patched("paint", R"({"kind":"shape","shape":"Hex"})"),
       {ErrorKind::UnknownVariant, "paint.shape", "Hex",
        "expected one of `circle`, `square`, `triangle`, `hex`, `diamond`"}},
      // Missing members and wrong lengths inside nested records.
      {"aws without key", patched("passwordStorage", R"({"kind":"aws","profile":"p","region":"r","secretId":"s"})"),
       {ErrorKind::Missing, "passwordStorage", "key", ""}},
      {"storage empty array", patched("passwordStorage", "[]"), {ErrorKind::Missing, "passwordStorage", "kind", ""}},
      {"storage without kind", patched("passwordStorage", R"({"secretRef":"x"})"),
       {ErrorKind::Missing, "passwordStorage", "kind", ""}},
      {"bitwarden array too short", patched("passwordStorage", R"(["bitwarden","item"])"),
       {ErrorKind::Length, "passwordStorage", "", ""}},
      {"none array too long", patched("passwordStorage", R"(["none","x"])"),
       {ErrorKind::Length, "passwordStorage", "", ""}},
      {"tunnel without port", patched("sshTunnel", R"({"host":"h","user":"u","auth":{"kind":"agent"}})"),
       {ErrorKind::Missing, "sshTunnel", "port", ""}},
      {"tunnel port 70000", patched("sshTunnel", R"({"host":"h","port":70000,"user":"u","auth":{"kind":"agent"}})"),
       {ErrorKind::Value, "sshTunnel.port", "", ""}},
      {"tunnel port 22.5", patched("sshTunnel", R"({"host":"h","port":22.5,"user":"u","auth":{"kind":"agent"}})"),
       {ErrorKind::Type, "sshTunnel.port", "", ""}},
      {"tunnel array of three", patched("sshTunnel", R"(["h",22,"u"])"), {ErrorKind::Length, "sshTunnel", "", ""}},
      {"tunnel array of six", patched("sshTunnel", R"(["h",22,"u",["agent"],null,null])"),
       {ErrorKind::Length, "sshTunnel", "", ""}},
      {"private key without passphrase storage",
       patched("sshTunnel", R"({"host":"h","port":22,"user":"u","auth":{"kind":"privateKey","path":"k"}})"),
       {ErrorKind::Missing, "sshTunnel.auth", "passphraseStorage", ""}},
      {"password auth without storage",
       patched("sshTunnel", R"({"host":"h","port":22,"user":"u","auth":{"kind":"password"}})"),
       {ErrorKind::Missing, "sshTunnel.auth", "storage", ""}},
      {"agent array too long", patched("sshTunnel", R"(["h",22,"u",["agent","x"]])"),
       {ErrorKind::Length, "sshTunnel[3]", "", ""}},
      {"fingerprint as a number",
       patched("sshTunnel", R"({"host":"h","port":22,"user":"u","auth":{"kind":"agent"},"hostKeyFingerprint":1})"),
       {ErrorKind::Type, "sshTunnel.hostKeyFingerprint", "", ""}},
      {"hashicorp without fieldMap", patched("source", R"({"kind":"hashicorp","path":"p"})"),
       {ErrorKind::Missing, "source", "fieldMap", ""}},
      {"field map without password",
       patched("source", R"({"kind":"hashicorp","path":"p","fieldMap":{"host":"","port":"","database":"","user":""}})"),
       {ErrorKind::Missing, "source.fieldMap", "password", ""}},
      {"field map without host and user",
       patched("source", R"({"kind":"hashicorp","path":"p","fieldMap":{"port":"","database":"","password":""}})"),
       {ErrorKind::Missing, "source.fieldMap", "host", ""}},
      {"field map user null",
       patched("source", R"({"kind":"aws","secretId":"s","fieldMap":{"host":"","port":"","database":"","user":null,"password":""}})"),
       {ErrorKind::Type, "source.fieldMap.user", "", ""}},
      {"field map port as a number",
       patched("source", R"({"kind":"aws","secretId":"s","fieldMap":{"host":"","port":5432,"database":"","user":"","password":""}})"),
       {ErrorKind::Type, "source.fieldMap.port", "", ""}},
      {"field map of four", patched("source", R"(["aws","s",["h","p","d","u"]])"),
       {ErrorKind::Length, "source[2]", "", ""}},
      {"field map as text", patched("source", R"(["aws","s","map"])"),
       {ErrorKind::Type, "source[2]", "", "VaultFieldMap"}},
      {"docker without container", patched("source", R"({"kind":"docker","service":"db"})"),
       {ErrorKind::Missing, "source", "containerId", ""}},
      {"direct array too long", patched("source", R"(["direct","c"])"), {ErrorKind::Length, "source", "", ""}},
      {"aws source array too short", patched("source", R"(["aws","s"])"), {ErrorKind::Length, "source", "", ""}},
      {"neon array too short", patched("source", R"(["neonBranch","p","b"])"), {ErrorKind::Length, "source", "", ""}},
      {"source empty array", patched("source", "[]"), {ErrorKind::Missing, "source", "kind", ""}},
      {"source as a string", patched("source", R"("direct")"), {ErrorKind::Type, "source", "", "ConnectionSource"}},
      {"source kind as an integer", patched("source", R"({"kind":0})"), {ErrorKind::Type, "source.kind", "", ""}},
  };
  for (const auto& [label, doc, want] : cases) {
    SCOPED_TRACE(label);
    auto r = codec::from_json_value<SavedConnection>(doc);
    // Prints what was accepted if the read succeeds, and ends the test there. Mismatches found by
    // expect_failure do not stop the loop, so one run can report several cases.
    ASSERT_FALSE(r) << codec::to_json(*r);
    testing::expect_failure(r.error(), want);
  }
}

TEST(ReaderModes, SourceTagAsPositionReadsOnlyFromBufferedContent) {
  // Position 2 is docker, counting from zero through direct, cli, docker.
  constexpr std::string_view docker = R"({"kind":2,"containerId":"abc"})";
  auto buffered = read_as<ConnectionSource>(Mode::Buffered, docker);
  ASSERT_TRUE(buffered) << buffered.error().message();
  EXPECT_EQ(codec::to_json(*buffered), R"({"kind":"docker","containerId":"abc","service":null})");
  auto seven = read_as<ConnectionSource>(Mode::Buffered, R"(["neonBranch","p","b",null])");
  ASSERT_TRUE(seven);
  // The eight variants occupy positions 0 to 7, so 8 is the first number out of range. It fails as
  // a Value error because a number is an acceptable type here, whereas the document reader below
  // rejects any number as a Type error.
  expect_read_fails<ConnectionSource>(Mode::Buffered, R"({"kind":8})", {ErrorKind::Value, "kind", "", ""});
  expect_read_fails<ConnectionSource>(Mode::Document, docker, {ErrorKind::Type, "kind", "", ""});
  // The same source inside a saved connection read from a parsed document.
  auto saved = codec::from_json_value<SavedConnection>(patched("source", docker));
  // Reading through from_json_value follows the document rule, and the path gains the name of the
  // member that holds the source.
  ASSERT_FALSE(saved);
  testing::expect_failure(saved.error(), {ErrorKind::Type, "source.kind", "", ""});
}

// Buffered content meets both occurrences and fails; a parsed document keeps the last one.
template <class T>
void expect_repeat_quirk(std::string_view text, const std::string& member, const std::string& path,
                         std::string_view last_wins) {
  SCOPED_TRACE(std::string(text));
  // `path` is the object in which the repeat occurs and `member` is the repeated name. A fatal
  // failure inside this helper leaves only the helper, so the document check below still runs.
  expect_read_fails<T>(Mode::Buffered, text,
                       {ErrorKind::Duplicate, path, member, "duplicate field `" + member + "`"});
  auto doc = read_as<T>(Mode::Document, text);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(codec::to_json(*doc), last_wins);
}

TEST(ReaderModes, RepeatedMemberFailsInBufferedContentAndLastWinsInDocuments) {
  // Region is "a" and later "b": the buffered read stops with an error, while the document read
  // writes "b" in the usual place for region.
  expect_repeat_quirk<PasswordStorage>(
      R"({"kind":"aws","profile":"p","region":"a","secretId":"s","key":"k","region":"b"})",
      "region", "", R"({"kind":"aws","profile":"p","region":"b","secretId":"s","key":"k"})");
  // Repeating the tag changes the variant itself. The document reader sees only `direct`, so
  // containerId becomes an extra member and is dropped.
  expect_repeat_quirk<ConnectionSource>(
      R"({"kind":"docker","containerId":"a","kind":"direct"})", "kind", "", R"({"kind":"direct"})");
  // The repeat lies one level down, so the error path is `fieldMap` and not the empty path of the
  // cases above.
  expect_repeat_quirk<ConnectionSource>(
      R"({"kind":"hashicorp","path":"p","fieldMap":{"host":"a","port":"","database":"","user":"","password":"","host":"b"}})",
      "host", "fieldMap",
      R"({"kind":"hashicorp","path":"p","fieldMap":{"host":"b","port":"","database":"","user":"","password":""}})");
  expect_repeat_quirk<SshTunnelConfig>(
      R"({"host":"h","port":22,"user":"u","auth":{"kind":"privateKey","path":"a","path":"b","passphraseStorage":["none"]}})",
      "path", "auth",
      R"({"host":"h","port":22,"user":"u","auth":{"kind":"privateKey","path":"b","passphraseStorage":{"kind":"none"}}})");

  // A saved connection as the connections file holds it: parsed first, the last region wins.
  auto saved = codec::from_json_value<SavedConnection>(json::parse(
      R"({"id":"c1","name":"n","host":"h","port":1,"database":"d","user":"u","passwordStorage":)"
      R"({"kind":"aws","profile":"p","region":"a","secretId":"s","key":"k","region":"b"}})"));
  ASSERT_TRUE(saved) << saved.error().message();
  // Compares all four fields, so the repeated region must not disturb the profile, secretId or key
  // around it.
  EXPECT_TRUE((saved->passwordStorage ==
               PasswordStorage{PasswordStorage::Aws{"p", "b", "s", "k"}}));
}

}  // namespace
}  // namespace vellumdock::db::types
