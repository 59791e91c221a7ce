#pragma once
// What the tests of the catalogue readers share: a runtime, handles with a recording hook,
// statement counting, a link cut at the n-th statement, goldens; and for PostgreSQL a scratch
// database per test group (created from the test server's parameters, dropped at the end).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json_writer.hpp"
#include "db/introspector.hpp"
#include "db/manager.hpp"
#include "db/pool/engine_support.hpp"
#include "db/schema/cache.hpp"
#include "support/tcp_proxy.hpp"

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

// A runtime, a shared recording hook and the helpers every catalogue test uses.
class CatalogTest : public ::testing::Test {
 protected:
  // A handle on an opened driver whose statements the shared hook counts.
  DatabaseConnection counted(Result<DriverConnection> driver, const std::string& id) {
    EXPECT_TRUE(driver.has_value()) << driver.error().display();
    auto hooks = std::make_shared<const std::vector<std::shared_ptr<QueryHook>>>(
        std::vector<std::shared_ptr<QueryHook>>{hook});
    return DatabaseConnection(std::move(*driver), id, hooks);
  }
  // A handle on `p` whose statements the shared hook counts.
  DatabaseConnection open(const types::ConnectParams& p, std::shared_ptr<schema::SchemaCache> cache = nullptr) {
    return counted(runtime::block_on(rt, manager::ConnectionManager::open_driver(p, std::move(cache))), "scratch");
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
  // The result's value; a failure is reported and gives T{}.
  template <class T>
  T value(boost::asio::awaitable<Result<T>> work) {
    auto r = run(std::move(work));
    if (!r) {
      ADD_FAILURE() << r.error().display();
      return T{};
    }
    return std::move(*r);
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

  // From the n-th statement on (counted from now; 0: at once) the proxy refuses new links and
  // resets the open ones. Clear hook->then afterwards.
  void cut_after(::vellumdock::testing::TcpProxy& proxy, std::size_t n) {
    statements();
    hook->then = [&proxy, n, start = seen](std::size_t count) {
      if (count - start == n) {
        proxy.refuse_new(true);
        proxy.reset_all();
      }
    };
    if (n == 0) {
      proxy.refuse_new(true);
      proxy.reset_all();
    }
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

  types::ConnectParams admin_params;
  types::ConnectParams params;
  std::string name;
  std::optional<DatabaseConnection> admin;
  std::optional<DatabaseConnection> conn;
  std::vector<DatabaseConnection> extra;
  Strings roles;
};

inline Strings names_of(const std::vector<types::Relationship>& list) {
  Strings out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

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

// `text` against golden/<file>.json; with VELLUMDOCK_WRITE_GOLDEN set, writes the file instead
// (then read every change).
inline void expect_golden_text(const std::string& text, const std::string& file) {
  const std::string path = "golden/" + file + ".json";
  if (std::getenv("VELLUMDOCK_WRITE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, read_file(path)) << file;
}

// The description's indented JSON against its golden.
inline void expect_golden(const TableDescription& d, const std::string& file) {
  expect_golden_text(codec::to_json(d, codec::Style::Indented) + "\n", file);
}

}  // namespace vellumdock::db::test
