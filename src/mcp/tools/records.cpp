// The row tools: get_records, get_record and get_related_records. The page and the record keep the
// table's cached description in step as the interface's page does (ConnectionManager's
// heal_after_failed_read and heal_after_read).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/json_writer.hpp"
#include "db/manager.hpp"
#include "db/query_engine/query_engine.hpp"
#include "logging.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/bodies.hpp"

namespace vellumdock::mcp::tools {

namespace asio = boost::asio;
using db::query_engine::QueryEngine;

namespace {

// Handed to each heal call below, so what healing logs is filed under this module's name.
const logging::Logger log("vellumdock_lib::mcp::tools::records");

// The result written straight from its cells or its written rows: no JSON document per row.
ToolValue written_result(db::types::QueryResult&& result) {
  // Moves the result into the writer, so the caller's copy must not be read afterwards; the
  // callers do this in their last statement.
  return handler::WrittenValue{db::types::indented_json_chars(std::move(result))};
}

}  // namespace

// Arguments are read and checked before a connection is asked for, so a malformed call is answered
// without touching the database. Then one page is read, the cached description is brought in step,
// and the page goes out as ready-written text.
asio::awaitable<ToolOutcome> get_records(const McpHandler& handler, const ToolCall& call) {
  auto id = handler::get_str(call.arguments, "connection_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto table = handler::get_str(call.arguments, "table");
  if (!table) co_return std::unexpected(std::move(table.error()));
  // An empty text means no refusal. A non-empty one is already the answer's error text.
  if (auto nul = arguments::refuse_nul(call.arguments, {"table", "schema"}); !nul.empty()) {
    co_return std::unexpected(std::move(nul));
  }
  db::types::GetRecordsParams params;
  params.table = std::string(*table);
  params.limit = arguments::integer(call.arguments, "limit");
  params.offset = arguments::integer(call.arguments, "offset");
  auto connecting = handler::mcp_connection(*handler.manager, std::string(*id));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The default schema depends on the connection, so this can't be filled in earlier with the
  // other parameters. Both heal calls below dereference it, so it must be set before the read.
  params.schema = arguments::schema_or_default(call.arguments, *conn);
  // The rows are written as they are read, laid out for the answer's two-space text and escaped
  // for its place in the answer line.
  db::types::RowsLayout rows_layout{codec::Style::Indented, 1};
  rows_layout.escaped = true;
  auto reading = QueryEngine::get_records(*conn, params, rows_layout);
  auto page = co_await std::move(reading);
  if (!page) {
    // The heal runs to its end before the error is answered. Its outcome is not looked at: the
    // caller gets the read's own error.
    auto heal = handler.manager->heal_after_failed_read(log, std::string(*id), *conn, *params.schema, params.table);
    co_await std::move(heal);
    co_return std::unexpected(page.error().display());
  }
  // The heal looks at the page, so it has to finish before the next step moves the page away.
  auto heal = handler.manager->heal_after_page(log, std::string(*id), *conn, *params.schema, params.table, *page);
  co_await std::move(heal);
  co_return written_result(std::move(*page));
}

// Reads one row by a single key column and answers it as a JSON value, not as pre-written text
// like the other two tools here.
asio::awaitable<ToolOutcome> get_record(const McpHandler& handler, const ToolCall& call) {
  std::string_view texts[4];
  std::size_t n = 0;
  // The order of this list fixes the indexes used below: 0 connection, 1 table, 2 key column, 3
  // key value. It also fixes which error is reported: with both table and pk_value missing, the
  // caller hears about table.
  for (const auto key : {"connection_id", "table", "pk_column", "pk_value"}) {
    auto value = handler::get_str(call.arguments, key);
    if (!value) co_return std::unexpected(std::move(value.error()));
    texts[n++] = *value;
  }
  if (auto nul = arguments::refuse_nul(call.arguments, {"table", "schema", "pk_column", "pk_value"}); !nul.empty()) {
    co_return std::unexpected(std::move(nul));
  }
  auto connecting = handler::mcp_connection(*handler.manager, std::string(texts[0]));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const std::string schema = arguments::schema_or_default(call.arguments, *conn);
  // The key goes down as a JSON string whatever the column's type, so key 42 is passed on as "42".
  const Json key_value = std::string(texts[3]);
  auto reading = QueryEngine::get_record_by_pk(*conn, schema, texts[1], texts[2], key_value);
  auto row = co_await std::move(reading);
  if (!row) {
    auto heal = handler.manager->heal_after_failed_read(log, std::string(texts[0]), *conn, schema, std::string(texts[1]));
    co_await std::move(heal);
    co_return std::unexpected(row.error().display());
  }
  // A result that is not an object has no column names to compare, so it skips the heal and is
  // answered as it is.
  if (row->is_object()) {
    std::vector<std::string> names;
    names.reserve(row->size());
    for (const auto& [name, value] : row->items()) names.push_back(name);
    auto heal = handler.manager->heal_after_read(log, std::string(texts[0]), *conn, schema, std::string(texts[1]), names);
    co_await std::move(heal);
  }
  co_return std::move(*row);
}

// Follows one named relationship from the row with the given key. Unlike the two tools above it
// makes no heal call, whether the read succeeds or fails.
asio::awaitable<ToolOutcome> get_related_records(const McpHandler& handler, const ToolCall& call) {
  std::string_view texts[4];
  std::size_t n = 0;
  // The indexes differ from get_record: here 2 is the key value and 3 the relationship. Reordering
  // the list would silently swap the values passed to the query engine.
  for (const auto key : {"connection_id", "table", "pk_value", "relationship"}) {
    auto value = handler::get_str(call.arguments, key);
    if (!value) co_return std::unexpected(std::move(value.error()));
    texts[n++] = *value;
  }
  if (auto nul = arguments::refuse_nul(call.arguments, {"table", "schema", "pk_value", "relationship"}); !nul.empty()) {
    co_return std::unexpected(std::move(nul));
  }
  const auto limit = arguments::integer(call.arguments, "limit");
  auto connecting = handler::mcp_connection(*handler.manager, std::string(texts[0]));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const std::string schema = arguments::schema_or_default(call.arguments, *conn);
  const Json key_value = std::string(texts[2]);
  auto reading = QueryEngine::get_related_records_impl(*conn, schema, texts[1], key_value, texts[3], limit);
  auto related = co_await std::move(reading);
  if (!related) co_return std::unexpected(related.error().display());
  co_return written_result(std::move(*related));
}

}  // namespace vellumdock::mcp::tools
