// The pool's release step on SQLite: the next lease of the same connection has foreign keys on,
// query_only off, the busy time-out it opened with and no transaction.
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine_support.hpp"

namespace vellumdock::db {
namespace {

namespace fs = std::filesystem;
using sqlite::SqliteConn;

// Returns -1 both when the statement cannot be prepared and when it yields no row, so a failed
// read cannot pass for the 1, 0 and 5000 expected below.
std::int64_t scalar(SqliteConn& conn, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
  const std::int64_t v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return v;
}

TEST(SqliteSessionReset, ConnectSettingsHoldAgainForTheNextLease) {
  const auto dir = fs::temp_directory_path() / ("vd-sqlite-reset-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // An empty file is enough, since SQLite takes it for an empty database, but it has to exist: a
  // plain path to a missing file is refused.
  std::ofstream{dir / "app.db"};
  runtime::Runtime rt;
  types::ConnectParams p;
  p.driver = schema::DatabaseEngine::Sqlite;
  p.filePath = (dir / "app.db").string();
  pool::PoolOptions options;
  // With a single connection, the next lease must get the one just altered; a larger pool could
  // hand out an untouched one.
  options.max_connections = 1;
  auto opened = runtime::block_on(rt, sqlite::SqliteConnection::open_pool(p, options));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto& lite = *opened;
  // The lease is dropped when the lambda returns, so two calls in a row have a release between
  // them.
  const auto in_lease = [&](auto f) {
    auto lease = runtime::block_on(rt, lite.acquire());
    EXPECT_TRUE(lease.has_value());
    return runtime::block_on(rt, lease->run(std::move(f)));
  };
  sqlite3* first = in_lease([](SqliteConn& c) { return c.raw(); });
  // The order inside the script matters: query_only would refuse the CREATE TABLE, and SQLite
  // ignores a change of foreign_keys once a transaction is open, so BEGIN comes last.
  in_lease([](SqliteConn& c) {
    (void)c.exec("CREATE TABLE t (x INTEGER); PRAGMA foreign_keys = OFF; PRAGMA query_only = ON; BEGIN");
    sqlite3_busy_timeout(c.raw(), 1);
    return 0;
  });
  // sqlite3_get_autocommit gives 1 outside a transaction and 0 inside, so the last value tells
  // whether the BEGIN was undone.
  const auto seen = in_lease([](SqliteConn& c) {
    return std::vector<std::int64_t>{scalar(c, "PRAGMA foreign_keys"), scalar(c, "PRAGMA query_only"),
                                     scalar(c, "PRAGMA busy_timeout"), sqlite3_get_autocommit(c.raw())};
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 0, 5000, 1}));
  // A replaced connection would show the right settings without any reset, hence the check of the
  // handle.
  EXPECT_EQ(in_lease([](SqliteConn& c) { return c.raw(); }), first) << "the same connection";
  // Here no transaction is open, so there is nothing to roll back, and the reset must still
  // succeed.
  auto direct = in_lease([](SqliteConn& c) { return sqlite::reset_session(c); });
  EXPECT_TRUE(direct.has_value());
  runtime::block_on(rt, lite.close());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vellumdock::db
