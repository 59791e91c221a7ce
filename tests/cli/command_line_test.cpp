// `vellumdock` with command-line requests, through the built program: what it writes on the
// instance socket (a stand-in listener records the line), what it prints and its exit status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

const std::string program = quote(VELLUMDOCK_BIN);
const std::string ok_empty = "{\"status\":\"ok\",\"message\":\"\"}\n";

// The program with its data directory in `data`, without a display (so it never opens a
// window) and without a log filter.
Ran vellumdock(const fs::path& data, const std::string& args, const fs::path& cwd, const std::string& input = "") {
  return run_shell("env -u DISPLAY -u WAYLAND_DISPLAY -u VELLUMDOCK_LOG VELLUMDOCK_DATA_DIR=" + quote(data.string()) +
                       " " + program + " " + args,
                   cwd, input);
}

// The request text of a PendingRequest line, byte for byte.
std::string request_text(const std::string& line) {
  const std::regex shape(R"(^\{"requestId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","request":(.*)\}$)");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return "not a pending request: " + line;
  return m[1].str();
}

struct Fixture {
  Scratch dir;
  fs::path data = dir.path() / "data";
  fs::path cwd = dir.path() / "proj";
  Fixture() { fs::create_directories(cwd); }
};

TEST(CommandLine, RefusedLinesPrintTheirTextWithStatusTwoAndSendNothing) {
  Fixture f;
  StandInListener listener(f.data / "cli.sock", ok_empty);
  struct Row {
    std::string args;
    std::string prefix;  // what standard error begins with
  };
  const std::vector<Row> rows = {
      {"help", "vellumdock: invalid URI `help`: "},
      {"open x", "vellumdock: "},
      {"postgres://u@h/db --name n", "vellumdock: "},
      {"connect --host h --user u --database d --port 65536", "vellumdock: "},
      {"connect --host h --user u --database d --port -1", "vellumdock: "},
      {"connect --host h --user u --database d --port x", "vellumdock: "},
      {"connect postgres://u@h/d --password a --password-stdin", "vellumdock: "},
      {"connect", "vellumdock: missing --host (or URI)\n"},
      {"connect --host h", "vellumdock: missing --user (or URI user)\n"},
      {"connect --host h --user u", "vellumdock: missing --database (or URI path)\n"},
      {"connect --driver sqlite", "vellumdock: missing --database (SQLite file path)\n"},
      {"sqlite:", "vellumdock: missing --database (SQLite file path)\n"},
      {"oracle://u@h/d", "vellumdock: unsupported driver/scheme `oracle`\n"},
      {"connect postgres://u@h/d --driver DB2", "vellumdock: unsupported driver/scheme `db2`\n"},
      {"postgres://u@h:99999/d", "vellumdock: invalid URI `postgres://u@h:99999/d`: "},
      {"connect postgres://u@h/d --save-password Keychain", "vellumdock: --save-password `Keychain` not supported\n"},
      {"connect postgres://u@h/d --save-password 1password:",
       "vellumdock: --save-password 1password:<secretRef> requires a secret reference\n"},
      {"connect postgres://u@h/d --ssh jump", "vellumdock: --ssh must be user@host[:port], got `jump`\n"},
      {"connect postgres://u@h/d --ssh me@jump:", "vellumdock: invalid SSH port in `me@jump:`\n"},
      {"connect postgres://u@h/d --ssh me@jump:-1", "vellumdock: invalid SSH port in `me@jump:-1`\n"},
      {"connect postgres://u@h/d --ssh me@jump:65536", "vellumdock: invalid SSH port in `me@jump:65536`\n"},
      {"--version", "vellumdock: 0.5.19\n"},
      {"--help", "vellumdock: /vellum database client"},
      {"connect --help", "vellumdock: Add and auto-connect to a database"},
  };
  for (const auto& row : rows) {
    Ran r = vellumdock(f.data, row.args, f.cwd);
    EXPECT_EQ(r.status, 2) << row.args << "\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(row.prefix)) << row.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << row.args;
  }
  EXPECT_TRUE(listener.lines().empty());
}

// A URI the translation refuses: the whole error line, which never holds the password.
TEST(CommandLine, URIsWithABadPortOrANulAreRefusedAndTheErrorHidesThePassword) {
  Fixture f;
  StandInListener listener(f.data / "cli.sock", ok_empty);
  const std::string port = "the port is not a number from 0 to 65535\n";
  struct Row {
    std::string uri;
    std::string err;  // after "vellumdock: invalid URI "
  };
  const std::vector<Row> rows = {
      {"postgres://u@h:badport/db", "`postgres://u@h:badport/db`: " + port},
      {"postgres://u:leak-pw@host:-1/db", "`postgres://u:***@host:-1/db`: " + port},
      {"postgres://u:leak-pw@host:99999/db", "`postgres://u:***@host:99999/db`: " + port},
      {"postgres://u:leak-pw@host:65536/db", "`postgres://u:***@host:65536/db`: " + port},
      {"mysql://u:leak-pw@host:5x/db", "`mysql://u:***@host:5x/db`: " + port},
      {"postgres://u:leak-pw@host:+5/db", "`postgres://u:***@host:+5/db`: " + port},
      {"postgres://u%00x:leak-pw@h/d", "`postgres://u%00x:***@h/d`: the user name holds a NUL (%00)\n"},
      {"postgres://u:leak%00pw@h/d", "`postgres://u:***@h/d`: the password holds a NUL (%00)\n"},
      {"postgres://u:leak-pw@h/d%00b", "`postgres://u:***@h/d%00b`: the database holds a NUL (%00)\n"},
      {"postgres://u:leak-pw@h%00x/d", "`postgres://u:***@h%00x/d`: the host holds a NUL (%00)\n"},
      // One the URL parser refuses: cut at the last "@" all the same.
      {"'postgres://u:leak pw@h@x/d'", "`postgres://u:***@x/d`: "},
  };
  for (const auto& row : rows) {
    Ran r = vellumdock(f.data, row.uri, f.cwd);
    EXPECT_EQ(r.status, 2) << row.uri << "\n" << r.err;
    const std::string want = "vellumdock: invalid URI " + row.err;
    if (want.ends_with("\n")) {
      EXPECT_EQ(r.err, want) << row.uri;
    } else {
      EXPECT_TRUE(r.err.starts_with(want)) << row.uri << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("leak"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(listener.lines().empty());

  // The edges that stay valid: 0 and 65535, an empty port (the engine's), a user alone.
  for (const auto& [uri, port] : std::vector<std::pair<std::string, std::string>>{
           {"postgres://u@h:65535/d", "65535"}, {"postgres://u@h:0/d", "5432"}, {"mysql://u@h:/d", "3306"}}) {
    Ran r = vellumdock(f.data, uri + " 2>&1", f.cwd);
    EXPECT_EQ(r.status, 0) << uri << "\n" << r.out;
  }
  const auto lines = listener.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("port":65535)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("port":5432)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("port":3306)"), std::string::npos) << lines[2];
}

// While the invocation waits for the running instance's answer, `ps` shows no secret of its
// command line; the request it sent still carries the password.
TEST(CommandLine, TheWaitingInvocationsCommandLineHoldsNoPassword) {
  Fixture f;
  fs::create_directories(f.data);
  const fs::path path = f.data / "cli.sock";
  // Takes connections into its backlog and never answers.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  struct Row {
    std::vector<std::string> args;
    std::string shown;  // the command line after the program name, words joined by " "
  };
  const std::vector<Row> rows = {
      {{"postgres://u:s3cret-pw@h:5432/db"}, "postgres://u:*********@h:5432/db"},
      {{"connect", "mysql://u:s3cret-pw@h/db", "--name", "n"}, "connect mysql://u:*********@h/db --name n"},
      {{"connect", "--host", "h", "--user", "u", "--database", "d", "--password", "s3cret-pw"},
       "connect --host h --user u --database d --password *********"},
      {{"connect", "--host", "h", "--user", "u", "--database", "d", "--password=s3cret-pw"},
       "connect --host h --user u --database d --password=*********"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> words{VELLUMDOCK_BIN};
    words.insert(words.end(), row.args.begin(), row.args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VELLUMDOCK_DATA_DIR", f.data.c_str(), 1);
      ::unsetenv("DISPLAY");
      std::vector<char*> argv;
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    std::string shown;
    // Waiting: its line has reached the backlog's buffer.
    ASSERT_TRUE(eventually(
        [&] {
          std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
          std::replace(line.begin(), line.end(), '\0', ' ');
          shown = line.empty() ? line : line.substr(line.find(' ') + 1);
          if (!shown.empty() && shown.back() == ' ') shown.pop_back();
          return shown == row.shown;
        },
        5s))
        << shown;
    int client = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(client, 0);
    std::string got;
    char buffer[4096];
    while (got.find('\n') == std::string::npos) {
      ::ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(got.find(R"("password":"s3cret-pw")"), std::string::npos) << got;
    ::close(client);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(listener);
}

TEST(CommandLine, RequestsAreWrittenByteForByte) {
  Fixture f;
  StandInListener listener(f.data / "cli.sock", ok_empty);
  const std::string cwd = f.cwd.string();
  struct Row {
    std::string args;
    std::string request;
  };
  auto pg = [](const std::string& params, const std::string& storage, const std::string& rest = "") {
    return R"({"kind":"connect","params":{)" + params + R"(},"passwordStorage":{"kind":")" + storage + "\"}" +
           (rest.empty() ? R"(,"color":null,"badge":null,"folder":null,"autoConnect":true)" : rest) +
           R"(,"source":{"kind":"cli"}})";
  };
  const std::vector<Row> rows = {
      {"postgresql://u:p%40ss@h/db",
       pg(R"("name":"proj","host":"h","port":5432,"database":"db","user":"u","password":"p@ss","sslMode":null,"driver":"postgres")",
          "keychain")},
      {"MARIADB://u@h/d",
       pg(R"("name":"proj","host":"h","port":3306,"database":"d","user":"u","password":"","sslMode":null,"driver":"mysql")",
          "none")},
      {"postgres://u@h:0/d",
       pg(R"("name":"proj","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null,"driver":"postgres")",
          "none")},
      {"'postgres://u@h:6543/d?sslmode=disable#x'",
       pg(R"("name":"proj","host":"h","port":6543,"database":"d","user":"u","password":"","sslMode":null,"driver":"postgres")",
          "none")},
      // User and database are percent-decoded like the password.
      {"postgres://a%40b@h//d%20b",
       pg(R"("name":"proj","host":"h","port":5432,"database":"d b","user":"a@b","password":"","sslMode":null,"driver":"postgres")",
          "none")},
      {"sqlite:///data/a.db",
       pg(R"("name":"proj","host":"","port":0,"database":"","user":"","password":"","sslMode":null,"driver":"sqlite","filePath":"/data/a.db")",
          "none")},
      // Not the "sqlite:" form: a URL, whose path loses its slash and is then relative.
      {"SQLITE:/x",
       pg(R"("name":"proj","host":"","port":0,"database":"","user":"","password":"","sslMode":null,"driver":"sqlite","filePath":")" +
              cwd + R"(/x")",
          "none")},
      {"sqlite://rel/a.db",
       pg(R"("name":"proj","host":"","port":0,"database":"","user":"","password":"","sslMode":null,"driver":"sqlite","filePath":")" +
              cwd + R"(/rel/a.db")",
          "none")},
      {"connect sqlite: --database local.db --name n",
       pg(R"("name":"n","host":"","port":0,"database":"","user":"","password":"","sslMode":null,"driver":"sqlite","filePath":")" +
              cwd + R"(/local.db")",
          "none")},
      {"connect --driver sqlite3 --database /abs.db",
       pg(R"("name":"proj","host":"","port":0,"database":"","user":"","password":"","sslMode":null,"driver":"sqlite","filePath":"/abs.db")",
          "none")},
      {"connect postgres://u:uri@h/d --password flag --ssl-mode anything --port 0 --host h2 --user u2 --database d2",
       pg(R"("name":"proj","host":"h2","port":5432,"database":"d2","user":"u2","password":"flag","sslMode":"anything","driver":"postgres")",
          "keychain")},
      // The port from the URI's scheme stays when --driver changes the engine.
      {"connect postgres://u@h/d --driver mysql",
       pg(R"("name":"proj","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null,"driver":"mysql")",
          "none")},
      {"connect postgres://u@h/d --no-connect --color '#e11d48' --badge 'B \"x\"' --folder ''",
       pg(R"("name":"proj","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null,"driver":"postgres")",
          "none", R"(,"color":"#e11d48","badge":"B \"x\"","folder":"","autoConnect":false)")},
      {"connect postgres://u@h/d --ssh-key /k",
       pg(R"("name":"proj","host":"h","port":5432,"database":"d","user":"u","password":"","sslMode":null,"driver":"postgres")",
          "none")},
  };
  for (const auto& row : rows) {
    Ran r = vellumdock(f.data, row.args, f.cwd);
    EXPECT_EQ(r.status, 0) << row.args << "\n" << r.err;
    auto lines = listener.lines();
    ASSERT_FALSE(lines.empty()) << row.args;
    EXPECT_EQ(request_text(lines.back()), row.request) << row.args;
  }
  EXPECT_EQ(listener.lines().size(), rows.size());
}

// The member of the last recorded request at a JSON pointer.
Json member(const StandInListener& listener, const std::string& pointer) {
  auto lines = listener.lines();
  if (lines.empty()) return "nothing sent";
  return Json::parse(lines.back())["request"].at(Json::json_pointer(pointer));
}

TEST(CommandLine, PasswordStorageFollowsSavePasswordAndThePassword) {
  Fixture f;
  StandInListener listener(f.data / "cli.sock", ok_empty);
  const std::vector<std::pair<std::string, Json>> rows = {
      {"", Json{{"kind", "none"}}},
      {"--password p", Json{{"kind", "keychain"}}},
      {"--save-password keychain", Json{{"kind", "keychain"}}},
      {"--save-password plaintext --password p", Json{{"kind", "plaintext"}}},
      {"--save-password prompt --password p", Json{{"kind", "none"}}},
      {"--save-password none", Json{{"kind", "not_required"}}},
      {"--save-password not-required", Json{{"kind", "not_required"}}},
      {"--save-password not_required", Json{{"kind", "not_required"}}},
      {"--save-password 1password:1password:op://v/i/f", Json{{"kind", "onepassword"}, {"secretRef", "op://v/i/f"}}},
  };
  for (const auto& [flags, storage] : rows) {
    Ran r = vellumdock(f.data, "connect postgres://u@h/d " + flags, f.cwd);
    EXPECT_EQ(r.status, 0) << flags << r.err;
    EXPECT_EQ(member(listener, "/passwordStorage"), storage) << flags;
  }
}

TEST(CommandLine, SshJumpHostsAreReadFromUserAtHostAndPort) {
  Fixture f;
  StandInListener listener(f.data / "cli.sock", ok_empty);
  auto tunnel = [](const std::string& user, const std::string& host, int port, Json auth) {
    return Json{{"host", host}, {"port", port}, {"user", user}, {"auth", std::move(auth)}, {"hostKeyFingerprint", nullptr}};
  };
  const Json agent{{"kind", "agent"}};
  const std::vector<std::pair<std::string, Json>> rows = {
      {"--ssh ssh://ssh://me@jump", tunnel("me", "jump", 22, agent)},
      {"--ssh me@jump:+2222", tunnel("me", "jump", 2222, agent)},
      {"--ssh '@[::1]:22'", tunnel("", "[::1]", 22, agent)},
      {"--ssh me@", tunnel("me", "", 22, agent)},
      {"--ssh a@b@c", tunnel("a", "b@c", 22, agent)},
      {"--ssh me@jump --ssh-key '~/.ssh/id'",
       tunnel("me", "jump", 22, Json{{"kind", "privateKey"}, {"path", "~/.ssh/id"}, {"passphraseStorage", {{"kind", "prompt"}}}})},
      {"--ssh me@jump --ssh-key /k --ssh-agent", tunnel("me", "jump", 22, agent)},
      {"--ssh me@jump --ssh-password-prompt", tunnel("me", "jump", 22, Json{{"kind", "password"}, {"storage", {{"kind", "prompt"}}}})},
  };
  for (const auto& [flags, expected] : rows) {
    Ran r = vellumdock(f.data, "connect postgres://u@h/d " + flags, f.cwd);
    EXPECT_EQ(r.status, 0) << flags << r.err;
    Json got = member(listener, "/params/sshTunnel");
    if (!got.contains("hostKeyFingerprint")) got["hostKeyFingerprint"] = nullptr;
    EXPECT_EQ(got, expected) << flags;
  }
}

TEST(CommandLine, TheNameComesFromTheWorkingDirectoryElseTheDatabase) {
  Fixture f;
  StandInListener listener(f.data / "cli.sock", ok_empty);
  EXPECT_EQ(vellumdock(f.data, "postgres://u@h/shop", f.cwd).status, 0);
  EXPECT_EQ(member(listener, "/params/name"), "proj");
  EXPECT_EQ(vellumdock(f.data, "postgres://u@h/shop", "/").status, 0);
  EXPECT_EQ(member(listener, "/params/name"), "shop");
  EXPECT_EQ(vellumdock(f.data, "connect postgres://u@h/shop --name given", "/").status, 0);
  EXPECT_EQ(member(listener, "/params/name"), "given");
}

TEST(CommandLine, PasswordStdinTakesOneLineWithoutItsLineEnd) {
  Fixture f;
  StandInListener listener(f.data / "cli.sock", ok_empty);
  const std::string args = "connect postgres://u@h/db --password-stdin";
  Ran r = vellumdock(f.data, args, f.cwd, "pw \r\nsecond line\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(member(listener, "/params/password"), "pw ");
  EXPECT_EQ(member(listener, "/passwordStorage"), Json({{"kind", "keychain"}}));

  r = vellumdock(f.data, args + " --password-stdin", f.cwd, "");  // given twice: one flag
  EXPECT_EQ(r.status, 2) << r.err;

  r = vellumdock(f.data, args, f.cwd, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(member(listener, "/params/password"), "");
  EXPECT_EQ(member(listener, "/passwordStorage"), Json({{"kind", "none"}}));

  const std::size_t sent = listener.lines().size();
  r = vellumdock(f.data, args, f.cwd, std::string("p\xff\xfe\n"));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("vellumdock: failed to read stdin: ")) << r.err;
  EXPECT_EQ(listener.lines().size(), sent);
}

TEST(CommandLine, TheAnswerDecidesWhatIsPrintedAndTheStatus) {
  struct Row {
    std::string answer;
    int status;
    std::string out;
    std::string err_prefix;
  };
  const std::vector<Row> rows = {
      {"{\"status\":\"ok\",\"message\":\"connected to x\"}\n", 0, "connected to x\n", ""},
      {"  {\"status\":\"ok\",\"message\":\"\"}  \n", 0, "", ""},
      {"{\"status\":\"error\",\"message\":\"bad password\"}\n", 1, "", "vellumdock: bad password\n"},
      {"{\"message\":\"m\",\"status\":\"ok\",\"extra\":[1]}\n", 0, "m\n", ""},
      {"{\"status\":\"OK\",\"message\":\"m\"}\n", 1, "", "vellumdock: socket send failed: malformed response: "},
      {"{\"status\":\"ok\",\"status\":\"ok\",\"message\":\"m\"}\n", 1, "", "vellumdock: socket send failed: malformed response: "},
      {"{\"status\":\"ok\"}\n", 1, "", "vellumdock: socket send failed: malformed response: "},
      {"", 1, "", "vellumdock: socket send failed: malformed response: "},  // closed without a line
      {"{\"status\":\"ok\",\"mess", 1, "", "vellumdock: socket send failed: malformed response: "},  // half a line
  };
  for (const auto& row : rows) {
    Fixture f;
    StandInListener listener(f.data / "cli.sock", row.answer);
    Ran r = vellumdock(f.data, "postgres://u@h/d", f.cwd);
    EXPECT_EQ(r.status, row.status) << row.answer << r.err;
    EXPECT_EQ(r.out, row.out) << row.answer;
    if (row.err_prefix.empty()) {
      EXPECT_EQ(r.err, "") << row.answer;
    } else {
      EXPECT_TRUE(r.err.starts_with(row.err_prefix)) << row.answer << "\n" << r.err;
    }
    EXPECT_EQ(listener.lines().size(), 1u) << row.answer;  // never retried once connected
  }
}

TEST(CommandLine, ASocketPathTooLongForAnAddressFailsAtOnce) {
  Scratch dir;
  fs::path data = dir.path() / std::string(120, 'd');
  fs::create_directories(data);
  Ran r = vellumdock(data, "postgres://u@h/d", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("vellumdock: socket send failed: ")) << r.err;
  EXPECT_LT(r.took, 500ms);  // not retried
}

TEST(CommandLine, WithoutAListenerItRetriesForAboutOneAndAHalfSecondsThenBecomesTheApplication) {
  for (bool stale : {false, true}) {
    Fixture f;
    if (stale) {
      // A socket file left by a process that has ended: nobody accepts on it.
      fs::create_directories(f.data);
      ASSERT_EQ(run_shell("python3 -c " + quote("import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])") +
                              " " + quote((f.data / "cli.sock").string()),
                          f.cwd)
                    .status,
                0);
      ASSERT_TRUE(fs::is_socket(f.data / "cli.sock"));
    }
    Ran r = vellumdock(f.data, "postgres://u@h/d", f.cwd);
    // It became the desktop application, which needs a display.
    EXPECT_EQ(r.status, 101) << r.err;
    EXPECT_NE(r.err.find("the desktop application needs a display"), std::string::npos) << r.err;
    EXPECT_GE(r.took, 1550ms) << stale;
    EXPECT_LT(r.took, 4000ms) << stale;
  }
}

}  // namespace
}  // namespace vellumdock::testing
