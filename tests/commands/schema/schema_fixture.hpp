#pragma once
// What the schema command tests share: a connection manager whose schema caches run on a manual
// clock, a command context holding it, an application handle that records every statement the
// connections send (their query hook's "sql" entries), and the answers of the command table.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "db/manager.hpp"
#include "db/manager/manager_fixture.hpp"
#include "db/schema/cache.hpp"
#include "db/schema/schema_support.hpp"
#include "logging.hpp"

namespace vellumdock::commands::test {

// A schema worker that does nothing, so that the statements a test counts are its own.
class IdleSchemaWorker final : public db::schema::SchemaWorker {
 public:
  boost::asio::awaitable<void> shutdown() override { co_return; }
  bool hint_table(std::string, std::string) override { return true; }
};
inline std::unique_ptr<db::schema::SchemaWorker> spawn_idle_worker(app::AppHandlePtr, std::string,
                                                                   db::DatabaseConnection,
                                                                   std::shared_ptr<db::schema::SchemaAccess>,
                                                                   std::shared_ptr<cache::Cache>) {
  return std::make_unique<IdleSchemaWorker>();
}

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using db::test::recorded;

// The statements of the connections opened with it: one "sql" entry per statement.
class StatementLog final : public app::AppHandle {
 public:
  app::EmitResult emit(std::string_view name, std::string_view payload) const override {
    if (name != "log_event") return {};
    Json p = Json::parse(payload);
    if (p["kind"] != "sql" || p["category"] == "connection") return {};
    std::lock_guard lock(mutex_);
    sql_.push_back(p["sql"].is_string() ? p["sql"].get<std::string>() : std::string());
    return {};
  }
  // The texts sent since the last call.
  Strings take() const {
    std::lock_guard lock(mutex_);
    Strings out(sql_.begin() + static_cast<std::ptrdiff_t>(taken_), sql_.end());
    taken_ = sql_.size();
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable Strings sql_;
  mutable std::size_t taken_ = 0;
};

// A log record's fields, whatever their order.
inline nlohmann::json members(const Json& fields) { return nlohmann::json::parse(fields.dump()); }

class SchemaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    recorded().clear();
    ctx->state.manage(std::make_shared<logging::InterfaceLogLevel>());
    ctx->state.manage(manager);
    ctx->runtime = &rt;
  }
  void TearDown() override {
    for (const auto& info : run(manager->list())) (void)run(manager->disconnect(info.id));
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(rt, std::move(work));
  }
  void connect(const std::string& id, const db::types::ConnectParams& p) {
    auto info = run(manager->connect(id, p, statements));
    ASSERT_TRUE(info) << info.error().display();
    statements->take();
  }

  // Runs each statement on the open connection `id`; what they send is not counted.
  void exec(const std::string& id, const Strings& sqls) {
    auto conn = run(manager->get_connection(id));
    ASSERT_TRUE(conn) << conn.error().display();
    for (const auto& sql : sqls) ASSERT_TRUE(run(conn->execute_raw(sql))) << sql;
    statements->take();
  }
  // The open connection `id`'s schema cache (the connection must be open).
  std::shared_ptr<db::schema::SchemaCache> cache_of(const std::string& id) {
    auto conn = run(manager->get_connection(id));
    EXPECT_TRUE(conn);
    return conn ? conn->schema_cache() : nullptr;
  }
  // The schema cache's key of a table of the open connection `id`.
  std::string key_of(const std::string& id, std::string_view schema, std::string_view table) {
    auto conn = run(manager->get_connection(id));
    EXPECT_TRUE(conn);
    return conn ? conn->cache_key(schema, table) : std::string();
  }
  // Which of the table's four cached entries are there now: description, resolved columns,
  // definition, statistics (1 present, 0 not).
  std::string cached(const std::string& id, std::string_view schema, std::string_view table) {
    const auto cache = cache_of(id);
    const std::string key = key_of(id, schema, table);
    std::string out;
    out += run(cache->get_description(key)) ? '1' : '0';
    out += run(cache->get_resolved_columns(key)) ? '1' : '0';
    out += run(cache->get_definition(key)) ? '1' : '0';
    out += run(cache->get_stats(key)) ? '1' : '0';
    return out;
  }
  // The command's answer: {"ok": result} or {"err": error value}.
  Json call(const std::string& cmd, const Json& args) {
    const app::Answer a = app::invoke(ctx, cmd, args.dump());
    return Json{{a.ok ? "ok" : "err", Json::parse(a.json)}};
  }
  // `n` calls started together; their answers in call order.
  std::vector<Json> call_together(const std::string& cmd, const Json& args, int n) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Json> answers(static_cast<std::size_t>(n));
    int done = 0;
    for (int i = 0; i < n; ++i) {
      const bool known = app::invoke_handler(ctx, cmd, {args.dump()}, [&, i](app::Answer a) {
        std::lock_guard lock(mutex);
        answers[static_cast<std::size_t>(i)] = Json{{a.ok ? "ok" : "err", Json::parse(a.json)}};
        ++done;
        cv.notify_all();
      });
      EXPECT_TRUE(known);
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done == n; });
    return answers;
  }
  // The table names of a list_tables answer.
  static Strings names(const Json& answer) {
    Strings out;
    for (const auto& t : answer["ok"]) out.push_back(t["name"].get<std::string>());
    return out;
  }

  db::schema::test::ManualClocks clocks;
  runtime::Runtime rt{{.worker_threads = 4}};
  std::shared_ptr<StatementLog> statements = std::make_shared<StatementLog>();
  std::shared_ptr<db::ConnectionManager> manager = db::ConnectionManager::create(nullptr, [this] {
    db::manager::ManagerOptions options;
    options.services.new_schema_cache = [this](const db::schema::SchemaCacheConfig& config) {
      return std::make_shared<db::schema::SchemaCache>(config, clocks.cache_clocks());
    };
    options.services.spawn_schema_worker = spawn_idle_worker;
    return options;
  }());
  std::shared_ptr<app::Context> ctx = std::make_shared<app::Context>();
};

}  // namespace vellumdock::commands::test
