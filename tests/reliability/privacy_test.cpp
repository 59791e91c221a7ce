// The local surfaces are private: what the program writes under its data directory is 0700 /
// 0600 whatever the umask, "cli.sock" lets no other user in (a client run as nobody), and no
// password, passphrase or key text reaches a log file, the standard error trace or a "log_event"
// after runs that used each of them, on success and on failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/temp_dir.hpp"
#include "cli/ipc.hpp"
#include "support.hpp"
#include "support/sshd.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

using namespace std::chrono_literals;

Json cmd(const std::string& name, Json args = Json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

std::string mode_problems(const fs::path& root) {
  std::string out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) && mode != 0700) out += p.string() + " is a folder of mode " + std::to_string(mode) + "\n";
    if ((S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) && (mode & 077) != 0) {
      out += p.string() + " is open to others: mode " + std::to_string(mode) + "\n";
    }
  };
  check(root);
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) check(e.path());
  return out;
}

class PrivacyTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data() const { return dir.path() / "home" / ".vd-data"; }
  void SetUp() override {
    fs::create_directories(dir.path() / "home");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir.path() / "home", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
};

TEST_F(PrivacyTest, TheDataDirectoryAndEverythingInItArePrivateUnderAnOpenUmask) {
  const mode_t old = ::umask(0);  // the children inherit it: the program must not rely on it
  const fs::path db = dir.path() / "local.db";
  { LiteClient(db, false).exec("CREATE TABLE t (a)"); }
  {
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
    for (const auto& a : invoke.answers()) EXPECT_TRUE(a.contains("ok")) << a.dump();
  }
  // The instance socket, where the desktop puts it.
  ::setenv("VELLUMDOCK_DATA_DIR", data().c_str(), 1);
  auto server = cli::ipc::start_server([](cli::ipc::PendingRequest) {});
  ::umask(old);
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE(fs::exists(data() / "cli.sock"));
  EXPECT_TRUE(fs::exists(data() / "connections.json"));
  EXPECT_EQ(mode_problems(data()), "");

  // A user of its own cannot reach the socket in its private folder.
  const std::string reach = std::string("runuser -u nobody -- /usr/bin/python3 -c \"import socket,sys\n"
                                        "s=socket.socket(socket.AF_UNIX)\n"
                                        "try:\n  s.connect('") +
                            (data() / "cli.sock").string() +
                            "')\nexcept PermissionError:\n  print('denied')\nelse:\n  print('reached')\" 2>&1";
  EXPECT_EQ(run_command(reach), "denied");
  (*server)->stop();
  ::unsetenv("VELLUMDOCK_DATA_DIR");
}

TEST_F(PrivacyTest, ThePeerOfAnotherUserIsClosedEvenWhereTheFileSystemLetsItIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a client of another user";
  std::atomic<int> handled{0};
  const fs::path sock_dir = dir.path() / "open";
  fs::create_directories(sock_dir);
  auto server = cli::ipc::start_server([&](cli::ipc::PendingRequest) { ++handled; }, {.path = sock_dir / "cli.sock"});
  ASSERT_TRUE(server) << server.error().message;
  // Everything opened up: only the peer check stands between nobody and the server.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(sock_dir, fs::perms::all);
  fs::permissions(sock_dir / "cli.sock", fs::perms::all);
  const std::string line = R"({"requestId":"r1","request":{"kind":"open"}})";
  const std::string talk = std::string("runuser -u nobody -- /usr/bin/python3 -c \"import socket\n"
                                       "s=socket.socket(socket.AF_UNIX)\ns.settimeout(5)\ns.connect('") +
                           (sock_dir / "cli.sock").string() + "')\ntry:\n  s.sendall(b'" + line +
                           "\\n')\n  print('answer:' + s.recv(4096).decode())\nexcept OSError as e:\n  print('closed')\" 2>&1";
  const std::string seen = run_command(talk);
  EXPECT_TRUE(seen == "answer:" || seen == "closed") << seen;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handled.load(), 0) << "a request of another user was handled";
  (*server)->stop();
}

// Every text the program wrote about itself: log files under the data directory, the events
// (log_event among them) and its standard error.
std::string everything_logged(const fs::path& data, const std::vector<fs::path>& extra) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name == "connections.json") continue;  // where a plaintext password is stored by choice
    all += read_all(e.path());
  }
  for (const auto& p : extra) all += read_all(p);
  return all;
}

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
  const fs::path locked = dir.path() / "locked_key";
  fs::copy_file(ssh_key, locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write);
  run_command("ssh-keygen -q -p -P '' -N '" + passphrase + "' -f '" + locked.string() + "'");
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
  const Json key_auth = {{"kind", "privateKey"}, {"path", locked.string()}, {"passphraseStorage", {{"kind", "none"}}}};
  const Json password_auth = {{"kind", "password"}, {"storage", {{"kind", "prompt"}}}};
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
  Invoke invoke(data(), dir.path(), requests, {"--events", (dir.path() / "events.jsonl").string()});
  const int status = invoke.wait();
  ::unsetenv("VELLUMDOCK_LOG");
  ASSERT_EQ(status, 0) << read_all(dir.path() / "invoke.err");
  const auto answers = invoke.answers();
  ASSERT_EQ(answers.size(), requests.size());
  // The runs that should succeed did, so the secrets were really used.
  for (std::size_t i : {0u, 1u, 4u, 5u, 7u}) EXPECT_TRUE(answers[i].contains("ok")) << i << ": " << answers[i].dump();
  for (std::size_t i : {2u, 3u, 6u, 8u}) EXPECT_TRUE(answers[i].contains("err")) << i << ": " << answers[i].dump();

  // The MCP server's trace after a connect with a password.
  std::string mcp_err;
  {
    fs::create_directories(dir.path() / "mcp-data");
    const Json rec = {{"id", "pg"},       {"name", "PG"},        {"host", pg_host},     {"port", std::stoi(pg_port)},
                      {"database", "vellum_test"}, {"user", "postgres"}, {"sslMode", nullptr}, {"driver", "postgres"},
                      {"password", pg_password}, {"passwordStorage", {{"kind", "plaintext"}}}};
    write_file(dir.path() / "mcp-data" / "connections.json",
               Json{{"version", 3}, {"connections", Json::array({rec})}}.dump());
    McpSession mcp({{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()},
                    {"VELLUMDOCK_DATA_DIR", (dir.path() / "mcp-data").string()}, {"VELLUMDOCK_LOG", "trace"}},
                   dir.path() / "mcp.err");
    const Json opened = mcp.call("connect", {{"connection_id", "pg"}});
    EXPECT_FALSE(McpSession::failed(opened)) << McpSession::text(opened);
    (void)mcp.call("execute_query", {{"connection_id", "pg"}, {"sql", "SELECT 1"}});
    mcp.process().close_stdin();
    (void)mcp.process().wait(10s);
    mcp_err = mcp.process().err();
  }
  const std::string logged = everything_logged(data(), {dir.path() / "events.jsonl", dir.path() / "invoke.err"}) + mcp_err +
                             everything_logged(dir.path() / "mcp-data", {});
  EXPECT_GT(logged.size(), 0u);
  for (const auto& [what, secret] : std::vector<std::pair<std::string, std::string>>{
           {"the PostgreSQL password", pg_password}, {"the MariaDB password", my_password},
           {"the key passphrase", passphrase}, {"the SSH password", ssh_password}, {"a wrong secret", wrong}}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << what << " was logged";
  }
}

}  // namespace
}  // namespace vellumdock::testing
