// The vault records as written to the interface, and the strict readers of the tools' JSON.
#include <gtest/gtest.h>

#include <functional>

#include "codec/codec.hpp"
#include "db/types/vault.hpp"
#include "db/vaults/records.hpp"

namespace vellumdock::db::vaults {
namespace {

using namespace types;

// The texts are compared whole, so a renamed, reordered or left-out member fails. An absent
// optional is written as null and an empty list as [], so a reader of this JSON finds the same
// members in each record of a kind.
TEST(VaultRecords, WriteEveryMemberInOrder) {
  EXPECT_EQ(codec::to_json(VaultAuthStatus{VaultProvider::Aws, VaultAuthState::Unauthenticated, std::nullopt}),
            R"({"provider":"aws","state":"unauthenticated","detail":null})");
  EXPECT_EQ(codec::to_json(VaultAuthStatus{VaultProvider::Bitwarden, VaultAuthState::Locked, "me@example.com"}),
            R"({"provider":"bitwarden","state":"locked","detail":"me@example.com"})");
  EXPECT_EQ(codec::to_json(VaultItemSummary{"i1", "DB", VaultProvider::Hashicorp, std::nullopt, std::nullopt}),
            R"({"id":"i1","title":"DB","provider":"hashicorp","group":null,"updated_at":null})");
  EXPECT_EQ(codec::to_json(VaultItemSummary{"i1", "DB", VaultProvider::Onepassword, "Private", "2024-01-02"}),
            R"({"id":"i1","title":"DB","provider":"onepassword","group":"Private","updated_at":"2024-01-02"})");
  EXPECT_EQ(codec::to_json(VaultItemDetail{"d", "T", VaultProvider::Aws, {}}),
            R"({"id":"d","title":"T","provider":"aws","fields":[]})");
  // The first field has each optional absent and the second has them all present, which shows both
  // forms side by side and the order of the list kept.
  EXPECT_EQ(codec::to_json(VaultItemDetail{"d", "T", VaultProvider::Aws,
                                           {VaultField{"f", std::nullopt, std::nullopt, false, std::nullopt},
                                            VaultField{"p", "Password", "x", true, "arn#p"}}}),
            R"({"id":"d","title":"T","provider":"aws","fields":[)"
            R"({"id":"f","label":null,"value":null,"concealed":false,"reference":null},)"
            R"({"id":"p","label":"Password","value":"x","concealed":true,"reference":"arn#p"}]})");
  // The position in this list is cast to the enumeration, so it must follow the order of the
  // declared states: index 2 has to be written as "locked". A state inserted in the middle of the
  // enumeration shifts the later ones and fails here.
  const std::vector<std::string> states = {"unavailable", "unauthenticated", "locked", "authenticated", "error"};
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(codec::to_json(static_cast<VaultAuthState>(i)), "\"" + states[i] + "\"");
  }
}

TEST(VaultRecords, ProviderReadsOnlyTheFourWireNames) {
  const std::vector<std::pair<std::string, VaultProvider>> good = {{"onepassword", VaultProvider::Onepassword},
                                                                   {"bitwarden", VaultProvider::Bitwarden},
                                                                   {"hashicorp", VaultProvider::Hashicorp},
                                                                   {"aws", VaultProvider::Aws}};
  // Both directions are checked, so a name that reads correctly but is written differently is
  // caught. The added quotes turn the name into a JSON text.
  for (const auto& [name, value] : good) {
    auto got = codec::from_json_text<VaultProvider>("\"" + name + "\"");
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, value);
    EXPECT_EQ(codec::to_json(value), "\"" + name + "\"");
  }
  // Matching is exact: other capitals, the name of a tool and the empty text are refused. The
  // message lists the accepted names but does not repeat the one it was given.
  for (const std::string bad : {"AWS", "vault", "Onepassword", "op", ""}) {
    auto got = codec::from_json_text<VaultProvider>("\"" + bad + "\"");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, codec::ErrorKind::UnknownVariant);
    EXPECT_EQ(got.error().message(), "unknown variant, expected one of `onepassword`, `bitwarden`, `hashicorp`, `aws`");
  }
}

// Each reader as its provider calls it, answering the display text or "ok".
using Reader = std::function<std::string(std::string_view)>;
// Wraps read_tool_output for one record type behind a common signature, so that a single table can
// mix readers of different types. The value read is thrown away; ReadValuesAreKept looks at the
// values.
template <class T>
Reader reader(std::string what) {
  // The label is captured by copy because the returned function outlives the parameter.
  return [what](std::string_view text) {
    auto got = read_tool_output<T>(text, what);
    return got ? std::string("ok") : got.error().display();
  };
}
// The label ends up in the message: "op output" gives "Failed to parse op output: " before the
// reason. A list reader differs from an item reader only in its type.
const Reader op_list = reader<std::vector<OpItem>>("op output");
const Reader op_item = reader<OpItemFull>("op output");
const Reader bw_list = reader<std::vector<BwItem>>("bw output");
const Reader bw_item = reader<BwItemFull>("bw output");
const Reader bw_status = reader<BwStatus>("bw status");
const Reader aws_list = reader<ListResult>("aws output");
const Reader aws_value = reader<SecretValue>("aws output");

// Each row gives a reader one text and compares its answer: "ok", an exact message, or, where
// expected is empty, just the parts of a syntax error that are checked below.
TEST(ToolOutput, ReadersAcceptAndRefuse) {
  struct Case {
    std::string name;
    Reader read;
    std::string text;
    std::string expected;
  };
  const std::string op = "Invalid parameter: Failed to parse op output: ";
  const std::string bw = "Invalid parameter: Failed to parse bw output: ";
  const std::string aws = "Invalid parameter: Failed to parse aws output: ";
  // Unknown members are skipped and null is accepted for an optional, but a missing required
  // member fails, with its place given from the outside in: "[0].vault" is the member vault of the
  // first element. One bad element fails the whole list, as the integer id at [1] does although
  // [0] is good. A final line feed is accepted, other text after the document is not. A record
  // must be an object; an array holding its values in order is refused.
  const std::vector<Case> cases = {
      {"op list empty", op_list, "[]", "ok"},
      {"op list with final line feed and unknowns", op_list,
       R"([{"id":"a","title":"A","version":3,"vault":{"id":"v","name":"Private"},"updated_at":null,"x":{"y":[1]}}])"
       "\r\n",
       "ok"},
      {"op element without vault", op_list, R"([{"id":"a","title":"A"}])", op + "missing field `vault` at [0]"},
      {"op vault without name", op_list, R"([{"id":"a","title":"A","vault":{"id":"v"}}])",
       op + "missing field `name` at [0].vault"},
      {"op list one bad element", op_list,
       R"([{"id":"a","title":"A","vault":{"name":"V"}},{"id":1,"title":"B","vault":{"name":"V"}}])",
       op + "invalid type: integer, expected a string at [1].id"},
      {"op list as object", op_list, R"({"id":"a"})", op + "invalid type: object, expected a list"},
      {"op item without fields", op_item, R"({"id":"a","title":"A"})", op + "missing field `fields`"},
      {"op field without type", op_item, R"({"id":"a","title":"A","fields":[{"id":"f","type":"STRING"},{"id":"g"}]})",
       op + "missing field `type` at fields[1]"},
      {"op field with only id and type", op_item, R"({"id":"a","title":"A","fields":[{"id":"f","type":"CONCEALED"}]})",
       "ok"},
      {"op member twice", op_item, R"({"id":"a","id":"b","title":"A","fields":[]})", op + "duplicate field `id`"},
      {"op text after the document", op_item, "{\"id\":\"a\",\"title\":\"A\",\"fields\":[]}\nnext", ""},
      {"op empty answer", op_item, "", ""},
      {"bw list empty", bw_list, "[]\n", "ok"},
      {"bw item, login null", bw_item, R"({"id":"a","name":"A","login":null,"object":"item"})", "ok"},
      {"bw item, login without uris", bw_item, R"({"id":"a","name":"A","login":{"username":"u"}})", "ok"},
      {"bw custom type 1", bw_item, R"({"id":"a","name":"A","fields":[{"name":"n","type":1}]})", "ok"},
      {"bw custom type 256", bw_item, R"({"id":"a","name":"A","fields":[{"name":"n","type":256}]})",
       bw + "invalid value: integer out of range, expected an unsigned 8-bit integer at fields[0].type"},
      {"bw custom type -1", bw_item, R"({"id":"a","name":"A","fields":[{"name":"n","type":-1}]})",
       bw + "invalid value: integer out of range, expected an unsigned 8-bit integer at fields[0].type"},
      {"bw custom type \"1\"", bw_item, R"({"id":"a","name":"A","fields":[{"name":"n","type":"1"}]})",
       bw + "invalid type: string, expected an unsigned 8-bit integer at fields[0].type"},
      {"bw status", bw_status, R"({"serverUrl":null,"userEmail":null,"status":"locked"})", "ok"},
      {"bw status without status", bw_status, R"({"userEmail":"me"})",
       "Invalid parameter: Failed to parse bw status: missing field `status`"},
      {"aws list, dates as number and text", aws_list,
       R"({"SecretList":[{"Name":"a","LastChangedDate":1700000000.5},{"ARN":"arn:1","Name":"b",)"
       R"("LastChangedDate":"2024-01-01T00:00:00Z","Tags":[]}],"NextToken":"t"})",
       "ok"},
      {"aws list without SecretList", aws_list, R"({"NextToken":"t"})", aws + "missing field `SecretList`"},
      {"aws secret without Name", aws_list, R"({"SecretList":[{"ARN":"arn:1"}]})",
       aws + "missing field `Name` at SecretList[0]"},
      {"aws value, SecretString null", aws_value, R"({"Name":"n","SecretString":null,"VersionStages":["AWSCURRENT"]})",
       "ok"},
      {"aws value as array", aws_value, R"(["n","s",null])", aws + "invalid type: array, expected record SecretValue"},
      {"op vault as array", op_list, R"([{"id":"a","title":"A","vault":["V"]}])",
       op + "invalid type: array, expected record OpVault at [0].vault"},
      {"bw login as array", bw_item, R"({"id":"a","name":"A","login":[null,null,null]})",
       bw + "invalid type: array, expected record BwLogin at login"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.text);
    // An empty expectation marks text that is not one JSON document. Only the prefix and the
    // presence of a line position are checked then, not the parser's wording. The prefix compared
    // is that of op, so a row for another tool cannot leave its expectation empty.
    if (c.expected.empty()) {
      EXPECT_TRUE(got.starts_with(op)) << c.name << ": " << got;
      EXPECT_NE(got.find("line "), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(ToolOutput, ReadValuesAreKept) {
  // The second field has a null label and no value member at all; both must come out as an absent
  // optional.
  auto item = read_tool_output<OpItemFull>(
      R"({"id":"i","title":"T","fields":[{"id":"password","type":"CONCEALED","label":"pw","value":"v",)"
      R"("reference":"op://V/T/password"},{"id":"f","type":"STRING","label":null}]})",
      "op output");
  ASSERT_TRUE(item) << item.error().display();
  // The size is asserted before the elements are indexed, so a short list ends the test instead of
  // being read past its end.
  ASSERT_EQ(item->fields.size(), 2u);
  EXPECT_EQ(item->fields[0].reference, "op://V/T/password");
  EXPECT_EQ(item->fields[1].label, std::nullopt);
  EXPECT_EQ(item->fields[1].value, std::nullopt);
  auto list = read_tool_output<ListResult>(R"({"SecretList":[{"Name":"a","LastChangedDate":1700000000}]})", "aws output");
  ASSERT_TRUE(list);
  // The date is optional, so its presence is asserted before it is dereferenced. Given as a
  // number, it stays a number that compares equal to 1700000000.
  ASSERT_TRUE(list->SecretList[0].LastChangedDate);
  EXPECT_EQ(*list->SecretList[0].LastChangedDate, 1700000000);
  // 255 is the largest value an unsigned 8-bit integer holds, the other side of the 256 refused in
  // the table above. The custom field also shows that its name may be missing.
  auto bw = read_tool_output<BwItemFull>(R"({"id":"a","name":"A","fields":[{"type":255}]})", "bw output");
  ASSERT_TRUE(bw);
  // The list of custom fields is itself optional, since an item without it is accepted, hence the
  // dereference before the index.
  EXPECT_EQ((*bw->fields)[0].type, 255);
}

TEST(ToolOutput, SecretsNeverReachTheMessages) {
  // The marker stands in a value of the wrong type, beside the member that is wrong, before a
  // syntax error, in a string that never ends and as a bare word. A message may name the kind of
  // value and its place, but none of its content: a string given for type is reported as "invalid
  // type: string", not by its text.
  const std::vector<std::pair<Reader, std::string>> cases = {
      {op_item, R"({"id":"i","title":"T","fields":[{"id":"p","type":"CONCEALED","value":{"v":"s3cr3t-obj"}}]})"},
      {op_item, R"({"id":"i","title":"T","fields":[{"id":"p","type":"s3cr3t-type","value":["s3cr3t-arr"]}]})"},
      {bw_item, R"({"id":"a","name":"A","fields":[{"name":"n","value":"s3cr3t-v","type":"s3cr3t-t"}]})"},
      {bw_item, R"({"id":"a","name":"A","login":{"password":42,"username":"s3cr3t-u"}})"},
      {aws_value, R"({"Name":"n","SecretString":"s3cr3t-before" oops})"},
      {aws_value, R"({"Name":"n","SecretString":"{\"password\":\"s3cr3t-in\"}",)"},
      {aws_value, "{\"Name\":\"n\",\"SecretString\":\"s3cr3t-unterminated"},
      {aws_value, R"({"Name":"n","SecretString":s3cr3t})"},
      {aws_list, R"({"SecretList":[{"Name":"s3cr3t-n","ARN":7}]})"},
  };
  for (const auto& [read, text] : cases) {
    const std::string got = read(text);
    // Each text has to be refused. Were one accepted, the search below would look through the word
    // "ok" and prove nothing.
    EXPECT_NE(got, "ok") << text;
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace vellumdock::db::vaults
