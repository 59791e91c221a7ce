// The MCP server over HTTP in process, on a port of its own, talked to with curl and raw sockets:
// what the wire carries, who may talk to it, what it reports, and how it stops.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "cache/cache.hpp"
#include "db/manager.hpp"
#include "events.hpp"
#include "mcp/http_client.hpp"
#include "mcp/http_server.hpp"
#include "runtime/task.hpp"
#include "support/test_env.hpp"

namespace vellumdock::mcp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::HttpReply;
using testing::post;
using testing::RawClient;
using testing::raw_post;

constexpr const char* plain_type = "text/plain; charset=utf-8";
// Has an id, so it is answered and also recorded as an event; several tests count events by how
// many of these were served.
const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The events an application handle would send to the interface.
class RecordingApp final : public app::AppHandle {
 public:
  // Keeps only log events whose kind is "mcp" and drops the rest, so a test can count entries
  // without filtering. The lock is needed because requests are served while the test thread may be
  // reading the list.
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lock(mutex_);
    if (name == "log_event") {
      auto event = Json::parse(payload);
      if (event["kind"] == "mcp") events_.push_back(std::move(event));
    }
    return {};
  }
  // Returns a copy made under the lock, so a test can index the result while the server goes on
  // adding to the real list.
  std::vector<Json> mcp_events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Both members are mutable because emit is const in the interface, yet has to lock and append.
  mutable std::mutex mutex_;
  mutable std::vector<Json> events_;
};

// Each test gets its own data directory, connection manager and running server. Members are
// destroyed in reverse order, so the served handle goes before the app and the manager it was
// given, and the directory goes last.
class HttpServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<db::ConnectionManager> manager;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  // Empty until start() has bound a server, which is why TearDown tests it before aborting.
  std::optional<http_server::Served> served;
  std::uint16_t port = 0;

  std::filesystem::path data() const { return dir.path() / "data"; }

  // The order matters: the environment variable and the files under data() must be in place before
  // start(), because binding writes the port file into that directory.
  void SetUp() override {
    ::setenv("VELLUMDOCK_DATA_DIR", data().c_str(), 1);
    std::filesystem::create_directories(data());
    // An empty file is a valid empty SQLite database, so the connection "lite" can really be
    // opened.
    std::ofstream(dir.path() / "l.db").flush();
    // Two saved connections: "lite" needs no password and points at the file above, while "secret"
    // is marked hidden from MCP. The stream is a temporary, so the file is closed and complete
    // when the statement ends.
    std::ofstream(data() / "connections.json")
        << R"({"version":3,"connections":[)"
           R"({"id":"lite","name":"Lite","host":"","port":0,"database":"","user":"","sslMode":null,"driver":"sqlite",)"
           R"("filePath":")"
        << (dir.path() / "l.db").string()
        << R"(","passwordStorage":{"kind":"not_required"}},)"
           R"({"id":"secret","name":"Secret","host":"h","port":5432,"database":"d","user":"u","sslMode":null,)"
           R"("mcpAccess":"hidden"}]})";
    auto cache = cache::Cache::init_at(data());
    ASSERT_TRUE(cache);
    manager = db::ConnectionManager::create(std::make_shared<cache::Cache>(std::move(*cache)));
    start();
  }
  // Runs after tests that have already aborted their server too, which works because a second
  // abort does nothing.
  void TearDown() override {
    // The fault hook is set through a free function and not on one server, so it is cleared here
    // to keep it from reaching the next test's accept loop.
    http_server::set_accept_fault({});
    if (served) served->handle.abort();
    // Connections opened by tool calls live in the manager, not in the server, so aborting the
    // server does not replace this step. It comes after the abort so that no new request opens
    // another one meanwhile.
    for (const auto& info : runtime::block_on(manager->list())) (void)runtime::block_on(manager->disconnect(info.id));
  }

  // Port 0 lets the system pick a free port, and the real number is read back from the result. A
  // failed ASSERT returns from this function only, not from its caller.
  void start(http_server::OnEnded on_ended = {}) {
    auto bound = http_server::bind_and_serve(app, manager, 0, std::move(on_ended));
    ASSERT_TRUE(bound) << bound.error();
    served = std::move(*bound);
    port = served->port;
  }

  // The Host value the server accepts: the address together with the port. The address alone is
  // refused.
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(HttpServerTest, BindingPublishesThePortAndRefusesATakenOne) {
  ASSERT_NE(port, 0);
  // Reads every byte of the file, so a trailing newline or other padding would make the comparison
  // fail.
  std::ifstream file(data() / "mcp-port", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, std::to_string(port));

  // The fixture's server still listens on this port, so the bind must fail and hand back an error
  // carrying the system's own text for the reason.
  auto second = http_server::bind_and_serve(app, manager, port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Failed to bind MCP server on port " + std::to_string(port) + ": Address already in use");
}

// One request and the exact answer expected. An empty type goes with the 202 answers, which carry
// no body and so no Content-Type.
struct WireCase {
  const char* what;
  std::string content_type;
  std::string body;
  int status;
  std::string type;
  std::string reply;  // the whole body, or its start when `starts` is set
  bool starts = false;
};

TEST_F(HttpServerTest, ServesJsonRequestsAndRejectsTheRestInPlainText) {
  const std::string json = "application/json";
  const std::string bad_json = "Failed to parse the request body as JSON";
  const std::string bad_shape = "Failed to deserialize the JSON body into the target type";
  const std::string wrong_type = "Expected request with `Content-Type: application/json`";
  // The text is well-formed, with 200 arrays opened and 200 closed, so a 400 for it can come only
  // from the depth and not from the syntax.
  std::string deep = R"({"jsonrpc":"2.0","method":"ping","params":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  // The rows show three separate refusals: 415 for the Content-Type, 400 for a body that is not
  // one JSON value, and 422 for valid JSON that is not a request. A batch is valid JSON, for
  // example, so it gets 422 and not 400. With an id of null the answer comes back without an id
  // member.
  const std::vector<WireCase> cases = {
      {"ping", json, ping, 200, json, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      // A request without an id is a notification: handled, and answered with no JSON-RPC at all.
      {"a notification without id", json, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, "", ""},
      {"a ping without id", json, R"({"jsonrpc":"2.0","method":"ping"})", 202, "", ""},
      {"an unknown method without id", json, R"({"jsonrpc":"2.0","method":"nope"})", 202, "", ""},
      {"an id of null, still answered", json, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, json,
       R"({"jsonrpc":"2.0","result":{}})"},
      {"an unknown method", json, R"({"jsonrpc":"2.0","id":"u","method":"nope"})", 200, json,
       R"({"jsonrpc":"2.0","id":"u","error":{"code":-32601,"message":"Method not found: nope"}})"},
      {"tools/call without params", json, R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", 200, json,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Missing params"}})"},
      {"a charset parameter", "application/json; charset=utf-8", ping, 200, json, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"a +json suffix", "application/vnd.x+json", ping, 200, json, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"upper case", "Application/JSON", ping, 200, json, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"white space after the value", json, ping + " \n\t ", 200, json, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"text/plain", "text/plain", ping, 415, plain_type, wrong_type},
      {"no Content-Type", "", ping, 415, plain_type, wrong_type},
      {"text/json", "text/json", ping, 415, plain_type, wrong_type},
      {"a longer subtype", "application/jsonx", ping, 415, plain_type, wrong_type},
      {"a suffix without a name", "application/+json", ping, 415, plain_type, wrong_type},
      {"json as a prefix of the suffix", "application/x+jsonp", ping, 415, plain_type, wrong_type},
      {"an empty body", json, "", 400, plain_type, bad_json, true},
      {"text after the value", json, ping + " x", 400, plain_type, bad_json, true},
      {"a second value", json, ping + ping, 400, plain_type, bad_json, true},
      {"a cut value", json, R"({"jsonrpc":"2.0","id":1,"meth)", 400, plain_type, bad_json, true},
      {"nesting past the limit", json, deep, 400, plain_type, bad_json, true},
      {"no method", json, R"({"jsonrpc":"2.0","id":1})", 422, plain_type, bad_shape, true},
      {"method twice", json, R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"})", 422, plain_type, bad_shape, true},
      {"a method that is no text", json, R"({"jsonrpc":"2.0","id":1,"method":7})", 422, plain_type, bad_shape, true},
      {"a batch", json, "[" + ping + "]", 422, plain_type, bad_shape, true},
      {"a bare number", json, "5", 422, plain_type, bad_shape, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each post runs its own curl process on a new connection, so one case cannot affect the next
    // through a connection left in an odd state.
    const HttpReply reply = post(port, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.content_type, c.type);
    // Only the fixed opening and the ": " after it are compared here. The detail that follows
    // comes from the parser and is left open.
    if (c.starts) {
      EXPECT_TRUE(reply.body.starts_with(c.reply + ": ")) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
}

// A wrong method on the known path gives 405 and an unknown path gives 404. The query string takes
// no part in matching the path, so "/mcp?session=1" is served.
TEST_F(HttpServerTest, OnlyPostOnTheOnePathReachesTheHandler) {
  const std::string url = "http://" + host();
  const HttpReply get = testing::curl({}, url + "/mcp");
  EXPECT_EQ(get.status, 405);
  const HttpReply options = testing::curl({"-X", "OPTIONS"}, url + "/mcp");
  EXPECT_EQ(options.status, 405);
  const HttpReply other = post(port, ping, "application/json", {}, "/other");
  EXPECT_EQ(other.status, 404);
  const HttpReply nested = post(port, ping, "application/json", {}, "/mcp/x");
  EXPECT_EQ(nested.status, 404);
  const HttpReply query = post(port, ping, "application/json", {}, "/mcp?session=1");
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(app->mcp_events().size(), 1u);  // the one ping that was served
}

// The whole head of an answer, byte for byte: the version asked in, the Connection field only
// against that version's default, Allow on a 405, the body's length.
TEST_F(HttpServerTest, AnswerHeadsSayWhatTheVersionAndTheConnectionNeed) {
  const std::string pong = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // Builds the same ping request each time, varying just the method, version and Connection field.
  // An empty connection leaves the field out, so the version's default applies: open for 1.1,
  // closed for 1.0.
  const auto request = [&](std::string_view method, std::string_view version, std::string_view connection) {
    std::string text = std::string(method) + " /mcp HTTP/" + std::string(version) + "\r\nHost: " + host() + "\r\n";
    if (!connection.empty()) text += "Connection: " + std::string(connection) + "\r\n";
    return text + "Content-Type: application/json\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
  };
  const std::string json_head = "Content-Type: application/json\r\n";
  const std::string length = "Content-Length: " + std::to_string(pong.size()) + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string sent;
    std::string head;  // the answer up to its body
    bool stays_open;
  };
  const std::vector<Case> cases = {
      {"1.1, kept", request("POST", "1.1", ""), "HTTP/1.1 200 OK\r\n" + json_head + length, true},
      {"1.1, closed", request("POST", "1.1", "close"), "HTTP/1.1 200 OK\r\n" + json_head + "Connection: close\r\n" + length,
       false},
      {"1.0, kept", request("POST", "1.0", "keep-alive"),
       "HTTP/1.0 200 OK\r\n" + json_head + "Connection: keep-alive\r\n" + length, true},
      {"1.0, closed", request("POST", "1.0", ""), "HTTP/1.0 200 OK\r\n" + json_head + length, false},
      {"another method", request("PUT", "1.1", ""), "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.sent));
    // Only the 200 answers have a body; the 405 says Content-Length: 0, so its head is the whole
    // answer.
    const std::string whole = c.head + (c.head.find(" 200 ") != std::string::npos ? pong : "");
    bool closed = false;
    // For a connection that stays open, receive stops once the expected answer has arrived, and
    // closed is false if no end was seen by then. Otherwise the empty marker makes it read on
    // until the peer closes, so closed turns true only on a real end.
    const std::string reply = client.receive(5000ms, c.stays_open ? whole : "", &closed);
    EXPECT_EQ(reply, whole);
    EXPECT_EQ(closed, !c.stays_open);
  }
}

TEST_F(HttpServerTest, BodiesUpToTwoMebibytesAreServedAndLongerOnesRefused) {
  const std::string start = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string end = R"("}})";
  // Pads the request to exactly the size asked for. The fixed parts take 57 and 3 bytes, so a size
  // of 100 gets 40 times 'x'. The size must be at least 60, since the unsigned subtraction would
  // wrap below that.
  const auto body_of = [&](std::size_t size) { return start + std::string(size - start.size() - end.size(), 'x') + end; };

  // This body and the next differ by one byte, which pins the boundary: a body of exactly
  // body_limit bytes is served and body_limit + 1 is refused.
  const HttpReply fits = post(port, body_of(http_server::body_limit));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  const HttpReply over = post(port, body_of(http_server::body_limit + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.content_type, plain_type);
  EXPECT_TRUE(over.body.starts_with("Failed to buffer the request body")) << over.body;
  EXPECT_NE(over.body.find("length limit exceeded"), std::string::npos) << over.body;

  // Without a length up front the limit still holds while the chunks arrive.
  const HttpReply chunked = post(port, body_of(http_server::body_limit + 1), "application/json",
                                 {"-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(chunked.status, 413);
  EXPECT_NE(chunked.body.find("length limit exceeded"), std::string::npos) << chunked.body;
}

TEST_F(HttpServerTest, ABodyCutShortIsRefusedAsUnreadable) {
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  // A first answer, so the connection is served before this end stops sending (a peer that has
  // half-closed by the time it is accepted is not a live one).
  ASSERT_TRUE(client.send(raw_post(port, ping)));
  ASSERT_TRUE(client.receive(5000ms, R"("result":{}})").starts_with("HTTP/1.1 200 "));
  // Taken after the first ping, whose own event is thus in the count; the cut request must add
  // none.
  const auto served_before = app->mcp_events().size();
  // Announces 100 bytes of body but sends only 10, the text {"jsonrpc".
  ASSERT_TRUE(client.send("POST /mcp HTTP/1.1\r\nHost: " + host() +
                          "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""));
  // Closes only the sending side. The server sees the input end at 10 of 100 bytes, while this
  // socket can still receive the 400 it sends back.
  client.finish_sending();
  bool closed = false;
  const std::string reply = client.receive(5000ms, "", &closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
  // The blank line in front ties the text to the very start of the body, not just to somewhere in
  // the answer.
  EXPECT_NE(reply.find("\r\n\r\nFailed to buffer the request body"), std::string::npos) << reply;
  EXPECT_TRUE(closed);
  EXPECT_EQ(app->mcp_events().size(), served_before);
}

TEST_F(HttpServerTest, OnlyThisServersHostAndOriginAndThisUserAreServed) {
  const std::string p = std::to_string(port);
  struct PeerCase {
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::string served_ping = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // The near misses matter most: a 1 in front of the port and ".evil.example" after it would get
  // past a check that compares only one end of the value. Host names match in any case, and https
  // is a different origin from http. "Host:" with nothing after it makes curl leave the header
  // out.
  const std::vector<PeerCase> cases = {
      {{"Host: evil.example:" + p}, 403, "Host not allowed"},
      {{"Host: [::1]:" + p}, 403, "Host not allowed"},
      {{"Host:"}, 403, "Host not allowed"},
      {{"Host: 127.0.0.1"}, 403, "Host not allowed"},
      {{"Host: 127.0.0.1:1" + p}, 403, "Host not allowed"},
      {{"Host: localhost:" + p + ".evil.example"}, 403, "Host not allowed"},
      {{"Host: localhost:" + p}, 200, served_ping},
      {{"Host: LocalHost:" + p}, 200, served_ping},
      {{"Origin: http://evil.example"}, 403, "Origin not allowed"},
      {{"Origin: null"}, 403, "Origin not allowed"},
      {{"Origin: https://127.0.0.1:" + p}, 403, "Origin not allowed"},
      {{"Origin: http://127.0.0.1:" + p + ".evil.example"}, 403, "Origin not allowed"},
      {{"Origin: http://127.0.0.1:" + p}, 200, served_ping},
      {{"Host: localhost:" + p, "Origin: http://localhost:" + p}, 200, served_ping},
  };
  // Counts the cases expected to be served. Four of the fourteen expect 200, so four events are
  // expected after the loop.
  std::size_t served_count = 0;
  for (const auto& c : cases) {
    std::vector<std::string> extra;
    std::string trace;
    for (const auto& h : c.headers) {
      // A Host given this way replaces the one curl would write from the URL, while the connection
      // still goes to 127.0.0.1.
      extra.insert(extra.end(), {"-H", h});
      trace += h + " ";
    }
    SCOPED_TRACE(trace);
    // A call that would open a connection: a refused one must run nothing.
    const HttpReply reply = post(port, c.status == 200 ? ping : R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                                                R"("params":{"name":"connect","arguments":{"connection_id":"lite"}}})",
                                 "application/json", extra);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 200) ++served_count;
    if (c.status == 403) {
      EXPECT_EQ(reply.content_type, plain_type);
    }
  }
  // The refused requests left no event, so they never got as far as the handler.
  EXPECT_EQ(app->mcp_events().size(), served_count);
  // The refused requests all asked to connect "lite", which would have worked, so an empty list
  // shows that none of them was run.
  EXPECT_TRUE(runtime::block_on(manager->list()).empty());

  // Another user of the machine, on loopback all the same: closed, nothing of it read or answered.
  if (::geteuid() != 0) GTEST_SKIP() << "runuser needs root";
  // Calls curl directly because post() has no prefix argument and passes the body through a
  // temporary file that mkstemp makes readable by its owner only. Here the body is on the command
  // line.
  const HttpReply other = testing::curl({"-X", "POST", "-H", "Content-Type: application/json", "-d", ping},
                                        "http://" + host() + "/mcp", "runuser -u nobody --");
  // curl prints 000 as the status when no answer came, and that is read as 0.
  EXPECT_EQ(other.status, 0) << other.body;
  EXPECT_EQ(app->mcp_events().size(), served_count);
  EXPECT_EQ(post(port, ping).status, 200);  // this user still is
}

// Six requests give four events. The notification and the tools/call without params leave none, so
// events 0 to 3 belong to the first, fourth, fifth and sixth bodies.
TEST_F(HttpServerTest, ReportsEachServedRequestButTheNotificationAndTheBareCall) {
  const std::vector<std::string> bodies = {
      ping,
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
      R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"list_schemas","arguments":{"connection_id":"secret"}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"connect","arguments":{"connection_id":"lite"}}})",
  };
  // The requests go one after another, each waiting for its answer, so the events can be checked
  // by position.
  for (const auto& body : bodies) {
    // The search includes both quotes, so "connection_id" does not count as an id. Only the
    // notification expects 202.
    ASSERT_EQ(post(port, body).status, body.find("\"id\"") == std::string::npos ? 202 : 200) << body;
  }
  const auto events = app->mcp_events();
  ASSERT_EQ(events.size(), 4u);
  // Treats a missing key and a null value alike, since either means the event has nothing to say
  // there.
  const auto absent = [](const Json& e, const char* key) { return !e.contains(key) || e[key].is_null(); };

  EXPECT_EQ(events[0]["method"], "ping");
  EXPECT_EQ(events[0]["status"], "success");
  EXPECT_TRUE(absent(events[0], "tool") && absent(events[0], "error") && absent(events[0], "connection_id"));

  EXPECT_EQ(events[1]["method"], "resources/list");
  EXPECT_EQ(events[1]["status"], "error");
  EXPECT_EQ(events[1]["error"], "Method not found: resources/list");

  // A saved connection that is hidden from MCP is reported as not found, yet the event still names
  // the tool and the id that were asked for.
  EXPECT_EQ(events[2]["method"], "tools/call");
  EXPECT_EQ(events[2]["tool"], "list_schemas");
  EXPECT_EQ(events[2]["connection_id"], "secret");
  EXPECT_EQ(events[2]["duration_ms"], 0);
  EXPECT_EQ(events[2]["error"], "Connection not found: secret");
  EXPECT_EQ(events[2]["is_write"], false);

  EXPECT_EQ(events[3]["tool"], "connect");
  EXPECT_EQ(events[3]["connection_id"], "lite");
  EXPECT_EQ(events[3]["status"], "success") << events[3].dump();
  // The connection the call opened is in the manager the server was given.
  const auto open = runtime::block_on(manager->list());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, "lite");
}

// Two clients are left waiting, one in the middle of a header name and one 5 bytes before the end
// of its body, while eight others each make a complete request.
TEST_F(HttpServerTest, AStalledClientHoldsUpNoOther) {
  RawClient stalled(port);
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send("POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nContent-Le"));
  RawClient half_body(port);
  ASSERT_TRUE(half_body.connected());
  ASSERT_TRUE(half_body.send(raw_post(port, ping).substr(0, raw_post(port, ping).size() - 5)));
  std::vector<std::thread> others;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The index is captured by value because the loop goes on changing it.
  std::vector<int> statuses(8);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    others.emplace_back([&, i] { statuses[i] = post(port, ping).status; });
  }
  // Joining comes before the reads below; until then a thread may still be writing its status.
  for (auto& t : others) t.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  // The half body is answered once it is whole.
  ASSERT_TRUE(half_body.send(ping.substr(ping.size() - 5)));
  // Getting the right answer shows that the server kept the earlier part of the body while it
  // served the others.
  EXPECT_NE(half_body.receive(5000ms, R"("result":{}})").find(R"({"jsonrpc":"2.0","id":1,"result":{}})"),
            std::string::npos);
}

TEST_F(HttpServerTest, AbortClosesTheListenerAndEveryKeptConnectionAtOnce) {
  RawClient kept(port);
  ASSERT_TRUE(kept.connected());
  ASSERT_TRUE(kept.send(raw_post(port, ping)));
  // Waiting for this answer makes sure the connection is accepted and idle between requests when
  // the abort comes, instead of still sitting in the listen queue.
  const std::string first = kept.receive(5000ms, R"("result":{}})");
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first;
  const auto events_before = app->mcp_events().size();

  served->handle.abort();
  // Checked straight after the call with no waiting, so abort must have ended the loop by the time
  // it returns.
  EXPECT_TRUE(served->handle.is_finished());
  // The next request on the kept connection is never answered: the connection is closed.
  kept.send(raw_post(port, ping));
  bool closed = false;
  // receive reports both an orderly end and a reset as closed, so either way of dropping the
  // connection satisfies the test.
  const std::string after = kept.receive(3000ms, "", &closed);
  EXPECT_EQ(after, "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(app->mcp_events().size(), events_before);
  // Nothing listens any more, and the port can be bound again at once.
  RawClient refused(port);
  EXPECT_FALSE(refused.connected());
  // A second server on the same app and manager. Its handle is separate from the fixture's, so it
  // has to be aborted here; TearDown knows only about served.
  auto again = http_server::bind_and_serve(app, manager, port);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(post(port, ping).status, 200);
  again->handle.abort();
  served->handle.abort();  // a second abort does nothing
}

TEST_F(HttpServerTest, ALoopThatEndsByItselfSaysSoOnceAndClosesItsListener) {
  // The fixture's own server is stopped first because the fault set below is not tied to one
  // server and could end that loop as well.
  served->handle.abort();
  // Declared before the server that reports into them, because the callback holds references to
  // both and they must outlive it.
  std::mutex mutex;
  std::vector<std::string> ended;
  // Set before binding, so the new loop meets the fault from its first accept on.
  http_server::set_accept_fault([] { return std::make_error_code(std::errc::bad_file_descriptor); });
  auto bound = http_server::bind_and_serve(app, manager, 0, [&](const std::string& error) {
    std::lock_guard lock(mutex);
    ended.push_back(error);
  });
  ASSERT_TRUE(bound) << bound.error();
  // Waits up to 2 seconds, 200 steps of 10 ms, and leaves as soon as the loop has ended.
  for (int i = 0; i < 200 && !bound->handle.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(bound->handle.is_finished());
  {
    // The lock is held in a block of its own. It must be free again before the abort below,
    // because a callback made during the abort would wait for the same mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], std::make_error_code(std::errc::bad_file_descriptor).message());
  }
  RawClient refused(bound->port);
  EXPECT_FALSE(refused.connected());
  bound->handle.abort();  // after the end: nothing more is reported
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended.size(), 1u);
}

// 32 calls at once on one PostgreSQL connection, whose pool holds 5: each is answered whole.
TEST_F(HttpServerTest, ThirtyTwoCallsAtOnceOnOneConnectionAllSucceed) {
  VD_REQUIRE_SETTING(pg_host, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(pg_port, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(pg_user, "VELLUMDOCK_TEST_PG_USER");
  VD_REQUIRE_SETTING(pg_password, "VELLUMDOCK_TEST_PG_PASSWORD");
  VD_REQUIRE_SETTING(pg_database, "VELLUMDOCK_TEST_PG_DATABASE");
  Json pg = {{"id", "pg"}, {"name", "Sales"}, {"host", pg_host}, {"port", std::stoi(pg_port)},
             {"database", pg_database}, {"user", pg_user}, {"sslMode", nullptr}, {"driver", "postgres"},
             {"password", pg_password}, {"passwordStorage", {{"kind", "plaintext"}}}, {"mcpAccess", "read"}};
  // Replaces the saved connections while the server is already running, so the connect call below
  // works only if the file is read when it is needed and not just at the start.
  std::ofstream(data() / "connections.json") << Json{{"version", 3}, {"connections", Json::array({pg})}}.dump();
  // Each request carries the id 1, so 32 of them at once can be told apart only by the HTTP
  // connection they arrived on.
  const auto call = [](const std::string& tool, Json arguments) {
    return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}
        .dump();
  };
  const HttpReply opened = post(port, call("connect", {{"connection_id", "pg"}}));
  ASSERT_EQ(opened.status, 200);
  // A tool that fails is still answered with status 200 and says so in isError, so the status
  // alone would not show it.
  ASSERT_EQ(Json::parse(opened.body)["result"].value("isError", false), false) << opened.body;

  const auto all_at_once = [&](const std::string& body) {
    // All 32 slots exist before the first thread starts, and each thread gets a reference to its
    // own. The body is also held by reference, which is fine because every thread is joined before
    // the function returns.
    std::vector<HttpReply> replies(32);
    std::vector<std::thread> threads;
    for (auto& reply : replies) threads.emplace_back([&reply, &body, this] { reply = post(port, body); });
    for (auto& t : threads) t.join();
    return replies;
  };
  for (const auto& reply : all_at_once(call("list_connections", Json::object()))) {
    ASSERT_EQ(reply.status, 200);
    // Parsed twice: the tool's result is itself JSON, carried as a text inside the JSON-RPC
    // answer.
    const Json listing = Json::parse(Json::parse(reply.body)["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(listing[0]["connected"], true);
  }
  // The database counts 200000 rows for each call but returns a single one, with seven = 7 and n =
  // 200000. The column name is what the check below looks for.
  const std::string query = call("execute_query", {{"connection_id", "pg"}, {"sql", "SELECT 7 AS seven, count(*) AS n FROM generate_series(1, 200000) g"}});
  // One call on its own first, so that a build whose tool is not available skips the test instead
  // of failing 32 times.
  const HttpReply probe = post(port, query);
  if (probe.body.find("is not available yet") != std::string::npos) GTEST_SKIP() << "execute_query is not built yet";
  for (const auto& reply : all_at_once(query)) {
    ASSERT_EQ(reply.status, 200);
    const Json result = Json::parse(reply.body)["result"];
    EXPECT_FALSE(result.value("isError", false)) << reply.body;
    EXPECT_NE(result["content"][0]["text"].get<std::string>().find("seven"), std::string::npos) << reply.body;
  }
}

// The limits of a served connection, short here so each shows in well under a second.
TEST_F(HttpServerTest, StalledConnectionsAreClosedAtTheirDeadlines) {
  // The three waits differ so that the lower bound can tell them apart. A half-sent body must last
  // at least 550 ms, for example, so closing it at the header's 400 ms would fail.
  const http_server::Limits limits{.header_wait = 400ms, .body_wait = 600ms, .idle_wait = 500ms, .max_connections = 8};
  auto bound = http_server::bind_and_serve(app, manager, 0, {}, limits);
  ASSERT_TRUE(bound) << bound.error();
  const std::uint16_t short_port = bound->port;
  const std::string request = raw_post(short_port, ping);
  // Ends right after the Host line: whole lines, but without the blank line that would end the
  // header.
  const std::string header_part = request.substr(0, request.find("Content-Type"));
  // The header is complete here and the body lacks its last 5 bytes, so it is the body's limit
  // that applies.
  const std::string body_cut = request.substr(0, request.size() - 5);
  struct StallCase {
    const char* what;
    std::function<void(const RawClient&)> stall;  // what the client sends before it stalls
    std::chrono::milliseconds limit;
    bool answered_first;  // one whole request is answered before the stall
  };
  // A new connection that sends nothing falls under the header limit; the idle limit applies only
  // after an answer. Once the first bytes of a second request arrive, the header limit takes over
  // from the idle one.
  const std::vector<StallCase> cases = {
      {"nothing sent", [](const RawClient&) {}, limits.header_wait, false},
      {"a header left half-sent", [&](const RawClient& c) { c.send(header_part); }, limits.header_wait, false},
      {"a header trickled in a byte at a time",
       [&](const RawClient& c) {
         // With a five-digit port this is 43 bytes at 20 ms each, about 860 ms, so the 400 ms
         // limit passes while bytes are still coming. A failed send means the server has closed,
         // and ends the trickle.
         for (char byte : header_part) {
           if (!c.send(std::string(1, byte))) return;
           std::this_thread::sleep_for(20ms);
         }
       },
       limits.header_wait, false},
      {"a body left half-sent", [&](const RawClient& c) { c.send(body_cut); }, limits.body_wait, false},
      {"idle after an answer", [](const RawClient&) {}, limits.idle_wait, true},
      {"a second header left half-sent", [&](const RawClient& c) { c.send(header_part); }, limits.header_wait, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(short_port);
    ASSERT_TRUE(client.connected());
    if (c.answered_first) {
      ASSERT_TRUE(client.send(request));
      ASSERT_TRUE(client.receive(5000ms, R"("result":{}})").starts_with("HTTP/1.1 200 "));
    }
    const auto started = std::chrono::steady_clock::now();
    c.stall(client);
    bool closed = false;
    // Waits 5 seconds for new data, well past the longest time allowed below, so a server that
    // never closes shows up as closed being false.
    const std::string got = client.receive(5000ms, "", &closed);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");  // closed unanswered
    // This clock starts after the connect or the first answer, so the server's may be slightly
    // ahead of it; 50 ms are allowed for that. With a limit of 400 ms the accepted range is 350 to
    // 1900 ms.
    EXPECT_GE(took, c.limit - 50ms);
    EXPECT_LE(took, c.limit + 1500ms);
  }
  bound->handle.abort();
}

TEST_F(HttpServerTest, ConnectionsPastTheLimitAreClosedUnansweredUntilOneEnds) {
  const http_server::Limits limits{.max_connections = 3};
  auto bound = http_server::bind_and_serve(app, manager, 0, {}, limits);
  ASSERT_TRUE(bound) << bound.error();
  const std::string request = raw_post(bound->port, ping);
  // Held by pointer because RawClient can be neither copied nor moved, so it could not live in a
  // growing vector itself.
  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawClient>(bound->port));
    ASSERT_TRUE(kept.back()->send(request));
    // Each answer is awaited before the next client connects, so all three connections are known
    // to be served when the fourth arrives.
    ASSERT_TRUE(kept.back()->receive(5000ms, R"("result":{}})").starts_with("HTTP/1.1 200 "));
  }
  {
    RawClient over(bound->port);
    ASSERT_TRUE(over.connected());  // the system accepts it; the server closes it
    // The result is ignored: the server may already have closed the connection, in which case the
    // send can fail.
    over.send(request);
    bool closed = false;
    EXPECT_EQ(over.receive(3000ms, "", &closed), "");
    EXPECT_TRUE(closed);
  }
  // The kept ones are still served.
  ASSERT_TRUE(kept[0]->send(request));
  EXPECT_TRUE(kept[0]->receive(5000ms, R"("result":{}})").starts_with("HTTP/1.1 200 "));
  // Once one ends, a new one is served again.
  kept.pop_back();
  // A local flag that hides the fixture's member of the same name within this test.
  bool served = false;
  // The server learns of the closed connection in its own time, so up to 40 attempts are made.
  // Each failed client is closed at the end of its round and does not hold a place against the
  // next one.
  for (int i = 0; i < 40 && !served; ++i) {
    RawClient again(bound->port);
    again.send(request);
    served = again.receive(3000ms, R"("result":{}})").starts_with("HTTP/1.1 200 ");
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  bound->handle.abort();
}

// Uses no fixture and no server: the port file functions are called directly, and the directory
// comes from the environment variable alone.
TEST(PortFile, HoldsTheDigitsAloneAndItsFailuresAreIgnored) {
  testing::TempDir dir;
  ::setenv("VELLUMDOCK_DATA_DIR", dir.path().c_str(), 1);
  // Longer than what is written next, so leftovers would show: writing 80 over it without cutting
  // the file would leave 809999 and a newline.
  std::ofstream(dir.path() / "mcp-port") << "999999\n";
  http_server::write_port_file(80);
  std::ifstream file(dir.path() / "mcp-port", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "80");
  // Owner-only, whatever the umask, also when an earlier file was open to others.
  const auto mode = [&] {
    // A missing file gives 0, which fails the comparison with 0600 just as wrong permissions do.
    // The mask removes the file type bits.
    struct stat st {};
    return ::stat((dir.path() / "mcp-port").c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  EXPECT_EQ(mode(), 0600u);
  ::chmod((dir.path() / "mcp-port").c_str(), 0644);
  // With a umask of 0 nothing is taken away from the mode a file is created with, so 0600 can come
  // only from the writer itself. The umask belongs to the whole process and is put back below.
  const mode_t umask_before = ::umask(0);
  http_server::write_port_file(27420);
  EXPECT_EQ(mode(), 0600u);
  // Removing the file first makes the next write create it anew; the write before this one met an
  // existing file with mode 0644.
  http_server::remove_port_file();
  http_server::write_port_file(27420);
  ::umask(umask_before);
  EXPECT_EQ(mode(), 0600u);
  http_server::remove_port_file();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mcp-port"));
  http_server::remove_port_file();  // already gone

  ::setenv("VELLUMDOCK_DATA_DIR", (dir.path() / "missing").c_str(), 1);
  // The directory does not exist. The call must return without throwing and must not create the
  // directory either.
  http_server::write_port_file(27420);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace vellumdock::mcp
