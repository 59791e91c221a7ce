#pragma once
// The payload of the interface event "log_event": one entry of the application log ("app") or
// of the activity log ("sql", "mcp"), written compactly with `kind` first.
//
//   LogEvent e = SqlLogEvent{.id = new_log_event_id(), .timestamp_ms = log_event_now_ms(), ...};
//   app.emit("log_event", codec::to_json(e));
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "db/types/log.hpp"

namespace vellumdock::db::types {

inline constexpr std::string_view log_event_name = "log_event";

// "success" or "error"; "error" exactly when an error text is given, even an empty one.
enum class SqlLogStatus : std::uint8_t { Success, Error };
inline constexpr std::array<std::string_view, 2> sql_log_status_spellings{"success", "error"};
constexpr auto codec_shape(std::type_identity<SqlLogStatus>) {
  return codec::enumeration<SqlLogStatus>("SqlLogStatus", sql_log_status_spellings);
}

struct AppLogEvent {
  std::string id;
  std::uint64_t timestamp_ms = 0;
  std::string level;  // "trace" … "error"
  std::string target;
  std::string message;
  std::optional<std::string> fields;  // JSON text of the other fields
};

struct SqlLogEvent {
  std::string id;
  std::uint64_t timestamp_ms = 0;
  std::string connection_id;
  SqlLogCategory category = SqlLogCategory::SystemQuery;
  std::string operation;
  std::optional<std::string> sql;
  std::vector<std::string> tables;
  std::uint64_t duration_ms = 0;
  std::optional<std::int64_t> row_count;
  SqlLogStatus status = SqlLogStatus::Success;
  std::optional<std::string> error;
  std::optional<nlohmann::ordered_json> data;  // left out when absent
};

struct McpLogEvent {
  std::string id;
  std::uint64_t timestamp_ms = 0;
  std::string method;
  std::optional<std::string> tool;
  std::optional<std::string> connection_id;
  std::uint64_t duration_ms = 0;
  SqlLogStatus status = SqlLogStatus::Success;
  std::optional<std::string> error;
  bool is_write = false;
};

using LogEvent = std::variant<AppLogEvent, SqlLogEvent, McpLogEvent>;

constexpr auto codec_shape(std::type_identity<LogEvent>) {
  return codec::tagged<LogEvent>(
      "LogEvent", "kind",
      codec::alt<AppLogEvent>("app", codec::field("id", &AppLogEvent::id),
                              codec::field("timestamp_ms", &AppLogEvent::timestamp_ms),
                              codec::field("level", &AppLogEvent::level),
                              codec::field("target", &AppLogEvent::target),
                              codec::field("message", &AppLogEvent::message),
                              codec::field("fields", &AppLogEvent::fields)),
      codec::alt<SqlLogEvent>("sql", codec::field("id", &SqlLogEvent::id),
                              codec::field("timestamp_ms", &SqlLogEvent::timestamp_ms),
                              codec::field("connection_id", &SqlLogEvent::connection_id),
                              codec::field("category", &SqlLogEvent::category),
                              codec::field("operation", &SqlLogEvent::operation),
                              codec::field("sql", &SqlLogEvent::sql),
                              codec::field("tables", &SqlLogEvent::tables),
                              codec::field("duration_ms", &SqlLogEvent::duration_ms),
                              codec::field("row_count", &SqlLogEvent::row_count),
                              codec::field("status", &SqlLogEvent::status),
                              codec::field("error", &SqlLogEvent::error),
                              codec::field("data", &SqlLogEvent::data).skip_if_default()),
      codec::alt<McpLogEvent>("mcp", codec::field("id", &McpLogEvent::id),
                              codec::field("timestamp_ms", &McpLogEvent::timestamp_ms),
                              codec::field("method", &McpLogEvent::method),
                              codec::field("tool", &McpLogEvent::tool),
                              codec::field("connection_id", &McpLogEvent::connection_id),
                              codec::field("duration_ms", &McpLogEvent::duration_ms),
                              codec::field("status", &McpLogEvent::status),
                              codec::field("error", &McpLogEvent::error),
                              codec::field("is_write", &McpLogEvent::is_write)));
}

// A new random (version 4) UUID, hyphenated lower case.
std::string new_log_event_id();
// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t log_event_now_ms();

}  // namespace vellumdock::db::types
