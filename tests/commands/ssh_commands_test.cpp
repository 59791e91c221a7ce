// test_ssh_tunnel and check_ssh_agent through the headless driver, against the test sshd, real
// ssh-agents and a fake agent speaking the agent protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "invoke_fixture.hpp"
#include "support/sshd.hpp"
#include "support/test_env.hpp"

namespace vellumdock::testing {
namespace {

// A Unix-socket listener that answers every request with `answer` (or stays silent when empty).
class FakeAgent {
 public:
  FakeAgent(const fs::path& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char req[5];
        ::recv(c, req, sizeof req, MSG_WAITALL);
        if (answer_.empty()) {
          char b;
          ::recv(c, &b, 1, 0);  // until the client gives up
        } else {
          ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~FakeAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  std::string answer_;
  int fd_ = -1;
  std::thread thread_;
};

// A real ssh-agent on its own socket, ended by its pid.
class Agent {
 public:
  explicit Agent(const fs::path& sock) : sock_(sock) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("ssh-agent", "ssh-agent", "-D", "-a", sock.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Agent() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void add(const std::string& key) { run_command("SSH_AUTH_SOCK=" + sock_.string() + " ssh-add -q " + key + " 2>&1"); }

 private:
  fs::path sock_;
  pid_t pid_ = -1;
};

class SshCommandsTest : public InvokeTest {
 protected:
  Json tunnel() {
    Json t;
    t["host"] = *test_setting("VELLUMDOCK_TEST_SSH_HOST");
    t["port"] = std::stoi(*test_setting("VELLUMDOCK_TEST_SSH_PORT"));
    t["user"] = *test_setting("VELLUMDOCK_TEST_SSH_USER");
    t["auth"] = Json{{"kind", "privateKey"}, {"path", *test_setting("VELLUMDOCK_TEST_SSH_KEY")},
                     {"passphraseStorage", Json{{"kind", "none"}}}};
    return t;
  }
  void SetUp() override {
    InvokeTest::SetUp();
    env["HOME"] = home().string();
  }
};

TEST_F(SshCommandsTest, TheTunnelTestReportsTheHostKeyUnlessItIsThePinnedOne) {
  VD_REQUIRE_SETTING(fp, "VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT");
  Json pinned = tunnel();
  pinned["hostKeyFingerprint"] = fp;
  Json other = tunnel();
  other["hostKeyFingerprint"] = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto request = [](Json args) { return Json{{"cmd", "test_ssh_tunnel"}, {"args", {{"params", std::move(args)}}}}; };
  const auto r = invoke({
      request({{"tunnel", tunnel()}}),
      request({{"tunnel", pinned}}),
      request({{"tunnel", other}}),
      request({{"tunnel", other}, {"trustNewHostKey", true}}),
      request(Json::array({tunnel()})),
      request(Json::array({tunnel(), nullptr, nullptr, false, nullptr, nullptr})),
      request({{"tunnel", tunnel()}, {"trustNewHostKey", nullptr}}),
      request(Json::object()),
  });
  ASSERT_EQ(r.answers.size(), 8u);
  EXPECT_EQ(r.answers[0], ok(Json{{"newHostKeyFingerprint", fp}}));
  EXPECT_EQ(r.answers[1], ok(Json::object()));
  EXPECT_EQ(r.answers[2], err(Json{{"kind", "SshHostKeyMismatch"},
                                   {"message", "SSH host key mismatch — expected " +
                                                   other["hostKeyFingerprint"].get<std::string>() + ", got " + fp}}));
  EXPECT_EQ(r.answers[3], ok(Json{{"newHostKeyFingerprint", fp}}));
  EXPECT_EQ(r.answers[4], ok(Json{{"newHostKeyFingerprint", fp}}));
  for (std::size_t i : {5u, 6u, 7u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(r.answers[i].contains("err"));
    ASSERT_TRUE(r.answers[i]["err"].is_string()) << r.answers[i];
    EXPECT_NE(r.answers[i]["err"].get<std::string>().find("invalid args `params` for command `test_ssh_tunnel`"),
              std::string::npos)
        << r.answers[i];
  }
  EXPECT_NE(r.answers[5]["err"].get<std::string>().find("5 elements"), std::string::npos) << r.answers[5];

  // A member of the parameters given twice is refused; inside the tunnel, as anywhere in an
  // argument, the last occurrence counts (the host "a" is never tried).
  const std::string t = tunnel().dump();
  const auto twice = invoke_lines({
      R"({"cmd":"test_ssh_tunnel","args":{"params":{"tunnel":)" + t + R"(,"tunnel":)" + t + "}}}",
      R"({"cmd":"test_ssh_tunnel","args":{"params":{"tunnel":{"host":"a",)" + t.substr(1) + "}}}",
  });
  ASSERT_EQ(twice.answers.size(), 2u);
  EXPECT_EQ(twice.answers[0]["err"], Json("invalid args `params` for command `test_ssh_tunnel`: duplicate field `tunnel`"));
  EXPECT_EQ(twice.answers[1], ok(Json{{"newHostKeyFingerprint", fp}}));
}

TEST_F(SshCommandsTest, TestConnectionThroughTheTunnelReportsTheHostKeyAsTheTunnelTestDoes) {
  VD_REQUIRE_SETTING(fp, "VELLUMDOCK_TEST_SSH_HOST_FINGERPRINT");
  VD_REQUIRE_SETTING(pg_port, "VELLUMDOCK_TEST_PG_PORT");
  Json db{{"name", "through-ssh"},         {"host", "127.0.0.1"}, {"port", std::stoi(pg_port)},
          {"database", "postgres"},        {"user", "postgres"},
          {"password", *test_setting("VELLUMDOCK_TEST_PG_PASSWORD")},
          {"sslMode", nullptr},            {"connectionTimeoutSeconds", 10},
          {"driver", "postgres"}};
  const std::string other = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto with = [&](std::optional<std::string> pin, bool trust) {
    Json p = db;
    p["sshTunnel"] = tunnel();
    if (pin) p["sshTunnel"]["hostKeyFingerprint"] = *pin;
    if (trust) p["trustNewHostKey"] = true;
    return Json{{"cmd", "test_connection"}, {"args", {{"params", p}}}};
  };
  Json bad_db = db;
  bad_db["password"] = "not-the-password";
  bad_db["sshTunnel"] = tunnel();
  const auto r = invoke({with(std::nullopt, false), with(fp, false), with(other, false), with(other, true),
                         Json{{"cmd", "test_connection"}, {"args", {{"params", bad_db}}}}});
  ASSERT_EQ(r.answers.size(), 5u);
  EXPECT_EQ(r.answers[0], ok(Json{{"newHostKeyFingerprint", fp}}));
  EXPECT_EQ(r.answers[1], ok(Json::object()));
  EXPECT_EQ(r.answers[2]["err"]["kind"], "SshHostKeyMismatch");
  EXPECT_EQ(r.answers[2]["err"]["message"], "SSH host key mismatch — expected " + other + ", got " + fp);
  EXPECT_EQ(r.answers[3], ok(Json{{"newHostKeyFingerprint", fp}}));
  EXPECT_EQ(r.answers[4]["err"]["kind"], "Database") << r.answers[4];
}

TEST_F(SshCommandsTest, TheAgentCheckTellsWhatTheAgentAnswered) {
  VD_REQUIRE_SETTING(key, "VELLUMDOCK_TEST_SSH_KEY");
  EXPECT_EQ(call("check_ssh_agent").dump(),
            R"({"ok":{"available":false,"keyCount":0,"error":"SSH_AUTH_SOCK is not set","socket":null}})");

  const std::string dead = (root() / "no-agent.sock").string();
  env["SSH_AUTH_SOCK"] = dead;
  Json a = call("check_ssh_agent")["ok"];
  EXPECT_EQ(a["available"], false);
  EXPECT_EQ(a["socket"], dead);
  EXPECT_EQ(a["error"].get<std::string>().rfind("Agent not responding: ", 0), 0u) << a;

  {
    const auto sock = root() / "agent.sock";
    Agent agent(sock);
    env["SSH_AUTH_SOCK"] = sock.string();
    EXPECT_EQ(call("check_ssh_agent"), ok(Json{{"available", true}, {"keyCount", 0}, {"error", nullptr}, {"socket", sock.string()}}));
    run_command("ssh-keygen -q -t ed25519 -N '' -f " + (root() / "second").string());
    agent.add(key);
    agent.add((root() / "second").string());
    EXPECT_EQ(call("check_ssh_agent")["ok"]["keyCount"], 2);
  }

  struct Row {
    std::string answer;
    std::string error;  // empty: available with no keys
  };
  const Row rows[] = {
      {std::string("\0\0\0\1\5", 5), ""},                                   // SSH_AGENT_FAILURE
      {std::string("\0\0\0\x09\x0c\0\0\0\2\0\0\0\x20", 13), "Failed to list keys: "},  // cut short
      {std::string(), "Failed to list keys: the agent did not answer within 5 s"},
  };
  for (const auto& row : rows) {
    const auto sock = root() / "fake.sock";
    fs::remove(sock);
    FakeAgent fake(sock, row.answer);
    env["SSH_AUTH_SOCK"] = sock.string();
    const auto r = invoke({Json{{"cmd", "check_ssh_agent"}, {"args", Json::object()}}});
    ASSERT_EQ(r.answers.size(), 1u);
    const Json& s = r.answers[0]["ok"];
    if (row.error.empty()) {
      EXPECT_EQ(s["available"], true) << s;
      EXPECT_EQ(s["keyCount"], 0);
    } else {
      EXPECT_EQ(s["available"], false) << s;
      EXPECT_EQ(s["keyCount"], 0);
      EXPECT_EQ(s["error"].get<std::string>().rfind(row.error, 0), 0u) << s;
      EXPECT_LT(r.took, std::chrono::seconds(8));
    }
  }
}

}  // namespace
}  // namespace vellumdock::testing
