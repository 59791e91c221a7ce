#pragma once
// What the SQLite tests of the catalogue reader share: a database file per test built by its
// setup statements, a handle on it with a counting hook (and a schema cache), statement counting,
// and an exclusive lock taken by a second connection, which makes the handle's next read wait out
// its busy time-out and fail.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/temp_dir.hpp"
#include "db/introspector/introspector_support.hpp"
#include "db/schema/cache.hpp"
#include "db/sqlite/catalog.hpp"
#include "db/sqlite/dialect.hpp"

namespace vellumdock::db::test {

using introspector::JoinTableVerdicts;
using sqlite::ColumnKinds;
using sqlite::SqliteIntrospector;

// A second connection on the file holding an exclusive lock from lock() until release().
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~ExclusiveLock() {
    release();
    sqlite3_close(db_);
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void lock() {
    if (held_) return;
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    held_ = rc == SQLITE_OK;
  }
  void release() {
    if (!held_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

class SqliteFile : public CatalogTest {
 protected:
  // Creates the file, runs `setup` statement by statement and opens `conn` on it.
  void create(const Strings& setup) {
    path = (dir.path() / "catalog.sqlite").string();
    std::ofstream(path).flush();  // an empty file is an empty database
    conn.emplace(open());
    for (const auto& sql : setup) ASSERT_TRUE(ok(conn->execute_raw(sql))) << sql;
    statements();
  }
  void TearDown() override {
    if (conn) run(conn->close());
  }

  // Another handle on the file, sharing the schema cache and the hook.
  DatabaseConnection open() {
    types::ConnectParams p;
    p.driver = schema::DatabaseEngine::Sqlite;
    p.filePath = path;
    return counted(run(manager::ConnectionManager::open_driver(p, cache)), "lite");
  }

  static Strings sql_of(const std::vector<Recorded>& seen) {
    Strings out;
    for (const auto& s : seen) out.push_back(s.sql);
    return out;
  }

  Result<TableDescription> describe(const std::string& table) {
    statements();
    return run(SqliteIntrospector::describe_table(*conn, "main", table));
  }

  // Locks the file once the handle has reported `after` more statements and lets go once it
  // has reported the next one (which failed waiting for the lock).
  void fail_statement_after(ExclusiveLock& lock, std::size_t after) {
    statements();
    hook->then = [&lock, after, start = seen](std::size_t count) {
      if (count - start == after) lock.lock();
      if (count - start == after + 1) lock.release();
    };
    if (after == 0) lock.lock();
  }

  ::vellumdock::testing::TempDir dir;
  std::string path;
  std::shared_ptr<schema::SchemaCache> cache = std::make_shared<schema::SchemaCache>();
  std::optional<DatabaseConnection> conn;
};

// customers, orders, order_items, tags and the join table order_tags; products with a composite
// key that order_items references without naming its columns; users with an INTEGER PRIMARY KEY,
// referenced as "Users", by sqlite3_cache and SQLiteLog (user tables despite their names), and twice
// by the join table follows; self-referencing employees; accounts referenced twice and currencies
// once by the join table transfers; a view; an empty table; a table named "order items" with a
// key to orders; an index with a hyphen in its name; tables named update and delete.
inline const Strings sqlite_shop_setup = {
    "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', email VARCHAR(80) UNIQUE)",
    "CREATE TABLE users (id INTEGER PRIMARY KEY, login TEXT NOT NULL)",
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customers (id), "
    "placed_at DATETIME DEFAULT CURRENT_TIMESTAMP, note)",
    "CREATE INDEX orders_placed_idx ON orders (placed_at, customer_id)",
    "CREATE INDEX \"orders-note-idx\" ON orders (note)",
    "CREATE TABLE products (id INTEGER NOT NULL, variant TEXT NOT NULL, price NUMERIC(10,2), "
    "PRIMARY KEY (id, variant))",
    "CREATE TABLE order_items (product_id INTEGER, variant TEXT, order_id INTEGER REFERENCES orders (id), "
    "qty INTEGER DEFAULT 1, FOREIGN KEY (product_id, variant) REFERENCES products)",
    "CREATE TABLE tags (id INTEGER PRIMARY KEY, label TEXT NOT NULL, UNIQUE (label))",
    "CREATE TABLE order_tags (order_id INTEGER NOT NULL REFERENCES orders (id), "
    "tag_id INTEGER NOT NULL REFERENCES tags (id), PRIMARY KEY (order_id, tag_id))",
    "CREATE TABLE \"order items\" (order_id INTEGER REFERENCES orders (id), label TEXT)",
    "CREATE TABLE employees (id INTEGER PRIMARY KEY, name TEXT, manager_id INTEGER REFERENCES employees (id))",
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES Users (id), token BLOB)",
    "CREATE TABLE sqlite3_cache (user_id INTEGER REFERENCES users, payload)",
    "CREATE TABLE SQLiteLog (id INTEGER PRIMARY KEY, user_id INTEGER REFERENCES users (id), line TEXT)",
    "CREATE TABLE follows (follower_id INTEGER NOT NULL REFERENCES users (id), "
    "followed_id INTEGER NOT NULL REFERENCES users (id), PRIMARY KEY (follower_id, followed_id))",
    "CREATE TABLE accounts (id INTEGER PRIMARY KEY, owner TEXT)",
    "CREATE TABLE currencies (code TEXT PRIMARY KEY)",
    "CREATE TABLE transfers (from_id INTEGER REFERENCES accounts (id), to_id INTEGER REFERENCES accounts (id), "
    "currency TEXT REFERENCES currencies (code))",
    "CREATE VIEW order_totals AS SELECT o.id, count(i.order_id) AS items FROM orders o "
    "LEFT JOIN order_items i ON i.order_id = o.id GROUP BY o.id",
    "CREATE TABLE empty_table (a INTEGER, b)",
    "CREATE TABLE \"update\" (id INTEGER PRIMARY KEY)",
    "CREATE TABLE \"delete\" (id INTEGER PRIMARY KEY)",
    "INSERT INTO customers (id, name, email) VALUES (1, 'Ada', 'ada@example.com'), (2, 'Bo', NULL)",
    "INSERT INTO orders (id, customer_id, note) VALUES (1, 1, 'first'), (2, 1, NULL), (3, 2, 'third')",
    "INSERT INTO products (id, variant, price) VALUES (7, 'red', 9.5)",
    "INSERT INTO order_items (product_id, variant, order_id) VALUES (7, 'red', 1), (7, 'red', 3)",
    "INSERT INTO tags (id, label) VALUES (1, 'gift')",
    "INSERT INTO order_tags VALUES (1, 1), (2, 1)",
    "INSERT INTO \"update\" (id) VALUES (1), (2), (3)",
    "INSERT INTO \"delete\" (id) VALUES (1), (2)",
};

}  // namespace vellumdock::db::test
