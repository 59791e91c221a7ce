/*
 * Gives a parameterised test the same small set of tables on whichever engine its parameter names.
 * fixture_sql returns an ordered list of statements, the shared ones first and the engine's own
 * after them, and EngineScratch::make_fixture creates the database, opens `conn` and runs the list
 * one statement at a time. The fixture does not build itself: a test calls make_fixture before it
 * uses `conn`. TearDown works from the same optional members, so it closes and drops only what was
 * reached.
 */
#pragma once
// One scratch database per engine for the MCP tool tests: customers/orders, users/roles/
// user_roles, a keyless table, a 5,000-character cell, a column named `update`, 20,000
// credit_limits, a numeric key; on the servers a sequence and a function that takes a lock the
// read guard cannot see. PostgreSQL and MariaDB databases are made on the test server and dropped
// at the end; SQLite is a file in the test's folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/temp_dir.hpp"
#include "db/introspector/introspector_support.hpp"

namespace vellumdock::testing {

using db::schema::DatabaseEngine;
using Strings = std::vector<std::string>;

inline std::string engine_label(DatabaseEngine e) {
  switch (e) {
    case DatabaseEngine::Postgres: return "postgres";
    case DatabaseEngine::Mysql: return "mysql";
    case DatabaseEngine::Sqlite: break;
  }
  return "sqlite";
}

// Each string is one statement, and the order matters: a table comes before those whose foreign
// keys name it, and parent rows before child rows.
inline Strings fixture_sql(DatabaseEngine e) {
  const bool my = e == DatabaseEngine::Mysql;
  // `update` is a reserved word, so the column needs quotes; MySQL's default mode reads double
  // quotes as a string, hence the backticks.
  const std::string update_col = my ? "`update`" : "\"update\"";
  Strings s = {
      "CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(40))",
      "CREATE TABLE orders (id INT PRIMARY KEY, customer_id INT, qty INT, FOREIGN KEY (customer_id) REFERENCES "
      "customers(id))",
      "CREATE TABLE users (id INT PRIMARY KEY, name VARCHAR(40))",
      "CREATE TABLE roles (id INT PRIMARY KEY, name VARCHAR(40))",
      "CREATE TABLE user_roles (user_id INT NOT NULL, role_id INT NOT NULL, PRIMARY KEY (user_id, role_id), "
      "FOREIGN KEY (user_id) REFERENCES users(id), FOREIGN KEY (role_id) REFERENCES roles(id))",
      "CREATE TABLE keyless (customer_id INT, note VARCHAR(40), FOREIGN KEY (customer_id) REFERENCES customers(id))",
      "CREATE TABLE t (id INT PRIMARY KEY, qty INT)",
      "CREATE TABLE notes (id INT PRIMARY KEY, body TEXT)",
      "CREATE TABLE upd (id INT PRIMARY KEY, " + update_col + " INT)",
      "CREATE TABLE credit_limits (id INT PRIMARY KEY, amount INT)",
      "CREATE TABLE nums (k NUMERIC(38,18) PRIMARY KEY, label VARCHAR(10))",
      "INSERT INTO customers VALUES (1, 'Ada'), (2, 'Bo')",
      "INSERT INTO orders VALUES (10, 1, 3), (11, 1, 4), (12, 2, 5)",
      "INSERT INTO users VALUES (1, 'u1'), (2, 'u2')",
      "INSERT INTO roles VALUES (1, 'admin'), (2, 'dev'), (3, 'ops')",
      "INSERT INTO user_roles VALUES (1, 1), (1, 3), (2, 2)",
      "INSERT INTO keyless VALUES (1, 'k')",
      "INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)",
      "INSERT INTO upd VALUES (1, 5), (2, 6)",
  };
  // SQLite keeps a NUMERIC value as a double itself: the two keys would be one.
  if (e != DatabaseEngine::Sqlite) {
    // The keys use all 38 digits, 20 before the point and 18 after it, and differ only in the
    // last. Any step that passed them through a double would merge them.
    s.push_back("INSERT INTO nums VALUES ('12345678901234567890.000000000000000001', 'one'), "
                "('12345678901234567890.000000000000000002', 'two')");
  }
  switch (e) {
    case DatabaseEngine::Postgres:
      // pg_advisory_lock is held by the session, so a lock taken by grab() outlasts its
      // transaction, even one rolled back, until it is released or the session ends.
      s.insert(s.end(), {"INSERT INTO notes VALUES (1, repeat('x', 5000))",
                         "INSERT INTO credit_limits SELECT g, g FROM generate_series(1, 20000) g",
                         "CREATE SCHEMA empty_s", "CREATE SEQUENCE seq",
                         "CREATE FUNCTION grab() RETURNS int LANGUAGE plpgsql AS $$ BEGIN PERFORM "
                         "pg_advisory_lock(4242); RETURN 1; END $$"});
      break;
    case DatabaseEngine::Mysql:
      // seq_1_to_20000 is a virtual table of MariaDB's sequence engine, with one column `seq`.
      // GET_LOCK with a timeout of 0 does not wait: it returns 1 when it gets the lock and 0 when
      // another session holds it.
      s.insert(s.end(), {"INSERT INTO notes VALUES (1, REPEAT('x', 5000))",
                         "INSERT INTO credit_limits SELECT seq, seq FROM seq_1_to_20000", "CREATE SEQUENCE seq",
                         "CREATE FUNCTION grab() RETURNS INT NOT DETERMINISTIC RETURN GET_LOCK('vd', 0)"});
      break;
    case DatabaseEngine::Sqlite:
      // SQLite builds the long cell from 2,500 zero bytes: hex gives two digits a byte, so 5,000
      // zeros, each replaced by x. The recursive query stops after 19,999 has produced 20,000.
      // AUTOINCREMENT makes SQLite keep its sqlite_sequence table.
      s.insert(s.end(), {"INSERT INTO notes VALUES (1, replace(hex(zeroblob(2500)), '0', 'x'))",
                         "INSERT INTO credit_limits WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                         "WHERE x < 20000) SELECT x, x FROM c",
                         "CREATE TABLE \"a-b\" (id INTEGER PRIMARY KEY)",
                         "CREATE TABLE counter (id INTEGER PRIMARY KEY AUTOINCREMENT)",
                         "INSERT INTO counter DEFAULT VALUES"});
      break;
  }
  return s;
}

class EngineScratch : public db::test::CatalogTest, public ::testing::WithParamInterface<DatabaseEngine> {
 protected:
  DatabaseEngine engine() const { return GetParam(); }
  bool pg() const { return engine() == DatabaseEngine::Postgres; }
  bool my() const { return engine() == DatabaseEngine::Mysql; }
  bool lite() const { return engine() == DatabaseEngine::Sqlite; }

  // Quoting as the engine writes names.
  std::string q(const std::string& name) const { return my() ? "`" + name + "`" : "\"" + name + "\""; }
  std::string qualified(const std::string& table) const { return q(schema_name()) + "." + q(table); }
  // On MariaDB a schema is a database, so the answer there is right only once make_fixture has set
  // params.database.
  std::string schema_name() const { return pg() ? "public" : lite() ? "main" : params.database; }
  // Stands for the first parameter only: PostgreSQL would need $2 for a second one.
  std::string placeholder() const { return pg() ? "$1" : "?"; }

  // Makes the database, fills it and opens `conn` (statements counted by the shared hook).
  void make_fixture() {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share the name, which is why the old database is dropped before a new one is made.
    const std::string name = "vd_mcp_tools_" + std::to_string(::getpid());
    if (lite()) {
      params.driver = DatabaseEngine::Sqlite;
      params.name = "lite";
      params.filePath = (dir.path() / "fixture.db").string();
      params.connectionTimeoutSeconds = 10;
      std::ofstream(*params.filePath).flush();  // an empty file is an empty database
    } else {
      const std::string prefix = pg() ? "VELLUMDOCK_TEST_PG" : "VELLUMDOCK_TEST_MYSQL";
      VD_REQUIRE_SETTING(host, prefix + "_HOST");
      admin_params = *db::test::service_params(prefix, engine());
      // CREATE and DROP DATABASE run on this second connection, as PostgreSQL refuses to drop the
      // database a session is connected to.
      admin.emplace(open(admin_params));
      databases = {name};
      // MariaDB has no schemas inside a database, so a second database, which the fixture never
      // fills, stands where PostgreSQL has empty_s.
      if (my()) databases.push_back(name + "_e");
      for (const auto& d : databases) {
        const std::string quoted = q(d);
        // A failed ASSERT returns from make_fixture only; a test that must stop as well has to
        // check for the fatal failure itself.
        ASSERT_TRUE(ok(admin->execute_raw("DROP DATABASE IF EXISTS " + quoted + (pg() ? " WITH (FORCE)" : ""))));
        ASSERT_TRUE(ok(admin->execute_raw("CREATE DATABASE " + quoted)));
      }
      params = admin_params;
      params.database = name;
    }
    // A new cache for each fixture keeps tables remembered from an earlier test's database of the
    // same name out of this one.
    conn.emplace(open(params, std::make_shared<db::schema::SchemaCache>()));
    for (const auto& sql : fixture_sql(engine())) ASSERT_TRUE(ok(conn->execute_raw(sql))) << sql;
    statements();
  }

  void TearDown() override {
    // Closed before the drops, since an open session can hold up dropping its own database.
    if (conn) run(conn->close());
    if (admin) {
      // The result of each drop is ignored, so one failure does not keep the next database or the
      // closing of `admin` from its turn.
      for (const auto& d : databases) {
        (void)run(admin->execute_raw("DROP DATABASE IF EXISTS " + q(d) + (pg() ? " WITH (FORCE)" : "")));
      }
      run(admin->close());
    }
  }

  // The first cell of `sql` on `c` as JSON.
  nlohmann::ordered_json scalar(const db::DatabaseConnection& c, const std::string& sql) {
    // A failed query records a test failure and returns null; a result without rows returns null
    // and records nothing.
    auto r = run(c.fetch_all_with_params(sql, {}));
    if (!r) {
      ADD_FAILURE() << sql << ": " << r.error().display();
      return nullptr;
    }
    if (r->rows.empty() || r->rows[0].empty()) return nullptr;
    return r->rows[0][0].to_json();
  }

  // Declared before the connections, so it is destroyed after them and the SQLite file's directory
  // outlives `conn`.
  TempDir dir;
  db::types::ConnectParams admin_params;
  db::types::ConnectParams params;
  Strings databases;
  std::optional<db::DatabaseConnection> admin;
  std::optional<db::DatabaseConnection> conn;
};

// GoogleTest appends this to the test name, so the labels must be unique and free of blanks and
// punctuation.
inline std::string engine_name_of(const ::testing::TestParamInfo<DatabaseEngine>& info) {
  return engine_label(info.param);
}

}  // namespace vellumdock::testing
