#pragma once
// The MySQL / MariaDB catalogue reader: columns, indexes, keys in both directions, the join-table
// test, relationships and the whole table description, read from information_schema; and the
// column look-ups of the read and write paths, kept in the connection's schema cache.
//
//   auto op = MysqlIntrospector::describe_table(conn, "shop", "orders");
//   Result<TableDescription> d = co_await std::move(op);
//   auto kinds = co_await MysqlIntrospector::resolve_column_types(conn, "shop", "orders");
//   auto record = co_await MysqlIntrospector::resolve_columns(conn, "shop", "orders");  // all four facts
//   parse_mysql_enum_values("enum('it''s','x,y')");   // {"it's", "x,y"}
//
// The schema is the database. Names travel only as bound text parameters (never quoted into a
// statement), so any name is accepted and matched as the server compares it; a name that matches
// nothing reads as an empty table, not an error. Every statement goes through the connection's
// read-only fetches and reaches its query hooks.
//
// Failures: a failed statement ends the operation with its AppError (Database, as the connection
// reports it); nothing partial is returned, nothing is retried or logged, and resolve_* store
// nothing. Only the join-table test turns its failures into an answer (false).
//
// The statements of one call run one after another on the pool (each waiting at most its acquire
// time-out); no lock is held but the schema cache's own, inside the cache. The connection and the
// names are borrowed until the call ends; calls may run at once on one connection.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/relationships.hpp"
#include "db/types/catalog.hpp"

namespace vellumdock::db::mysql {

using types::ColumnInfo;
using types::ForeignKeyInfo;
using types::IndexInfo;
using types::NamedRow;
using types::Relationship;
using types::ResolvedColumns;
using types::TableDescription;

// The values of an enum('...') column type in order, duplicates and empty ones kept: '' inside
// a value is one quote, a backslash takes the next character as it is. Anything that does not
// begin with the lower-case "enum(" and end with ")" (ENUM(...), set(...)) gives no values, and
// so does a value left open at the end.
std::vector<std::string> parse_mysql_enum_values(std::string_view column_type);

// STATISTICS rows (INDEX_NAME, COLUMN_NAME, is_unique, INDEX_TYPE) ordered by index name and key
// position, one index per name in first-seen order with its columns in row order: a column name
// with a comma stays whole, and a part without a column (an expression) gives one empty name.
std::vector<IndexInfo> group_index_rows(std::span<const NamedRow> rows);

// Key rows (CONSTRAINT_NAME, from_schema, from_table, from_column, to_column, and outgoing
// to_schema, to_table) folded into one record per referencing schema, table and constraint name,
// in first-seen order, every row adding its pair of columns (missing texts read empty). Outgoing
// records carry the arguments as their from side, incoming ones as their to side.
enum class KeyDirection : unsigned char { Outgoing, Incoming };
std::vector<ForeignKeyInfo> collect_key_rows(std::span<const NamedRow> rows, KeyDirection direction,
                                             std::string_view schema, std::string_view table);

// The statements, each with the schema and then the table bound to its "?" (the column
// statements take them twice: schema, table, schema, table).
extern const std::string_view columns_sql;           // one row per column, by ORDINAL_POSITION
extern const std::string_view resolve_columns_sql;   // COLUMN_NAME, DATA_TYPE, is_pk
extern const std::string_view indexes_sql;           // one row per key part, by index and position
extern const std::string_view foreign_keys_sql;      // keys declared on the table
extern const std::string_view inverse_foreign_keys_sql;  // keys of any schema's tables to it
extern const std::string_view join_foreign_key_columns_sql;
extern const std::string_view join_all_columns_sql;
extern const std::string_view join_primary_key_columns_sql;
extern const std::string_view row_estimate_sql;
extern const std::string_view object_kind_sql;

struct MysqlIntrospector {
  // One statement, in ORDINAL_POSITION order: data_type the bare DATA_TYPE, its kind through
  // MysqlDialect::column_kind_from_mysql_type, enum values from COLUMN_TYPE, column_default as
  // the server gives it (MariaDB: quoted literals, the text NULL for a NULL default).
  static boost::asio::awaitable<Result<std::vector<ColumnInfo>>> get_columns(const DatabaseConnection& conn,
                                                                             std::string_view schema,
                                                                             std::string_view table);
  // One statement; by index name (as the server sorts), "PRIMARY" the only primary one.
  static boost::asio::awaitable<Result<std::vector<IndexInfo>>> get_indexes(const DatabaseConnection& conn,
                                                                            std::string_view schema,
                                                                            std::string_view table);

  // The table's column kinds: from the schema cache while its resolved columns are fresh (no
  // statement), else one statement whose ResolvedColumns (bare DATA_TYPE as the data type) is
  // stored under conn.cache_key(schema, table) before the kinds are returned.
  static boost::asio::awaitable<Result<std::map<std::string, types::ColumnKind, std::less<>>>>
  resolve_column_types(const DatabaseConnection& conn, std::string_view schema, std::string_view table);
  // The same, handing back the whole record it found in the cache or stored there. Without a
  // schema cache on the connection the record is read and returned, and nothing is stored.
  static boost::asio::awaitable<Result<ResolvedColumns>> resolve_columns(const DatabaseConnection& conn,
                                                                         std::string_view schema,
                                                                         std::string_view table);

  // One statement each, by constraint name (then, incoming, by referencing schema and table),
  // columns in key order. Incoming keys come from every schema, the table's own included.
  static boost::asio::awaitable<Result<std::vector<ForeignKeyInfo>>> get_foreign_keys(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table);
  static boost::asio::awaitable<Result<std::vector<ForeignKeyInfo>>> get_inverse_foreign_keys(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table);

  // True when the table has two or more distinct foreign-key columns and no column outside the
  // foreign-key and primary-key columns (names compared exactly). One statement with fewer than
  // two foreign-key columns, else three. Never fails: a failed statement answers false.
  static boost::asio::awaitable<bool> detect_join_table(const DatabaseConnection& conn, std::string_view schema,
                                                        std::string_view table);

  // Both key lists, then the rules of db/relationships.hpp with this reader's join test and keys.
  static boost::asio::awaitable<Result<std::vector<Relationship>>> get_relationships(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table,
      const relationships::JoinTableVerdicts& known);

  // Columns, outgoing and incoming keys, indexes, join-table verdict, row estimate (TABLE_ROWS
  // when above 0, else -1; never a count), kind (a view for "VIEW" and "SYSTEM VIEW", else a
  // table), then, for a table, get_relationships with no known verdicts (a view has none).
  static boost::asio::awaitable<Result<TableDescription>> describe_table(const DatabaseConnection& conn,
                                                                          std::string_view schema,
                                                                          std::string_view table);
};

}  // namespace vellumdock::db::mysql
