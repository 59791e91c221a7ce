#pragma once
// The query engine: reads of table data for the interface commands and the MCP tools. Paged
// reads build one SELECT from fixed templates (filters: filter.hpp; long cells cut in the
// database: preview.hpp) and run it through the connection's read-only path.
//
//   auto columns = ...the table's ResolvedColumns (schema cache, or catalogue on a miss)...;
//   auto page = co_await QueryEngine::get_records_with_columns(conn, params, columns);
//   if (!page) ...page.error()...   // InvalidParameter, QueryNotAllowed, Database
//   page->rows.row(0)["name"];  page->truncated_cells;  *page->sql;
//
// A page: limit 100 when absent, at most 10000, negative limit or offset refused before
// anything runs (page_window); order by the caller's sort columns, else the primary key as the
// schema cache holds it now, else none; text-like cells cut to 4096 characters, each cut cell
// named in truncated_cells (row counted within the page). Sort and filter columns must pass
// validate_identifier ("Invalid identifier: {name}"); schema and table names are only quoted.
// The filter is built before the sort columns are checked, so its refusal wins.
//
// Blocking and locks: none of its own. A read waits for the schema cache's lock (primary key)
// and for a pooled connection while its one statement runs; the statement reaches the
// connection's query hooks once, whatever its outcome. Stateless; reads may overlap.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/decoded_rows.hpp"
#include "db/script_session.hpp"
#include "db/types/catalog.hpp"
#include "db/types/query.hpp"

namespace vellumdock::db::query_engine {

using PreviewedColumns = std::vector<std::pair<std::string, types::ColumnKind>>;

// One page's statement, its bind values and the columns whose cells it cuts.
struct PageStatement {
  std::string sql;
  std::vector<types::DbValue> binds;
  PreviewedColumns previewed;
};

// The engine's own schema when a request names none: "public", "main", or the database a MySQL
// connection was opened with.
std::string default_schema(const DatabaseConnection& conn);

// The page statement over `columns` of schema.table. `primary_key` is the default order, used
// only when the request has no sort column. Fails with the filter's or the sort check's error.
Result<PageStatement> build_page_statement(const schema::QueryDialect& dialect, std::string_view schema,
                                           const types::GetRecordsParams& params, types::PageWindow window,
                                           const types::ResolvedColumns& columns,
                                           std::span<const std::string> primary_key);

// The rows of a page statement as its answer: size columns cut into truncated cells, columns
// named, typed and kinded after the table (an empty page takes them from `columns`), rows
// written from the cells.
types::QueryResult finish_page(DecodedRows decoded, const types::ResolvedColumns& columns,
                               const PreviewedColumns& previewed);

// ---- ad-hoc SQL (execute.cpp)
//
//   auto r = co_await QueryEngine::execute_readonly(conn.with_category(Mcp), sql, limit, schema);
//   auto w = co_await QueryEngine::execute_any(conn, "UPDATE t SET a = 1;", std::nullopt);
//   auto s = co_await QueryEngine::execute_in_session(session, piece);   // one script statement
//
// Each runs one statement and answers its rows as a QueryResult (sql: the text that ran); the
// statement reaches the connection's hooks once, except a text that execute_readonly refuses
// before anything runs. Errors: QueryNotAllowed (the read-only check), InvalidParameter (a
// negative limit, a schema that is no identifier, a NUL), Database (the server's refusal, the pool).

// A statement without the ";"s at its very end (a blank after the last one stops the removal).
std::string_view statement_final_text(std::string_view statement) noexcept;

// The row cap of a read-only run: 1000 without a limit, else the limit lowered to 10000;
// InvalidParameter "limit must not be negative, got {n}" below 0.
Result<std::int64_t> readonly_row_cap(std::optional<std::int64_t> limit);

// The text a read-only run sends for `sql` on `engine`: trailing blanks and ";"s trimmed, then
// "\nLIMIT {cap}" on a line of its own unless the statement ends in a LIMIT of its own (the word
// outside quotes, comments and parentheses, under every reading the engine may apply) or is a
// SHOW, which takes none.
std::string readonly_final_text(schema::DatabaseEngine engine, std::string_view sql, std::int64_t cap);

struct QueryEngine {
  // The MCP write path: one statement (its final text) in a transaction of its own, committed
  // after every row is read. PostgreSQL puts `schema` first on the search path for it.
  static boost::asio::awaitable<Result<types::QueryResult>> execute_any(const DatabaseConnection& conn,
                                                                        std::string_view sql,
                                                                        std::optional<std::string_view> schema);

  // The assistant's read path: the text of readonly_final_text, refused unless the engine's
  // read-only check passes (nothing sent, nothing reported), then run in a read-only transaction
  // that the database enforces and that is always rolled back.
  static boost::asio::awaitable<Result<types::QueryResult>> execute_readonly(const DatabaseConnection& conn,
                                                                             std::string_view sql,
                                                                             std::optional<std::int64_t> limit,
                                                                             std::optional<std::string_view> schema);

  // One statement of an SQL editor script (its final text) on the script's held connection.
  static boost::asio::awaitable<Result<types::QueryResult>> execute_in_session(ScriptSession& session,
                                                                               std::string_view statement);

  // One page of params.table with the table's columns already resolved. query_time_ms counts
  // from `started`.
  static boost::asio::awaitable<Result<types::QueryResult>> get_records_with_columns(
      const DatabaseConnection& conn, const types::GetRecordsParams& params, const types::ResolvedColumns& columns,
      StatementClock::time_point started = StatementClock::now());
};

}  // namespace vellumdock::db::query_engine
