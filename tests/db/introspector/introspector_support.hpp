#pragma once
// What the tests of the catalogue reader share: a runtime, handles with a counting hook and
// statement counting (CatalogTest); for PostgreSQL a scratch database per test group (created
// from the test server's parameters, dropped at the end); golden files and column look-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/introspector.hpp"
#include "db/pool/engine_support.hpp"

namespace vellumdock::db::test {

using introspector::SchemaIntrospector;
using types::AppError;
using types::TableDescription;
using Strings = std::vector<std::string>;

// A hook that hands each finished statement's report to `then` (after recording it).
class CountingHook final : public QueryHook {
 public:
  void on_query(std::string_view connection_id, const types::SqlLogCategory& category,
                const QueryEvent& event) override {
    recorder.on_query(connection_id, category, event);
    if (then) then(recorder.seen().size());
  }
  RecordingHook recorder;
  std::function<void(std::size_t)> then;  // called with the number of statements seen so far
};

// A runtime, a counting hook shared by every handle a test opens, and statement counting.
class CatalogTest : public ::testing::Test {
 protected:
  // A handle on an opened driver whose statements the shared hook counts.
  DatabaseConnection counted(Result<DriverConnection> driver, const std::string& id) {
    EXPECT_TRUE(driver.has_value()) << driver.error().display();
    auto hooks = std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
        std::vector<std::shared_ptr<QueryHook>>{hook});
    return DatabaseConnection(std::move(*driver), id, hooks);
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt, std::move(work));
  }
  bool ok(boost::asio::awaitable<Result<void>> work) {
    auto r = run(std::move(work));
    if (!r) ADD_FAILURE() << r.error().display();
    return r.has_value();
  }

  // The reports since the last call.
  std::vector<Recorded> statements() {
    auto all = hook->recorder.seen();
    std::vector<Recorded> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }

  runtime::Runtime rt;
  std::shared_ptr<CountingHook> hook = std::make_shared<CountingHook>();
  std::size_t seen = 0;
};

class ScratchDatabase : public CatalogTest {
 protected:
  // Creates the database `prefix_<pid>`, runs `setup` there statement by statement, and opens
  // `conn` on it.
  void create(const std::string& prefix, const Strings& setup) {
    VD_REQUIRE_SERVICE(p, "VELLUMDOCK_TEST_PG", schema::DatabaseEngine::Postgres);
    admin_params = p;
    name = prefix + "_" + std::to_string(::getpid());
    admin.emplace(open(admin_params));
    ASSERT_TRUE(ok(admin->execute_raw("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)")));
    ASSERT_TRUE(ok(admin->execute_raw("CREATE DATABASE " + name)));
    params = admin_params;
    params.database = name;
    conn.emplace(open(params));
    for (const auto& sql : setup) ASSERT_TRUE(ok(conn->execute_raw(sql))) << sql;
    statements();
  }
  void TearDown() override {
    if (conn) run(conn->close());
    for (auto& c : extra) run(c.close());
    if (admin) {
      (void)run(admin->execute_raw("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"));
      for (const auto& role : roles) (void)run(admin->execute_raw("DROP ROLE IF EXISTS " + role));
      run(admin->close());
    }
  }

  // A handle on `p` whose statements the shared hook counts.
  DatabaseConnection open(const types::ConnectParams& p) { return counted(open_driver(rt, p), "scratch"); }

  Result<TableDescription> describe(const DatabaseConnection& c, const std::string& schema, const std::string& table) {
    statements();
    return run(SchemaIntrospector::describe_table(c, schema, table));
  }

  types::ConnectParams admin_params;
  types::ConnectParams params;
  std::string name;
  std::optional<DatabaseConnection> admin;
  std::optional<DatabaseConnection> conn;
  std::vector<DatabaseConnection> extra;
  Strings roles;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const types::ColumnInfo* column(const TableDescription& d, std::string_view name) {
  for (const auto& c : d.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

inline Strings names_of(const std::vector<types::Relationship>& list) {
  Strings out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

}  // namespace vellumdock::db::test
