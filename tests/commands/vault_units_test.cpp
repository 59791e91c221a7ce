// The vault commands' units and sessions in process: the refusals that start no tool, a tool
// left waiting that blocks no other vault command, a unit that throws, and the server match
// that keeps a HashiCorp token to its own server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/command.hpp"
#include "app/invoke.hpp"
#include "app/state.hpp"
#include "commands/vault.hpp"
#include "db/tool_paths/tool_fixture.hpp"
#include "db/vaults/hashicorp.hpp"
#include "runtime/task.hpp"

namespace vellumdock::testing {
namespace {

using commands::vault::UnitInputs;
using db::types::VaultProvider;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Tests use the fixture in two ways: units called directly take their input from inputs(), while
// commands run through app::invoke reach the same paths_ and sessions_ through ctx_->state. That
// sharing lets a test set a session up front and read back what a command stored.
class VaultUnitsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    fs::create_directories(fake_dir());
    fs::create_directories(root() / "empty");
    // The fake tools' directory comes first, so a lookup through PATH meets a fake before anything
    // of the same name in /usr/bin or /bin.
    setenv("PATH", std::string(VD_FAKE_BIN) + ":/usr/bin:/bin", 1);
    setenv("VD_FAKE_DIR", fake_dir().string(), 1);
    setenv("VD_FAKE_LOG", (root() / "argv.log").string(), 1);
    // The one directory handed over was created empty above, so it can supply no tool itself.
    paths_ = std::make_shared<db::tool_paths::ToolPaths>(db::tool_paths::ToolPathsData{{}, false},
                                                         std::vector<fs::path>{root() / "empty"});
    ctx_->state.manage(paths_);
    ctx_->state.manage(sessions_);
  }
  void TearDown() override {
    ::unsetenv("VD_FAKE_DIR");
    ::unsetenv("VD_FAKE_LOG");
    ToolTest::TearDown();
  }
  fs::path fake_dir() const { return root() / "fake"; }
  // Counts the lines of the log that are exactly "--", so a log with two of them gives 2. A log
  // that does not exist yet gives 0, because the first getline fails.
  int tool_runs() const {
    std::ifstream in(root() / "argv.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "--" ? 1 : 0;
    return n;
  }
  // Only the tool context is filled in; the other members stay empty, which stands for having no
  // session. A test adds just the field it needs.
  UnitInputs inputs(VaultProvider provider) const { return {db::vaults::cli_ctx(*paths_, provider), {}, {}, {}}; }

  std::shared_ptr<db::tool_paths::ToolPaths> paths_;
  std::shared_ptr<db::vaults::VaultSessions> sessions_ = std::make_shared<db::vaults::VaultSessions>();
  std::shared_ptr<app::Context> ctx_ = std::make_shared<app::Context>();
};

TEST_F(VaultUnitsTest, RefusalsComeBeforeAnyTool) {
  namespace units = commands::vault::units;
  auto none = [&](VaultProvider p) { return inputs(p); };
  // An address without a token gets past the "not configured" refusal and reaches the one for the
  // missing token.
  auto addr_only = [&] {
    auto in = inputs(VaultProvider::Hashicorp);
    in.hc.addr = "http://vault.example:8200";
    return in;
  };
  struct Case {
    std::string name;
    db::types::Result<std::string> got;  // the answer's text, or its failure
    std::string expected;
  };
  // list and get succeed with their own types, so a success is flattened to "ran" to fit one
  // table. A failure keeps its error, which is what the cases compare.
  const auto text = [](auto r) -> db::types::Result<std::string> {
    if (!r) return std::unexpected(r.error());
    return std::string("ran");
  };
  // The units run while this table is being built, so every result is settled before the loop
  // starts.
  const std::vector<Case> cases = {
      {"list bitwarden", text(units::list(VaultProvider::Bitwarden, none(VaultProvider::Bitwarden))),
       "Bitwarden vault is locked. Please unlock first."},
      {"list hashicorp", text(units::list(VaultProvider::Hashicorp, none(VaultProvider::Hashicorp))),
       "HashiCorp Vault not configured. Please authenticate first."},
      {"list hashicorp, no token", text(units::list(VaultProvider::Hashicorp, addr_only())),
       "HashiCorp Vault token missing. Please authenticate first."},
      {"get bitwarden", text(units::get(VaultProvider::Bitwarden, none(VaultProvider::Bitwarden), "abc")),
       "Bitwarden vault is locked. Please unlock first."},
      {"get hashicorp", text(units::get(VaultProvider::Hashicorp, none(VaultProvider::Hashicorp), "app/db")),
       "HashiCorp Vault not configured."},
      {"get hashicorp, no token", text(units::get(VaultProvider::Hashicorp, addr_only(), "app/db")),
       "HashiCorp Vault token missing."},
      {"secret bitwarden", units::secret(VaultProvider::Bitwarden, none(VaultProvider::Bitwarden), "abc:login.password"),
       "Bitwarden vault is locked."},
      {"secret hashicorp", units::secret(VaultProvider::Hashicorp, none(VaultProvider::Hashicorp), "secret/app#pw"),
       "HashiCorp Vault not configured."},
      {"secret hashicorp, no token", units::secret(VaultProvider::Hashicorp, addr_only(), "secret/app#pw"),
       "HashiCorp Vault token missing."},
      {"secret hashicorp, empty mount allowed", units::secret(VaultProvider::Hashicorp, addr_only(), "/app#pw"),
       "HashiCorp Vault token missing."},
  };
  for (const auto& c : cases) {
    // This has to stop the test on a success, since the next line reads error(), which is valid
    // only on a failure.
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().display(), "Invalid parameter: " + c.expected) << c.name;
  }
  // Without a session the HashiCorp check starts nothing either.
  EXPECT_EQ(units::check(VaultProvider::Hashicorp, addr_only()).detail, "Vault address and token required");
  // Checked last so that the count covers the whole table and the check above.
  EXPECT_EQ(tool_runs(), 0);
}

TEST_F(VaultUnitsTest, AWaitingToolHoldsNoSessionLock) {
  // With no session the list would be refused as locked and no tool would start.
  runtime::block_on(sessions_->set_bw_session("s3cr3t-tok"));
  // Opening a FIFO for reading blocks until a writer opens it, which holds the fake list open for
  // as long as the test wants. It must exist before the list is invoked.
  const fs::path fifo = fake_dir() / "bw-list.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The display_name here is what comes back as the sign-in's detail, "tok".
  write_file(fake_dir() / "vault-lookup.out", R"({"data":{"display_name":"tok"}})");

  std::promise<app::Answer> listed;
  auto listing = listed.get_future();
  ASSERT_TRUE(app::invoke_handler(ctx_, "list_vault_items", {R"({"provider":"bitwarden"})"},
                                  [&](app::Answer a) { listed.set_value(std::move(a)); }));
  // Waits up to 500 x 10 ms = 5 s for the tool to log its start, so the commands below really
  // overlap with it.
  for (int i = 0; i < 500 && tool_runs() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tool_runs(), 1) << "bw list did not start";

  std::atomic<bool> done{false};
  // After about 10 s without done, opening and closing the write end gives the reader end of file.
  // The list then ends, and a hang becomes a failure of still_waiting.
  std::thread watchdog([&] {  // a lock held across the tool would hang the commands below
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
    if (done) return;
    // With O_NONBLOCK the open fails at once when nobody is reading; a blocking open could leave
    // join() waiting forever.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  const app::Answer signed_in = app::invoke(
      ctx_, "authenticate_vault",
      R"({"provider":"hashicorp","credentials":{"addr":"http://vault.example:8200","token":"s3cr3t-vt","mount":"kv"}})");
  const app::Answer checked = app::invoke(ctx_, "check_vault_auth", R"({"provider":"bitwarden"})");
  // A zero wait only polls. It must be sampled before the test writes to the FIFO, which lets the
  // list finish.
  const bool still_waiting = listing.wait_for(0s) == std::future_status::timeout;
  done = true;
  // Joined before the next ASSERT, because returning with a joinable std::thread would end the
  // process.
  watchdog.join();
  EXPECT_TRUE(still_waiting) << "the list ended early";
  EXPECT_TRUE(signed_in.ok);
  EXPECT_EQ(Json::parse(signed_in.json), Json::parse(R"({"provider":"hashicorp","state":"authenticated","detail":"tok"})"));
  EXPECT_TRUE(checked.ok) << checked.json;

  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // These two bytes are the list's whole output; the close that follows gives the reader its end
  // of file.
  ASSERT_EQ(::write(writer, "[]", 2), 2);
  ::close(writer);
  ASSERT_EQ(listing.wait_for(10s), std::future_status::ready);
  const app::Answer items = listing.get();
  EXPECT_TRUE(items.ok) << items.json;
  EXPECT_EQ(items.json, "[]");
  // Reads the shared sessions to show that the sign-in made during the wait was stored.
  const auto hc = runtime::block_on(sessions_->hc_config());
  EXPECT_EQ(hc.addr, "http://vault.example:8200");
  EXPECT_EQ(hc.mount, "kv");
}

TEST_F(VaultUnitsTest, AUnitThatThrowsGivesTheCommandsText) {
  using commands::vault::run_unit;
  // The exception must come out of run_unit as an ordinary failure: the given prefix followed by
  // what().
  auto boom = []() -> db::types::Result<int> { throw std::runtime_error("unit panicked"); };
  const auto prefixed = runtime::block_on(run_unit(boom, "Auth check failed: "));
  ASSERT_FALSE(prefixed);
  EXPECT_EQ(prefixed.error().display(), "Invalid parameter: Auth check failed: unit panicked");
  const auto bare = runtime::block_on(run_unit(boom, ""));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(), "Invalid parameter: unit panicked");
  // A unit's own failure passes unchanged.
  auto refused = []() -> db::types::Result<int> { return std::unexpected(db::types::AppError::ConnectionNotFound{"x"}); };
  // The prefix is absent from the expected text, since it belongs to thrown exceptions and not to
  // returned errors.
  EXPECT_EQ(runtime::block_on(run_unit(refused, "List items failed: ")).error().display(), "Connection not found: x");
}

TEST_F(VaultUnitsTest, ATokenGoesOnlyToItsOwnServer) {
  using db::vaults::hashicorp::same_server;
  struct Case {
    std::string a, b;
    bool same;
  };
  // Scheme and host compare without case, but the path keeps it, so /ns/A differs from /ns/a. One
  // trailing slash is ignored: "/" equals "", while ":8200//" still differs from ":8200". A longer
  // host name or a user part before the host also makes a different server.
  const std::vector<Case> cases = {
      {"http://vault.example:8200", "http://vault.example:8200", true},
      {"HTTP://Vault.EXAMPLE:8200", "http://vault.example:8200/", true},
      {"https://vault.example", "https://vault.example/", true},
      {"https://vault.example/ns/A", "https://VAULT.example/ns/A/", true},
      {"https://vault.example/ns/A", "https://vault.example/ns/a", false},
      {"http://vault.example:8200", "https://vault.example:8200", false},
      {"http://vault.example:8200", "http://vault.example:8201", false},
      {"http://vault.example:8200", "http://vault.example.evil:8200", false},
      {"http://vault.example:8200", "http://evil@vault.example:8200", false},
      {"http://[::1]:8200", "http://[::1]:8200/", true},
      {"http://vault.example:8200//", "http://vault.example:8200", false},
      {"", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_server(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vellumdock::testing
