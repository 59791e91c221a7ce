// The changelog against the HTTPS mock, through the headless driver: the document written anew,
// every malformed body refused with one text, any status accepted, and transport failures.
#include "invoke_fixture.hpp"
#include "support/https_mock.hpp"

namespace vellumdock::testing {
namespace {

// Runs the changelog fetch command through the headless driver against an HTTPS mock and compares
// its JSON answers with exact expected values. Each test registers replies on the mock, then calls
// the fetch helpers, which build the driver's arguments and requests and return its answers;
// afterwards some tests check what the mock recorded. The temporary directory and the environment
// are shared by the driver runs of one test, and the environment is filled during set-up, so
// set-up must finish before a fetch.
class ChangelogTest : public HttpsMockTest {
 protected:
  // A fatal assertion or skip in the base set-up only returns from that function, so it has to be
  // checked here before going on.
  void SetUp() override {
    HttpsMockTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    env = {{"PATH", "/usr/bin:/bin"}, {"HOME", ""}, {"VELLUMDOCK_DATA_DIR", (dir.path() / "data").string()}};
  }
  // An empty `url` means the mock's changelog address. For `ca`, "-" means the fixture's
  // `ca_file`, while an empty string leaves out `--changelog-ca` altogether. All `times` requests
  // go to one driver run.
  std::vector<Json> fetch(int times = 1, std::string url = "", std::string ca = "-") {
    if (url.empty()) url = mock->base_url() + "/changelog.json";
    std::vector<std::string> args{"--changelog-url", url};
    if (ca == "-") ca = ca_file;
    if (!ca.empty()) args.insert(args.end(), {"--changelog-ca", ca});
    // Parentheses matter: they make `times` copies of the request, where braces would list
    // elements.
    std::vector<Json> requests(static_cast<std::size_t>(times), Json{{"cmd", "fetch_changelog"}});
    return run_driver(dir.path(), env, args, requests).answers;
  }
  // With no answers this gives a null value, so the caller's comparison fails instead of indexing
  // an empty vector.
  Json fetch_one() {
    auto answers = fetch();
    return answers.empty() ? Json() : answers[0];
  }
  TempDir dir;
  std::map<std::string, std::string> env;
};

TEST_F(ChangelogTest, TheDocumentIsWrittenAnewInItsOrderWithoutExtraMembers) {
  // The entries cover members out of order, unknown members (`generated`, `tags`), a repeated id,
  // a date that is no date, and an image given, null and missing.
  mock->on("GET", "/changelog.json", {.body = R"({"generated":"x","entries":[
      {"body":"**New** grid","version":"v0.6.0","id":"b","date":"2025-03-01","image":"https://img/x.png","tags":["a"]},
      {"id":"a","version":"0.5.0","date":"not a date","body":" spaced ","image":null},
      {"id":"a","version":"0.4.0","date":"2024-01-01","body":""}]})"});
  const Json a = fetch_one();
  // Comparing the dumped text pins the member order too. The third entry had no image and gets
  // `"image":null`; the repeated id "a" and the spaces in " spaced " stay.
  EXPECT_EQ(a.dump(), R"({"ok":{"entries":[)"
                      R"({"id":"b","version":"v0.6.0","date":"2025-03-01","body":"**New** grid","image":"https://img/x.png"},)"
                      R"({"id":"a","version":"0.5.0","date":"not a date","body":" spaced ","image":null},)"
                      R"({"id":"a","version":"0.4.0","date":"2024-01-01","body":"","image":null}]}})");
  mock->on("GET", "/changelog.json", {.body = R"({"entries":[]})"});
  EXPECT_EQ(fetch_one(), ok(Json::parse(R"({"entries":[]})")));
  // One GET of the fixed path, without query or body.
  const auto seen = mock->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/changelog.json");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ChangelogTest, AnyMalformedBodyIsOneDecodingErrorWhateverTheStatus) {
  // A valid entry without an image, used both beside a bad one and as the accepted body under
  // status 500.
  const std::string entry = R"({"id":"a","version":"1","date":"d","body":"b"})";
  struct Case {
    std::string what;
    MockReply reply;
  };
  const std::vector<Case> cases = {
      {"no entries", {.body = R"({"items":[]})"}},
      {"entry without body", {.body = R"({"entries":[{"id":"a","version":"1","date":"d"}]})"}},
      {"numeric id", {.body = R"({"entries":[{"id":1,"version":"1","date":"d","body":"b"}]})"}},
      {"null version", {.body = R"({"entries":[{"id":"a","version":null,"date":"d","body":"b"}]})"}},
      {"numeric image", {.body = R"({"entries":[{"id":"a","version":"1","date":"d","body":"b","image":3}]})"}},
      {"entries an object", {.body = R"({"entries":{}})"}},
      {"text after the document", {.body = R"({"entries":[]} trailing)"}},
      {"two documents", {.body = R"({"entries":[]}{"entries":[]})"}},
      {"one bad entry among good ones", {.body = "{\"entries\":[" + entry + ",{\"id\":\"b\"}," + entry + "]}"}},
      {"an HTML 404 page", {.status = 404, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>Not Found</body></html>"}},
      {"empty body", {.status = 200, .body = ""}},
  };
  for (const auto& c : cases) {
    mock->on("GET", "/changelog.json", c.reply);
    EXPECT_EQ(fetch_one(), err("error decoding response body")) << c.what;
  }
  // A server error whose body is a valid document resolves with it.
  mock->on("GET", "/changelog.json", {.status = 500, .body = "{\"entries\":[" + entry + "]}  \n"});
  // The spaces and newline after the document do not spoil it, unlike the extra text in the cases
  // above, and the missing image comes back as null.
  EXPECT_EQ(fetch_one(), ok(Json::parse(R"({"entries":[{"id":"a","version":"1","date":"d","body":"b","image":null}]})")));
}

TEST_F(ChangelogTest, EachCallDownloadsAgainAndTransportFailuresNameTheAddress) {
  // Two replies for one path, served in turn: the first call gets the valid document, the second
  // the 503.
  mock->on("GET", "/changelog.json", {{.body = R"({"entries":[]})"}, {.status = 503, .body = "busy"}});
  const auto answers = fetch(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], ok(Json::parse(R"({"entries":[]})")));
  EXPECT_EQ(answers[1], err("error decoding response body"));
  EXPECT_EQ(mock->requests().size(), 2u);
  EXPECT_EQ(mock->handshakes(), 2u) << "no connection is shared between calls";

  // A closed port: the address in the text, nothing else.
  const std::string closed = "https://127.0.0.1:1/changelog.json";
  // Comparing the whole vector also checks that there is exactly one answer.
  EXPECT_EQ(fetch(1, closed), std::vector<Json>{err("error sending request for url (" + closed + ")")});
  // A server the trust store does not vouch for is not answered either.
  const auto untrusted = fetch(1, "", "");
  ASSERT_EQ(untrusted.size(), 1u);
  // Must be fatal, since `get<std::string>()` on the next check throws for a value that is not a
  // string.
  ASSERT_TRUE(untrusted[0]["err"].is_string()) << untrusted[0];
  EXPECT_TRUE(untrusted[0]["err"].get<std::string>().starts_with("error sending request for url (")) << untrusted[0];
  // Only https.
  const auto plain = fetch(1, "http://127.0.0.1:" + std::to_string(mock->port()) + "/changelog.json");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0]["err"].is_string()) << plain[0];
  // Still the two requests from the start of the test: neither the untrusted nor the plain http
  // attempt got a request through to the mock.
  EXPECT_EQ(mock->requests().size(), 2u);
}

TEST_F(ChangelogTest, RedirectsAreFollowedOverHttpsOnly) {
  mock->on("GET", "/changelog.json", {.status = 302, .headers = {{"Location", "/v2/changelog.json"}}});
  mock->on("GET", "/v2/changelog.json", {.body = R"({"entries":[]})"});
  EXPECT_EQ(fetch_one(), ok(Json::parse(R"({"entries":[]})")));
  // The path now redirects to itself, so following it can never reach a document and the call has
  // to end in an error.
  mock->on("GET", "/changelog.json", {.status = 302, .headers = {{"Location", "/changelog.json"}}});
  EXPECT_EQ(fetch_one(), err("error following redirect"));
}

}  // namespace
}  // namespace vellumdock::testing
