// A real SQLite file is created, written and read back.
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>

#include "support/test_env.hpp"

TEST(SqliteSmoke, FileRoundTrip) {
  // The process id in the name keeps test processes running at the same time from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("vd-smoke-" + std::to_string(::getpid()) + ".db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::filesystem::remove(path);
}
