#pragma once
// SQLite table statistics and object definitions: the exact row count with each column's
// declared type, and the CREATE statement SQLite stored for a table or view.
//
//   auto stats = co_await sqlite::get_table_stats(conn, "main", "orders");
//   stats->row_count;                    // COUNT(*); 0 for an empty table, -1 when it failed
//   stats->columns[0].data_type;         // the declared type as written ("" without one)
//   auto def = co_await sqlite::get_object_definition(conn, "main", "orders");
//   def->definition;                     // CREATE TABLE orders (...) as it was written
//
// One schema: the schema argument is only copied into the results (and the cache key).
//
// Statistics: the table name passes validate_identifier before anything runs (else
// InvalidParameter "Invalid identifier: <name>"); then COUNT(*) over the quoted name (a generated
// text, run without the read path's text scan; its failure gives row_count -1) and PRAGMA
// table_info (its failure ends the call). Only column and data_type are filled: distinct_count
// 0, null_fraction 0, no top values, min, max or average length. A valid name that matches
// nothing gives row_count -1 and no columns.
//
// Definitions: sqlite_master's type and sql of the table or view of that name, ASCII letter case
// ignored (as SQLite resolves names), the name bound, never checked. Kind view for a view, else
// table; a NULL sql is the empty text; is_populated always true. Not found: InvalidParameter
// "Object not found: <schema>.<name>" (no such table or view, an index, a trigger).
//
// Failures: a failed statement (other than the count) ends the call with its AppError; nothing
// partial is returned, nothing is cached or logged. Statements run one after another on the pool
// (each waiting at most its acquire time-out); no lock is held. The connection and the names are
// borrowed until the call ends.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/types/catalog.hpp"
#include "db/types/stats.hpp"

namespace vellumdock::db::sqlite {

// `type`, `sql` of the table or view named by the one parameter (COLLATE NOCASE).
extern const std::string_view object_definition_sql;

boost::asio::awaitable<Result<types::TableStats>> get_table_stats(const DatabaseConnection& conn,
                                                                  std::string_view schema, std::string_view table);
boost::asio::awaitable<Result<types::ObjectDefinition>> get_object_definition(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view name);

}  // namespace vellumdock::db::sqlite
