// The local surfaces are private: what the program writes under its data directory is 0700 /
// 0600 whatever the umask, "cli.sock" lets no other user in (a client run as nobody), and no
// password, passphrase, key text, Neon API key or vault token reaches a log file, the standard
// error trace or a "log_event" after runs that used each of them, on success and on failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "app/temp_dir.hpp"
#include "cli/ipc.hpp"
#include "support.hpp"
#include "support/https_mock.hpp"
#include "support/sshd.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;

// Builds one request as the program takes it. With no arguments given, "args" is an empty object
// and not null.
Json cmd(const std::string& name, Json args = Json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

// Gives one line of text for each wrong mode found, and an empty string when there is none, so a
// caller can compare with "" and have a failure print the list. A root that does not exist also
// gives an empty string: the caller must check first that the files it cares about are there.
std::string mode_problems(const fs::path& root) {
  std::string out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    // lstat looks at a link itself and not at what it points to. An entry that is gone by now is
    // passed over.
    if (::lstat(p.c_str(), &st) != 0) return;
    // 07777 keeps the setuid, setgid and sticky bits beside the nine permission bits, so a folder
    // of mode 02700 is reported too. The messages print the mode in decimal: 0755 appears as 493.
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) && mode != 0700) out += p.string() + " is a folder of mode " + std::to_string(mode) + "\n";
    // For files and sockets just the group and other bits count: 0600 & 077 is 0 and passes, 0640
    // & 077 is 040 and is reported. Links and pipes are not judged.
    if ((S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) && (mode & 077) != 0) {
      out += p.string() + " is open to others: mode " + std::to_string(mode) + "\n";
    }
  };
  // The iterator below yields what is inside the root but not the root itself, so the root is
  // checked on its own.
  check(root);
  std::error_code ec;
  // With the error code passed in, a root that cannot be opened gives an empty walk instead of an
  // exception.
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) check(e.path());
  return out;
}

// GoogleTest makes a new fixture object for each test, so each one has a temporary folder of its
// own. What a test writes beside data() (keys, events, tool logs) stays out of the walks over the
// data directory.
class PrivacyTest : public ::testing::Test {
 protected:
  TempDir dir;
  // SetUp makes "home" but not this folder. In the umask test it is left to the program, so that
  // the mode found there is the program's doing.
  fs::path data() const { return dir.path() / "home" / ".vd-data"; }
  void SetUp() override {
    fs::create_directories(dir.path() / "home");
    // 0700 | 0010 | 0001 is 0711: other users may pass through this folder and "home" but not list
    // them. The client run as nobody thus gets as far as the data directory, and a denial comes
    // from there and not from a parent.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir.path() / "home", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
};

TEST_F(PrivacyTest, TheDataDirectoryAndEverythingInItArePrivateUnderAnOpenUmask) {
  // Under umask 0 a file created with mode 0666 stays 0666, where the common 022 would make it
  // 0644. Only a mode the program asks for itself can then pass. The mask stays open until the
  // socket is made too, since start_server runs in this process.
  const mode_t old = ::umask(0);  // the children inherit it: the program must not rely on it
  // The database lies outside data(), so its open mode is not counted against the program.
  const fs::path db = dir.path() / "local.db";
  { LiteClient(db, false).exec("CREATE TABLE t (a)"); }
  {
    // The commands save a connection with a plaintext password, a folder, two JSON values and a
    // tab's cache entry, and open an SQLite file, so that the walk below has what they leave
    // behind to judge. The events file is placed beside the data directory and not in it.
    Invoke invoke(data(), dir.path(),
                  {cmd("save_connection", {{"conn", {{"id", "a"}, {"name", "A"}, {"host", "h"}, {"port", 5432},
                                                     {"database", "d"}, {"user", "u"}, {"sslMode", nullptr},
                                                     {"password", "pw"}, {"passwordStorage", {{"kind", "plaintext"}}}}}}),
                   cmd("save_folder", {{"folder", {{"id", "f"}, {"name", "F"}}}}),
                   cmd("save_json", {{"key", "settings"}, {"value", {{"theme", "dark"}}}}),
                   cmd("save_json", {{"key", "tabs"}, {"value", Json::array()}}),
                   cmd("cache_put_tab_entry",
                       {{"connectionId", "c1"}, {"tabId", "t1"}, {"key", "k"},
                        {"entry", {{"storedAt", 1}, {"statements", Json::array()}}}}),
                   cmd("connect", {{"id", "lite"},
                                   {"params", {{"name", "L"}, {"host", ""}, {"port", 0}, {"database", "main"}, {"user", ""},
                                               {"password", ""}, {"sslMode", nullptr}, {"driver", "sqlite"},
                                               {"filePath", db.string()}}}})},
                  {"--events", (dir.path() / "events.jsonl").string()});
    EXPECT_EQ(invoke.wait(), 0) << read_all(dir.path() / "invoke.err");
    // A refused command could leave its file unwritten, and the mode check would then pass with
    // less to look at.
    for (const auto& a : invoke.answers()) EXPECT_TRUE(a.contains("ok")) << a.dump();
  }
  // The instance socket, where the desktop puts it.
  ::setenv("VELLUMDOCK_DATA_DIR", data().c_str(), 1);
  // No path is given here, so the place of the socket follows from the variable set above; the
  // check for "cli.sock" under data() confirms it. The handler does nothing because no request is
  // expected.
  auto server = cli::ipc::start_server([](cli::ipc::PendingRequest) {});
  ::umask(old);
  // The old umask is put back before this line, because a failing ASSERT leaves the test at once
  // and the later tests share the process.
  ASSERT_TRUE(server) << server.error().message;
  // This has to hold before the mode check means anything, as mode_problems says nothing about a
  // missing file.
  ASSERT_TRUE(fs::exists(data() / "cli.sock"));
  EXPECT_TRUE(fs::exists(data() / "connections.json"));
  EXPECT_EQ(mode_problems(data()), "");

  // A user of its own cannot reach the socket in its private folder.
  const std::string reach = std::string("runuser -u nobody -- /usr/bin/python3 -c \"import socket,sys\n"
                                        "s=socket.socket(socket.AF_UNIX)\n"
                                        "try:\n  s.connect('") +
                            (data() / "cli.sock").string() +
                            "')\nexcept PermissionError:\n  print('denied')\nelse:\n  print('reached')\" 2>&1";
  // A folder of mode 0700 gives nobody no search right, so connect fails with EACCES, which Python
  // raises as PermissionError. Standard error is joined to the output, so a missing tool or
  // another exception shows up as different text and fails the comparison.
  EXPECT_EQ(run_command(reach), "denied");
  (*server)->stop();
  ::unsetenv("VELLUMDOCK_DATA_DIR");
}

// The reverse of the test above: here the file system lets the other user connect, and the server
// itself has to turn the client away before its handler is called.
TEST_F(PrivacyTest, ThePeerOfAnotherUserIsClosedEvenWhereTheFileSystemLetsItIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a client of another user";
  // Atomic, because the handler would run while this thread is waiting in run_command or in the
  // sleep below.
  std::atomic<int> handled{0};
  const fs::path sock_dir = dir.path() / "open";
  fs::create_directories(sock_dir);
  // An explicit path puts the socket into a folder that can be opened up without touching the data
  // directory.
  auto server = cli::ipc::start_server([&](cli::ipc::PendingRequest) { ++handled; }, {.path = sock_dir / "cli.sock"});
  ASSERT_TRUE(server) << server.error().message;
  // Everything opened up: only the peer check stands between nobody and the server.
  fs::permissions(dir.path(), fs::perms::all);
  // Connecting to a Unix socket on Linux needs search permission on the folders above it and write
  // permission on the socket, so both folders and the socket are set to 0777. This can be done
  // only once the server has made the socket.
  fs::permissions(sock_dir, fs::perms::all);
  fs::permissions(sock_dir / "cli.sock", fs::perms::all);
  const std::string line = R"({"requestId":"r1","request":{"kind":"open"}})";
  // connect stands before the "try", so a refusal by the file system ends in a traceback and fails
  // the comparison below. The test can therefore not pass just because the client was kept out by
  // a mode.
  const std::string talk = std::string("runuser -u nobody -- /usr/bin/python3 -c \"import socket\n"
                                       "s=socket.socket(socket.AF_UNIX)\ns.settimeout(5)\ns.connect('") +
                           (sock_dir / "cli.sock").string() + "')\ntry:\n  s.sendall(b'" + line +
                           "\\n')\n  print('answer:' + s.recv(4096).decode())\nexcept OSError as e:\n  print('closed')\" 2>&1";
  const std::string seen = run_command(talk);
  // A close shows in two ways: recv returns no bytes, which prints "answer:" with nothing after
  // it, or the send or recv raises an error, which prints "closed". Any byte of a reply would
  // follow the colon and match neither.
  EXPECT_TRUE(seen == "answer:" || seen == "closed") << seen;
  // The client may be gone before a request it sent would be taken up, so a late handler call gets
  // 200 ms to raise the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handled.load(), 0) << "a request of another user was handled";
  (*server)->stop();
}

// Every text the program wrote about itself: log files under the data directory, the events
// (log_event among them) and its standard error.
std::string everything_logged(const fs::path& data, const std::vector<fs::path>& extra) {
  std::string all;
  std::error_code ec;
  // The walk takes in the regular files of the directory whatever they are called, so a secret in
  // a cache or settings file is found as well as one in a log. A missing directory adds nothing.
  for (const auto& e : fs::recursive_directory_iterator(data, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    // The match is on the bare file name, so it holds in whichever folder is passed in. The MCP
    // run below depends on it, since its "connections.json" holds the real PostgreSQL password.
    if (name == "connections.json") continue;  // where a plaintext password is stored by choice
    all += read_all(e.path());
  }
  for (const auto& p : extra) all += read_all(p);
  return all;
}

// One run of the program uses right and wrong secrets at trace level, then an MCP session connects
// with a stored password. What both wrote is joined into one text and searched for the secrets.
// The checks on the answers come first, because a secret that was not used would be missing from
// the logs for no good reason.
TEST_F(PrivacyTest, NoSecretReachesALogAnEventOrTheTrace) {
  VD_REQUIRE_SETTING(pg_host, "VELLUMDOCK_TEST_PG_HOST");
  VD_REQUIRE_SETTING(pg_port, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(pg_password, "VELLUMDOCK_TEST_PG_PASSWORD");
  VD_REQUIRE_SETTING(my_host, "VELLUMDOCK_TEST_MYSQL_HOST");
  VD_REQUIRE_SETTING(my_port, "VELLUMDOCK_TEST_MYSQL_PORT");
  VD_REQUIRE_SETTING(my_user, "VELLUMDOCK_TEST_MYSQL_USER");
  VD_REQUIRE_SETTING(my_password, "VELLUMDOCK_TEST_MYSQL_PASSWORD");
  VD_REQUIRE_SETTING(ssh_port, "VELLUMDOCK_TEST_SSH_PORT");
  VD_REQUIRE_SETTING(ssh_user, "VELLUMDOCK_TEST_SSH_USER");
  VD_REQUIRE_SETTING(ssh_key, "VELLUMDOCK_TEST_SSH_KEY");
  VD_REQUIRE_SETTING(pw_user, "VELLUMDOCK_TEST_SSH_PASSWORD_USER");
  VD_REQUIRE_SETTING(ssh_password, "VELLUMDOCK_TEST_SSH_PASSWORD");
  VD_REQUIRE_SETTING(fingerprint, "VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT");

  // A passphrase-protected copy of the client key.
  const std::string passphrase = "Pass-phrase-" + std::to_string(::getpid()) + "-xq";
  // ssh-keygen changes the passphrase in place, so it works on a copy and the key named by the
  // setting stays as it was.
  const fs::path locked = dir.path() / "locked_key";
  fs::copy_file(ssh_key, locked);
  // OpenSSH tools refuse a private key that others can read, and the owner needs write permission
  // for the change in place.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
  // The empty -P is the old passphrase and -N the new one. The result is not looked at here: the
  // answers to requests 5 and 6 show whether the key opens with the passphrase and stays shut with
  // another.
  run_command("ssh-keygen -q -p -P '' -N '" + passphrase + "' -f '" + locked.string() + "'");
  // One wrong secret serves the four requests that must fail. With the process id in it the text
  // is distinctive, so finding it in a log means that the program wrote it there.
  const std::string wrong = "Wrong-secret-" + std::to_string(::getpid()) + "-zk";

  auto params = [](const std::string& driver, const std::string& host, const std::string& port, const std::string& user,
                   const std::string& password, const std::string& database) {
    return Json{{"name", driver}, {"host", host},         {"port", std::stoi(port)},
                {"database", database}, {"user", user},   {"password", password},
                {"sslMode", nullptr},   {"driver", driver}, {"connectionTimeoutSeconds", 10}};
  };
  auto tunnel = [&](Json auth, const std::string& user) {
    return Json{{"host", "127.0.0.1"}, {"port", std::stoi(ssh_port)}, {"user", user}, {"auth", std::move(auth)},
                {"hostKeyFingerprint", fingerprint}};
  };
  // Neither kind of login has its secret stored, so the requests below carry it beside the tunnel,
  // as "sshPassphrase" or "sshPassword".
  const Json key_auth = {{"kind", "privateKey"}, {"path", locked.string()}, {"passphraseStorage", {{"kind", "none"}}}};
  const Json password_auth = {{"kind", "password"}, {"storage", {{"kind", "prompt"}}}};
  // The order matters: the checks below pick answers by position. 0, 1, 4, 5 and 7 must succeed
  // and 2, 3, 6 and 8 must fail; 9 and 10 are the disconnects, which need the connections opened
  // by 0 and 1. A new request belongs at the end, or the numbers must be changed too.
  const std::vector<Json> requests = {
      cmd("connect", {{"id", "pg"}, {"params", params("postgres", pg_host, pg_port, "postgres", pg_password, "vellum_test")}}),
      cmd("connect", {{"id", "my"}, {"params", params("mysql", my_host, my_port, my_user, my_password, "vellum_test")}}),
      cmd("connect", {{"id", "pg_bad"}, {"params", params("postgres", pg_host, pg_port, "postgres", wrong, "vellum_test")}}),
      cmd("connect", {{"id", "my_bad"}, {"params", params("mysql", my_host, my_port, my_user, wrong, "vellum_test")}}),
      cmd("test_connection", {{"params", params("postgres", pg_host, pg_port, "postgres", pg_password, "vellum_test")}}),
      cmd("test_ssh_tunnel", {{"params", {{"tunnel", tunnel(key_auth, ssh_user)}, {"sshPassphrase", passphrase}}}}),
      cmd("test_ssh_tunnel", {{"params", {{"tunnel", tunnel(key_auth, ssh_user)}, {"sshPassphrase", wrong}}}}),
      cmd("test_ssh_tunnel", {{"params", {{"tunnel", tunnel(password_auth, pw_user)}, {"sshPassword", ssh_password}}}}),
      cmd("test_ssh_tunnel", {{"params", {{"tunnel", tunnel(password_auth, pw_user)}, {"sshPassword", wrong}}}}),
      cmd("disconnect", {{"id", "pg"}}),
      cmd("disconnect", {{"id", "my"}}),
  };
  ::setenv("VELLUMDOCK_LOG", "trace", 1);
  // The child takes its environment at the start, so the log level is set just before this and
  // removed again once it has ended.
  Invoke invoke(data(), dir.path(), requests, {"--events", (dir.path() / "events.jsonl").string()});
  const int status = invoke.wait();
  ::unsetenv("VELLUMDOCK_LOG");
  // Status 0 is expected although four requests are refused: a refusal is an answer with "err" and
  // not a failure of the run.
  ASSERT_EQ(status, 0) << read_all(dir.path() / "invoke.err");
  const auto answers = invoke.answers();
  // Checked with ASSERT because the loops below index the answers up to 8.
  ASSERT_EQ(answers.size(), requests.size());
  // The runs that should succeed did, so the secrets were really used.
  for (std::size_t i : {0u, 1u, 4u, 5u, 7u}) EXPECT_TRUE(answers[i].contains("ok")) << i << ": " << answers[i].dump();
  // Failing logins have log lines and error texts of their own, so they are needed as much as the
  // successful ones. Request 6 also shows that the key copy is really locked.
  for (std::size_t i : {2u, 3u, 6u, 8u}) EXPECT_TRUE(answers[i].contains("err")) << i << ": " << answers[i].dump();

  // The MCP server's trace after a connect with a password.
  std::string mcp_err;
  {
    fs::create_directories(dir.path() / "mcp-data");
    // The "connect" tool is given just a connection id, so the password has to come from this
    // record.
    const Json rec = {{"id", "pg"},       {"name", "PG"},        {"host", pg_host},     {"port", std::stoi(pg_port)},
                      {"database", "vellum_test"}, {"user", "postgres"}, {"sslMode", nullptr}, {"driver", "postgres"},
                      {"password", pg_password}, {"passwordStorage", {{"kind", "plaintext"}}}};
    write_file(dir.path() / "mcp-data" / "connections.json",
               Json{{"version", 3}, {"connections", Json::array({rec})}}.dump());
    // The session gets its variables from this list, so the log level is named again here; the one
    // set for the run above has been removed.
    McpSession mcp({{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()},
                    {"VELLUMDOCK_DATA_DIR", (dir.path() / "mcp-data").string()}, {"VELLUMDOCK_LOG", "trace"}},
                   dir.path() / "mcp.err");
    const Json opened = mcp.call("connect", {{"connection_id", "pg"}});
    EXPECT_FALSE(McpSession::failed(opened)) << McpSession::text(opened);
    (void)mcp.call("execute_query", {{"connection_id", "pg"}, {"sql", "SELECT 1"}});
    // Closing standard input ends the session. Waiting for the exit before err() is read lets the
    // last trace lines arrive.
    mcp.process().close_stdin();
    (void)mcp.process().wait(10s);
    // Copied out here because the session ends with this block.
    mcp_err = mcp.process().err();
  }
  const std::string logged = everything_logged(data(), {dir.path() / "events.jsonl", dir.path() / "invoke.err"}) + mcp_err +
                             everything_logged(dir.path() / "mcp-data", {});
  // An empty text would hold no secret either, so this makes sure that something was collected.
  EXPECT_GT(logged.size(), 0u);
  for (const auto& [what, secret] : std::vector<std::pair<std::string, std::string>>{
           {"the PostgreSQL password", pg_password}, {"the MariaDB password", my_password},
           {"the key passphrase", passphrase}, {"the SSH password", ssh_password}, {"a wrong secret", wrong}}) {
    // The message names the kind of secret and not its value. A secret must not be empty, as find
    // returns 0 for an empty string and the check would fail.
    EXPECT_EQ(logged.find(secret), std::string::npos) << what << " was logged";
  }
}

// Environment variables of this process (and so of the drivers it starts) for one scope.
class ScopedEnv {
 public:
  // Make it before the child is started, because the child copies the environment at that moment.
  // The names in the list must differ: with A set to 0 and a list of A=1, A=2, the saved values
  // are 0 and 1, and restoring them in order would leave A at 1.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied into a string before setenv, which may make the pointer from
      // getenv invalid. An empty optional means that the variable was not set, which is different
      // from set to empty text.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Puts the saved values back and removes the variables that did not exist before, also when a
  // failing ASSERT leaves the test early.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time, perhaps after someone else had changed
  // them.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The Neon commands against the HTTPS stand-in of the API with a wrong, a malformed and a right
// key (kept in the private Secret Service), and the Bitwarden and HashiCorp Vault sign-ins
// through fake tools that print and take their tokens as the real ones do. Then no key, token or
// master password is in a log, an event, the trace, the stored file or an answer, nor in a
// tool's argument list; the Neon role password of a branch is only in the answer that asked
// for it.
TEST_F(PrivacyTest, NoNeonKeyNorVaultTokenReachesALogAnEventOrAnAnswer) {
  VD_REQUIRE_SETTING(cert, "VELLUMDOCK_TEST_TLS_CERT");
  VD_REQUIRE_SETTING(tls_key, "VELLUMDOCK_TEST_TLS_KEY");
  VD_REQUIRE_SETTING(ca, "VELLUMDOCK_TEST_TLS_CA");
  VD_REQUIRE_SETTING(bus, "DBUS_SESSION_BUS_ADDRESS");
  // The folder of the fake tools comes first in PATH, so their names are found there before the
  // system folders. Their logs go beside the data directory, since the record of their environment
  // holds the secrets by design and must not be counted as the program's log.
  std::vector<std::pair<std::string, std::string>> env_vars = {
      {"DBUS_SESSION_BUS_ADDRESS", bus},
      {"PATH", std::string(VD_FAKE_BIN) + ":/usr/bin:/bin"},
      {"HOME", (dir.path() / "home").string()},
      {"VD_FAKE_DIR", (dir.path() / "fake").string()},
      {"VD_FAKE_LOG", (dir.path() / "argv.log").string()},
      {"VELLUMDOCK_LOG", "trace"}};
  // These are passed on only if they are set, so that an absent one is not turned into an empty
  // one.
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"}) {
    if (auto v = test_setting(name)) env_vars.emplace_back(name, *v);
  }
  // Declared before the mock server and the session, so it is destroyed after them and the
  // variables hold for as long as they live.
  const ScopedEnv env(env_vars);
  HttpsMock mock(cert, tls_key);
  const fs::path fake = dir.path() / "fake";
  fs::create_directories(fake);
  fs::create_directories(data());
  write_file(data() / "tool-paths.json", R"({"overrides":{},"use_login_shell":false})");

  // The process id makes the secrets distinctive. With id 4711 the right key is
  // "napi_Pr1vKey4711right" and the refused one "napi_Pr1vKey4711wrong"; neither contains the
  // other, so a match tells which one got out.
  const std::string tag = std::to_string(::getpid());
  const std::string key = "napi_Pr1vKey" + tag + "right";
  const std::string wrong_key = "napi_Pr1vKey" + tag + "wrong";
  // Kept without the line break, which is added in the request. JSON writes a break as \r\n
  // escapes, so a search for the whole value could miss it, while this part reads the same in any
  // of the texts.
  const std::string crlf_key = "napi_Pr1vKey" + tag + "crlf";
  const std::string role_password = "Ro1ePw" + tag + "xq";
  const std::string hc_token = "hvs.Pr1vTok" + tag + "right";
  const std::string hc_wrong = "hvs.Pr1vTok" + tag + "wrong";
  const std::string bw_master = "BwMaster" + tag + "right";
  const std::string bw_wrong = "BwMaster" + tag + "wrong";
  const std::string bw_token = "BwSess" + tag + "Tok/x+y==";
  const std::string api = "/api/v2";
  const std::string project = "pr-priv";

  // The session stays open and takes requests one at a time, which lets the test change the mock's
  // replies and the fake tools' files between them. The API address and the CA are those of the
  // mock server.
  InvokeSession s(data(), dir.path(), dir.path() / "events.jsonl",
                  {"--tool-dirs", "", "--neon-url", mock.base_url() + api, "--neon-ca", ca});
  std::vector<std::pair<std::string, Json>> answers;
  // The requests pass through here, so the search at the end covers their answers. The label kept
  // with an answer contains the arguments, secrets included; that is why only the answer itself is
  // searched.
  auto ask = [&](const std::string& name, Json args) {
    Json answer = s.request(name, args);
    answers.emplace_back(name + " " + args.dump(), answer);
    return answer;
  };
  // Returns the value under "ok", or null after a failure, because EXPECT lets the test go on. A
  // caller that reads fields by index has to check the result first.
  auto expect_ok = [&](const std::string& name, Json args) {
    Json answer = ask(name, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump() << s.err();
    return answer.contains("ok") ? answer["ok"] : Json();
  };
  auto expect_err = [&](const std::string& name, Json args) {
    Json answer = ask(name, std::move(args));
    EXPECT_TRUE(answer.contains("err")) << name << ": " << answer.dump();
  };
  auto json_reply = [](const Json& body) { return MockReply{.body = body.dump()}; };
  const Json branches = Json{{"branches", Json::array({{{"id", "main"}, {"name", "main"}, {"parent_id", nullptr}}})}};

  expect_ok("set_frontend_log_level", {{"level", "trace"}});  // every record is also a "log_event"

  // ── Neon: a refused key, a key that is no header value, then the right one ──
  mock.on("GET", api + "/auth", MockReply{.status = 401, .body = R"({"message":"authentication failed"})"});
  mock.on("GET", api + "/projects/" + project + "/branches", MockReply{.status = 401});
  expect_err("neon_authenticate", {{"apiKey", wrong_key}});
  expect_err("neon_preview_branches", {{"apiKey", wrong_key}, {"neonProjectIds", {project}}});
  // Put into a header as it is, this value would end the Authorization line and begin a header of
  // its own. It must be refused before a request is sent, which the search of the bearer values
  // below confirms.
  expect_err("neon_authenticate", {{"apiKey", crlf_key + "\r\nX-Injected: 1"}});
  // Taken before clear(), so that the calls made with the refused key can still be counted at the
  // end.
  std::vector<MockRequest> seen = mock.requests();
  mock.clear();
  mock.on("GET", api + "/auth", json_reply({{"account_id", "user-1"}, {"auth_method", "api_key_user"}}));
  mock.on("GET", api + "/projects",
          json_reply({{"projects", Json::array({{{"id", project}, {"name", "P"}, {"region_id", "aws-eu-central-1"}}})}}));
  mock.on("GET", api + "/projects/" + project + "/branches", json_reply(branches));
  expect_ok("neon_authenticate", {{"apiKey", key}});
  expect_ok("neon_preview_branches", {{"apiKey", key}, {"neonProjectIds", {project}}});
  const Json added = expect_ok("neon_add_credential",
                               {{"apiKey", key}, {"label", "k"}, {"authMethod", "api_key_user"}, {"accountId", "user-1"},
                                {"orgName", nullptr},
                                {"projects", Json::array({{{"neonProjectId", project}, {"syncedBranchIds", {"main"}}}})}});
  // The ids read next are needed by the later requests, so a failed answer has to stop the test
  // here.
  ASSERT_TRUE(added.is_object()) << s.err();
  const std::string credential_id = added["credential"]["id"];
  const std::string local_project = added["projects"][0]["id"];
  // The project's worker polls with the stored key.
  const auto polls = [&] {
    // Adds one for each request to the branch list. The preview above uses the same path, so a
    // single call says nothing about the worker; that is why three are asked for.
    std::size_t n = 0;
    for (const auto& r : mock.requests()) n += r.path == api + "/projects/" + project + "/branches";
    return n;
  };
  // Waits for at most 500 times 20 ms, which is 10 seconds, and leaves as soon as the third call
  // is seen.
  for (int i = 0; i < 500 && polls() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(polls(), 3u) << "the worker did not poll";
  // The role password arrives inside a connection URI, and the answer must hold it as a field of
  // its own. Anything that logged this reply as it came would show up in the last check of the
  // test.
  mock.on("GET", api + "/projects/" + project + "/connection_uri",
          json_reply({{"uri", "postgresql://neondb_owner:" + role_password + "@ep-1.neon.example/neondb?sslmode=require"}}));
  const Json resolved = expect_ok("neon_resolve_branch_credentials", {{"connectionId", local_project + ":branch:main"}});
  EXPECT_EQ(resolved.value("password", ""), role_password);
  // From here the stored key meets failures too: first a 401, then a 503 with a body.
  mock.on("GET", api + "/projects/" + project + "/branches", MockReply{.status = 401});
  expect_err("neon_preview_branches_for_credential", {{"credentialId", credential_id}, {"neonProjectIds", {project}}});
  mock.on("GET", api + "/projects/" + project + "/branches", MockReply{.status = 503, .body = "upstream down"});
  expect_err("neon_preview_branches_for_credential", {{"credentialId", credential_id}, {"neonProjectIds", {project}}});
  expect_ok("neon_remove_credential", {{"credentialId", credential_id}});

  // ── HashiCorp Vault: a refused token, then the right one ──
  write_file(fake / "vault-token", hc_token);
  write_file(fake / "vault-lookup.out", R"({"request_id":"r1","data":{"display_name":"token-app"}})");
  write_file(fake / "vault-list.out", "[\"db\"]\n");
  write_file(fake / "vault-get.out", R"({"data":{"data":{"user":"app"},"metadata":{"version":1}}})");
  const std::string hc_addr = "http://vault.example:8200";
  // A refused HashiCorp token is an "ok" answer whose state is "unauthenticated", unlike the
  // refused Neon key and Bitwarden password, which are answered with "err".
  const Json refused = expect_ok("authenticate_vault", {{"provider", "hashicorp"}, {"credentials", {{"addr", hc_addr}, {"token", hc_wrong}}}});
  EXPECT_EQ(refused.value("state", ""), "unauthenticated") << refused.dump();
  const Json signed_in = expect_ok("authenticate_vault", {{"provider", "hashicorp"}, {"credentials", {{"addr", hc_addr}, {"token", hc_token}}}});
  EXPECT_EQ(signed_in.value("state", ""), "authenticated") << signed_in.dump();
  expect_ok("list_vault_items", {{"provider", "hashicorp"}});
  expect_ok("get_vault_item", {{"provider", "hashicorp"}, {"itemId", "db"}});
  expect_ok("check_vault_auth", {{"provider", "hashicorp"}});

  // ── Bitwarden: a refused master password, then an unlock whose token the tool prints ──
  write_file(fake / "bw-master", bw_master);
  // The tool prints the token with a line end, as a command does; the token itself is the text
  // without it.
  write_file(fake / "bw-unlock.out", bw_token + "\n");
  write_file(fake / "bw-session", bw_token);
  write_file(fake / "bw-status.out", R"({"userEmail":"me@example.com","status":"unlocked"})");
  write_file(fake / "bw-list.out", R"([{"object":"item","id":"abc","folderId":null,"name":"Prod DB"}])");
  write_file(fake / "bw-get.out", R"({"object":"item","id":"abc","name":"Prod DB","login":{"username":"app"}})");
  expect_err("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", {{"password", bw_wrong}}}});
  const Json unlocked = expect_ok("authenticate_vault", {{"provider", "bitwarden"}, {"credentials", {{"password", bw_master}}}});
  EXPECT_EQ(unlocked.value("state", ""), "authenticated") << unlocked.dump();
  expect_ok("list_vault_items", {{"provider", "bitwarden"}});
  expect_ok("get_vault_item", {{"provider", "bitwarden"}, {"itemId", "abc"}});
  expect_ok("check_vault_auth", {{"provider", "bitwarden"}});
  // A tool that fails after the unlock: its error goes back to the caller.
  write_file(fake / "bw-get.exit", "1");
  write_file(fake / "bw-get.out", "");
  write_file(fake / "bw-get.err", "Not found.");
  expect_err("get_vault_item", {{"provider", "bitwarden"}, {"itemId", "abc"}});

  // The session has to end before the files are read, so that its last log lines and events are in
  // them.
  EXPECT_EQ(s.finish(), 0) << s.err();

  // Each secret was really used: the API saw each key that is a header value, the tools their
  // tokens and passwords; the malformed key reached nothing.
  for (auto& r : mock.requests()) seen.push_back(std::move(r));
  std::map<std::string, std::size_t> bearers;
  // A request without the header is counted under the empty string.
  for (const auto& r : seen) ++bearers[r.header("authorization").value_or("")];
  // Indexing the map gives 0 for a key that was not seen, so a missing call fails the check
  // instead of throwing.
  EXPECT_GT(bearers["Bearer " + key], 0u);
  EXPECT_GT(bearers["Bearer " + wrong_key], 0u);
  for (const auto& [value, n] : bearers) EXPECT_EQ(value.find(crlf_key), std::string::npos) << value;
  const std::string tool_env = read_all(dir.path() / "argv.log.env");
  // The environment is the way these secrets are meant to take: a process list commonly shows the
  // arguments of a command to other users. Finding all five here gives the later search of the
  // argument list its meaning.
  for (const auto& used : {"VAULT_TOKEN=" + hc_token, "VAULT_TOKEN=" + hc_wrong, "BW_MASTER_PASSWORD=" + bw_master,
                           "BW_MASTER_PASSWORD=" + bw_wrong, "BW_SESSION=" + bw_token}) {
    EXPECT_NE(tool_env.find(used), std::string::npos) << used << " was not given to the tool";
  }

  const std::string logged = everything_logged(data(), {dir.path() / "events.jsonl", dir.path() / "session.err"});
  // Shows that the API code did log something, so the absence of the keys is not due to a silent
  // log. The next check does the same for the "log_event" records.
  EXPECT_NE(logged.find("neon::api"), std::string::npos) << "the API calls were logged";
  EXPECT_NE(read_all(dir.path() / "events.jsonl").find("\"log_event\""), std::string::npos);
  // Read separately because everything_logged leaves this file out. No plaintext storage was
  // chosen in this test, so none of the secrets may be in it.
  const std::string stored = read_all(data() / "connections.json");
  const std::string argv = read_all(dir.path() / "argv.log");
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"the Neon API key", key},        {"a refused Neon API key", wrong_key}, {"a key that is no header value", crlf_key},
      {"the HashiCorp token", hc_token}, {"a refused HashiCorp token", hc_wrong}, {"the Bitwarden master password", bw_master},
      {"a refused master password", bw_wrong}, {"the Bitwarden session token", bw_token}};
  for (const auto& [what, secret] : secrets) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << what << " was logged";
    EXPECT_EQ(stored.find(secret), std::string::npos) << what << " was stored";
    EXPECT_EQ(argv.find(secret), std::string::npos) << what << " was in a tool's arguments";
    for (const auto& [request, answer] : answers) {
      EXPECT_EQ(answer.dump().find(secret), std::string::npos) << what << " was in the answer to " << request;
    }
  }
  // The role password is kept out of the list above because one answer rightly contains it.
  EXPECT_EQ(logged.find(role_password), std::string::npos) << "the branch's role password was logged";
}

// A secret holding a NUL would reach the servers cut at the NUL, and a password whose first part
// is right would log in. Typed database, SSH and key passwords and ones a vault tool answers are
// refused before anything is sent: each server sits behind a proxy that sees no connection.
TEST_F(PrivacyTest, ASecretHoldingANulIsRefusedBeforeAnyServerIsReached) {
  VD_REQUIRE_SETTING(pg_port, "VELLUMDOCK_TEST_PG_PORT");
  VD_REQUIRE_SETTING(pg_password, "VELLUMDOCK_TEST_PG_PASSWORD");
  VD_REQUIRE_SETTING(my_port, "VELLUMDOCK_TEST_MYSQL_PORT");
  VD_REQUIRE_SETTING(my_user, "VELLUMDOCK_TEST_MYSQL_USER");
  VD_REQUIRE_SETTING(my_password, "VELLUMDOCK_TEST_MYSQL_PASSWORD");
  VD_REQUIRE_SETTING(ssh_port, "VELLUMDOCK_TEST_SSH_PORT");
  VD_REQUIRE_SETTING(ssh_user, "VELLUMDOCK_TEST_SSH_USER");
  VD_REQUIRE_SETTING(ssh_key, "VELLUMDOCK_TEST_SSH_KEY");
  VD_REQUIRE_SETTING(pw_user, "VELLUMDOCK_TEST_SSH_PASSWORD_USER");
  VD_REQUIRE_SETTING(ssh_password, "VELLUMDOCK_TEST_SSH_PASSWORD");
  const ScopedEnv env({{"PATH", std::string(VD_FAKE_BIN) + ":/usr/bin:/bin"},
                       {"VD_FAKE_DIR", (dir.path() / "fake").string()},
                       {"VD_FAKE_LOG", (dir.path() / "argv.log").string()}});
  // The requests below are given the ports of these proxies, so a connection attempt to a server
  // is counted by accepted().
  TcpProxy pg("127.0.0.1", static_cast<std::uint16_t>(std::stoi(pg_port)));
  TcpProxy my("127.0.0.1", static_cast<std::uint16_t>(std::stoi(my_port)));
  TcpProxy ssh("127.0.0.1", static_cast<std::uint16_t>(std::stoi(ssh_port)));
  // The length is needed: built from "\0" alone the string would be empty.
  const std::string nul("\0", 1);
  // What stands before the NUL is the right secret. For a password "secret" the whole is 6 + 1 +
  // 14 = 21 bytes, while code that reads a C string sees the 6 that would log in.
  const std::string tail = "-after-the-nul";

  const std::string passphrase = "Nul-phrase-" + std::to_string(::getpid());
  const fs::path locked = dir.path() / "locked_key";
  fs::copy_file(ssh_key, locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
  run_command("ssh-keygen -q -p -P '' -N '" + passphrase + "' -f '" + locked.string() + "'");

  const fs::path fake = dir.path() / "fake";
  fs::create_directories(fake);
  fs::create_directories(data());
  write_file(fake / "op-read.out", pg_password + nul + tail);
  write_file(fake / "aws-value.out",
             Json{{"Name", "db"}, {"SecretString", Json{{"password", pg_password + nul + tail}}.dump()}}.dump());
  write_file(data() / "tool-paths.json", R"({"overrides":{},"use_login_shell":false})");
  auto params = [](const std::string& driver, const TcpProxy& proxy, const std::string& user,
                   const std::string& password) {
    return Json{{"name", driver},     {"host", "127.0.0.1"}, {"port", proxy.port()}, {"database", "vellum_test"},
                {"user", user},       {"password", password}, {"sslMode", nullptr},   {"driver", driver},
                {"connectionTimeoutSeconds", 10}};
  };
  // A saved record without a password: its storage entry says which tool has to be asked when a
  // request uses this id.
  auto saved = [&](const std::string& id, Json storage) {
    Json rec = params("postgres", pg, "postgres", "");
    rec.erase("password");
    rec["id"] = id;
    rec["passwordStorage"] = std::move(storage);
    return rec;
  };
  write_file(data() / "connections.json",
             Json{{"version", 3},
                  {"connections", Json::array({saved("v_op", {{"kind", "onepassword"}, {"secretRef", "op://Private/pg/password"}}),
                                               saved("v_aws", {{"kind", "aws"}, {"profile", ""}, {"region", ""},
                                                               {"secretId", "db"}, {"key", "password"}})})}}
                 .dump());
  auto tunnel = [&](Json auth, const std::string& user) {
    return Json{{"host", "127.0.0.1"}, {"port", ssh.port()}, {"user", user}, {"auth", std::move(auth)}};
  };
  const Json key_auth = {{"kind", "privateKey"}, {"path", locked.string()}, {"passphraseStorage", {{"kind", "none"}}}};
  const Json password_auth = {{"kind", "password"}, {"storage", {{"kind", "prompt"}}}};
  // The two tunnelled requests mirror each other: here the SSH password is bad and the database
  // password right, below it is the other way round. In the second case the SSH login would work,
  // so the database password has to be checked before the tunnel is opened.
  Json tunnelled = params("postgres", pg, "postgres", pg_password);
  tunnelled["sshTunnel"] = tunnel(password_auth, pw_user);
  tunnelled["sshPassword"] = ssh_password + nul + tail;
  Json tunnelled_db = params("postgres", pg, "postgres", pg_password + nul + tail);
  tunnelled_db["sshTunnel"] = tunnel(password_auth, pw_user);
  tunnelled_db["sshPassword"] = ssh_password;

  struct Case {
    std::string name;
    std::string cmd;
    Json args;
    std::string refused;  // what the error names
  };
  // The first two cases send an empty password and use the ids of the saved records, so the value
  // comes from the fake tool. The "test_connection" case sends a NUL alone: one byte long, but an
  // empty password once it is cut.
  const std::vector<Case> cases = {
      {"answered by 1Password", "connect", {{"id", "v_op"}, {"params", params("postgres", pg, "postgres", "")}},
       "password"},
      {"answered by AWS", "connect", {{"id", "v_aws"}, {"params", params("postgres", pg, "postgres", "")}},
       "password"},
      {"typed PostgreSQL password", "connect",
       {{"id", "t_pg"}, {"params", params("postgres", pg, "postgres", pg_password + nul + tail)}}, "password"},
      {"typed password, test", "test_connection", {{"params", params("postgres", pg, "postgres", nul)}}, "password"},
      {"typed MariaDB password", "connect",
       {{"id", "t_my"}, {"params", params("mysql", my, my_user, my_password + nul + tail)}}, "password"},
      {"SSH password", "test_ssh_tunnel",
       {{"params", {{"tunnel", tunnel(password_auth, pw_user)}, {"sshPassword", ssh_password + nul + tail}}}},
       "SSH password"},
      {"SSH key passphrase", "test_ssh_tunnel",
       {{"params", {{"tunnel", tunnel(key_auth, ssh_user)}, {"sshPassphrase", passphrase + nul + tail}}}},
       "SSH key passphrase"},
      {"SSH password of a tunnelled connect", "connect", {{"id", "t_tun"}, {"params", tunnelled}}, "SSH password"},
      {"database password of a tunnelled connect", "connect", {{"id", "t_tun2"}, {"params", tunnelled_db}}, "password"},
  };
  InvokeSession s(data(), dir.path(), {}, {"--tool-dirs", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum over the three proxies is taken anew before each case, since a tunnelled request
    // could reach the SSH server or the database.
    const auto seen = pg.accepted() + my.accepted() + ssh.accepted();
    const Json answer = s.request(c.cmd, c.args);
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_NE(answer.dump().find(c.refused + " must not contain a NUL character"), std::string::npos) << answer.dump();
    EXPECT_EQ(pg.accepted() + my.accepted() + ssh.accepted(), seen) << "a server was reached";
  }
  // The same routes without the NUL reach their servers and log in.
  const Json direct = s.request("connect", {{"id", "ok_pg"}, {"params", params("postgres", pg, "postgres", pg_password)}});
  EXPECT_TRUE(direct.contains("ok")) << direct.dump();
  EXPECT_GT(pg.accepted(), 0u);
  // The same record is used again after its first answer was refused, so the tool must be asked
  // anew and the earlier value must not stick.
  write_file(fake / "op-read.out", pg_password);
  const Json vaulted = s.request("connect", {{"id", "v_op"}, {"params", params("postgres", pg, "postgres", "")}});
  EXPECT_TRUE(vaulted.contains("ok")) << vaulted.dump();
  const Json tunnel_ok = s.request(
      "test_ssh_tunnel", {{"params", {{"tunnel", tunnel(password_auth, pw_user)}, {"sshPassword", ssh_password}}}});
  EXPECT_TRUE(tunnel_ok.contains("ok")) << tunnel_ok.dump();
  EXPECT_GT(ssh.accepted(), 0u);
}

}  // namespace
}  // namespace vellumdock::testing
