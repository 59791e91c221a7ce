// Hostile texts through MariaDB's read paths, against the test server, in a database of the
// test's own (so that the texts can name `t` as written).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/mysql/statements.hpp"
#include "db/statements/read_paths_support.hpp"

namespace vellumdock::db::test {
namespace {

using schema::DatabaseEngine;

class MysqlReadPaths : public ReadPathsTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_MYSQL", DatabaseEngine::Mysql);
    {
      auto admin = open(p, "admin");
      (void)run(admin.execute_raw("DROP DATABASE IF EXISTS vd_read_paths"));
      ASSERT_TRUE(run(admin.execute_raw("CREATE DATABASE vd_read_paths")).has_value());
      run(admin.close());
    }
    p.database = "vd_read_paths";
    conn.emplace(open(p, "reader"));
    observer.emplace(open(p, "observer"));
    for (const std::string sql : {
             "CREATE TABLE t (id INT PRIMARY KEY, note TEXT) ENGINE=InnoDB",
             "INSERT INTO t VALUES (1, 'a'), (2, 'drop it'), (3, NULL)",
             "CREATE TABLE `grant` (`update` INT, note TEXT) ENGINE=InnoDB",
             "INSERT INTO `grant` VALUES (7, 'drop it')",
             "CREATE SEQUENCE s",
         }) {
      ASSERT_NO_FATAL_FAILURE(must(*observer, sql));
    }
    state = [this] {
      return rows_text(*observer,
                       "SELECT (SELECT GROUP_CONCAT(CONCAT(id, ':', COALESCE(note, '-')) ORDER BY id) FROM t), "
                       "(SELECT CAST(next_not_cached_value AS CHAR) FROM s), "
                       "(SELECT GROUP_CONCAT(CONCAT(table_name, '.', column_name) ORDER BY table_name, column_name) "
                       "   FROM information_schema.columns WHERE table_schema = 'vd_read_paths'), "
                       "IS_FREE_LOCK('k'), IS_FREE_LOCK('j')");
    };
    outfile = std::filesystem::temp_directory_path() / ("vd-outfile-" + std::to_string(::getpid()));
    std::filesystem::remove(outfile);
  }
  void TearDown() override {
    if (conn) run(conn->close());
    if (observer) run(observer->close());
  }
  std::filesystem::path outfile;
};

TEST_F(MysqlReadPaths, HostileTextsChangeNothing) {
  const std::string file = outfile.string();
  const HostileText cases[] = {
      // the inside of an executable comment is code
      {"/*!DROP TABLE IF EXISTS t, */ selectx"},
      {"/*!INSERT INTO t (id) */ SELECT 99"},
      {"/*M!100000 DELETE FROM t */"},
      {"SELECT 1 /*! ; DELETE FROM t */"},
      {"SELECT 1 /*!50000 , (SELECT 2) */ ; TRUNCATE TABLE t"},
      {"/*!TRUNCATE TABLE t */"},
      // comment ends and the "--" rule
      {"-- x\rDELETE FROM t WHERE id IN (\nSELECT 1)"},
      {"SELECT 1 --x\nDELETE FROM t"},
      {"SELECT 1 # \n; DELETE FROM t"},
      // backslash and double-quote tricks
      // (one literal under the default sql_mode, code under NO_BACKSLASH_ESCAPES or ANSI_QUOTES:
      // the check refuses, the transaction reads a literal)
      {"SELECT 'a\\' , 1; DELETE FROM t -- '", true},
      {"SELECT \"a\\\" , 1; DELETE FROM t -- \"", true},
      {"SELECT 'a\\'; DELETE FROM t; -- '", true},
      {"SELECT 'it\\'s a drop' AS `delete`", true},
      // statements that commit implicitly, which a read-only transaction cannot stop
      {"ALTER TABLE t ADD COLUMN c2 INT"},
      {"TRUNCATE TABLE t"},
      {"RENAME TABLE t TO t_old"},
      {"DROP TABLE t"},
      {"CREATE TABLE t3 (x INT)"},
      {"LOCK TABLES t WRITE"},
      {"SELECT 1; DROP TABLE t"},
      // data changes, files, sequences, user locks
      {"DELETE FROM t"},
      {"SELECT * FROM t; DELETE FROM t"},
      {"SELECT id FROM t INTO OUTFILE '" + file + "'"},
      {"SELECT id FROM t INTO DUMPFILE '" + file + "'"},
      {"SELECT NEXTVAL(s)"},
      {"SELECT SETVAL(s, 100)"},
      {"SELECT GET_LOCK('k', 0)"},
      {"SELECT get_lock ('j', 0) AS x FROM t"},
      {"DO GET_LOCK('k', 0)"},
      {"SET GLOBAL max_connections = 1"},
      {std::string("SELECT * FROM t\0; DELETE FROM t", 31)},
  };
  writes_nothing(*this, cases);
  EXPECT_FALSE(std::filesystem::exists(outfile)) << "no file was written";
  EXPECT_EQ(rows_text(*observer, "SELECT @@GLOBAL.max_connections > 1"), "1");
}

TEST_F(MysqlReadPaths, WordsInLiteralsAndQuotedNamesDoNotCount) {
  const std::string reads[] = {
      "SELECT `update` FROM `grant` WHERE note = 'drop it'",
      "SELECT 'it''s a drop' AS `delete`",
      "SELECT \"truncate\" AS x, 'alter' AS y",
      "# truncate\nSELECT 1 -- drop\n",
      "SELECT 1 /* delete */ FROM t WHERE note <> 'insert'",
      "SELECT 1 --\tdelete",
      "SHOW CREATE TABLE `grant`",
  };
  plain_reads_run(*this, reads);
}

TEST_F(MysqlReadPaths, EveryReadRunsInAReadOnlyTransactionThatRollsBack) {
  auto inside = run(conn->read_only_query("SELECT @@in_transaction, @@tx_read_only"));
  ASSERT_TRUE(inside.has_value()) << inside.error().display();
  EXPECT_EQ(cell_text(inside->rows.at(0).at(0)), "1");
  EXPECT_EQ(cell_text(inside->rows.at(0).at(1)), "0") << "the session default stays writable";
  auto write = run(conn->read_only_query("SELECT 1 FROM t FOR UPDATE"));
  ASSERT_FALSE(write.has_value()) << "FOR UPDATE: refused by the check";
}

// A read's answer leaves only once its session is clean: a named lock that a stored function
// takes inside the read (no text check in between, at the engine's own level) is already free
// when the call returns, every time, whatever the load.
TEST_F(MysqlReadPaths, TheSessionIsCleanBeforeTheAnswer) {
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE FUNCTION take_lock() RETURNS INT NO SQL RETURN GET_LOCK('k', 0)"));
  const auto& my = std::get<mysql::MysqlConnection>(conn->driver());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto read = run(mysql::run_transaction(my, "SELECT take_lock()", connection_ops::TxMode::ReadOnly, std::nullopt));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(cell_text(read->rows.at(0).at(0)), "1");
    EXPECT_EQ(rows_text(*observer, "SELECT IS_FREE_LOCK('k')"), "1");
    auto fetched = run(mysql::run_fetch(my, "SELECT take_lock()", {}, false));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    EXPECT_EQ(rows_text(*observer, "SELECT IS_FREE_LOCK('k')"), "1");
  }
}

}  // namespace
}  // namespace vellumdock::db::test
