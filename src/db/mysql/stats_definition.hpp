#pragma once
// MySQL / MariaDB table statistics and object definitions: the row estimate of
// information_schema.TABLES with the column names and types, and the server's own SHOW CREATE
// text of a table or view.
//
//   auto stats = co_await mysql::get_table_stats(conn, "shop", "orders");
//   stats->row_count;                    // TABLE_ROWS; -1 for 0, NULL (a view) or no row
//   stats->columns[0].data_type;         // DATA_TYPE ("int", "varchar", ...); nothing else filled
//   auto def = co_await mysql::get_object_definition(conn, "shop", "orders");
//   def->definition;                     // CREATE TABLE `orders` (...) as SHOW CREATE TABLE gives it
//
// The schema is the database. Statistics and the table type bind both names as text parameters,
// so any name is accepted and a name that matches nothing reads as an empty table (row_count -1,
// no columns). SHOW CREATE takes no parameters: it names the object as two backtick-quoted
// identifiers (backticks doubled) and, being a generated text over quoted names, runs without the
// read path's text scan. Not found: InvalidParameter "Object not found: <schema>.<name>" when
// information_schema knows no such table or view.
//
// Failures: a failed statement ends the call with its AppError; nothing partial is returned,
// nothing is cached or logged. Two statements per call, one after another on the pool (each
// waiting at most its acquire time-out); no lock is held. The connection and the names are
// borrowed until the call ends.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/catalog.hpp"
#include "db/types/stats.hpp"

namespace vellumdock::db::mysql {

// `cnt`: TABLE_ROWS, -1 when NULL.
extern const std::string_view row_estimate_stats_sql;
// COLUMN_NAME, DATA_TYPE in ordinal order.
extern const std::string_view column_types_sql;
// TABLE_TYPE ("BASE TABLE", "VIEW", "SYSTEM VIEW", ...).
extern const std::string_view table_type_sql;

// Only the row estimate and each column's name and DATA_TYPE: distinct_count 0, null_fraction 0,
// no top values, min, max or average length.
boost::asio::awaitable<Result<types::TableStats>> get_table_stats(const DatabaseConnection& conn,
                                                                  std::string_view schema, std::string_view table);
// ANALYZE TABLE `schema`.`table` (backticks doubled), a generated text run without the read
// path's text scan. The server answers a table it cannot analyze (a missing one, a view) with
// rows rather than an error: the Msg_text of the first row whose Msg_type is "Error" (letter case
// ignored) is returned as a Database error; status, note and warning rows are success.
boost::asio::awaitable<Result<void>> analyze_table(const DatabaseConnection& conn, std::string_view schema,
                                                   std::string_view table);
// Kind view for the table types VIEW and SYSTEM VIEW (the "Create View" text), else table (the
// "Create Table" text); is_populated always true.
boost::asio::awaitable<Result<types::ObjectDefinition>> get_object_definition(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view name);

}  // namespace vellumdock::db::mysql
