// The connection commands over SQLite files (no server), in process: the SSH persist plan, the
// password look-up kinds that need no keychain, connect and test, resolution, the listing and
// the navigation hint.
#include "connection_fixture.hpp"

#include "db/credentials.hpp"
#include "runtime/channel.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::commands::test {
namespace {

using connection::SshPersistPlan;
using db::types::SshAuth;
using db::types::SshPassphraseStorage;
using db::types::SshPasswordStorage;

// Crosses each kind of SSH auth and storage with an absent, an empty and a present secret. Only
// two of the nineteen rows expect a plan: a non-empty password under password/keychain, and a
// non-empty passphrase under key/keychain.
TEST(PersistPlan, KeepsOnlyANonEmptySecretWhoseStorageIsTheKeychain) {
  struct Case {
    std::string name;
    std::optional<SshAuth> auth;  // none: no tunnel
    std::optional<std::string> password;
    std::optional<std::string> passphrase;
    // No value means there is nothing to store. A plan holds the password first and the passphrase
    // second, and just the one that belongs to the auth kind is set.
    std::optional<SshPersistPlan> expected;
  };
  const SshAuth pw_keychain{SshAuth::Password{SshPasswordStorage::Keychain}};
  const SshAuth pw_prompt{SshAuth::Password{SshPasswordStorage::Prompt}};
  const SshAuth key_keychain{SshAuth::PrivateKey{"~/.ssh/id", SshPassphraseStorage::Keychain}};
  const SshAuth key_prompt{SshAuth::PrivateKey{"~/.ssh/id", SshPassphraseStorage::Prompt}};
  const SshAuth key_none{SshAuth::PrivateKey{"~/.ssh/id", SshPassphraseStorage::None}};
  const SshAuth agent{SshAuth::Agent{}};
  // Many rows also fill in the secret that their auth kind does not use. "password/keychain
  // absent", for example, passes the passphrase "pp" and still expects no plan, so code that took
  // whichever secret was there would fail.
  const std::vector<Case> cases = {
      {"no tunnel", std::nullopt, "pw", "pp", std::nullopt},
      {"password/keychain absent", pw_keychain, std::nullopt, "pp", std::nullopt},
      {"password/keychain empty", pw_keychain, "", "pp", std::nullopt},
      {"password/keychain present", pw_keychain, "pw", "pp", SshPersistPlan{"pw", std::nullopt}},
      {"password/prompt absent", pw_prompt, std::nullopt, std::nullopt, std::nullopt},
      {"password/prompt empty", pw_prompt, "", std::nullopt, std::nullopt},
      {"password/prompt present", pw_prompt, "pw", "pp", std::nullopt},
      {"key/keychain absent", key_keychain, "pw", std::nullopt, std::nullopt},
      {"key/keychain empty", key_keychain, "pw", "", std::nullopt},
      {"key/keychain present", key_keychain, "pw", "pp", SshPersistPlan{std::nullopt, "pp"}},
      {"key/prompt absent", key_prompt, std::nullopt, std::nullopt, std::nullopt},
      {"key/prompt empty", key_prompt, "pw", "", std::nullopt},
      {"key/prompt present", key_prompt, "pw", "pp", std::nullopt},
      {"key/none absent", key_none, "pw", std::nullopt, std::nullopt},
      {"key/none empty", key_none, "pw", "", std::nullopt},
      {"key/none present", key_none, "pw", "pp", std::nullopt},
      {"agent absent", agent, std::nullopt, std::nullopt, std::nullopt},
      {"agent empty", agent, "", "", std::nullopt},
      {"agent present", agent, "pw", "pp", std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectParams p;
    // Without auth the tunnel stays unset while both secrets are still passed: the "no tunnel" row
    // shows that secrets alone make no plan.
    if (c.auth) {
      p.sshTunnel = db::test::ssh_config();
      p.sshTunnel->auth = *c.auth;
    }
    p.sshPassword = c.password;
    p.sshPassphrase = c.passphrase;
    EXPECT_EQ(connection::persist_plan(p), c.expected) << c.name;
  }
}

// Each row builds a saved record and compares the answer, or the refusal, with the expected one.
// Storage decides before the kept password does: None refuses and NotRequired answers with an
// empty string although both records hold "kept". Under Plaintext an empty password is a valid
// answer, while an absent one is refused.
TEST(ResolvePassword, AnswersEveryStorageThatNeedsNoKeychainOrTool) {
  using S = PasswordStorage;
  struct Case {
    std::string name;
    PasswordStorage storage;
    std::optional<std::string> password;
    Result<std::string> expected;
  };
  // Every refusal in the table is an InvalidParameter error, so the rows differ only in its text.
  const auto refused = [](std::string text) -> Result<std::string> {
    return std::unexpected(AppError::InvalidParameter{std::move(text)});
  };
  const std::vector<Case> cases = {
      {"none, with a password kept", {S::None{}}, "kept", refused("No password saved for this connection")},
      {"not_required, with a password kept", {S::NotRequired{}}, "kept", std::string()},
      {"plaintext", {S::Plaintext{}}, "s3cret", std::string("s3cret")},
      {"plaintext, empty", {S::Plaintext{}}, "", std::string()},
      {"plaintext, absent", {S::Plaintext{}}, std::nullopt, refused("No password stored for this connection")},
      {"bitwarden", {S::Bitwarden{"abc", "def"}}, "kept",
       refused("Bitwarden session expired. Please unlock Bitwarden and reconnect. (item: abc, field: def)")},
      {"hashicorp", {S::Hashicorp{"A", "kv", "app/db", "pw"}}, "kept",
       refused("HashiCorp Vault session expired. Please re-authenticate. (path: kv/app/db#pw, addr: A)")},
      // The vault tools' runs are tested with fake tools; an option-like value never reaches one.
      {"onepassword, option-like reference", {S::Onepassword{"--help"}}, std::nullopt,
       refused("Invalid op argument: --help")},
      {"aws, option-like secret id", {S::Aws{"p", "r", "-s", "k"}}, std::nullopt, refused("Invalid aws argument: -s")},
      {"aws, option-like profile", {S::Aws{"--endpoint-url=x", "r", "s", "k"}}, std::nullopt,
       refused("Invalid aws argument: --endpoint-url=x")},
  };
  for (const auto& c : cases) {
    const auto got = db::credentials::resolve_password(saved_record("c1", "n", c.storage, c.password));
    // This has to be an ASSERT: the branches below read the value or the error of both results,
    // which is valid only when both are on the same side.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      // The wire form holds the kind as well as the message, so an error of another kind with the
      // same text fails too.
      EXPECT_EQ(got.error().wire_json(), c.expected.error().wire_json()) << c.name;
    }
  }
}

class SqliteCommandsTest : public ConnectionCommandsTest {};

TEST_F(SqliteCommandsTest, ConnectGivesTheSummaryAndOneConnectRecord) {
  auto p = sqlite_params("a.db", "Local A");
  auto info = connect_cmd("s1", p);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->id, "s1");
  EXPECT_EQ(info->name, "Local A");
  EXPECT_TRUE(info->connected);
  const auto records = activity("s1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["category"], "connection");
  EXPECT_EQ(records[0]["operation"], "CONNECT");
  EXPECT_EQ(records[0]["status"], "success");
  // A connect runs no statement of the user's, yet its record keeps the statement fields: null for
  // the error and the SQL, an empty array for the tables.
  EXPECT_TRUE(records[0]["error"].is_null());
  EXPECT_TRUE(records[0]["sql"].is_null());
  EXPECT_EQ(records[0]["tables"], Json::array());
  EXPECT_TRUE(records[0]["duration_ms"].is_number_unsigned());

  // A failed connect: the same record with the error's display text, and the warning.
  auto missing = p;
  // The directory exists and only the file is missing, so the refusal is about the file itself.
  missing.filePath = (dir.path() / "missing.db").string();
  auto failed = connect_cmd("s2", missing);
  ASSERT_FALSE(failed);
  // The display text puts "Invalid parameter: " before the message; the activity record and the
  // warning must both carry this full form.
  const std::string text = "Invalid parameter: SQLite database file not found: " + *missing.filePath;
  EXPECT_EQ(failed.error().display(), text);
  ASSERT_EQ(activity("s2").size(), 1u);
  EXPECT_EQ(activity("s2")[0]["status"], "error");
  EXPECT_EQ(activity("s2")[0]["error"], text);
  ASSERT_EQ(recorded().logs("connect failed", "connection_id", "s2").size(), 1u);
  EXPECT_EQ(recorded().logs("connect failed", "connection_id", "s2")[0]["error"], text);
}

TEST_F(SqliteCommandsTest, AKeychainWriteThatFailsAfterASuccessfulConnectIsLoggedAndIgnored) {
  auto p = sqlite_params("k.db");
  p.sshTunnel = db::test::ssh_config();
  // Keychain storage with a non-empty password is a combination that yields a persist plan, so
  // this connect does try to write the secret.
  p.sshTunnel->auth = SshAuth{SshAuth::Password{SshPasswordStorage::Keychain}};
  p.sshPassword = "tunnel-pw";
  // A session bus that is not there: the keychain write fails after the tunnel opened.
  const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because the pointer from getenv may no longer be valid after setenv. The
  // optional keeps an unset variable apart from an empty one, so it can be unset again afterwards.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  auto info = connect_cmd("k1", p);
  // The environment is put back before the first assertion, since a failed ASSERT would leave the
  // test at once and pass the dead bus address on to later tests.
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_EQ(fakes->opened.size(), 1u);
  // The tunnel gets the password from the parameters, so it does not depend on the keychain write.
  EXPECT_EQ(fakes->opened[0].ssh_password, p.sshPassword);
  const auto warned = recorded().logs("failed to persist SSH password", "connection_id", "k1");
  ASSERT_EQ(warned.size(), 1u);
  // Only the presence of an error text is checked, as its wording is not part of the rule.
  EXPECT_FALSE(warned[0].value("error", "").empty()) << warned[0];
  EXPECT_EQ(operations("k1"), Strings{"CONNECT success"});
}

TEST_F(SqliteCommandsTest, TestingRegistersNothingAndLeavesAnOpenConnectionOfTheIdAlone) {
  auto p = sqlite_params("t.db");
  ASSERT_TRUE(connect_cmd("t1", p));
  // From here on the recorder holds only what the test commands cause; the worker count is kept by
  // the fakes and still includes the connect.
  recorded().clear();

  // The id of the open connection is passed on purpose: it must be neither replaced nor closed by
  // the test.
  auto tested = test_cmd(p, "t1");
  ASSERT_TRUE(tested) << tested.error().display();
  EXPECT_EQ(codec::to_json(*tested), "{}");
  EXPECT_EQ(open_ids(), Strings{"t1"});
  EXPECT_TRUE(recorded().state_events("t1").empty());
  EXPECT_TRUE(activity("t1").empty()) << "a test sends no activity record";
  EXPECT_EQ(recorded().logs("test connection succeeded").size(), 1u);
  EXPECT_TRUE(ping("t1")) << "the open connection keeps answering";
  EXPECT_EQ(fakes->count("worker start"), 1u) << "no schema worker for a test";

  auto missing = p;
  missing.filePath = (dir.path() / "nope.db").string();
  auto failed = test_cmd(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().wire_json(),
            AppError(AppError::InvalidParameter{"SQLite database file not found: " + *missing.filePath}).wire_json());
  EXPECT_FALSE(std::filesystem::exists(*missing.filePath)) << "the test creates no file";
  // Still the one success from the first test, so the failed one logged none.
  EXPECT_EQ(recorded().logs("test connection succeeded").size(), 1u);
}

TEST_F(SqliteCommandsTest, ResolutionNamesAClosedSavedConnectionAndOnlyReadsTheFileWhenNotOpen) {
  ASSERT_TRUE(connect_cmd("open1", sqlite_params("r.db")));
  // Two records share the id "orders"; the refusal below must use the name of the first, "Orders
  // DB".
  save({saved_record("orders", "Orders DB", {PasswordStorage::None{}}),
        saved_record("orders", "Second record", {PasswordStorage::None{}})});

  auto closed = resolve("orders");
  ASSERT_FALSE(closed);
  // A saved but closed id is named by its record and has a kind of its own, which keeps it apart
  // from an id that nobody knows.
  EXPECT_EQ(closed.error().display(), "Connection 'Orders DB' is not connected");
  EXPECT_EQ(closed.error().kind_name(), "ConnectionNotConnected");
  auto unknown = resolve("x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Connection not found: x");

  // With saved connections that cannot be decoded there is no name to show, so "orders" gets the
  // same answer as the unknown "x" instead of a decoding error.
  save_undecodable();
  for (const char* id : {"orders", "x"}) {
    auto r = resolve(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("Connection not found: ") + id);
  }

  // While the store's lock is held every read of "connections.json" waits; an open id answers.
  std::unique_lock held(db::storage::connections_lock());
  // The outer result says whether the time limit was met, the inner one whether the id was
  // resolved. Five seconds is only a bound that keeps a failure from hanging the test.
  auto open = run(runtime::with_timeout(5s, connection::resolve_connection(*manager, "open1")));
  ASSERT_TRUE(open) << "the open id waited for the saved connections";
  ASSERT_TRUE(*open);
  EXPECT_EQ((*open)->connection_id(), "open1");
  // The counterpart: "x" is not open, so its look-up has to wait for the held lock and the 300 ms
  // run out, giving an empty outer result.
  auto blocked = run(runtime::with_timeout(300ms, connection::resolve_connection(*manager, "x")));
  EXPECT_FALSE(blocked) << "a closed id reads the saved connections";
  held.unlock();
}

TEST_F(SqliteCommandsTest, ListingShowsExactlyTheOpenIds) {
  EXPECT_EQ(codec::to_json(run(connection::list_connections(manager))), "[]");
  ASSERT_TRUE(connect_cmd("l1", sqlite_params("l1.db")));
  ASSERT_TRUE(connect_cmd("l2", sqlite_params("l2.db")));
  EXPECT_EQ(open_ids(), (Strings{"l1", "l2"}));
  ASSERT_TRUE(disconnect_cmd("l1"));
  EXPECT_EQ(open_ids(), Strings{"l2"});
  const auto infos = run(connection::list_connections(manager));
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].connected);
  // No name was passed for l2, so the listing shows the one that sqlite_params filled in.
  EXPECT_EQ(infos[0].name, "local");
}

TEST_F(SqliteCommandsTest, HintsGoToTheWorkerUnchangedAndNowhereForAnUnknownId) {
  ASSERT_TRUE(connect_cmd("h1", sqlite_params("h.db")));
  // The unknown id comes first and must neither fail nor leave an entry: the list at the end has
  // only the two h1 hints.
  run(connection::hint_table_navigation("nobody", "main", "t", manager));
  // An empty schema is passed on as it is, giving ".orders"; no default schema is put in its
  // place.
  run(connection::hint_table_navigation("h1", "", "orders", manager));
  run(connection::hint_table_navigation("h1", "main", "line items", manager));
  std::vector<std::string> hints;
  for (const auto& line : fakes->entries()) {
    // The fakes log other calls in the same list, such as "worker start", so only the hint lines
    // are kept.
    if (line.starts_with("worker hint")) hints.push_back(line);
  }
  EXPECT_EQ(hints, (Strings{"worker hint h1 .orders", "worker hint h1 main.line items"}));
}

// A worker busy with a long description: it reads nothing from its queue of 64.
class HeldWorker final : public db::schema::SchemaWorker {
 public:
  // The counter is shared with the test because the manager owns the worker, and the test needs
  // the number from outside.
  explicit HeldWorker(std::shared_ptr<std::atomic<int>> accepted)
      : accepted_(std::move(accepted)), channel_(runtime::make_channel<std::string>(64)) {}
  boost::asio::awaitable<void> shutdown() override {
    channel_.first.close();
    co_return;
  }
  bool hint_table(std::string schema, std::string table) override {
    // try_send answers at once instead of waiting for room. Nothing takes entries out, so 64 hints
    // fit and each later one is refused and returns false.
    const bool sent = channel_.first.try_send(schema + "." + table).has_value();
    // The counter is atomic because hints arrive from many tasks at once; refused hints are not
    // counted.
    if (sent) ++*accepted_;
    return sent;
  }

 private:
  std::shared_ptr<std::atomic<int>> accepted_;
  std::pair<runtime::Sender<std::string>, runtime::Receiver<std::string>> channel_;
};

TEST_F(SqliteCommandsTest, SeventyHintsToABusyWorkerAllAnswerWithoutWaiting) {
  auto accepted = std::make_shared<std::atomic<int>>(0);
  auto services = fakes->services();
  // Only the worker factory is replaced; the other services stay those of the fakes. The counter
  // is captured by value, so the factory shares its ownership.
  services.spawn_schema_worker = [accepted](app::AppHandlePtr, std::string, db::DatabaseConnection,
                                            std::shared_ptr<db::schema::SchemaAccess>,
                                            std::shared_ptr<cache::Cache>) -> std::unique_ptr<db::schema::SchemaWorker> {
    return std::make_unique<HeldWorker>(accepted);
  };
  // The replaced factory takes effect only in a manager created with it, so the test builds its
  // own instead of using the fixture's.
  auto held = ConnectionManager::create(nullptr, db::manager::ManagerOptions{services, 3s});
  ASSERT_TRUE(run(connection::connect("busy", sqlite_params("busy.db"), held, app())));

  // 70 hints at once from as many tasks; a hint that waited for queue space would never end.
  std::vector<runtime::JoinHandle<void>> calls;
  for (int i = 0; i < 70; ++i) {
    // The table names run from t0 to t69, so no two hints are alike and none could be dropped as a
    // repeat.
    calls.push_back(runtime::spawn(rt, connection::hint_table_navigation("busy", "main", "t" + std::to_string(i), held)));
  }
  for (auto& call : calls) {
    auto done = run(runtime::with_timeout(10s, call.join()));
    ASSERT_TRUE(done) << "a hint waited";
    EXPECT_TRUE(*done);
  }
  // All calls have been joined, so the count is final: 70 sent, 64 accepted, 6 dropped, though
  // every call ended normally.
  EXPECT_EQ(accepted->load(), 64) << "the queue holds 64; the rest are dropped";
  // The connection belongs to the test's own manager, so the test closes it there itself.
  ASSERT_TRUE(run(held->disconnect("busy")));
}

}  // namespace
}  // namespace vellumdock::commands::test
