#pragma once
// The activity log: "log_event" entries of kind "sql" (statements and connection events) and
// "mcp" (MCP requests), sent to the interface on the calling thread.
//
//   LogEmitter(app).emit_connection(id, "CONNECT", elapsed_ms, std::nullopt);
//   hooks.push_back(std::make_shared<SqlLogHook>(app));   // one per connection, desktop only
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/hooks.hpp"
#include "db/types/log.hpp"
#include "events.hpp"

namespace vellumdock::db {

// "SELECT" for "  -- c\n/* x */ select 1": the first word after leading white space and
// comments, upper-cased (full Unicode); "QUERY" when there is none.
std::string detect_operation(std::string_view sql);

// A thin value around the application handle; keeps no state. Emit failures are ignored.
class LogEmitter {
 public:
  explicit LogEmitter(const app::AppHandle& app) : app_(app) {}

  // `data`: the JSON value the statement's handle carries, if any (copied).
  void emit_sql(std::string_view connection_id, types::SqlLogCategory category, std::string_view operation,
                std::optional<std::string_view> sql, std::vector<std::string> tables, std::uint64_t duration_ms,
                std::optional<std::int64_t> row_count, std::optional<std::string_view> error,
                const nlohmann::ordered_json* data = nullptr) const;
  // Category "connection", no SQL, no tables, no row count; operations "CONNECT", "DISCONNECT", "PING".
  void emit_connection(std::string_view connection_id, std::string_view operation, std::uint64_t duration_ms,
                       std::optional<std::string_view> error) const;
  // `method`: the JSON-RPC method, or "server/started" / "server/stopped".
  void emit_mcp(std::string_view method, std::optional<std::string_view> tool,
                std::optional<std::string_view> connection_id, std::uint64_t duration_ms,
                std::optional<std::string_view> error, bool is_write) const;

 private:
  const app::AppHandle& app_;
};

// The query hook of a desktop connection: one "sql" entry per finished statement.
class SqlLogHook final : public QueryHook {
 public:
  explicit SqlLogHook(app::AppHandlePtr app) : app_(std::move(app)) {}
  void on_query(std::string_view connection_id, const types::SqlLogCategory& category,
                const QueryEvent& event) override;

 private:
  app::AppHandlePtr app_;
};

}  // namespace vellumdock::db
