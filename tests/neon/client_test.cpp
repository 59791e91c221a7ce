// The Neon client against the local HTTPS mock: status mapping, transport failures, headers,
// the per-answer log record, paging, project discovery, branch calls and redirects.
// The logging pipeline is process-wide, so this group runs in a binary of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/neon.hpp"
#include "support/https_mock.hpp"
#include "logging.hpp"
#include "neon/client.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "support/test_env.hpp"

namespace vellumdock::neon::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::MockReply;
using testing::MockRequest;
using testing::closed_port;
using Kind = NeonApiError::Kind;

// Scripts replies on a local HTTPS mock, runs the client's coroutines to their end and judges each
// call by three things: the returned value or error, the requests the mock received, and the
// records written to the log. The log pipeline is installed once before the first test and its
// file is shared by all of them, so each test notes how many records exist at its start and looks
// at the later ones. Within a test, mock->clear() separates one step's requests from the next.
constexpr std::string_view key = "nk_live_S3CRET_key_0123456789";

// The log file of this process's pipeline (installed once, at info).
class LogFile : public ::testing::Environment {
 public:
  // The environment is prepared before init_logging(), which has to find the data directory there.
  // The process id in the name keeps runs at the same time out of each other's files.
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt::format("vd-neon-client-{}", ::getpid());
    fs::create_directories(dir);
    ::setenv("VELLUMDOCK_DATA_DIR", dir.c_str(), 1);
    ::unsetenv("VELLUMDOCK_LOG");
    auto installed = logging::init_logging();
    // A fatal failure in a global environment keeps googletest from running the tests, which could
    // not check their log records anyway.
    ASSERT_TRUE(installed) << installed.error();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Flushes first, so that records still held by the pipeline are in the file when it is read. The
  // directory can be read at any time between SetUp and TearDown.
  static std::string text() {
    logging::flush();
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir / "logs")) {
      std::ifstream in(entry.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // The "neon::api" records, oldest first.
  static std::vector<Json> api_records() {
    std::vector<Json> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      // Each line must be a complete JSON object; anything else would make the parser throw. The
      // ordered JSON type keeps the fields as they were written, which the field order check
      // relies on.
      Json j = Json::parse(line);
      if (j["target"] == "neon::api") out.push_back(std::move(j));
    }
    return out;
  }

  // Static because the static readers need it. SetUp fills it when the test program starts its
  // run.
  static inline fs::path dir;
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. Googletest takes ownership of the object and deletes it, so nothing here may do so.
const auto* const log_file = ::testing::AddGlobalTestEnvironment(new LogFile);

// Blocks the calling thread until the coroutine has finished and returns its result, so the tests
// can be written as plain sequential code.
template <class T>
T run(boost::asio::awaitable<T> op) {
  return runtime::block_on(std::move(op));
}

// Without an organisation the "org_id" key is left out, not set to null. The discovery test
// depends on this to see where the client fills it in. Doubled braces are fmt's way to write one
// brace.
std::string project_json(std::string_view id, std::optional<std::string_view> org = std::nullopt) {
  return org ? fmt::format(R"({{"id":"{}","name":"n-{}","region_id":"aws-us-east-2","org_id":"{}"}})", id, id, *org)
             : fmt::format(R"({{"id":"{}","name":"n-{}","region_id":"aws-us-east-2"}})", id, id);
}

// Joins the items with commas. Without a cursor there is no "pagination" member at all, whereas
// branches_page() then gives an empty one, so both forms of a last page are exercised.
std::string projects_page(std::vector<std::string> items, std::optional<std::string_view> cursor = std::nullopt) {
  std::string list;
  for (const auto& i : items) list += (list.empty() ? "" : ",") + i;
  return cursor ? fmt::format(R"({{"projects":[{}],"pagination":{{"cursor":"{}"}}}})", list, *cursor)
                : fmt::format(R"({{"projects":[{}]}})", list);
}

// Makes consecutive branches, so (0, 100) gives br-0 to br-99. The "extra" member is one the
// client must tolerate without failing to decode the page.
std::string branches_page(std::size_t first, std::size_t count, std::optional<std::string_view> cursor) {
  std::string list;
  for (std::size_t i = first; i < first + count; ++i) {
    list += fmt::format(R"({}{{"id":"br-{}","name":"b{}","parent_id":"br-0","protected":false,"extra":[1]}})",
                        i == first ? "" : ",", i, i);
  }
  return cursor ? fmt::format(R"({{"branches":[{}],"pagination":{{"cursor":"{}"}}}})", list, *cursor)
                : fmt::format(R"({{"branches":[{}],"pagination":{{}}}})", list);
}

// Turns projects into short text such as "q@o1", or "p1" when there is no organisation, so that
// ids, organisations and order are compared together.
std::vector<std::string> ids(const std::vector<NeonApiProject>& projects) {
  std::vector<std::string> out;
  for (const auto& p : projects) out.push_back(p.id + (p.org_id ? "@" + *p.org_id : ""));
  return out;
}

// The target includes the query, so comparing this list checks the method, path, parameters and
// order of the requests at once.
std::vector<std::string> targets(const std::vector<MockRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.target);
  return out;
}

class NeonClientTest : public testing::HttpsMockTest {
 protected:
  // Each call makes a new client that trusts the mock's certificate through ca_file. Tests that
  // count connections use this to begin without an open one.
  NeonClient client(std::string api_key = std::string(key)) const {
    return NeonClient(std::move(api_key), Endpoint{mock->base_url() + "/api/v2", ca_file});
  }
  std::size_t records_before = 0;
  // The base class starts the mock and must run first. The count taken afterwards marks the
  // records left by earlier tests in the shared log.
  void SetUp() override {
    HttpsMockTest::SetUp();
    records_before = LogFile::api_records().size();
  }
  std::vector<Json> new_records() const {
    auto all = LogFile::api_records();
    // Skips the records that were there before the test. The minimum keeps the start from passing
    // the end if the log should hold fewer records than were counted.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(records_before, all.size())), all.end()};
  }
};

// ── Statuses ────────────────────────────────────────────────────────────────────────────────

TEST_F(NeonClientTest, StatusesMapToErrorsTextsAndLogLevels) {
  // In this raw string the backslashes belong to the JSON. Once it is decoded, the message
  // contains subject_project_id:"abc".
  const std::string scoped = R"({"message":"project-scoped key: subject_project_id:\"abc\" only"})";
  // One reply and what it must become in three places: the client's error, the text shown by the
  // interface and the log. `scoped_id` comes last with a default, so most rows can leave it out.
  struct Row {
    MockReply reply;
    Kind kind;
    std::string display;
    std::string interface_message;  // api_err(...).user_message()
    std::string level;              // of the one record
    std::optional<std::string> scoped_id = std::nullopt;
  };
  const std::string unauthorized = "neon api: unauthorized (check your API key)";
  const std::string not_found = "neon api: resource not found";
  // A body that would hold the call for 16 s shows that it is not read.
  const auto stalled = 16000ms;
  // 401 and 403 share one kind, 429 has its own, and 500 to 599 are server errors. Other statuses
  // quote their body after the status text, or after a placeholder when the number has none. The
  // project id of a 404 is taken from the "message" member only: the same text under "detail"
  // gives none, and empty quotes give an empty id, not an absent one. A 200 or 204 that cannot be
  // decoded is malformed but logged at INFO, because the level follows the status.
  const Row rows[] = {
      {{.status = 401, .body = "no", .body_delay = stalled}, Kind::Unauthorized, unauthorized,
       "Invalid parameter: neon: unauthorized", "WARN"},
      {{.status = 403, .body = "no"}, Kind::Unauthorized, unauthorized, "Invalid parameter: neon: unauthorized", "WARN"},
      {{.status = 404}, Kind::NotFound, not_found, "Invalid parameter: neon: not found", "WARN"},
      {{.status = 404, .body = "<html>gone</html>"}, Kind::NotFound, not_found, "Invalid parameter: neon: not found",
       "WARN"},
      {{.status = 404, .body = scoped}, Kind::NotFound, not_found, "Invalid parameter: neon: not found", "WARN", "abc"},
      {{.status = 404, .body = R"({"detail":"subject_project_id:\"abc\""})"}, Kind::NotFound, not_found,
       "Invalid parameter: neon: not found", "WARN"},
      {{.status = 404, .body = R"({"message":"subject_project_id:\"\""})"}, Kind::NotFound, not_found,
       "Invalid parameter: neon: not found", "WARN", ""},
      {{.status = 418, .body = "x"}, Kind::Other, "neon api: 418 I'm a teapot: x",
       "Invalid parameter: neon api: 418 I'm a teapot: x", "WARN"},
      {{.status = 499, .body = "y"}, Kind::Other, "neon api: 499 <unknown status code>: y",
       "Invalid parameter: neon api: 499 <unknown status code>: y", "WARN"},
      {{.status = 400, .body = "{\"message\":\"bad\"}"}, Kind::Other, "neon api: 400 Bad Request: {\"message\":\"bad\"}",
       "Invalid parameter: neon api: 400 Bad Request: {\"message\":\"bad\"}", "WARN"},
      {{.status = 302, .body = "no location"}, Kind::Other, "neon api: 302 Found: no location",
       "Invalid parameter: neon api: 302 Found: no location", "INFO"},
      {{.status = 429, .body = "slow down", .body_delay = stalled}, Kind::RateLimited, "neon api: rate limited",
       "Invalid parameter: neon api: rate limited", "WARN"},
      {{.status = 500}, Kind::Server, "neon api: server error (500)", "Invalid parameter: neon api: server error (500)",
       "WARN"},
      {{.status = 503, .body = "down", .body_delay = stalled}, Kind::Server, "neon api: server error (503)",
       "Invalid parameter: neon api: server error (503)", "WARN"},
      {{.status = 599}, Kind::Server, "neon api: server error (599)", "Invalid parameter: neon api: server error (599)",
       "WARN"},
      {{.status = 200}, Kind::Malformed, "neon api: malformed response \u2014 error decoding response body",
       "Invalid parameter: neon api: malformed response \u2014 error decoding response body", "INFO"},
      {{.status = 200, .body = R"({"account_id":"a"})"}, Kind::Malformed,
       "neon api: malformed response \u2014 error decoding response body",
       "Invalid parameter: neon api: malformed response \u2014 error decoding response body", "INFO"},
      {{.status = 204}, Kind::Malformed, "neon api: malformed response \u2014 error decoding response body",
       "Invalid parameter: neon api: malformed response \u2014 error decoding response body", "INFO"},
  };
  NeonClient c = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    // A later reply for the same path takes the place of the earlier one, so each row sets the
    // answer for the next call.
    mock->on("GET", "/api/v2/auth", row.reply);
    // Counted anew for each row, since the previous rows have added records of their own.
    const auto before = LogFile::api_records().size();
    const auto started = std::chrono::steady_clock::now();
    auto got = run(c.auth_details());
    // The stalled replies hold their body back for 16 seconds. Finishing within 5 shows that 401,
    // 429 and 503 are decided from the status alone.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), row.kind);
    EXPECT_EQ(got.error().display(), row.display);
    EXPECT_EQ(commands::neon::api_err(got.error()).user_message(), row.interface_message);
    EXPECT_EQ(got.error().scoped_project_id(), row.scoped_id);
    if (row.kind == Kind::Server) {
      EXPECT_EQ(got.error().get_if<NeonApiError::Server>()->status, row.reply.status);
    }
    auto records = LogFile::api_records();
    // This has to be fatal, because the next line takes the last record of the list.
    ASSERT_EQ(records.size(), before + 1);
    const Json& r = records.back();
    EXPECT_EQ(r["level"], row.level);
    EXPECT_EQ(r["fields"]["status"], row.reply.status);
  }

  // The reply has no "auth_data", which must be accepted and leave that member empty.
  mock->on("GET", "/api/v2/auth", {.status = 200, .body = R"({"account_id":"u-1","auth_method":"api_key_user"})"});
  auto ok = run(c.auth_details());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->account_id, "u-1");
  EXPECT_FALSE(ok->auth_data);
}

TEST_F(NeonClientTest, EachAnswerLogsOneRecordWithItsFieldsInOrderAndNoQuery) {
  // The delay of 120 ms gives the logged duration a known lower bound.
  mock->on("GET", "/api/v2/projects", {.body = projects_page({project_json("p")}), .delay = 120ms});
  mock->on("GET", "/api/v2/projects/gone", {.status = 404, .body = "{}"});
  NeonClient c = client();
  ASSERT_TRUE(run(c.list_projects("org-1")));
  EXPECT_FALSE(run(c.get_project("gone")));
  auto records = new_records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r["fields"]["message"], "neon api");
    std::vector<std::string> names;
    for (const auto& [name, value] : r["fields"].items()) names.push_back(name);
    // The names are gathered in the order they stand in the record, so a reordered, missing or
    // additional field fails here.
    EXPECT_EQ(names, (std::vector<std::string>{"message", "method", "path", "status", "duration_ms"}));
    EXPECT_EQ(r["fields"]["method"], "GET");
  }
  EXPECT_EQ(records[0]["level"], "INFO");
  // The request carried a limit and an organisation in its query, and the logged path must end
  // before it.
  EXPECT_EQ(records[0]["fields"]["path"], "/api/v2/projects");
  EXPECT_EQ(records[0]["fields"]["status"], 200);
  // The duration includes the wait for the answer, so it cannot be below the scripted delay. The
  // upper bound is wide to leave room for a busy machine.
  EXPECT_GE(records[0]["fields"]["duration_ms"].get<std::uint64_t>(), 120u);
  EXPECT_LT(records[0]["fields"]["duration_ms"].get<std::uint64_t>(), 5000u);
  EXPECT_EQ(records[1]["level"], "WARN");
  EXPECT_EQ(records[1]["fields"]["path"], "/api/v2/projects/gone");
  EXPECT_EQ(records[1]["fields"]["status"], 404);
}

// ── Transport ───────────────────────────────────────────────────────────────────────────────

TEST_F(NeonClientTest, UnansweredRequestsFailAsTransportAndLogNothing) {
  // The mock is ready to answer correctly, so the failures below come from the connection and not
  // from a missing reply.
  mock->on("GET", "/api/v2/auth", {.body = R"({"account_id":"a","auth_method":"m"})"});
  const std::uint16_t port = closed_port();
  // Nothing listens on this port, so the connection itself is refused.
  NeonClient refused(std::string(key), Endpoint{fmt::format("https://127.0.0.1:{}/api/v2", port), ca_file});
  // With an empty CA file the system's certificates are used. They do not include the mock's, so
  // the TLS handshake must fail.
  NeonClient untrusting(std::string(key), Endpoint{mock->base_url() + "/api/v2", ""});  // the system store
  struct Case {
    const NeonClient* client;
    std::string display;
  };
  const Case cases[] = {
      {&refused, fmt::format("neon api: error sending request for url (https://127.0.0.1:{}/api/v2/auth)", port)},
      {&untrusting, fmt::format("neon api: error sending request for url ({}/api/v2/auth)", mock->base_url())},
  };
  for (const auto& c : cases) {
    auto got = run(c.client->auth_details());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Transport);
    // Both causes give the same wording with the requested URL and without the underlying reason,
    // so a refused port and an unknown certificate look alike to the caller.
    EXPECT_EQ(got.error().display(), c.display);
    EXPECT_EQ(commands::neon::api_err(got.error()).user_message(), "Invalid parameter: " + c.display);
  }
  // The mock saw the handshake fail and received no request, so the key did not leave the client
  // on that connection.
  EXPECT_TRUE(mock->wait_failed_handshakes(1));
  EXPECT_TRUE(mock->requests().empty());

  // A key that cannot be a header value is refused before anything is sent.
  for (std::string bad : {std::string("nk_a\r\nX-Injected: 1"), std::string("nk_a\nb"), std::string("nk_a\0b", 6),
                          std::string("nk_a\rb"), std::string("nk_\x7f")}) {
    // A line break in a header value would begin a new header, and NUL and DEL are control
    // characters. The explicit length of 6 keeps the NUL and the "b" after it in the third key.
    auto got = run(client(bad).auth_details());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Transport);
    EXPECT_EQ(got.error().display(), "neon api: builder error");
    // Deleting sends fewer headers than reading, so it is checked separately that the same refusal
    // covers it.
    auto deleted = run(client(bad).delete_branch("p", "b"));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().display(), "neon api: builder error");
  }
  EXPECT_TRUE(mock->requests().empty());
  // No handshake has completed, so the unusable keys were refused before a connection was made.
  EXPECT_EQ(mock->handshakes(), 0u);
  // A record stands for an answered request. None of these calls got a status, so none is logged.
  EXPECT_TRUE(new_records().empty());
}

TEST_F(NeonClientTest, AnAnswerLaterThanFifteenSecondsTimesOut) {
  // The reply comes after 16 seconds, one second past the client's limit, so the limit must end
  // the call first.
  mock->on("GET", "/api/v2/auth", {.body = R"({"account_id":"a","auth_method":"m"})", .delay = 16000ms});
  const auto started = std::chrono::steady_clock::now();
  auto got = run(client().auth_details());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            fmt::format("neon api: error sending request for url ({}/api/v2/auth)", mock->base_url()));
  // The lower bound leaves 100 ms for timer rounding. The upper bound lies before the moment of
  // the late reply, so a call that had simply waited for it would not pass.
  EXPECT_GE(took, 14900ms);
  EXPECT_LT(took, 15900ms);
  EXPECT_TRUE(new_records().empty());

  // The limit also covers the body.
  mock->on("GET", "/api/v2/auth", {.body = R"({"account_id":"a","auth_method":"m"})", .body_delay = 16000ms});
  // Here the status line arrives at once and the body is late. The call therefore fails as
  // malformed, not as a transport error, and it leaves a record, unlike the first call.
  got = run(client().auth_details());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Malformed);
  EXPECT_EQ(new_records().size(), 1u);  // the status line was answered
}

// ── Headers and paths ───────────────────────────────────────────────────────────────────────

TEST_F(NeonClientTest, HeadersCarryTheKeyOnlyAsBearerAndIdsStayOneSegment) {
  // A slash inside an id is sent as %2F, so "a/../b" stays one segment. An id of ".." has its dots
  // encoded too, because a plain dot segment would be resolved away and the call would reach a
  // different path. "?" becomes %3F, as it would otherwise begin the query.
  mock->on("GET", "/api/v2/projects/a%2F..%2Fb/branches", {.body = branches_page(0, 1, std::nullopt)});
  mock->on("DELETE", "/api/v2/projects/a%2F..%2Fb/branches/%2E%2E", MockReply{.status = 204});
  mock->on("POST", "/api/v2/projects/p%3Fq/branches",
           {.status = 201, .body = R"({"branch":{"id":"br-new","name":"n"},"endpoints":[]})"});
  NeonClient c = client();
  ASSERT_TRUE(run(c.list_branches("a/../b")));
  ASSERT_TRUE(run(c.delete_branch("a/../b", "..")));
  ASSERT_TRUE(run(c.create_branch("p?q", "n", std::nullopt)));

  auto seen = mock->requests();
  ASSERT_EQ(seen.size(), 3u);
  // The paths are compared in their encoded form, since decoding them would hide the difference
  // being tested.
  EXPECT_EQ(seen[0].path, "/api/v2/projects/a%2F..%2Fb/branches");
  EXPECT_EQ(seen[1].path, "/api/v2/projects/a%2F..%2Fb/branches/%2E%2E");
  EXPECT_EQ(seen[2].path, "/api/v2/projects/p%3Fq/branches");
  const std::string bearer = "Bearer " + std::string(key);
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), bearer) << r.method;
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // A request without a body names no content type; the POST below does.
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_EQ(seen[2].header("Accept"), "application/json");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  // DELETE: the Authorization header and nothing of ours beside it.
  EXPECT_FALSE(seen[1].header("Accept"));
  EXPECT_FALSE(seen[1].header("Content-Type"));
  // Checking each received header against a list of two also catches a default header that the
  // HTTP library might add.
  for (const auto& [name, value] : seen[1].headers) {
    EXPECT_TRUE(name == "Host" || name == "Authorization") << name << ": " << value;
  }
  // The key belongs in the Authorization header and must not appear in a path or query.
  for (const auto& r : seen) EXPECT_EQ(r.target.find(key), std::string::npos);
}

TEST_F(NeonClientTest, TheKeyAppearsInNoRecordErrorOrUrl) {
  const std::uint16_t port = closed_port();
  // The replies cover a success, a 404, a server error, an unlisted status and a body that cannot
  // be decoded, so the key is looked for in the output of different error paths.
  mock->on("GET", "/api/v2/projects", {.body = projects_page({project_json("p")})});
  mock->on("GET", "/api/v2/projects/x", {.status = 404, .body = R"({"message":"no"})"});
  mock->on("GET", "/api/v2/users/me/organizations", {.status = 500, .body = "boom"});
  mock->on("GET", "/api/v2/auth", {.status = 418, .body = "teapot"});
  mock->on("POST", "/api/v2/projects/p/branches", {.status = 200, .body = "{"});
  NeonClient c = client();
  std::vector<std::string> texts;
  // Keeps the display text and the JSON sent to the interface of each failed call. It is generic
  // because the calls return different result types, and a success adds nothing.
  auto note = [&](const auto& result) {
    if (!result) texts.push_back(result.error().display() + commands::neon::api_err(result.error()).wire_json());
  };
  note(run(c.list_projects(std::nullopt)));
  note(run(c.get_project("x")));
  note(run(c.list_organizations()));
  note(run(c.auth_details()));
  note(run(c.create_branch("p", "n", "parent")));
  note(run(c.list_all_projects()));
  note(run(NeonClient(std::string(key), Endpoint{fmt::format("https://127.0.0.1:{}/api/v2", port), ca_file})
               .list_branches("p")));
  // Seven calls are made and the first succeeds, so six texts are expected. Without this count the
  // search below could pass on an empty list.
  EXPECT_EQ(texts.size(), 6u);
  for (const auto& t : texts) EXPECT_EQ(t.find(key), std::string::npos) << t;
  for (const auto& r : mock->requests()) EXPECT_EQ(r.target.find(key), std::string::npos) << r.target;
  // The first five calls each get an answer and the listing of all projects gets at least one. The
  // last call reaches a closed port and is not logged.
  EXPECT_GE(new_records().size(), 6u);
  const std::string log = LogFile::text();
  // Shows that the log was really read and holds the client's records, since a search in an empty
  // text would find no key either.
  EXPECT_NE(log.find("neon::api"), std::string::npos);
  EXPECT_EQ(log.find(key), std::string::npos);
  // The middle of the key is searched for as well, so a shortened or partly masked key that still
  // shows it would be noticed.
  EXPECT_EQ(log.find("S3CRET"), std::string::npos);
}

// ── Paging ──────────────────────────────────────────────────────────────────────────────────

TEST_F(NeonClientTest, PagingFollowsCursorsUpToFiftyPagesInQueryOrder) {
  NeonClient c = client();
  // No pagination: one request.
  mock->on("GET", "/api/v2/projects", {.body = projects_page({project_json("p1"), project_json("p2")})});
  auto one = run(c.list_projects("org 1/x"));
  ASSERT_TRUE(one);
  EXPECT_EQ(ids(*one), (std::vector<std::string>{"p1", "p2"}));
  auto seen = mock->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The query is form-encoded: the space in "org 1/x" becomes "+" and the slash becomes %2F. The
  // limit comes before the organisation.
  EXPECT_EQ(seen[0].query, "limit=100&org_id=org+1%2Fx");

  // A cursor on every page (the same one each time): exactly 50 requests, 5000 items, success.
  mock->clear();
  // The mock gives this same page each time, cursor included, so the listing would not end without
  // a limit on pages.
  mock->on("GET", "/api/v2/projects/pr-1/branches", {.body = branches_page(0, 100, "c&1")});
  auto all = run(client().list_branches("pr-1"));  // a fresh client: its own connection
  ASSERT_TRUE(all) << all.error().display();
  // 50 pages of 100 branches make 5000. Reaching the page limit returns what was read and is not
  // an error.
  EXPECT_EQ(all->size(), 5000u);
  seen = mock->requests();
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen[0].query, "limit=100");
  // The cursor is added from the second request on, with its "&" encoded as %26 so that it does
  // not split the query.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].query, "limit=100&cursor=c%261") << i;
  EXPECT_EQ(mock->handshakes(), 1u);  // one connection for the whole listing

  // An empty page with a cursor goes on; items keep the answer order.
  mock->clear();
  // Several replies for one target are used in turn. The first page is empty but has a cursor, so
  // the listing must go on. The last has a null cursor, which ends it just as a missing one does.
  mock->on("GET", "/api/v2/projects",
           {{.body = projects_page({}, "c1")},
            {.body = projects_page({project_json("a"), project_json("b")}, "c2")},
            {.body = R"({"projects":[)" + project_json("c") + R"(],"pagination":{"cursor":null}})"}});
  auto three = run(c.list_projects("o"));
  ASSERT_TRUE(three);
  EXPECT_EQ(ids(*three), (std::vector<std::string>{"a", "b", "c"}));  // org_id is not filled in here
  EXPECT_EQ(targets(mock->requests()),
            (std::vector<std::string>{"GET /api/v2/projects?limit=100&org_id=o",
                                      "GET /api/v2/projects?limit=100&org_id=o&cursor=c1",
                                      "GET /api/v2/projects?limit=100&org_id=o&cursor=c2"}));

  // A failing page fails the listing; nothing read before survives.
  mock->clear();
  // The project on the third page has no region_id, so that page cannot be decoded, although its
  // status is 200.
  mock->on("GET", "/api/v2/projects",
           {{.body = projects_page({project_json("a")}, "c1")},
            {.body = projects_page({project_json("b")}, "c2")},
            {.status = 200, .body = projects_page({R"({"id":"x","name":"no region"})"})}});
  auto broken = run(c.list_projects(std::nullopt));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "neon api: malformed response \u2014 error decoding response body");
  // The third page is asked for and not tried again, and the projects of the first two are not
  // returned.
  EXPECT_EQ(mock->requests().size(), 3u);
}

TEST_F(NeonClientTest, AListingWhoseCallerStopsWaitingEndsBeforeItsNextPage) {
  // Every page has a cursor; the first answers late, after its caller (and the client) are gone.
  mock->on("GET", "/api/v2/projects/pr-1/branches", {{.body = branches_page(0, 2, "c"), .delay = 400ms},
                                                     {.body = branches_page(2, 2, "c")}});
  // The caller gives up after 50 ms while the first page needs 400 ms. The client is a temporary
  // and is gone after this statement, so the request still running cannot depend on it.
  auto stopped = run(runtime::with_timeout(50ms, client().list_branches("pr-1")));
  ASSERT_FALSE(stopped);
  // This error comes from the timeout wrapper and not from the client, which still has its own,
  // longer limit.
  EXPECT_EQ(stopped.error().kind, runtime::ErrorKind::TimedOut);

  // The late page is still one answer with its record; then nothing more is asked.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Polls for the record of the late page instead of sleeping for a fixed time, and gives up after
  // 10 seconds so that a missing record cannot hang the test.
  while (new_records().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(new_records().size(), 1u);
  // The second page is scripted without a delay, so if it were asked for, it would show up within
  // these 300 ms.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(targets(mock->requests()), (std::vector<std::string>{"GET /api/v2/projects/pr-1/branches?limit=100"}));
  EXPECT_EQ(new_records().size(), 1u);
}

// ── Project discovery ───────────────────────────────────────────────────────────────────────

struct DiscoveryCase {
  std::string what;
  // (target, replies); a target with "?" matches that query only.
  std::vector<std::pair<std::string, std::vector<MockReply>>> script;
  std::vector<std::string> want_ids;      // "id@org" when the project has an org_id
  std::optional<Kind> want_error = {};    // instead of ids
  std::vector<std::string> want_targets;  // the requests, in order
};

// Short forms for the table below. json() is a successful answer with the given body, and status()
// takes any code and has an empty body by default.
MockReply json(std::string body) { return {.status = 200, .body = std::move(body)}; }
MockReply status(int code, std::string body = {}) { return {.status = code, .body = std::move(body)}; }

// Each case scripts the answers, then compares the projects found and the exact list of requests.
// The request list matters as much as the result, because it shows where a search stopped.
TEST_F(NeonClientTest, ListAllProjectsChoosesListingsByTheKeysKind) {
  // For an organisation key, account_id is the organisation whose projects are listed. A user key
  // lists without one, and a method the client does not know cannot settle the question.
  const std::string auth_org = R"({"account_id":"org-a","auth_method":"api_key_org","auth_data":"x"})";
  const std::string auth_user = R"({"account_id":"u-1","auth_method":"api_key_user"})";
  const std::string auth_other = R"({"account_id":"u-1","auth_method":"keycloak"})";
  // A 404 with this text means that the key belongs to one project, whose id is quoted in it.
  const std::string scoped_404 = R"({"message":"key is bound: subject_project_id:\"p-1\""})";
  const std::string orgs = R"({"organizations":[{"id":"o1","name":"One"},{"id":"o2","name":"Two"}]})";
  const std::string auth = "GET /api/v2/auth";
  const std::string personal = "GET /api/v2/projects?limit=100";
  const std::string org_a = "GET /api/v2/projects?limit=100&org_id=org-a";
  const std::string orgs_req = "GET /api/v2/users/me/organizations";
  const std::string o1 = "GET /api/v2/projects?limit=100&org_id=o1";
  const std::string o2 = "GET /api/v2/projects?limit=100&org_id=o2";
  // The fan-out's answers: personal p-me, o1 answers p-me again (duplicates stay) and q without
  // org_id, o2 answers r carrying its own org_id.
  auto fan_out = [&](std::vector<MockReply> personal_reply) {
    // The pairs are applied in order, and a target with a query matches that query only. The
    // personal listing and each organisation can therefore be given their own answers.
    return std::vector<std::pair<std::string, std::vector<MockReply>>>{
        {"/api/v2/projects?limit=100", std::move(personal_reply)},
        {"/api/v2/users/me/organizations", {json(orgs)}},
        {"/api/v2/projects?limit=100&org_id=o1", {json(projects_page({project_json("p-me"), project_json("q")}))}},
        {"/api/v2/projects?limit=100&org_id=o2", {json(projects_page({project_json("r", "org-r")}))}}};
  };
  // The personal project comes first, then those of each organisation. A project listed under o1
  // without an organisation gets "o1", while r keeps the "org-r" it came with. p-me appears twice
  // because duplicates are not removed.
  const std::vector<std::string> fanned = {"p-me", "p-me@o1", "q@o1", "r@org-r"};
  // Adds a reply at the end of a script. If the target is already there, the later entry replaces
  // the earlier one when the script is applied, which is how one answer of the fan-out is changed.
  auto with = [](std::vector<std::pair<std::string, std::vector<MockReply>>> base,
                 std::pair<std::string, std::vector<MockReply>> extra) {
    base.push_back(std::move(extra));
    return base;
  };
  const auto personal_ok = json(projects_page({project_json("p-me")}));

  // A 401 or a server error from the auth call ends the search at once, while a 404, a 429, an
  // undecodable body or an unknown method leads to the fan-out. There a 401 on the personal
  // listing or a 403 on an organisation is skipped, but a 5xx fails the whole call instead of
  // returning part of the projects. If the list of organisations is refused with 403 or 404, what
  // was found so far is the answer, even if it is empty.
  std::vector<DiscoveryCase> cases = {
      {"org key fills org_id where absent",
       {{"/api/v2/auth", {json(auth_org)}},
        {"/api/v2/projects?limit=100&org_id=org-a",
         {json(projects_page({project_json("p1"), project_json("p2", "org-z")}))}}},
       {"p1@org-a", "p2@org-z"}, {}, {auth, org_a}},
      {"user key leaves org_id absent",
       {{"/api/v2/auth", {json(auth_user)}}, {"/api/v2/projects?limit=100", {json(projects_page({project_json("p1")}))}}},
       {"p1"}, {}, {auth, personal}},
      {"another method fans out", with(fan_out({personal_ok}), {"/api/v2/auth", {json(auth_other)}}), fanned, {},
       {auth, personal, orgs_req, o1, o2}},
      {"auth 404 fans out", with(fan_out({personal_ok}), {"/api/v2/auth", {status(404)}}), fanned, {},
       {auth, personal, orgs_req, o1, o2}},
      {"auth 429 fans out", with(fan_out({personal_ok}), {"/api/v2/auth", {status(429)}}), fanned, {},
       {auth, personal, orgs_req, o1, o2}},
      {"auth malformed fans out", with(fan_out({personal_ok}), {"/api/v2/auth", {json("{}")}}), fanned, {},
       {auth, personal, orgs_req, o1, o2}},
      {"auth 401 at once", {{"/api/v2/auth", {status(401)}}}, {}, Kind::Unauthorized, {auth}},
      {"auth 500 at once", {{"/api/v2/auth", {status(500)}}}, {}, Kind::Server, {auth}},
      {"scoped key answers only its project, nothing filled in",
       {{"/api/v2/auth", {json(auth_org)}},
        {"/api/v2/projects?limit=100&org_id=org-a", {status(404, scoped_404)}},
        {"/api/v2/projects/p-1", {json(R"({"project":)" + project_json("p-1") + "}")}}},
       {"p-1"}, {}, {auth, org_a, "GET /api/v2/projects/p-1"}},
      {"scoped key whose project fails",
       {{"/api/v2/auth", {json(auth_user)}},
        {"/api/v2/projects?limit=100", {status(404, scoped_404)}},
        {"/api/v2/projects/p-1", {status(403)}}},
       {}, Kind::Unauthorized, {auth, personal, "GET /api/v2/projects/p-1"}},
      {"listing 404 without the marker fans out",
       with(with(fan_out({personal_ok}), {"/api/v2/projects?limit=100&org_id=org-a", {status(404, R"({"message":"x"})")}}),
            {"/api/v2/auth", {json(auth_org)}}),
       fanned, {}, {auth, org_a, personal, orgs_req, o1, o2}},
      {"listing 401 at once",
       {{"/api/v2/auth", {json(auth_user)}}, {"/api/v2/projects?limit=100", {status(401)}}}, {}, Kind::Unauthorized,
       {auth, personal}},
      {"listing 502 at once",
       {{"/api/v2/auth", {json(auth_org)}}, {"/api/v2/projects?limit=100&org_id=org-a", {status(502)}}}, {},
       Kind::Server, {auth, org_a}},
      {"fan-out ignores a personal 401", with(fan_out({status(401)}), {"/api/v2/auth", {status(404)}}),
       {"p-me@o1", "q@o1", "r@org-r"}, {}, {auth, personal, orgs_req, o1, o2}},
      {"fan-out: organisations 404 give the personal projects",
       {{"/api/v2/auth", {status(404)}},
        {"/api/v2/projects?limit=100", {personal_ok}},
        {"/api/v2/users/me/organizations", {status(404)}}},
       {"p-me"}, {}, {auth, personal, orgs_req}},
      {"fan-out: organisations 500 fail",
       {{"/api/v2/auth", {status(404)}},
        {"/api/v2/projects?limit=100", {personal_ok}},
        {"/api/v2/users/me/organizations", {status(500)}}},
       {}, Kind::Server, {auth, personal, orgs_req}},
      {"fan-out: one organisation 503 fails all",
       with(fan_out({personal_ok}), {"/api/v2/projects?limit=100&org_id=o2", {status(503)}}), {}, Kind::Server,
       {auth, personal, orgs_req, o1, o2}},
      {"fan-out: an organisation 403 is skipped",
       with(with(fan_out({personal_ok}), {"/api/v2/projects?limit=100&org_id=o1", {status(403)}}),
            {"/api/v2/auth", {json(auth_other)}}),
       {"p-me", "r@org-r"}, {}, {auth, personal, orgs_req, o1, o2}},
      {"fan-out: a personal 500 fails before the organisations",
       {{"/api/v2/auth", {status(404)}}, {"/api/v2/projects?limit=100", {status(500)}}}, {}, Kind::Server,
       {auth, personal}},
      {"a key rejected everywhere gets an empty list", with(fan_out({status(403)}), {"/api/v2/auth", {status(404)}}),
       {}, {}, {auth, personal, orgs_req}},
  };
  // The last case: organisations rejected too.
  cases.back().script.push_back({"/api/v2/users/me/organizations", {status(403)}});

  // One client serves all cases, so a case would also fail if the client remembered the key's kind
  // from an earlier one.
  NeonClient c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Forgets the requests of the previous case, since the list compared at the end must belong to
    // this one alone.
    mock->clear();
    // The default for /auth in the fan-out scripts is 404, unless the case names another.
    mock->on("GET", "/api/v2/auth", status(404));
    // Applied after the default above, so a script that names the auth call replaces its 404.
    for (const auto& [target, replies] : k.script) mock->on("GET", target, replies);
    auto got = run(c.list_all_projects());
    if (k.want_error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *k.want_error) << got.error().display();
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(ids(*got), k.want_ids);
    }
    // This runs for failed cases too: "auth 401 at once" must show a single request, which proves
    // that no listing was tried.
    EXPECT_EQ(targets(mock->requests()), k.want_targets);
  }
}

// ── Branch calls ────────────────────────────────────────────────────────────────────────────

TEST_F(NeonClientTest, BranchCallsSendTheirExactBodiesAndQueries) {
  // The reply has an "operations" member beside the branch, which the client must ignore when it
  // takes the branch out of the answer.
  mock->on("POST", "/api/v2/projects/pr-1/branches",
           {.status = 201,
            .body = R"({"branch":{"id":"br-9","name":"n","parent_id":"p","protected":false},"operations":[{}]})"});
  NeonClient c = client();
  auto created = run(c.create_branch("pr-1", "n", "p"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->id, "br-9");
  EXPECT_EQ(created->parent_id, "p");
  // Without a parent the "parent_id" key must be left out of the body. The name tests JSON
  // escaping of quotes and a character outside ASCII, which is sent as it is.
  ASSERT_TRUE(run(c.create_branch("pr-1", "n \"quoted\" ☃", std::nullopt)));
  auto seen = mock->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  // The body is compared as text, so the order of its keys is fixed too. The read-write endpoint
  // is requested along with the branch.
  EXPECT_EQ(seen[0].body, R"({"branch":{"name":"n","parent_id":"p"},"endpoints":[{"type":"read_write"}]})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));
  EXPECT_EQ(seen[1].body, R"({"branch":{"name":"n \"quoted\" ☃"},"endpoints":[{"type":"read_write"}]})");

  // Delete: 204 without a body, a 200 whose body is not read, 404.
  mock->clear();
  mock->on("DELETE", "/api/v2/projects/pr-1/branches/br-1", MockReply{.status = 204});
  mock->on("DELETE", "/api/v2/projects/pr-1/branches/br-2",
           {.status = 200, .body = "{not json", .body_delay = 16000ms});
  mock->on("DELETE", "/api/v2/projects/pr-1/branches/br-3", {.status = 404, .body = R"({"message":"no branch"})"});
  mock->on("DELETE", "/api/v2/projects/pr-1/branches/br-4", {.status = 423, .body = "locked"});
  EXPECT_TRUE(run(c.delete_branch("pr-1", "br-1")));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(c.delete_branch("pr-1", "br-2")));
  // The body of br-2 is invalid JSON and 16 seconds late. Success within 5 seconds shows that a
  // delete is judged by its status and does not wait for the body.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto missing = run(c.delete_branch("pr-1", "br-3"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::NotFound);
  // The error keeps the body of a 404 for its callers, although its display text does not show it.
  EXPECT_EQ(missing.error().get_if<NeonApiError::NotFound>()->body, R"({"message":"no branch"})");
  auto locked = run(c.delete_branch("pr-1", "br-4"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(), "neon api: 423 Locked: locked");
  auto records = new_records();
  // Two creations and four deletions make six records. Index 2 is the first deletion, answered
  // with 204, and index 4 is the missing branch, answered with 404.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[2]["fields"]["method"], "DELETE");
  EXPECT_EQ(records[2]["fields"]["status"], 204);
  EXPECT_EQ(records[2]["level"], "INFO");
  EXPECT_EQ(records[4]["level"], "WARN");

  // The connection URI: its query in order, and the URI from the answer.
  mock->clear();
  const std::string uri = "postgresql://neondb_owner:pw@ep-x.neon.tech/neondb?sslmode=require";
  // The reply is registered without a query, so it matches whatever the client sends, and the
  // query itself is checked below.
  mock->on("GET", "/api/v2/projects/pr-1/connection_uri", json(R"({"uri":")" + uri + R"("})"));
  auto got = run(c.connection_uri("pr-1", "br 1", "neondb", "neondb_owner"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, uri);
  seen = mock->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The parameters have a fixed order, the space in the branch id becomes "+", and an unpooled
  // connection is asked for explicitly.
  EXPECT_EQ(seen[0].query, "branch_id=br+1&database_name=neondb&role_name=neondb_owner&pooled=false");

  // One project.
  mock->on("GET", "/api/v2/projects/pr-1", json(R"({"project":)" + project_json("pr-1", "org-1") + "}"));
  auto project = run(c.get_project("pr-1"));
  ASSERT_TRUE(project);
  // A single project comes wrapped in a "project" member, which the client must open. The values
  // compared are the id, name, region and organisation.
  EXPECT_EQ(*project, (NeonApiProject{"pr-1", "n-pr-1", "aws-us-east-2", "org-1"}));
}

// ── Redirects ───────────────────────────────────────────────────────────────────────────────

TEST_F(NeonClientTest, RedirectsAreFollowedOverHttpsOnlyAndTheKeyStaysWithItsHost) {
  // The second mock is addressed as "localhost", so the redirect leads away from the host that the
  // key was meant for.
  auto other = start_mock();
  const std::string auth_body = R"({"account_id":"a","auth_method":"api_key_user"})";
  other->on("GET", "/api/v2/auth", json(auth_body));
  mock->on("GET", "/api/v2/auth", {.status = 302, .headers = {{"Location", other->base_url("localhost") + "/api/v2/auth"}}});
  NeonClient c = client();
  auto got = run(c.auth_details());
  ASSERT_TRUE(got) << got.error().display();
  auto there = other->requests();
  ASSERT_EQ(there.size(), 1u);
  // The key must not follow a redirect to another host. The Accept header still goes along, so it
  // is the key that is withheld and not the headers as a whole.
  EXPECT_FALSE(there[0].header("Authorization"));
  EXPECT_EQ(there[0].header("Accept"), "application/json");
  // The first host did receive the key, so its absence above is due to the redirect.
  EXPECT_EQ(mock->requests().at(0).header("Authorization"), "Bearer " + std::string(key));
  auto records = new_records();
  ASSERT_EQ(records.size(), 1u);  // one answer: the one the redirect led to
  EXPECT_EQ(records[0]["fields"]["path"], "/api/v2/auth");
  EXPECT_EQ(records[0]["fields"]["status"], 200);

  // Within the same host the header goes along.
  mock->clear();
  other->clear();
  // A location without a host is resolved against the address of the request, so the call stays on
  // the same mock.
  mock->on("GET", "/api/v2/auth", {.status = 307, .headers = {{"Location", "/api/v2/auth-moved"}}});
  mock->on("GET", "/api/v2/auth-moved", json(auth_body));
  ASSERT_TRUE(run(c.auth_details()));
  // Index 1 is the request made after the redirect; at() throws if that request was not sent.
  EXPECT_EQ(mock->requests().at(1).header("Authorization"), "Bearer " + std::string(key));

  // A redirect to plain http, or one without end, is not followed.
  mock->clear();
  // The location has the port of the other mock but plain http. A client that followed it would
  // leave the protection of TLS, so the call must fail instead.
  mock->on("GET", "/api/v2/auth",
           {.status = 301, .headers = {{"Location", fmt::format("http://127.0.0.1:{}/api/v2/auth", other->port())}}});
  auto plain = run(c.auth_details());
  ASSERT_FALSE(plain);
  // The message names the URL that was asked for first, not the one in the refused location.
  EXPECT_EQ(plain.error().display(),
            fmt::format("neon api: error following redirect for url ({}/api/v2/auth)", mock->base_url()));
  // The reply points back to its own path, so following it would go on for ever unless the client
  // limits the number of redirects.
  mock->on("GET", "/api/v2/auth", {.status = 302, .headers = {{"Location", "/api/v2/auth"}}});
  auto loop = run(c.auth_details());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind(), Kind::Transport);
  // Only the start of the text is compared, which leaves open which URL is named when the loop is
  // broken off.
  EXPECT_TRUE(loop.error().display().starts_with("neon api: error following redirect for url (")) << loop.error().display();
  // The other mock was cleared before the redirect within one host, so an empty list shows that
  // neither that step nor the two refused ones reached it.
  EXPECT_TRUE(other->requests().empty());
}

}  // namespace
}  // namespace vellumdock::neon::client
