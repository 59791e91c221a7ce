#pragma once
// What the table page command's tests share: the connection commands' fixture (manager on its own
// runtime, recording application handle that also takes the log records, stand-in workers), the
// page command called in process, and the statements its connections reported to their query
// hook ("log_event" of kind sql) with their table lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "commands/connection_fixture.hpp"
#include "commands/query.hpp"
#include "db/schema/cache.hpp"

namespace vellumdock::commands::test {

struct Reported {
  std::string sql;
  Strings tables;
};

class QueryCommandsTest : public ConnectionCommandsTest {
 protected:
  // The command's answer: {"ok": QueryResult} or {"err": the error's wire form}.
  Json page(const std::string& id, const Json& params) {
    auto decoded = codec::from_json_value<db::types::GetRecordsParams>(params);
    EXPECT_TRUE(decoded.has_value()) << params.dump();
    if (!decoded) return Json();
    auto answer = run(query::get_records(id, std::move(*decoded), manager));
    if (!answer) return Json{{"err", Json::parse(answer.error().wire_json())}};
    return Json{{"ok", Json::parse(codec::to_json(*answer))}};
  }
  // The statements reported since the last call (connection activity left out).
  std::vector<Reported> reported() {
    std::vector<Reported> out;
    std::size_t i = 0;
    for (const auto& [name, payload] : recorded().events()) {
      if (name != "log_event" || payload.value("kind", "") != "sql" || payload.value("category", "") == "connection") {
        continue;
      }
      if (i++ < taken_) continue;
      Reported r{payload["sql"].is_string() ? payload["sql"].get<std::string>() : std::string(), {}};
      for (const auto& t : payload["tables"]) r.tables.push_back(t.get<std::string>());
      out.push_back(std::move(r));
    }
    taken_ = i;
    return out;
  }
  void forget_reports() {
    recorded().clear();
    taken_ = 0;
  }
  std::shared_ptr<db::schema::SchemaCache> cache_of(const std::string& id) {
    auto conn = resolve(id);
    EXPECT_TRUE(conn.has_value());
    return conn ? conn->schema_cache() : nullptr;
  }
  // The messages of the log records of the command's module, in order.
  static Strings query_logs() {
    Strings out;
    for (const auto& [name, payload] : recorded().events()) {
      if (name == "log_event" && payload.value("kind", "") == "app" &&
          payload.value("target", "") == "vellumdock_lib::commands::query") {
        out.push_back(payload["message"].get<std::string>());
      }
    }
    return out;
  }

 private:
  std::size_t taken_ = 0;
};

}  // namespace vellumdock::commands::test
