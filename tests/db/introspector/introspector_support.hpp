#pragma once
// What the PostgreSQL tests of the catalogue reader share: a scratch database per test group
// (created from the test server's parameters, dropped at the end), a handle on it with a
// recording hook, and statement counting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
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

class ScratchDatabase : public ::testing::Test {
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
  DatabaseConnection open(const types::ConnectParams& p) {
    auto driver = open_driver(rt, p);
    EXPECT_TRUE(driver.has_value()) << driver.error().display();
    auto hooks = std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
        std::vector<std::shared_ptr<QueryHook>>{hook});
    return DatabaseConnection(std::move(*driver), "scratch", hooks);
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

  Result<TableDescription> describe(const DatabaseConnection& c, const std::string& schema, const std::string& table) {
    statements();
    return run(SchemaIntrospector::describe_table(c, schema, table));
  }

  runtime::Runtime rt;
  std::shared_ptr<CountingHook> hook = std::make_shared<CountingHook>();
  types::ConnectParams admin_params;
  types::ConnectParams params;
  std::string name;
  std::optional<DatabaseConnection> admin;
  std::optional<DatabaseConnection> conn;
  std::vector<DatabaseConnection> extra;
  Strings roles;
  std::size_t seen = 0;
};

inline Strings names_of(const std::vector<types::Relationship>& list) {
  Strings out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

}  // namespace vellumdock::db::test
