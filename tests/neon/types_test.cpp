// The Neon API records (reading and writing), connection-URI splitting, and the error texts
// with their conversion for the interface.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "commands/neon.hpp"
#include "neon/client.hpp"
#include "neon/types.hpp"

namespace vellumdock::neon {
namespace {

using namespace types;
using client::NeonApiError;

template <class T>
std::string read_error(std::string_view json) {
  auto r = codec::from_json_text<T>(json);
  return r ? std::string{} : r.error().message();
}

template <class T>
T read_ok(std::string_view json) {
  auto r = codec::from_json_text<T>(json);
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().message());
  return r ? *r : T{};
}

TEST(NeonRecords, AnswersFailOrReadByTheMissingAndNullRules) {
  struct Case {
    std::string_view what;
    std::string (*read)(std::string_view);
    std::string_view json;
    std::string_view error;  // empty: reads; else how the message starts
  };
  const Case cases[] = {
      {"branch with id and name only", read_error<BranchesResponse>, R"({"branches":[{"id":"b","name":"n"}]})", ""},
      {"protected null", read_error<BranchesResponse>, R"({"branches":[{"id":"b","name":"n","protected":null}]})",
       "invalid type: null, expected a boolean"},
      {"default null", read_error<BranchesResponse>, R"({"branches":[{"id":"b","name":"n","default":null}]})",
       "invalid type: null, expected a boolean"},
      {"protected as text", read_error<BranchesResponse>,
       R"({"branches":[{"id":"b","name":"n","protected":"yes"}]})", "invalid type: string"},
      {"branch name null", read_error<BranchesResponse>, R"({"branches":[{"id":"b","name":null}]})",
       "invalid type: null"},
      {"branch id a number", read_error<BranchesResponse>, R"({"branches":[{"id":7,"name":"n"}]})",
       "invalid type: integer"},
      {"branches null", read_error<BranchesResponse>, R"({"branches":null})", "invalid type: null"},
      {"branches missing", read_error<BranchesResponse>, R"({"pagination":{}})", "missing field `branches`"},
      {"branches empty", read_error<BranchesResponse>, R"({"branches":[]})", ""},
      {"branches a string", read_error<BranchesResponse>, R"({"branches":"b"})", "invalid type: string"},
      {"one project without region_id", read_error<ProjectsResponse>,
       R"({"projects":[{"id":"p1","name":"a","region_id":"r"},{"id":"p2","name":"b"}]})",
       "missing field `region_id`"},
      {"project region_id null", read_error<ProjectsResponse>,
       R"({"projects":[{"id":"p","name":"a","region_id":null}]})", "invalid type: null"},
      {"pagination a string", read_error<ProjectsResponse>, R"({"projects":[],"pagination":"c"})",
       "invalid type: string"},
      {"organizations missing", read_error<OrganizationsResponse>, R"({})", "missing field `organizations`"},
      {"organizations null", read_error<OrganizationsResponse>, R"({"organizations":null})", "invalid type: null"},
      {"organizations empty", read_error<OrganizationsResponse>, R"({"organizations":[]})", ""},
      {"org without name", read_error<OrganizationsResponse>, R"({"organizations":[{"id":"o"}]})",
       "missing field `name`"},
      {"auth without auth_data", read_error<AuthDetailsResponse>, R"({"account_id":"a","auth_method":"m"})", ""},
      {"auth without auth_method", read_error<AuthDetailsResponse>, R"({"account_id":"a","auth_data":"d"})",
       "missing field `auth_method`"},
      {"auth account_id null", read_error<AuthDetailsResponse>, R"({"account_id":null,"auth_method":"m"})",
       "invalid type: null"},
      {"project answer without project", read_error<ProjectResponse>, R"({"projects":{}})", "missing field `project`"},
      {"project null", read_error<ProjectResponse>, R"({"project":null})", "invalid type: null"},
      {"create answer branch null", read_error<CreateBranchResponse>, R"({"branch":null})", "invalid type: null"},
      {"uri missing", read_error<ConnectionUriResponse>, R"({"connection_uri":"x"})", "missing field `uri`"},
      {"repeated answer member", read_error<ConnectionUriResponse>, R"({"uri":"a","uri":"b"})",
       "duplicate field `uri`"},
      {"repeated branch member", read_error<BranchesResponse>, R"({"branches":[{"id":"a","name":"n","id":"b"}]})",
       "duplicate field `id`"},
      {"repeated optional member", read_error<BranchesResponse>,
       R"({"branches":[{"id":"a","name":"n","parent_id":null,"parent_id":"p"}]})", "duplicate field `parent_id`"},
      {"repeated list", read_error<ProjectsResponse>, R"({"projects":[],"projects":[]})", "duplicate field `projects`"},
      {"not an object", read_error<ProjectsResponse>, R"("projects")", "invalid type: string"},
      {"empty body", read_error<ProjectsResponse>, "", ""},  // checked below: a syntax error
      {"extra members everywhere", read_error<BranchesResponse>,
       R"({"branches":[{"id":"b","name":"n","extra":{"deep":[1,null]},"primary":true}],)"
       R"("pagination":{"cursor":"c","sort_by":"x"},"annotations":{"a":1}})",
       ""},
  };
  for (const auto& c : cases) {
    std::string error = c.read(c.json);
    if (c.what == std::string_view("empty body")) {
      EXPECT_FALSE(error.empty()) << c.what;
    } else if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.what;
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.what << ": " << error;
    }
  }
}

TEST(NeonRecords, ReadValuesKeepTextAsGivenAndTellOptionalFromDefault) {
  auto root = read_ok<BranchesResponse>(R"({"branches":[{"id":"br-1","name":"main"},)"
                                        R"({"id":"br-2","name":"dev","parent_id":null},)"
                                        R"({"id":"br-3","name":"x","parent_id":"br-1","parent_lsn":"0/1A2B",)"
                                        R"("protected":true,"default":true,"created_at":"2024-01-02T03:04:05Z",)"
                                        R"("expires_at":"not a time"}]})");
  ASSERT_EQ(root.branches.size(), 3u);
  EXPECT_EQ(root.branches[0], (NeonApiBranch{.id = "br-1", .name = "main"}));
  EXPECT_FALSE(root.branches[1].parent_id);  // null reads as missing
  EXPECT_EQ(root.branches[1], (NeonApiBranch{.id = "br-2", .name = "dev"}));
  const NeonApiBranch& full = root.branches[2];
  EXPECT_EQ(full.parent_id, "br-1");
  EXPECT_EQ(full.parent_lsn, "0/1A2B");
  EXPECT_TRUE(full.is_protected);
  EXPECT_TRUE(full.is_default);
  EXPECT_EQ(full.created_at, "2024-01-02T03:04:05Z");
  EXPECT_EQ(full.expires_at, "not a time");  // never parsed
  EXPECT_FALSE(root.pagination);

  auto projects = read_ok<ProjectsResponse>(R"({"projects":[{"id":"p","name":"ä ☃","region_id":"aws-us-east-2"},)"
                                            R"({"id":"q","name":"b","region_id":"r","org_id":"org-1"}],)"
                                            R"("pagination":null})");
  EXPECT_EQ(projects.projects[0].name, "ä ☃");
  EXPECT_FALSE(projects.projects[0].org_id);
  EXPECT_EQ(projects.projects[1].org_id, "org-1");
  EXPECT_FALSE(projects.pagination);
  auto empty_pagination = read_ok<ProjectsResponse>(R"({"projects":[],"pagination":{}})");
  ASSERT_TRUE(empty_pagination.pagination);
  EXPECT_FALSE(empty_pagination.pagination->cursor);
  auto null_cursor = read_ok<ProjectsResponse>(R"({"projects":[],"pagination":{"cursor":null}})");
  ASSERT_TRUE(null_cursor.pagination);
  EXPECT_FALSE(null_cursor.pagination->cursor);

  auto auth = read_ok<AuthDetailsResponse>(R"({"account_id":"a","auth_method":"api_key_org","auth_data":null})");
  EXPECT_FALSE(auth.auth_data);
}

TEST(NeonRecords, WrittenFormsHaveEveryMemberInOrderButTheBodyLeavesOutAMissingParent) {
  NeonApiBranch root{.id = "br-1", .name = "main"};
  EXPECT_EQ(codec::to_json(root),
            R"({"id":"br-1","name":"main","parent_id":null,"parent_lsn":null,"protected":false,"default":false,)"
            R"("created_at":null,"expires_at":null})");
  NeonApiBranch child{.id = "b", .name = "n", .parent_id = "br-1", .is_protected = true};
  EXPECT_EQ(read_ok<NeonApiBranch>(codec::to_json(child)), child);
  EXPECT_EQ(codec::to_json(NeonApiProject{.id = "p", .name = "n", .region_id = "r"}),
            R"({"id":"p","name":"n","region_id":"r","org_id":null})");
  EXPECT_EQ(codec::to_json(NeonApiOrg{.id = "o", .name = "Acme \"Inc\""}), R"({"id":"o","name":"Acme \"Inc\""})");

  EXPECT_EQ(codec::to_json(BranchBody{.name = "n"}), R"({"name":"n"})");
  EXPECT_EQ(codec::to_json(CreateBody{{"n", "p"}, {{"read_write"}}}),
            R"({"branch":{"name":"n","parent_id":"p"},"endpoints":[{"type":"read_write"}]})");

  ResolvedBranchCredentials creds{.host = "h", .port = 5433, .user = "u", .password = "pw", .database = "d"};
  EXPECT_EQ(codec::to_json(creds), R"({"host":"h","port":5433,"user":"u","password":"pw","database":"d","sslMode":null})");
  creds.ssl_mode = "require";
  EXPECT_EQ(codec::to_json(creds),
            R"({"host":"h","port":5433,"user":"u","password":"pw","database":"d","sslMode":"require"})");
}

TEST(NeonConnectionUri, SplitsIntoCredentialsOrFailsAtTheFirstMissingPart) {
  struct Case {
    std::string_view uri;
    ResolvedBranchCredentials want;  // when error is empty
    std::string_view error = {};     // the Malformed message, or how it starts
  };
  using C = ResolvedBranchCredentials;
  const Case cases[] = {
      {"postgresql://alex:AbC123dEf@ep-cool-darkness-123456.us-east-2.aws.neon.tech/neondb?sslmode=require",
       C{"ep-cool-darkness-123456.us-east-2.aws.neon.tech", 5432, "alex", "AbC123dEf", "neondb", "require"}},
      {"postgres://u:p@h:6543/db", C{"h", 6543, "u", "p", "db", "require"}},
      {"postgres://u:p@h/db?channel_binding=require&sslmode=verify-full&sslmode=disable",
       C{"h", 5432, "u", "p", "db", "verify-full"}},
      {"postgres://u:p@h/db?sslmode=a+b%21", C{"h", 5432, "u", "p", "db", "a b!"}},
      {"postgres://u:p@h/db?SSLMODE=disable&ssl%6Dode=allow", C{"h", 5432, "u", "p", "db", "allow"}},
      {"postgres://us%20er:p%40ss%3Aw%2Fd@h/my%2Fdb/ignored", C{"h", 5432, "us er", "p@ss:w/d", "my%2Fdb", "require"}},
      {"postgres://%FF:%C3%A9@h/db", C{"h", 5432, "\uFFFD", "\u00e9", "db", "require"}},
      {"anything://u:p@127.0.0.1/db", C{"127.0.0.1", 5432, "u", "p", "db", "require"}},
      {"postgres://:p@h/db", C{"h", 5432, "", "p", "db", "require"}},
      {"postgres://u@h/db", {}, "connection uri missing password"},
      {"postgres://u@h", {}, "connection uri missing password"},
      {"postgres://h/db", {}, "connection uri missing password"},
      {"postgres://u:@h/db", {}, "connection uri missing password"},
      {"postgres://u:p@h/", {}, "connection uri missing database"},
      {"postgres://u:p@h", {}, "connection uri missing database"},
      {"postgres://u:p@h//db", {}, "connection uri missing database"},
      {"postgres://u:p@/db", {}, "connection uri missing host"},
      {"mailto:u@h", {}, "connection uri missing host"},
      {"postgres://u:p@h:99999/db", {}, "connection uri: "},
      {"not a uri", {}, "connection uri: "},
      {"", {}, "connection uri: "},
      {"postgres://u:p%zz@h/db", {}, "connection uri: "},
  };
  for (const auto& c : cases) {
    auto got = client::parse_postgres_uri(c.uri);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.uri << ": " << got.error().display();
      EXPECT_EQ(*got, c.want) << c.uri;
      continue;
    }
    ASSERT_FALSE(got) << c.uri;
    const auto* m = got.error().get_if<NeonApiError::Malformed>();
    ASSERT_NE(m, nullptr) << c.uri;
    EXPECT_TRUE(m->message.starts_with(c.error)) << c.uri << ": " << m->message;
    if (c.error.ends_with(' ')) {
      EXPECT_GT(m->message.size(), c.error.size()) << c.uri;  // the parser's text
    }
  }
  EXPECT_EQ(client::parse_postgres_uri("postgres://u@h/db").error().display(),
            "neon api: malformed response \u2014 connection uri missing password");
}

TEST(NeonApiErrors, DisplayAndInterfaceFormOfEveryKind) {
  struct Case {
    NeonApiError error;
    std::string display;
    std::string interface_message;
  };
  const Case cases[] = {
      {NeonApiError::Unauthorized{}, "neon api: unauthorized (check your API key)",
       "Invalid parameter: neon: unauthorized"},
      {NeonApiError::NotFound{"{\"message\":\"gone\"}"}, "neon api: resource not found",
       "Invalid parameter: neon: not found"},
      {NeonApiError::RateLimited{}, "neon api: rate limited", "Invalid parameter: neon api: rate limited"},
      {NeonApiError::Server{503}, "neon api: server error (503)", "Invalid parameter: neon api: server error (503)"},
      {NeonApiError::Transport{"builder error"}, "neon api: builder error", "Invalid parameter: neon api: builder error"},
      {NeonApiError::Malformed{"error decoding response body"},
       "neon api: malformed response \u2014 error decoding response body",
       "Invalid parameter: neon api: malformed response \u2014 error decoding response body"},
      {NeonApiError::Other{"keychain: no entry"}, "neon api: keychain: no entry",
       "Invalid parameter: neon api: keychain: no entry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    AppError e = commands::neon::api_err(c.error);
    EXPECT_EQ(e.kind_name(), "InvalidParameter") << c.display;
    EXPECT_EQ(e.user_message(), c.interface_message);
  }
  EXPECT_EQ(commands::neon::api_err(NeonApiError::Unauthorized{}).wire_json(),
            R"({"kind":"InvalidParameter","message":"Invalid parameter: neon: unauthorized"})");
}

TEST(NeonApiErrors, ScopedProjectIdComesOnlyFromTheMessageOfANotFound) {
  struct Case {
    NeonApiError error;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {NeonApiError::NotFound{R"({"message":"not allowed: subject_project_id:\"abc\" only"})"}, "abc"},
      {NeonApiError::NotFound{R"({"message":"a subject_project_id:\"\" b"})"}, ""},
      {NeonApiError::NotFound{R"({"message":"subject_project_id:\"x\" and subject_project_id:\"y\""})"}, "x"},
      {NeonApiError::NotFound{R"({"message":"subject_project_id:\"unterminated"})"}, std::nullopt},
      {NeonApiError::NotFound{R"({"message":"subject_project_id:abc"})"}, std::nullopt},
      {NeonApiError::NotFound{R"({"detail":"subject_project_id:\"abc\""})"}, std::nullopt},
      {NeonApiError::NotFound{R"({"message":{"text":"subject_project_id:\"abc\""}})"}, std::nullopt},
      {NeonApiError::NotFound{R"(["subject_project_id:\"abc\""])"}, std::nullopt},
      {NeonApiError::NotFound{R"(subject_project_id:"abc")"}, std::nullopt},
      {NeonApiError::NotFound{""}, std::nullopt},
      {NeonApiError::Other{R"(404 Not Found: {"message":"subject_project_id:\"abc\""})"}, std::nullopt},
      {NeonApiError::Unauthorized{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.scoped_project_id(), c.id) << c.error.display();
}

TEST(NeonUrls, IdsStayOneSegmentAndQueriesAreFormEncodedInOrder) {
  EXPECT_EQ(client::path_segment("a/../b"), "a%2F..%2Fb");
  EXPECT_EQ(client::path_segment(".."), "%2E%2E");
  EXPECT_EQ(client::path_segment("."), "%2E");
  EXPECT_EQ(client::path_segment("br-x?y#z%"), "br-x%3Fy%23z%25");
  EXPECT_EQ(client::path_segment("polished-moon-123456"), "polished-moon-123456");

  client::NeonClient c("k", client::Endpoint{"https://127.0.0.1:9/api/v2", ""});
  auto url = c.url("/projects/" + client::path_segment("a/b") + "/branches");
  ASSERT_TRUE(url);
  client::add_query(*url, "limit", "100");
  client::add_query(*url, "cursor", "a b&c=d+e/é");
  EXPECT_EQ(url->buffer(), "https://127.0.0.1:9/api/v2/projects/a%2Fb/branches?limit=100&cursor=a+b%26c%3Dd%2Be%2F%C3%A9");
  EXPECT_EQ(url->encoded_path(), "/api/v2/projects/a%2Fb/branches");

  client::NeonClient product("k");
  EXPECT_EQ(product.base_url(), "https://console.neon.tech/api/v2");
  auto bad = c.url(" spaces are no url");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().get_if<NeonApiError::Other>(), nullptr);
  EXPECT_TRUE(bad.error().display().starts_with("neon api: bad url: ")) << bad.error().display();
}

}  // namespace
}  // namespace vellumdock::neon
