// Hostile texts through SQLite's read paths, on a database file of the test's own that holds
// free pages (so that a vacuum would shrink it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/sqlite/statements.hpp"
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

// The engine's own guard, with the text checks out of the way: the read paths' blocking bodies
// run the texts as given, and only the authorizer stands between them and the file.
class SqliteAuthorizer : public SqliteReadPaths {
 protected:
  // The read path's body (read_only_query's) and the read-only transaction's
  // (execute_in_readonly_tx's), both without their text checks.
  std::pair<Result<DecodedRows>, Result<DecodedRows>> unchecked(const std::string& sql) {
    const auto& lite = std::get<SqliteConnection>(conn->driver());
    auto lease = run(lite.pool.acquire());
    EXPECT_TRUE(lease.has_value());
    auto read = run(lease->run([&sql](sqlite::SqliteConn& c) { return sqlite::read_on(c, sql, {}); }));
    run(lease->release());
    auto in_tx = run(sqlite::run_transaction(lite, sql, connection_ops::TxMode::ReadOnly));
    return {std::move(read), std::move(in_tx)};
  }
};

TEST_F(SqliteAuthorizer, RefusesWhatTheTextChecksWouldStopFirst) {
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE VIEW v AS SELECT id, note FROM t"));
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE TRIGGER v_insert INSTEAD OF INSERT ON v BEGIN "
                                          "INSERT INTO t VALUES (NEW.id, 'through a view'); END"));
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE VIRTUAL TABLE docs USING fts3(body)"));
  ASSERT_NO_FATAL_FAILURE(must(*observer, "INSERT INTO docs VALUES ('one two'), ('three')"));
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE INDEX t_note ON t (note)"));
  // a view may call what a read may not
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE VIEW logged AS SELECT sqlite_log(1, 'x') AS l"));
  const std::string copy = (dir / "copy.db").string();
  const std::pair<std::string, std::string> cases[] = {
      {"DELETE FROM t", "DELETE from t is not allowed on a read path"},
      {"INSERT INTO v VALUES (8, 'x')", "INSERT into v is not allowed on a read path"},
      {"WITH x AS (SELECT 1) UPDATE t SET note = 'cte'", "UPDATE of t is not allowed on a read path"},
      {"CREATE TABLE t4 (x)", "changing the schema is not allowed on a read path"},
      {"DROP VIEW v", "changing the schema is not allowed on a read path"},
      {"CREATE TEMP TABLE scratch (x)", "changing the schema is not allowed on a read path"},
      {"ALTER TABLE t ADD COLUMN extra", "changing the schema is not allowed on a read path"},
      {"ANALYZE", "changing the schema is not allowed on a read path"},  // it makes sqlite_stat1
      {"REINDEX t", "REINDEX is not allowed on a read path"},
      {"ATTACH '" + copy + "' AS other", "ATTACH is not allowed on a read path"},
      {"COMMIT", "COMMIT is not allowed on a read path"},
      {"SAVEPOINT a", "SAVEPOINT is not allowed on a read path"},
      {"PRAGMA user_version = 5", "PRAGMA user_version with an argument is not allowed on a read path"},
      {"PRAGMA query_only = 0", "PRAGMA query_only with an argument is not allowed on a read path"},
      {"PRAGMA journal_mode(WAL)", "PRAGMA journal_mode with an argument is not allowed on a read path"},
      {"PRAGMA incremental_vacuum", "PRAGMA incremental_vacuum is not allowed on a read path"},
      {"PRAGMA writable_schema = ON", "PRAGMA writable_schema with an argument is not allowed on a read path"},
      {"SELECT fts3_tokenizer('simple')", "fts3_tokenizer() is not allowed on a read path"},
      {"SELECT fts3_tokenizer('simple', x'4141414141414141')", "fts3_tokenizer() is not allowed on a read path"},
      {"SELECT \"FTS3_TOKENIZER\"('simple')", "fts3_tokenizer() is not allowed on a read path"},
      {"SELECT load_extension('nowhere')", "load_extension() is not allowed on a read path"},
      {"SELECT optimize(docs) FROM docs", "optimize() is not allowed on a read path"},
      {"SELECT sqlite_log(1, 'x')", "sqlite_log() is not allowed on a read path"},
      {"SELECT * FROM t WHERE note = fts3_tokenizer('porter')", "fts3_tokenizer() is not allowed on a read path"},
      {"SELECT * FROM logged", "sqlite_log() is not allowed on a read path"},
  };
  for (const auto& [sql, refusal] : cases) {
    SCOPED_TRACE(sql);
    const auto before = state();
    auto [read, in_tx] = unchecked(sql);
    EXPECT_EQ(state(), before);
    for (const auto* r : {&read, &in_tx}) {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().display(), "Query not allowed: " + refusal);
    }
  }
  EXPECT_FALSE(fs::exists(copy));
  // The schema table passes the authorizer (SQLite asks for it when it connects a virtual table)
  // and is still written by nothing.
  {
    const auto before = state();
    auto [read, in_tx] = unchecked("UPDATE sqlite_master SET sql = 'x' WHERE name = 't'");
    EXPECT_FALSE(read.has_value());
    EXPECT_FALSE(in_tx.has_value());
    EXPECT_EQ(state(), before);
  }
  // The tokenizer stayed as it was: an FTS3 query after the attempts answers (and the process is
  // still up to ask it).
  auto [read, in_tx] = unchecked("SELECT body FROM docs WHERE docs MATCH 'two'");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(cell_text(read->rows[0][0]), "one two");
  EXPECT_TRUE(in_tx.has_value()) << in_tx.error().display();
}

TEST_F(SqliteAuthorizer, LetsReadsAndTheSameConnectionsWritesThrough) {
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE VIEW j AS SELECT id, json_object('id', id, 'n', note) AS doc FROM t"));
  // a schema that uses JSON functions stays readable (SQLite 3.40 counts them as unsafe there)
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE TABLE jd (doc TEXT)"));
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE INDEX jd_a ON jd (json_extract(doc, '$.a'))"));
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE VIRTUAL TABLE docs USING fts3(body)"));
  ASSERT_NO_FATAL_FAILURE(must(*observer, "INSERT INTO docs VALUES ('one two')"));
  const std::string reads[] = {
      "SELECT a.id, b.note FROM t a JOIN t b ON b.id = a.id",
      "SELECT count(*), max(id), group_concat(note, ',') FROM t",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT sum(i) FROM n",
      "SELECT id, row_number() OVER (ORDER BY id DESC), lag(note) OVER w FROM t WINDOW w AS (ORDER BY id)",
      "SELECT CAST(id AS TEXT), date('now'), strftime('%Y', 'now'), unixepoch(), current_timestamp FROM t",
      "SELECT doc ->> '$.n', json_extract(doc, '$.id'), doc -> 'id' FROM j",
      "SELECT value FROM json_each('[1, 2]')",
      "SELECT name, type FROM pragma_table_info('t')",
      "SELECT name FROM sqlite_master WHERE type = 'table'",
      "SELECT snippet(docs), offsets(docs) FROM docs WHERE docs MATCH 'one'",
      "PRAGMA table_info(t)",
      "PRAGMA index_list('jd')",
      "PRAGMA user_version",
      "PRAGMA main.freelist_count",
      "EXPLAIN QUERY PLAN SELECT * FROM t WHERE id = 1",
      "SELECT id AS \"limit\", note AS \"update\" FROM t",
      "SELECT count(*) FROM jd WHERE json_extract(doc, '$.a') = 1 OR 1 = 1",
  };
  for (const auto& sql : reads) {
    SCOPED_TRACE(sql);
    auto [read, in_tx] = unchecked(sql);
    EXPECT_TRUE(read.has_value()) << read.error().display();
    EXPECT_TRUE(in_tx.has_value()) << in_tx.error().display();
  }
  plain_reads_run(*this, reads);
  // The write paths and the catalogue readers share the pooled connections: no authorizer stays.
  auto write = run(conn->execute_any("INSERT INTO t VALUES (10, 'after the reads')", std::nullopt));
  EXPECT_TRUE(write.has_value()) << write.error().display();
  auto dml = run(conn->execute_dml("UPDATE t SET note = ? WHERE id = 10", std::vector<types::DbValue>{
                                                                               types::DbValue::Text{"updated"}}));
  EXPECT_TRUE(dml.has_value()) << dml.error().display();
  EXPECT_EQ(rows_text(*observer, "SELECT note FROM t WHERE id = 10"), "updated");
  auto indexed = run(conn->execute_any("INSERT INTO jd VALUES ('{\"a\": 1}')", std::nullopt));
  EXPECT_TRUE(indexed.has_value()) << indexed.error().display();
}

// Every connection the pool opens is hardened, whatever path uses it: the two-argument
// fts3_tokenizer, which would register a tokenizer at a caller-chosen address, fails even where
// no read guard stands (a write connection), and the FTS3 query after it does not crash.
TEST_F(SqliteReadPaths, EveryConnectionIsHardened) {
  ASSERT_NO_FATAL_FAILURE(must(*observer, "CREATE VIRTUAL TABLE docs USING fts3(body)"));
  ASSERT_NO_FATAL_FAILURE(must(*observer, "INSERT INTO docs VALUES ('one two')"));
  auto registered = run(conn->execute_any("SELECT fts3_tokenizer('simple', x'4141414141414141')", std::nullopt));
  EXPECT_FALSE(registered.has_value());
  EXPECT_EQ(rows_text(*conn, "SELECT body FROM docs WHERE docs MATCH 'one'"), "one two");
  auto loaded = run(conn->execute_any("SELECT load_extension('/usr/lib/x86_64-linux-gnu/libsqlite3.so.0')", std::nullopt));
  EXPECT_FALSE(loaded.has_value());
  // DEFENSIVE: writable_schema has no effect, so sqlite_master cannot be written.
  auto schema = run(conn->execute_any("PRAGMA writable_schema = ON", std::nullopt));
  auto poked = run(conn->execute_any("UPDATE sqlite_master SET sql = 'x' WHERE name = 't'", std::nullopt));
  EXPECT_FALSE(poked.has_value());
  (void)schema;
}

}  // namespace
}  // namespace vellumdock::db::test
