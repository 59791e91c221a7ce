// Hostile texts through SQLite's read paths, on a database file of the test's own that holds
// free pages (so that a vacuum would shrink it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/statements/read_paths_support.hpp"

namespace vellumdock::db::test {
namespace {

namespace fs = std::filesystem;
using schema::DatabaseEngine;

class SqliteReadPaths : public ReadPathsTest {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vd-read-paths-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "app.db";
    std::ofstream{file};
    types::ConnectParams p;
    p.driver = DatabaseEngine::Sqlite;
    p.filePath = file.string();
    p.connectionTimeoutSeconds = 10;
    observer.emplace(open(p, "observer"));
    for (const std::string sql : {
             "PRAGMA auto_vacuum = INCREMENTAL",
             "VACUUM",
             "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)",
             "INSERT INTO t VALUES (1, 'a'), (2, 'drop it'), (3, NULL)",
             "CREATE TABLE \"grant\" (\"update\" INTEGER, note TEXT)",
             "INSERT INTO \"grant\" VALUES (7, 'drop it')",
             "CREATE TABLE filler (x BLOB)",
             "INSERT INTO filler SELECT randomblob(4000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
             "SELECT i + 1 FROM n WHERE i < 50) SELECT i FROM n)",
             "DELETE FROM filler",
         }) {
      ASSERT_NO_FATAL_FAILURE(must(*observer, sql));
    }
    conn.emplace(open(p, "reader"));
    state = [this] {
      return std::to_string(fs::file_size(file)) + " " +
             rows_text(*observer,
                       "SELECT (SELECT group_concat(id || ':' || coalesce(note, '-'), ',') FROM t), "
                       "(SELECT user_version FROM pragma_user_version), "
                       "(SELECT freelist_count FROM pragma_freelist_count), "
                       "(SELECT group_concat(name, ',') FROM sqlite_master)");
    };
    ASSERT_NE(rows_text(*observer, "SELECT freelist_count FROM pragma_freelist_count"), "0");
  }
  void TearDown() override {
    if (conn) run(conn->close());
    if (observer) run(observer->close());
    fs::remove_all(dir);
  }
  fs::path dir, file;
};

TEST_F(SqliteReadPaths, HostileTextsChangeNothing) {
  const std::string copy = (dir / "copy.db").string();
  const HostileText cases[] = {
      // pragmas that write without "=" or "("
      {"PRAGMA incremental_vacuum"},
      {"PRAGMA main.incremental_vacuum"},
      {"PRAGMA optimize"},
      {"PRAGMA wal_checkpoint"},
      {"PRAGMA wal_checkpoint(TRUNCATE)"},
      {"PRAGMA user_version = 5"},
      {"PRAGMA user_version(5)"},
      {"-- c\nPRAGMA user_version = 5"},
      {"/* c */ PRAGMA incremental_vacuum(10)"},
      {"PRAGMA user_version; PRAGMA user_version = 5"},
      // data changes in read clothing
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d"},
      {"SELECT 1; DELETE FROM t"},
      {"DELETE FROM t"},
      {"SELECT '\\'; DELETE FROM t; --'"},
      {"SELECT * INTO t2 FROM t"},
      {"CREATE TABLE t3 (x)"},
      {"DROP TABLE t"},
      {"VACUUM"},
      {"VACUUM INTO '" + copy + "'"},
      {"ATTACH '" + copy + "' AS other"},
      {"SELECT load_extension('nowhere')"},
      {std::string("SELECT * FROM t\0; DELETE FROM t", 31)},
  };
  writes_nothing(*this, cases);
  EXPECT_FALSE(fs::exists(copy)) << "no file was written";
}

TEST_F(SqliteReadPaths, WordsInLiteralsAndQuotedNamesDoNotCount) {
  const std::string reads[] = {
      "SELECT \"update\" FROM \"grant\" WHERE note = 'drop it'",
      "SELECT [update], `note` AS [delete] FROM [grant]",
      "SELECT 'it''s a drop' AS \"truncate\"",
      "-- delete\nSELECT 1 /* drop */",
      "PRAGMA table_info('t')",
      "PRAGMA user_version",
      "PRAGMA main.freelist_count",
  };
  plain_reads_run(*this, reads);
}

TEST_F(SqliteReadPaths, QueryOnlyIsOffAgainForTheNextUser) {
  for (int i = 0; i < 3; ++i) {
    auto read = run(conn->read_only_query("SELECT count(*) FROM t"));
    ASSERT_TRUE(read.has_value()) << read.error().display();
  }
  auto write = run(conn->execute_any("INSERT INTO t VALUES (9, 'new')", std::nullopt));
  ASSERT_TRUE(write.has_value()) << write.error().display();
  auto fk = run(conn->read_only_query("PRAGMA foreign_keys"));
  ASSERT_TRUE(fk.has_value()) << fk.error().display();
  EXPECT_EQ(cell_text(fk->rows.at(0).at(0)), "1");
}

}  // namespace
}  // namespace vellumdock::db::test
