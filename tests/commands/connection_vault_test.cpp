// A saved PostgreSQL connection whose password lives in 1Password, opened by the connect command
// through the fake `op` of tests/db/vaults/bin; tool runs that hang occupy no worker thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "connection_fixture.hpp"
#include "db/credentials.hpp"
#include "db/pool/engine_support.hpp"
#include "runtime/task.hpp"

namespace vellumdock::commands::test {
namespace {

using db::schema::DatabaseEngine;
using S = PasswordStorage;
namespace fs = std::filesystem;

class VaultCommandsTest : public ConnectionCommandsTest {
 protected:
  void SetUp() override {
    ConnectionCommandsTest::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (std::string(VD_FAKE_BIN) + ":/usr/bin:/bin").c_str(), 1);
    fs::create_directories(fake_dir());
    ::setenv("VD_FAKE_DIR", fake_dir().c_str(), 1);
    ::setenv("VD_FAKE_LOG", (dir.path() / "argv.log").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("VD_FAKE_DIR");
    ::unsetenv("VD_FAKE_LOG");
    ConnectionCommandsTest::TearDown();
  }
  fs::path fake_dir() const { return dir.path() / "fake"; }
  // The number of `op` runs started so far.
  int op_runs() const {
    std::ifstream in(dir.path() / "argv.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == "--" ? 1 : 0;
    return n;
  }
  static boost::asio::awaitable<Result<db::DecodedRows>> select_one(db::DatabaseConnection conn) {
    auto query = conn.read_only_query("SELECT 1");
    co_return co_await std::move(query);
  }

  std::string saved_path_;
};

TEST_F(VaultCommandsTest, APasswordFromOnepasswordOpensTheConnectionWhileHungRunsHoldNoWorker) {
  VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", DatabaseEngine::Postgres);
  std::ofstream(fake_dir() / "op-read.out", std::ios::binary) << p.password;
  const std::size_t workers = rt.worker_threads();
  std::vector<SavedConnection> records = {
      saved_record("v1", "From 1Password", {S::Onepassword{"op://Private/pg/password"}}),
      saved_record("v2", "Missing", {S::Onepassword{"op://Private/gone/password"}})};
  for (std::size_t i = 0; i < workers; ++i) {
    records.push_back(saved_record("h" + std::to_string(i), "Hung", {S::Onepassword{"op://fifo/pw"}}));
  }
  save(records);
  auto params = p;
  params.password = "";
  auto info = connect_cmd("v1", params);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(operations("v1"), Strings{"CONNECT success"});

  // A failed read leaves the password empty: the server refuses it.
  fs::remove(fake_dir() / "op-read.out");
  auto refused = connect_cmd("v2", params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_name(), "Database");

  // As many hung `op` runs as the runtime has worker threads.
  const fs::path fifo = fake_dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int before = op_runs();
  std::vector<runtime::JoinHandle<Result<db::types::ConnectionInfo>>> hung;
  for (std::size_t i = 0; i < workers; ++i) {
    hung.push_back(runtime::spawn(rt, connection::connect("h" + std::to_string(i), params, manager, app())));
  }
  ASSERT_TRUE(db::test::eventually([&] { return op_runs() == before + static_cast<int>(workers); }));

  std::atomic<bool> selected{false};
  std::atomic<bool> released_early{false};
  std::thread watchdog([&] {  // keeps a failure from hanging the test
    for (int i = 0; i < 3000 && !selected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (selected) return;
    released_early = true;  // end the hung runs, so the query can finish and the test fail
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  auto conn = run(manager->get_connection("v1"));
  ASSERT_TRUE(conn);
  auto rows = run(select_one(*conn));
  selected = true;
  watchdog.join();
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_FALSE(released_early) << "the query waited for the hung tool runs";

  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string answer = "s3cr3t-fifo";
  ASSERT_EQ(::write(writer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  ::close(writer);
  // One reader of the FIFO gets the text, the others its end: none has the right password.
  for (auto& h : hung) {
    auto outcome = run(h.join());
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind_name(), "Database") << outcome->error().display();
  }

  // No secret in the forwarded log records nor in the log files.
  logging::flush();
  for (const auto& [name, payload] : recorded().events()) {
    const std::string text = payload.dump();
    EXPECT_EQ(text.find(p.password), std::string::npos) << name << " " << text;
    EXPECT_EQ(text.find(answer), std::string::npos) << name << " " << text;
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(db::test::ManagerEnvironment::data_dir() / "logs", ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find(p.password), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(answer), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace vellumdock::commands::test
