/*
 * Turns finished SQL statements, connection events and MCP calls into log events and emits them to
 * the application as JSON under one event name. SQL and connection reports share one builder,
 * while MCP calls have their own record; both take their status from whether an error is present.
 * The query hook feeds the SQL path, deriving the operation name from the statement text, and
 * keeps exceptions away from the statement being reported.
 */
#include "db/log_emitter.hpp"

#include "db/postgres/read_only.hpp"
#include "db/types/log_event.hpp"
#include "text/unicode.hpp"

namespace vellumdock::db {
namespace {

// Keeps absent and empty apart: nullopt stays nullopt, while an empty view becomes a present,
// empty string.
std::optional<std::string> copy(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

void emit(const app::AppHandle& app, types::LogEvent event) {
  app.emit(types::log_event_name, codec::to_json(event));
}

}  // namespace

// Takes the first word after leading comments, in upper case: "select 1" gives "SELECT". Only
// white space ends the word, so "begin;" gives "BEGIN;".
std::string detect_operation(std::string_view sql) {
  const std::string_view rest = postgres::strip_leading_comments(sql);
  std::size_t end = 0;
  while (end < rest.size()) {
    // Reset on each pass, so a width from an earlier character never carries over into the next
    // step.
    std::size_t len = 1;
    if (text::space_at(rest, end, len)) break;
    end += len;
  }
  // No word was found, as with empty text or a statement made up of comments, so a fixed label
  // stands in.
  if (end == 0) return "QUERY";
  return text::to_upper_full(rest.substr(0, end));
}

void LogEmitter::emit_sql(std::string_view connection_id, types::SqlLogCategory category,
                          std::string_view operation, std::optional<std::string_view> sql,
                          std::vector<std::string> tables, std::uint64_t duration_ms,
                          std::optional<std::int64_t> row_count, std::optional<std::string_view> error,
                          const nlohmann::ordered_json* data) const {
  // The event owns copies of the texts and of data, so the arguments need to live only for this
  // call. Designated initializers must follow the field order of the struct. An error that is
  // present but empty still counts as Error.
  types::SqlLogEvent e{
      .id = types::new_log_event_id(),
      .timestamp_ms = types::log_event_now_ms(),
      .connection_id = std::string(connection_id),
      .category = category,
      .operation = std::string(operation),
      .sql = copy(sql),
      .tables = std::move(tables),
      .duration_ms = duration_ms,
      .row_count = row_count,
      .status = error ? types::SqlLogStatus::Error : types::SqlLogStatus::Success,
      .error = copy(error),
      .data = data ? std::optional<nlohmann::ordered_json>(*data) : std::nullopt,
  };
  emit(app_, std::move(e));
}

void LogEmitter::emit_connection(std::string_view connection_id, std::string_view operation,
                                 std::uint64_t duration_ms, std::optional<std::string_view> error) const {
  // Connection events carry no statement, tables or row count, and data is left at its default.
  emit_sql(connection_id, types::SqlLogCategory::Connection, operation, std::nullopt, {}, duration_ms,
           std::nullopt, error);
}

void LogEmitter::emit_mcp(std::string_view method, std::optional<std::string_view> tool,
                          std::optional<std::string_view> connection_id, std::uint64_t duration_ms,
                          std::optional<std::string_view> error, bool is_write) const {
  types::McpLogEvent e{
      .id = types::new_log_event_id(),
      .timestamp_ms = types::log_event_now_ms(),
      .method = std::string(method),
      .tool = copy(tool),
      .connection_id = copy(connection_id),
      .duration_ms = duration_ms,
      .status = error ? types::SqlLogStatus::Error : types::SqlLogStatus::Success,
      .error = copy(error),
      .is_write = is_write,
  };
  emit(app_, std::move(e));
}

void SqlLogHook::on_query(std::string_view connection_id, const types::SqlLogCategory& category,
                          const QueryEvent& event) {
  // Without an application there is nowhere to report to, so the statement text is not even
  // scanned.
  if (!app_) return;
  try {
    // The temporary operation name lives until the whole call ends, so passing it on as a view is
    // valid.
    LogEmitter(*app_).emit_sql(connection_id, category, detect_operation(event.sql), event.sql,
                               std::vector<std::string>(event.tables.begin(), event.tables.end()),
                               event.duration_ms, event.row_count, event.error);
  } catch (...) {
    // A report that cannot be built is dropped; the statement's own result stands.
  }
}

}  // namespace vellumdock::db
