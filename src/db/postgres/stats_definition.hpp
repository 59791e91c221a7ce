#pragma once
// PostgreSQL table statistics and object definitions: the planner statistics of pg_stats turned
// into TableStats (with a measured minimum and maximum per numeric or date/time column), and the
// definition text of a table (assembled from the catalogue), a view or a materialized view; with
// the pure helpers that read pg_stats values.
//
//   auto stats = co_await get_table_stats(conn, "public", "orders", /*include_min_max=*/true);
//   stats->columns[0].distinct_count;               // from n_distinct and the row estimate
//   auto def = co_await get_object_definition(conn, "public", "orders");
//   def->definition;                                 // CREATE TABLE "public"."orders" (\n  id ...\n);
//   pg_text_to_json(" 12 ");                         // 12
//   parse_top_values("{a,b}", {{0.5, 0.25}}, 1000);  // a ×500, b ×250
//
// Statistics: the schema and table pass validate_identifier before anything runs (else
// InvalidParameter "Invalid identifier: <name>"); then the row estimate and the column statistics
// (names bound as $1, $2), one row per column: the table's own row, or the inherited one where the
// table has no own row (a partitioned table). row_count, distinct_count and the top-value counts
// are estimates; only the min/max statements, one per measured column, read the table. Those are
// generated texts over checked, quoted names and run without the read path's text scan, so a
// column "update" of a table "delete" is still measured; a failing one leaves that column's min
// and max absent. A table without statistics has no columns; an unknown table has row_count 0.
//
// Definitions: the object kind (tables, partitioned tables, views, materialized views), then one
// statement: a table's text is built by the server from the catalogue (columns with types, NOT
// NULL, defaults, generated and identity columns; the primary key in key order; check, foreign-key
// and unique constraints; no indexes, no partitioning clause); a view's is its query as the server
// prints it. Names are bound, never checked. Not found: InvalidParameter "Object not found:
// <schema>.<name>" (no such table or view, an index, a sequence), "Table not found: ..." (a table
// without live columns), "View not found: ...".
//
// Failures: a failed statement (other than a min/max one) ends the call with its AppError;
// nothing partial is returned, nothing is cached or logged. Statements run one after another on
// the pool (each waiting at most its acquire time-out); no lock is held. The connection and the
// names are borrowed until the call ends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/json_value.hpp"
#include "db/connection.hpp"
#include "db/types/catalog.hpp"
#include "db/types/stats.hpp"

namespace vellumdock::db::postgres {

// ── Pure helpers ──

// True for numeric and date/time type names (letter case ignored): those beginning with int,
// float, numeric, decimal, serial, smallint, bigint, integer, date, time or timestamp (so also
// interval, int4range, integer[]), and exactly money, real, bigserial, smallserial, double
// precision. Only these columns get a minimum and maximum.
bool is_range_type(std::string_view data_type);

// A value PostgreSQL printed as text, trimmed: "t"/"f" and true/false in any case are booleans,
// null in any case is null, a whole number within int64 an integer, another finite decimal
// literal a float; everything else (NaN, Infinity, 1e999, the empty text) the trimmed text.
nlohmann::ordered_json pg_text_to_json(std::string_view text);

// The items of an array literal ("{a,\"b,c\",NULL}") paired with their frequencies: value
// pg_text_to_json of the item, count row_count × frequency (TopValue::estimate_count), fraction
// the frequency. Nothing when either input is absent, the text is no braced list or an empty
// one, or the item and frequency counts differ.
std::optional<std::vector<types::TopValue>> parse_top_values(std::optional<std::string> most_common_vals,
                                                             std::optional<std::vector<double>> most_common_freqs,
                                                             std::int64_t row_count);

// n_distinct as a count: a negative value is a fraction of the rows (round(-d × row_count), halves
// away from zero), any other the count itself; truncated and saturated to int64, NaN 0.
std::int64_t distinct_count(double n_distinct, std::int64_t row_count);

// "CREATE TABLE \"schema\".\"table\" (\n" + the present, non-empty pieces joined by ",\n" +
// "\n);" (no line feed after it). The names are quoted with every double quote doubled.
std::string assemble_create_table_ddl(std::string_view schema, std::string_view table,
                                      const std::optional<std::string>& columns_def,
                                      const std::optional<std::string>& pk_def,
                                      const std::optional<std::string>& extra_def);

// ── Statements ($1 schema, $2 name) ──

// `val`: reltuples as bigint; no row for an unknown relation.
extern const std::string_view row_estimate_stats_sql;
// One row per column with statistics, in attribute order: column_name, data_type, null_fraction,
// n_distinct, most_common_vals (text), most_common_freqs (float8[]), avg_width.
extern const std::string_view column_stats_sql;
// min_val, max_val as text of one column; the names are put in quoted (quotes doubled).
std::string min_max_sql(std::string_view column, std::string_view schema, std::string_view table);
// `val`: the relkind of a table, partitioned table, view or materialized view.
extern const std::string_view definition_kind_sql;
// columns_def, pk_def, extra_def of a table or partitioned table; no row without live columns.
extern const std::string_view table_definition_sql;
// schema_name, view_name, object_kind ("view" / "materialized_view"), definition, is_populated.
extern const std::string_view view_definition_sql;

// ── Reads ──

boost::asio::awaitable<Result<types::TableStats>> get_table_stats(const DatabaseConnection& conn,
                                                                  std::string_view schema, std::string_view table,
                                                                  bool include_min_max);
// Fills the column's min and max (absent for a NULL) from one statement; a column name that
// fails validate_identifier gets no statement, a failed statement leaves both absent.
boost::asio::awaitable<void> fetch_min_max(const DatabaseConnection& conn, std::string_view schema,
                                           std::string_view table, types::ColumnStats& column);
boost::asio::awaitable<Result<types::ObjectDefinition>> get_object_definition(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view name);

}  // namespace vellumdock::db::postgres
