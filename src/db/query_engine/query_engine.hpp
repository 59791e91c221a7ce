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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/decoded_rows.hpp"
#include "db/script_session.hpp"
#include "db/types/catalog.hpp"
#include "db/types/query.hpp"

namespace vellumdock::db::query_engine {

using PreviewedColumns = std::vector<std::pair<std::string, types::ColumnKind>>;

// Where a page's text-like values are cut: in the database (build_preview_exprs), or partly by
// the reader (build_guarded_preview_exprs: short values come whole, PageCut cuts them).
enum class PreviewCut { InDatabase, ByReader };

// One page's statement, its bind values and the columns whose cells it cuts (with their
// positions in the select list).
struct PageStatement {
  std::string sql;
  std::vector<types::DbValue> binds;
  PreviewedColumns previewed;
  std::vector<std::size_t> previewed_at;
  PreviewCut cut = PreviewCut::InDatabase;
  schema::DatabaseEngine engine = schema::DatabaseEngine::Postgres;  // how the reader counts
};

// The page statement over `columns` of schema.table. `primary_key` is the default order, used
// only when the request has no sort column. Fails with the filter's or the sort check's error.
Result<PageStatement> build_page_statement(const schema::QueryDialect& dialect, std::string_view schema,
                                           const types::GetRecordsParams& params, types::PageWindow window,
                                           const types::ResolvedColumns& columns,
                                           std::span<const std::string> primary_key,
                                           PreviewCut cut = PreviewCut::InDatabase);

// The row hook of a page written as text: when the statement gave its columns plus one size
// column per previewed column, each size over 4096 becomes a truncated cell, and with
// PreviewCut::ByReader a text under a NULL size is cut to 4096 characters here (counted as the
// database counts them) and recorded when it was longer; the size columns are not written, and
// rows are keyed by the table's column names as bind_result_columns gives them. On SQLite such
// a text is taken as stored (RowHook::takes_stored_text), cut and counted as substr and length
// do (sqlite::stored_text_prefix), and what is kept made well-formed as the decoder would.
class PageCut final : public types::RowHook {
 public:
  PageCut(const PageStatement& statement, const types::ResolvedColumns& resolved);
  std::size_t columns(std::vector<types::ColumnMeta>& all) override;
  void row(std::size_t index, std::span<types::DbValue> cells) override;
  bool takes_stored_text(std::size_t column) const override;
  std::vector<types::TruncatedCell> take() && { return std::move(cut_); }

 private:
  // SQLite's texts, cut here, are taken as stored and cut as substr and length cut them.
  bool cuts_stored_text() const;

  const PageStatement& statement_;
  const types::ResolvedColumns& resolved_;
  std::size_t selected_ = 0;
  bool active_ = false;
  std::vector<types::TruncatedCell> cut_;
};

// The rows of a page statement as its answer: size columns cut into truncated cells, columns
// named, typed and kinded after the table (an empty page takes them from `columns`), rows
// written from the cells.
types::QueryResult finish_page(DecodedRows decoded, const types::ResolvedColumns& columns,
                               const PreviewedColumns& previewed);
// The same for rows written through a PageCut (DecodedRows::written, its columns all the
// statement's): the size columns dropped from the column list, the cut cells those of `cut`.
types::QueryResult finish_written_page(DecodedRows decoded, const types::ResolvedColumns& columns,
                                       const PreviewedColumns& previewed, PageCut&& cut);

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
// With `as_text` the result's rows are written for that layout as they are read
// (ResultRows::from_written): the same bytes in a writer of that layout, no cell kept.

// A statement without the ";"s at its very end (a blank after the last one stops the removal).
std::string_view statement_final_text(std::string_view statement) noexcept;

// The row cap of a read-only run: 1000 without a limit, else the limit lowered to 10000;
// InvalidParameter "limit must not be negative, got {n}" below 0.
Result<std::int64_t> readonly_row_cap(std::optional<std::int64_t> limit);

// The text a read-only run sends for `sql` on `engine`: trailing blanks and ";"s trimmed, then
// "\nLIMIT {cap}" on a line of its own unless the outermost query has a row limit of its own (a
// LIMIT clause or FETCH FIRST ... ROWS ONLY outside quotes, comments and parentheses, under every
// reading the engine may apply; a name limit, as in "AS limit" or "t.limit", is none) or is a
// SHOW, which takes none.
std::string readonly_final_text(schema::DatabaseEngine engine, std::string_view sql, std::int64_t cap);

struct QueryEngine {
  // One page of params.table: the window checked first (before any statement), then the table's
  // columns through SchemaIntrospector::resolve_columns (the schema cache, the catalogue on a
  // miss; its error ends the read), then get_records_with_columns. query_time_ms covers it all.
  // With `as_text` the rows are written for that layout as they are read (no cell kept; the
  // same bytes in a writer of that layout), and on PostgreSQL short text-like values are cut
  // by the reader (PreviewCut::ByReader), which changes the statement's preview expressions
  // but neither the cells nor the cut cells.
  static boost::asio::awaitable<Result<types::QueryResult>> get_records(
      const DatabaseConnection& conn, const types::GetRecordsParams& params,
      std::optional<types::RowsLayout> as_text = std::nullopt);
  static boost::asio::awaitable<Result<types::QueryResult>> get_records_impl(
      const DatabaseConnection& conn, const types::GetRecordsParams& params,
      std::optional<types::RowsLayout> as_text = std::nullopt);

  // The MCP write path: one statement (its final text) in a transaction of its own, committed
  // after every row is read. PostgreSQL puts `schema` first on the search path for it.
  static boost::asio::awaitable<Result<types::QueryResult>> execute_any(const DatabaseConnection& conn,
                                                                        std::string_view sql,
                                                                        std::optional<std::string_view> schema,
                                                                        std::optional<types::RowsLayout> as_text = std::nullopt);

  // The assistant's read path: the text of readonly_final_text, refused unless the engine's
  // read-only check passes (nothing sent, nothing reported), then run in a read-only transaction
  // that the database enforces and that is always rolled back.
  static boost::asio::awaitable<Result<types::QueryResult>> execute_readonly(const DatabaseConnection& conn,
                                                                             std::string_view sql,
                                                                             std::optional<std::int64_t> limit,
                                                                             std::optional<std::string_view> schema,
                                                                             std::optional<types::RowsLayout> as_text = std::nullopt);

  // One statement of an SQL editor script (its final text) on the script's held connection.
  static boost::asio::awaitable<Result<types::QueryResult>> execute_in_session(
      ScriptSession& session, std::string_view statement, std::optional<types::RowsLayout> as_text = std::nullopt);

  // One page of params.table with the table's columns already resolved. query_time_ms counts
  // from `started`.
  static boost::asio::awaitable<Result<types::QueryResult>> get_records_with_columns(
      const DatabaseConnection& conn, const types::GetRecordsParams& params, const types::ResolvedColumns& columns,
      StatementClock::time_point started = StatementClock::now(),
      std::optional<types::RowsLayout> as_text = std::nullopt);

  // ── Look-ups by key (lookups.cpp) ──
  //
  //   auto cell = co_await QueryEngine::get_cell_value(conn, "public", "docs", {{"id", 42}}, "body");
  //   auto row = co_await QueryEngine::get_record_by_pk(conn, "public", "users", "id", "42");
  //   auto related = co_await QueryEngine::get_related_records_impl(conn, "public", "customers", 7,
  //                                                                 "customers ← orders", 50);
  //   auto counts = co_await QueryEngine::get_relation_counts(conn, "public", "orders", "customer_id",
  //                                                           values);   // {"7": 3, "9": 1}
  //
  // Column names pass validate_identifier ("Invalid identifier: {name}"); schema and table names
  // are only quoted. Key values are bound, typed by the key column's kind (DbValue::from_json:
  // "cannot parse {json} as {Kind}", nothing sent). On PostgreSQL a key column compared through
  // its text form (interval, json, array, unknown: an enum, a domain the catalogue does not
  // type) is matched as "col"::text = $n, and inet and cidr keys carry their cast. Each call
  // sends at most one statement of its own, reported once to the connection's hooks; failures of
  // the database are Database, of the catalogue readers theirs, unchanged. No lock of its own.

  using KeyPairs = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

  // The whole value of one cell (PostgreSQL reads text-like columns as "(col)::text"); none when
  // no row matches or the cell is NULL (a JSON null). "get_cell_value requires at least one
  // primary key pair" for no pairs, before any name is checked.
  static boost::asio::awaitable<Result<nlohmann::ordered_json>> get_cell_value(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view table,
                                                                              const KeyPairs& pk,
                                                                              std::string_view column);
  // One row as an object in the table's column order, text-like cells cut to 4096 characters
  // (as a page reads them, nothing marking the cut); null when no row has the key.
  static boost::asio::awaitable<Result<nlohmann::ordered_json>> get_record_by_pk(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table, std::string_view pk_column,
      const nlohmann::ordered_json& pk_value);
  // The rows at the other end of the table's relationship `name` (read live, first of that
  // exact name) for the row whose first primary-key column holds `pk_value`. Limit: 100 when
  // absent, at most 10000, a negative one refused before anything runs ("limit must not be
  // negative, got -1"). Every column pair of the relationship's own keys is followed (through the
  // source row unless the key references exactly its one-column primary key), each table in its
  // own schema. The description comes from the schema cache, read and stored on a miss. Fails with
  // "Relationship not found: {name}", "Source table has no PK", "FK has no columns", "FK target
  // has no columns", "M2M missing join table", "Could not resolve M2M join columns", "join FK
  // missing column", "target FK missing column".
  static boost::asio::awaitable<Result<types::QueryResult>> get_related_records_impl(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table,
      const nlohmann::ordered_json& pk_value, std::string_view relationship, std::optional<std::int64_t> limit);
  // For the referencing column `column` of schema.table: each of its distinct values among
  // `values` (as text; nulls dropped) to its number of rows, in the database's order. No values
  // left: {} and no statement. A value the column's type cannot read fails in the database on
  // PostgreSQL (Database).
  static boost::asio::awaitable<Result<nlohmann::ordered_json>> get_relation_counts(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table, std::string_view column,
      std::span<const nlohmann::ordered_json> values);
  static boost::asio::awaitable<Result<nlohmann::ordered_json>> get_relation_counts_impl(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table, std::string_view column,
      std::span<const nlohmann::ordered_json> values);
};

}  // namespace vellumdock::db::query_engine
