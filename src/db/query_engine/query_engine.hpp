#pragma once
// The query engine: reads of table data for the interface commands and the MCP tools. Paged
// reads build one SELECT from fixed templates (filters: filter.hpp; long cells cut in the
// database: preview.hpp) and run it through the connection's read-only path.
//
//   auto page = co_await QueryEngine::get_records(conn, params);   // columns from resolve_columns
//   if (!page) ...page.error()...   // InvalidParameter, QueryNotAllowed, Database
//   auto same = co_await QueryEngine::get_records_with_columns(conn, params, columns);  // columns known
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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/decoded_rows.hpp"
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

struct QueryEngine {
  // One page of params.table: the window checked first (before any statement), then the table's
  // columns through SchemaIntrospector::resolve_columns (the schema cache, the catalogue on a
  // miss; its error ends the read), then get_records_with_columns. query_time_ms covers it all.
  static boost::asio::awaitable<Result<types::QueryResult>> get_records(const DatabaseConnection& conn,
                                                                        const types::GetRecordsParams& params);
  static boost::asio::awaitable<Result<types::QueryResult>> get_records_impl(const DatabaseConnection& conn,
                                                                             const types::GetRecordsParams& params);
  // One page of params.table with the table's columns already resolved. query_time_ms counts
  // from `started`.
  static boost::asio::awaitable<Result<types::QueryResult>> get_records_with_columns(
      const DatabaseConnection& conn, const types::GetRecordsParams& params, const types::ResolvedColumns& columns,
      StatementClock::time_point started = StatementClock::now());
};

}  // namespace vellumdock::db::query_engine
