#pragma once
// What the engine tests of the pools share: parameters from the test services, a runtime, a
// recording query hook.
#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/manager.hpp"
#include "db/types/connection.hpp"
#include "runtime/task.hpp"
#include "support/test_env.hpp"

namespace vellumdock::db::test {

// `prefix` names a service of the env file (VELLUMDOCK_TEST_PG, ..._PG_TLS, ..._MYSQL, ...).
inline std::optional<types::ConnectParams> service_params(const std::string& prefix, schema::DatabaseEngine driver) {
  auto host = ::vellumdock::testing::test_setting(prefix + "_HOST");
  auto port = ::vellumdock::testing::test_setting(prefix + "_PORT");
  if (!host || !port) return std::nullopt;
  types::ConnectParams p;
  p.name = prefix;
  p.host = *host;
  p.port = static_cast<std::uint16_t>(std::stoi(*port));
  p.user = ::vellumdock::testing::test_setting(prefix + "_USER").value_or("");
  p.password = ::vellumdock::testing::test_setting(prefix + "_PASSWORD").value_or("");
  p.database = ::vellumdock::testing::test_setting(prefix + "_DATABASE").value_or("");
  p.driver = driver;
  p.connectionTimeoutSeconds = 10;
  return p;
}

// Binds `var` to the service's parameters, or skips / fails like VD_REQUIRE_SETTING.
#define VD_REQUIRE_SERVICE(var, prefix, driver)                                             \
  VD_REQUIRE_SETTING(var##_host_, prefix "_HOST");                                          \
  auto var = *::vellumdock::db::test::service_params(prefix, driver)

struct Recorded {
  std::string connection_id;
  types::SqlLogCategory category;
  std::string sql;
  std::uint64_t duration_ms;
  std::optional<std::int64_t> row_count;
  std::optional<std::string> error;
  std::vector<std::string> tables;
};

class RecordingHook final : public QueryHook {
 public:
  void on_query(std::string_view connection_id, const types::SqlLogCategory& category,
                const QueryEvent& event) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({std::string(connection_id), category, std::string(event.sql), event.duration_ms, event.row_count,
                     event.error ? std::optional<std::string>(*event.error) : std::nullopt,
                     {event.tables.begin(), event.tables.end()}});
  }
  std::vector<Recorded> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> seen_;
};

inline Result<DriverConnection> open_driver(runtime::Runtime& rt, const types::ConnectParams& params) {
  return runtime::block_on(rt, manager::ConnectionManager::open_driver(params, nullptr));
}

// Runs `sql` on a handle of its own on `params` (no hooks), closed again; a failure is reported.
inline void execute_once(runtime::Runtime& rt, const types::ConnectParams& params, const std::string& sql) {
  auto driver = open_driver(rt, params);
  ASSERT_TRUE(driver) << driver.error().display();
  DatabaseConnection conn(std::move(*driver), "admin", nullptr);
  auto done = runtime::block_on(rt, conn.execute_raw(sql));
  EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().display());
  runtime::block_on(rt, conn.close());
}

inline std::string error_text(const Result<DriverConnection>& opened) {
  return opened ? std::string("opened") : opened.error().display();
}

// Polls until `done` holds; false after a generous limit (a hang, not a slow run).
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vellumdock::db::test
