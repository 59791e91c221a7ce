// `vellumdock --mcp` driven over its pipes as a hostile peer would: exact answer bytes, lines
// that are no request, a reader of standard output that has gone, input that ends mid-call.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "app/temp_dir.hpp"
#include "mcp_process.hpp"

namespace vellumdock::testing {
namespace {

using Json = nlohmann::ordered_json;

class StdioTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::map<std::string, std::string> env;

  void SetUp() override {
    env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()},
           {"VELLUMDOCK_DATA_DIR", (dir.path() / "data").string()}};
  }
  McpRun run(std::string_view input) { return run_mcp(env, dir.path(), input); }
};

const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string pong1 = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
const std::string initialize_result =
    R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"vellumdock","version":"0.5.19"}})";

TEST_F(StdioTest, APingEndedByCrLfGetsExactlyOneCompactLineAndTheLogGoesToStandardError) {
  const McpRun r = run(ping1 + "\r\n");
  EXPECT_EQ(r.out, pong1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("MCP server started on stdio"), std::string::npos) << r.err;
}

TEST_F(StdioTest, InitializeIgnoresItsParamsAndIdsComeBackAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", "7"},
      {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":null})", "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{"x":1}}})", "9"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"initialize","params":[1,2]})", "1.50"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234,"method":"initialize"})", "123456789012345678901234"},
      {R"({"jsonrpc":"2.0","id":"x","method":"initialize"})", R"("x")"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"initialize"})", R"({"a":1})"},
      {R"({"jsonrpc":"2.0","id":-4e2,"method":"initialize"})", "-4e2"},
  };
  std::string input;
  for (const auto& c : cases) input += c.first + "\n";
  const McpRun r = run(input);
  ASSERT_EQ(r.lines.size(), cases.size()) << r.out << r.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r.lines[i], "{\"jsonrpc\":\"2.0\",\"id\":" + cases[i].second + ",\"result\":" + initialize_result + "}\n")
        << cases[i].first;
  }
}

// Each line gets one answer line (a notification none), and the ping after it is still served.
TEST_F(StdioTest, EveryLineIsAnsweredByOneLineAndTheNextIsStillServed) {
  const std::string deep127 = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":)" + std::string(126, '[') +
                              std::string(126, ']') + "}";
  const std::string deep128 = R"({"jsonrpc":"2.0","id":5,"method":"ping","params":)" + std::string(127, '[') +
                              std::string(127, ']') + "}";
  const std::string huge = R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"blob":")" + std::string(1 << 20, 'a') + R"("}})";
  struct Case {
    std::string name;
    std::string line;
    std::string answer;  // exact, or for errors the start of the message; empty: no answer line
    bool error = false;
  };
  const std::string parse = "Parse error: ";
  const std::vector<Case> cases = {
      {"not JSON", "hello", parse + "invalid literal at line 1 column 1", true},
      {"a batch", "[" + ping1 + "]", parse + "invalid type: object, expected a string at line 1 column 2", true},
      {"two values", ping1 + " " + ping1, parse + "trailing characters at line 1 column 42", true},
      {"jsonrpc a number", R"({"jsonrpc":2,"id":1,"method":"ping"})",
       parse + "invalid type: integer, expected a string at line 1 column 13", true},
      {"method twice", R"({"jsonrpc":"2.0","method":"ping","id":1,"method":"ping"})",
       parse + "duplicate field `method` at line 1 column 48", true},
      {"id twice", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", parse + "duplicate field `id`", true},
      {"nesting 128", deep128, parse + "recursion limit exceeded at line 1 column 176", true},
      {"three elements", R"(["2.0",1,"ping"])",
       parse + "invalid length 3, expected struct JsonRpcRequest with 4 elements at line 1 column 16", true},
      {"five elements", R"(["2.0",1,"ping",null,1])", parse + "trailing characters", true},
      {"no method", R"({"jsonrpc":"2.0","id":1})", parse + "missing field `method`", true},
      {"empty object", "{}", parse + "missing field `jsonrpc`", true},
      {"a string", R"("ping")", parse + "invalid type: string, expected struct JsonRpcRequest", true},
      {"method null", R"({"jsonrpc":"2.0","id":1,"method":null})", parse + "invalid type: null, expected a string", true},
      {"unfinished", R"({"jsonrpc":"2.0","id":1,"method":"ping")", parse, true},
      {"bad member", R"({"jsonrpc":"2.0","x":[1,,2],"method":"ping"})", parse, true},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}",
       "Failed to read stdin: stream did not contain valid UTF-8", true},
      {"nesting 127", deep127, R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {"positional", R"(["2.0",1,"ping",null])", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"positional with params", R"(["1.0",{"k":[1]},"ping",{"a":1}])", R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"unknown members", R"({"x":{"y":[null,{"method":1}]},"jsonrpc":"","id":3,"method":"ping","x":0})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","result":{}})"},
      {"leading blanks", " \t " + ping1, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"a 1 MiB line", huge, R"({"jsonrpc":"2.0","id":6,"result":{}})"},
      // Without an id a request is a notification: handled, never answered.
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"a ping without id", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"an unknown method without id", R"({"jsonrpc":"2.0","method":"nope"})", ""},
      {"a tool call without id", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_connections"}})", ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    input += cases[i].line + "\n" + R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) + R"(,"method":"ping"})" + "\n";
  }
  const McpRun r = run(input);
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t expected = 0;
  for (const Case& c : cases) expected += c.answer.empty() ? 1 : 2;
  ASSERT_EQ(r.lines.size(), expected) << r.err;
  std::size_t at = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (c.error) {
      const std::string& got = r.lines[at++];
      const std::string prefix = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":")";
      EXPECT_TRUE(got.starts_with(prefix + c.answer)) << c.name << ": " << got;
      EXPECT_TRUE(got.ends_with("\"}}\n")) << c.name << ": " << got;
      const Json parsed = Json::parse(got);
      EXPECT_FALSE(parsed.contains("id")) << c.name;
      if (c.name != "invalid UTF-8") {
        EXPECT_NE(parsed["error"]["message"].get<std::string>().find(" at line 1 column "), std::string::npos) << got;
      }
    } else if (!c.answer.empty()) {
      EXPECT_EQ(r.lines[at++], c.answer + "\n") << c.name;
    }
    EXPECT_EQ(r.lines[at++], R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) + R"(,"result":{}})" + "\n")
        << "after " << c.name;
  }
}

TEST_F(StdioTest, ABlankLineOrTheEndOfInputEndsTheServerWithStatusZero) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\n" + ping1 + "\n", ""},
      {ping1 + "\n\n" + ping1 + "\n", pong1},
      {ping1 + "\n \t \r\n" + ping1 + "\n", pong1},
      {ping1, pong1},  // a last line without a line feed
      {ping1 + "\n" + ping1, pong1 + pong1},
  };
  for (const auto& [input, output] : cases) {
    const McpRun r = run(input);
    EXPECT_EQ(r.status, 0) << input << r.err;
    EXPECT_EQ(r.out, output) << input;
  }
}

TEST_F(StdioTest, RequestsBeforeInitializeAreServed) {
  const McpRun r = run(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" + ping1 + "\n");
  ASSERT_EQ(r.lines.size(), 2u) << r.err;
  EXPECT_EQ(Json::parse(r.lines[0])["result"]["tools"].size(), 10u);
  EXPECT_EQ(r.lines[1], pong1);
}

TEST_F(StdioTest, ToolsListIsTheHandWrittenCatalogueByteForByteEveryTime) {
  const std::string golden = read_all(fs::path(VD_MCP_GOLDEN) / "tools_list.json");
  ASSERT_FALSE(golden.empty());
  std::string expected_result = golden;
  while (!expected_result.empty() && (expected_result.back() == '\n')) expected_result.pop_back();
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const McpRun r = run(request + "\n" + request + "\n");
  ASSERT_EQ(r.lines.size(), 2u) << r.err;
  EXPECT_EQ(r.lines[0], "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + expected_result + "}\n");
  EXPECT_EQ(r.lines[1], r.lines[0]);
  // The three characters outside ASCII travel as their UTF-8 bytes.
  for (const char* raw : {"\xE2\x80\x94", "\xE2\x86\x92", "\xE2\x86\x94"}) EXPECT_NE(r.lines[0].find(raw), std::string::npos);
  EXPECT_EQ(r.lines[0].find("\\u"), std::string::npos);
}

TEST_F(StdioTest, ToolCallRoutingAndTheToolsStillToCome) {
  struct Case {
    std::string request;
    std::string answer;
  };
  auto tool_error = [](const std::string& id, const std::string& text) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"content":[{"type":"text","text":")" + text +
           R"("}],"isError":true}})";
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing params"}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"Missing params"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"arguments":{}}})", tool_error("2", "Unknown tool: ")},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":7}})", tool_error("3", "Unknown tool: ")},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[1]})", tool_error("4", "Unknown tool: ")},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"Connect"}})", tool_error("5", "Unknown tool: Connect")},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":" connect"}})", tool_error("6", "Unknown tool:  connect")},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"connect "}})", tool_error("7", "Unknown tool: connect ")},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"connect"}})",
       tool_error("8", "Missing required parameter: connection_id")},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"connect","arguments":{"connection_id":5}}})",
       tool_error("9", "Missing required parameter: connection_id")},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"connect","arguments":{"connection_id":"nope"}}})",
       tool_error("10", "Connection not found: nope")},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"Unknown","arguments":{"connection_id":"nope"}}})",
       tool_error("11", "Connection not found: nope")},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"execute_query","arguments":{"sql":"SELECT 1"}}})",
       tool_error("12", "Missing required parameter: connection_id")},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"list_connections"}})",
       R"({"jsonrpc":"2.0","id":13,"result":{"content":[{"type":"text","text":"[]"}]}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},  // a notification: no answer
      {R"({"jsonrpc":"2.0","id":14,"method":"TOOLS/LIST"})",
       R"({"jsonrpc":"2.0","id":14,"error":{"code":-32601,"message":"Method not found: TOOLS/LIST"}})"},
  };
  std::string input;
  for (const auto& c : cases) input += c.request + "\n";
  std::vector<std::string> answers;
  for (const auto& c : cases) {
    if (!c.answer.empty()) answers.push_back(c.answer + "\n");
  }
  const McpRun r = run(input);
  EXPECT_EQ(r.lines, answers) << r.err;
}

TEST_F(StdioTest, AGoneReaderOfStandardOutputIsLoggedForEveryLineAndTheInputIsStillRead) {
  McpProcess p(env, dir.path() / "mcp.err", /*stdout_reader_gone=*/true);
  ASSERT_TRUE(p.send(ping1 + "\nnot json\n" + ping1 + "\n"));
  p.close_stdin();
  const auto status = p.wait();
  ASSERT_TRUE(status) << "the server did not end";
  EXPECT_EQ(*status, 0);  // no SIGPIPE death
  const std::string err = p.err();
  std::size_t responses = 0;
  for (std::size_t at = 0; (at = err.find("Failed to write response: Write error: ", at)) != std::string::npos; ++at) {
    ++responses;
  }
  EXPECT_EQ(responses, 2u) << err;
  EXPECT_NE(err.find("Failed to write error response: Write error: "), std::string::npos) << err;
}

// A listener that accepts and never says a word: a database server that hangs in its greeting.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
  }
  ~SilentServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(StdioTest, InputClosedInTheMiddleOfACallEndsTheServerOnceTheCallIsAnswered) {
  SilentServer silent;
  fs::create_directories(dir.path() / "data");
  std::ofstream(dir.path() / "data" / "connections.json")
      << R"({"version":3,"connections":[{"id":"slow","name":"Slow","host":"127.0.0.1","port":)" << silent.port()
      << R"(,"database":"d","user":"u","sslMode":null,"connectionTimeoutSeconds":2,"passwordStorage":{"kind":"none"}}]})";
  McpProcess p(env, dir.path() / "mcp.err");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.send_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"connect","arguments":{"connection_id":"slow"}}})"));
  p.close_stdin();
  const auto line = p.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(line) << p.err();
  const Json answer = Json::parse(*line);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"]["isError"], true) << *line;
  const auto status = p.wait(std::chrono::seconds(5));
  ASSERT_TRUE(status) << "the server did not end after its input";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// Standard input as each kind of descriptor a peer may hand over: pipes and sockets are waited on
// by the reactor, files and /dev/null read on the blocking pool; the input arrives in pieces
// that split lines, and the answers are the same bytes every time.
TEST_F(StdioTest, EveryKindOfStandardInputIsServedTheSameWay) {
  const std::string input = ping1 + "\r\n" + R"({"jsonrpc":"2.0","id":2,"method":"pi)" + R"(ng"})" "\n" + ping1;
  const std::string pong2 = "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n";
  enum class Kind { Pipe, SlowPipe, Socket, File, DevNull };
  const std::vector<std::pair<const char*, Kind>> kinds = {
      {"pipe", Kind::Pipe}, {"pipe fed in pieces", Kind::SlowPipe}, {"socket", Kind::Socket},
      {"file", Kind::File}, {"/dev/null", Kind::DevNull}};
  for (const auto& [name, kind] : kinds) {
    SCOPED_TRACE(name);
    int in_read = -1;
    int in_write = -1;
    if (kind == Kind::Pipe || kind == Kind::SlowPipe) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      in_read = fds[0];
      in_write = fds[1];
    } else if (kind == Kind::Socket) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      in_read = fds[0];
      in_write = fds[1];
    } else if (kind == Kind::File) {
      const auto file = dir.path() / "input.jsonl";
      std::ofstream(file, std::ios::binary) << input;
      in_read = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } else {
      in_read = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    ASSERT_GE(in_read, 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = spawn_mcp(env, in_read, out[1], dir.path() / "kinds.err");
    ::close(in_read);
    ::close(out[1]);
    std::thread feeder([fd = in_write, kind, &input] {
      if (fd < 0) return;
      ::signal(SIGPIPE, SIG_IGN);
      // In pieces that end inside a line, with pauses, so that each read finds part of a line.
      const std::size_t piece = kind == Kind::SlowPipe ? 7 : input.size();
      for (std::size_t at = 0; at < input.size(); at += piece) {
        if (::write(fd, input.data() + at, std::min(piece, input.size() - at)) < 0) break;
        if (kind == Kind::SlowPipe) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      ::close(fd);
    });
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    feeder.join();
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << read_all(dir.path() / "kinds.err");
    EXPECT_EQ(got, kind == Kind::DevNull ? std::string() : pong1 + pong2 + pong1);
  }
}

// Standard input and output as one socket (as socket activation hands them over): watching the
// input makes the socket non-blocking, and answers to a reader that lags behind must still all
// arrive, whole and in order.
TEST_F(StdioTest, OneSocketForInputAndOutputDeliversEveryAnswerToASlowReader) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const pid_t pid = spawn_mcp(env, fds[1], fds[1], dir.path() / "socket.err");
  ::close(fds[1]);
  // Far more answer bytes than the socket holds, none read until all requests are written.
  constexpr int count = 200;
  std::string input;
  for (int i = 0; i < count; ++i) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" "\n";
  std::thread feeder([fd = fds[0], &input] {
    ::signal(SIGPIPE, SIG_IGN);
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  feeder.join();
  ::close(fds[0]);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  const std::string err = read_all(dir.path() / "socket.err");
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << err;
  EXPECT_EQ(err.find("Failed to write"), std::string::npos) << err;
  std::vector<std::string> lines;
  for (std::size_t from = 0, nl; (nl = got.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(got.substr(from, nl - from));
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Json answer = Json::parse(lines[static_cast<std::size_t>(i)]);
    EXPECT_EQ(answer["id"], i);
    EXPECT_EQ(answer["result"]["tools"].size(), 10u);
  }
}

}  // namespace
}  // namespace vellumdock::testing
