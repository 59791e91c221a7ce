#pragma once
// What the connection commands' tests share: the manager fixture (recording application handle,
// journalling tunnel and worker services, a private data directory), saved connections written
// straight to "connections.json", the activity records of the recording handle, and the commands
// called in process.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/connection.hpp"
#include "db/manager/manager_fixture.hpp"
#include "db/storage.hpp"
#include "support/test_env.hpp"

namespace vellumdock::commands::test {

using namespace std::chrono_literals;
using db::ConnectionManager;
using db::test::Json;
using db::test::recorded;
using db::test::Strings;
using db::types::ConnectParams;
using db::types::PasswordStorage;
using db::types::SavedConnection;

inline SavedConnection saved_record(const std::string& id, const std::string& name, PasswordStorage storage,
                                    std::optional<std::string> password = std::nullopt) {
  SavedConnection c;
  c.id = id;
  c.name = name;
  c.host = "db.example";
  c.port = 5432;
  c.database = "app";
  c.user = "app";
  c.passwordStorage = std::move(storage);
  c.password = std::move(password);
  return c;
}

class ConnectionCommandsTest : public db::test::ManagerTest {
 protected:
  // A SQLite database file `file` (created) in the test's own directory.
  ConnectParams sqlite_params(const std::string& file, std::string name = "local") {
    ConnectParams p;
    p.name = std::move(name);
    p.host = "files.local";
    p.database = "main";
    p.driver = db::schema::DatabaseEngine::Sqlite;
    p.filePath = (dir.path() / file).string();
    p.connectionTimeoutSeconds = 5;
    sqlite3* db = nullptr;
    if (sqlite3_open(p.filePath->c_str(), &db) == SQLITE_OK) sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }

  void SetUp() override {
    ManagerTest::SetUp();
    remove_saved();
  }
  void TearDown() override {
    ManagerTest::TearDown();
    remove_saved();
  }

  static std::filesystem::path connections_file() { return db::test::ManagerEnvironment::data_dir() / "connections.json"; }
  static void save(const std::vector<SavedConnection>& list) {
    ASSERT_TRUE(db::storage::write_connections_file(list, {}, {}));
  }
  // A "connections.json" that does not decode.
  static void save_undecodable() {
    std::filesystem::create_directories(connections_file().parent_path());
    std::ofstream(connections_file()) << R"({"version":3,"connections":[{"id":7}]})";
  }
  static void remove_saved() {
    std::error_code ec;
    std::filesystem::remove(connections_file(), ec);
  }

  // The activity records ("log_event" of kind sql, category connection) of one id, in order.
  static std::vector<Json> activity(const std::string& id) {
    std::vector<Json> out;
    for (const auto& [name, payload] : recorded().events()) {
      if (name == "log_event" && payload.value("kind", "") == "sql" && payload.value("connection_id", "") == id) {
        out.push_back(payload);
      }
    }
    return out;
  }
  static std::vector<std::string> operations(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& a : activity(id)) out.push_back(a["operation"].get<std::string>() + " " + a["status"].get<std::string>());
    return out;
  }

  app::AppHandlePtr app() const { return db::test::ManagerEnvironment::app(); }
  testing::TempDir dir;

  Result<db::types::ConnectionInfo> connect_cmd(const std::string& id, ConnectParams p) {
    return run(connection::connect(id, std::move(p), manager, app()));
  }
  Result<connection::TestConnectionResult> test_cmd(ConnectParams p, std::optional<std::string> id = std::nullopt) {
    return run(connection::test_connection(std::move(p), std::move(id), manager, app()));
  }
  Result<void> disconnect_cmd(const std::string& id) { return run(connection::disconnect(id, manager, app())); }
  Result<void> ping_cmd(const std::string& id) { return run(connection::ping_connection(id, manager, app())); }
  Result<db::DatabaseConnection> resolve(const std::string& id) {
    return run(connection::resolve_connection(*manager, id));
  }
  // What every server engine shows: a connect gives the summary and one "CONNECT" success; a
  // wrong password gives the server's own text as a Database error, the warning "connect
  // failed" and one "CONNECT" error record carrying the display text.
  void expect_connect_and_refusal(const std::string& id, const ConnectParams& p, const std::string& refusal) {
    auto info = connect_cmd(id, p);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->id, id);
    EXPECT_EQ(info->host, p.host);
    EXPECT_EQ(info->port, p.port);
    EXPECT_TRUE(info->connected);
    EXPECT_EQ(operations(id), Strings{"CONNECT success"});

    const std::string bad = id + "-bad";
    auto wrong = p;
    wrong.password = "not-the-password";
    auto failed = connect_cmd(bad, wrong);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind_name(), "Database");
    EXPECT_EQ(Json::parse(failed.error().wire_json())["message"], refusal);
    EXPECT_EQ(operations(bad), Strings{"CONNECT error"});
    EXPECT_EQ(activity(bad)[0]["error"], failed.error().display());
    EXPECT_NE(failed.error().display().find(refusal), std::string::npos) << failed.error().display();
    const auto warned = recorded().logs("connect failed", "connection_id", bad);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["error"], failed.error().display());
    EXPECT_EQ(open_ids(), Strings{id});
  }

  std::vector<std::string> open_ids() {
    std::vector<std::string> ids;
    for (const auto& info : run(connection::list_connections(manager))) ids.push_back(info.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

}  // namespace vellumdock::commands::test
