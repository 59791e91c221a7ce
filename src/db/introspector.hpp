#pragma once
// The catalogue reader: the description of one table or view (kind, columns, keys in both
// directions, indexes, join-table verdict, row estimate, relationships), read statement by
// statement on the connection it borrows, and the helpers that read catalogue rows.
//
//   auto op = SchemaIntrospector::describe_table(conn, "public", "orders");
//   Result<TableDescription> d = co_await std::move(op);
//   codec::to_json(*d);   // {"table":{"schema":"public","name":"orders",...},"columns":[...],...}
//   auto rels = co_await SchemaIntrospector::get_relationships(conn, "public", "orders", {});
//   // "orders → customers", then "orders ← order_items", "orders ↔ tags (via order_tags)"
//
// Every operation asks the connection's dialect for its engine. PostgreSQL is read here; MySQL
// and MariaDB connections go to mysql::MysqlIntrospector (db/mysql/catalog.hpp), SQLite
// connections to sqlite::SqliteIntrospector (db/sqlite/catalog.hpp, which holds its own rules).
//
// Names are bound as statement parameters and matched exactly (no quoting, no case folding); a
// relation that does not exist is no error and reads as an empty table. A failed statement ends
// the operation with its AppError (Database, as the connection reports it); nothing partial is
// returned, nothing is retried, cached or logged (the graph builder alone logs, its one warning).
// Only the join-table test turns its failures into an answer (false). Every statement reaches the
// connection's query hooks.
//
// On PostgreSQL the statements of one operation run one after another on one connection of the
// pool, in one blocking call (a catalogue session, db/postgres/catalog_session.hpp: waiting at
// most the pool's acquire time-out for the connection), and the query hooks hear each on that
// thread; no lock is held. The connection and the names are borrowed until the call ends;
// several calls may run at once on one handle.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/postgres/stats_definition.hpp"
#include "db/relationships.hpp"
#include "db/types/catalog.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::introspector {

using types::ColumnInfo;
using types::ForeignKeyInfo;
using types::IndexInfo;
using types::NamedRow;
using types::Relationship;
using types::TableDescription;

using relationships::JoinTableVerdicts;

// A cell as text: a text value unchanged; NULL or a missing cell empty; any other value its JSON
// text, a string without its quotes ("12.50", "true", "42", "[1,2]").
std::string row_text(const NamedRow& row, std::string_view name);

// The declared type of a PostgreSQL column row with `type_name` and `format_type`: a pgvector
// type as its base name with the modifier of format_type ("vector(3)", also for
// "ext.vector(3)"; "halfvec" without one; an array of vector(3) reads "vector"); otherwise
// format_type, or type_name when format_type is empty.
std::string postgres_column_data_type(const NamedRow& row);

using ColumnKinds = decltype(types::ResolvedColumns::column_kinds);
using ColumnDataTypes = decltype(types::ResolvedColumns::column_data_types);

struct SchemaIntrospector {
  // ── Listings (db/listing.cpp; the statements in each engine's listing file) ──
  // One statement each, nothing cached. Databases: PostgreSQL's that are not templates, MySQL's
  // but the four system ones, by name; SQLite none, and no statement. Schemas with their table
  // and view counts: PostgreSQL's but the system and temporary ones, MySQL the connection's
  // database (always one entry), SQLite "main". Tables, views and materialized views of one
  // schema by name, with row estimates (-1: none known) and join-table flags; the schema is
  // bound as text (SQLite ignores it), so any text is accepted and matched exactly.
  static boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const DatabaseConnection& conn);
  static boost::asio::awaitable<Result<std::vector<types::SchemaInfo>>> list_schemas(const DatabaseConnection& conn);
  static boost::asio::awaitable<Result<std::vector<types::TableInfo>>> list_tables(const DatabaseConnection& conn,
                                                                                   std::string_view schema);

  // ── Column typing (db/column_resolution.cpp) ──
  // Cache-first through the connection's schema cache, key conn.cache_key(schema, table): a
  // fresh record answers with no statement; a miss reads the catalogue (PostgreSQL one
  // statement, the other engines through their readers), stores the record and answers from the
  // record it read, so an invalidation racing the store never turns into a failure or an empty
  // answer. A relation that does not exist gives an empty record, stored like any other. A
  // failed read stores nothing and returns its AppError. Without a schema cache every call reads.
  static boost::asio::awaitable<Result<types::ResolvedColumns>> resolve_columns(const DatabaseConnection& conn,
                                                                               std::string_view schema,
                                                                               std::string_view table);
  static boost::asio::awaitable<Result<ColumnKinds>> resolve_column_types(const DatabaseConnection& conn,
                                                                          std::string_view schema,
                                                                          std::string_view table);
  static boost::asio::awaitable<Result<ColumnDataTypes>> resolve_column_data_types(const DatabaseConnection& conn,
                                                                                   std::string_view schema,
                                                                                   std::string_view table);
  // PostgreSQL only, no cache: user columns of any relation kind in attribute order (dropped ones
  // left out), declared types as postgres_column_data_type reads them (a domain as its base type
  // with the domain's modifier), the primary key's key columns in column order.
  static boost::asio::awaitable<Result<types::ResolvedColumns>> fetch_column_kinds(const DatabaseConnection& conn,
                                                                                  std::string_view schema,
                                                                                  std::string_view table);

  // Kind, columns, outgoing and incoming keys, indexes, join-table verdict, row estimate (0 when
  // the statistics have none), relationships. A view or materialized view stops after the
  // columns and the estimate: no keys, indexes or relationships, not a join table.
  static boost::asio::awaitable<Result<TableDescription>> describe_table(const DatabaseConnection& conn,
                                                                          std::string_view schema,
                                                                          std::string_view table);

  // PostgreSQL only. Columns in attribute order (dropped ones left out, positions kept).
  static boost::asio::awaitable<Result<std::vector<ColumnInfo>>> get_columns(const DatabaseConnection& conn,
                                                                             std::string_view schema,
                                                                             std::string_view table);
  // PostgreSQL only. Indexes by name with their plain columns in key order.
  static boost::asio::awaitable<Result<std::vector<IndexInfo>>> get_indexes(const DatabaseConnection& conn,
                                                                            std::string_view schema,
                                                                            std::string_view table);

  // Keys declared on the table, one record per constraint, by constraint name.
  static boost::asio::awaitable<Result<std::vector<ForeignKeyInfo>>> get_foreign_keys(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table);
  // Keys of any table in any schema (itself included) that reference the table.
  static boost::asio::awaitable<Result<std::vector<ForeignKeyInfo>>> get_inverse_foreign_keys(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table);

  // True when the table has two or more foreign-key columns and no column that is neither a
  // foreign-key nor a primary-key column. One statement when it has fewer than two foreign-key
  // columns, else three. Never fails: a failed statement answers false. SQLite: its reader's test.
  static boost::asio::awaitable<bool> detect_join_table(const DatabaseConnection& conn, std::string_view schema,
                                                        std::string_view table);

  // The relationships of the table from its keys as read above, by the rules of
  // db/relationships.hpp with detect_join_table and get_foreign_keys of the connection's engine:
  // every outgoing key gives "t → other"; every incoming key gives "t ← other", or, when the
  // referencing table is a join table, "t ↔ far (via join)" for each of the join table's keys
  // that does not point back at this schema and table (on SQLite the table name with ASCII case
  // ignored). Verdicts come from `known` when it holds the referencing table, else from
  // detect_join_table. Fails only when reading a join table's keys fails.
  static boost::asio::awaitable<Result<std::vector<Relationship>>> build_relationships(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table,
      std::span<const ForeignKeyInfo> outgoing, std::span<const ForeignKeyInfo> incoming,
      const JoinTableVerdicts& known);
  // Reads both key lists, then build_relationships.
  static boost::asio::awaitable<Result<std::vector<Relationship>>> get_relationships(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table,
      const JoinTableVerdicts& known);

  // ── Statistics and definitions (PostgreSQL: db/postgres/stats_definition.hpp; MySQL/MariaDB:
  // db/mysql/stats_definition.hpp; SQLite: db/sqlite/stats_definition.hpp).
  // The TableStats of one table: PostgreSQL's planner statistics (names checked first, min and
  // max measured for numeric and date/time columns when include_min_max), MySQL's row estimate
  // and column types, SQLite's exact count and declared types (the table name checked first).
  // collected_at is the wall clock when the fetch finished.
  static boost::asio::awaitable<Result<types::TableStats>> get_table_stats(const DatabaseConnection& conn,
                                                                           std::string_view schema,
                                                                           std::string_view table,
                                                                           bool include_min_max);
  // The CREATE text of a table or the query of a view (PostgreSQL), the server's SHOW CREATE
  // text (MySQL), the stored CREATE text (SQLite). "Object not found: <schema>.<name>" for
  // anything else.
  static boost::asio::awaitable<Result<types::ObjectDefinition>> get_object_definition(
      const DatabaseConnection& conn, std::string_view schema, std::string_view name);
  // Has the database recompute the table's statistics: ANALYZE "schema"."table" on PostgreSQL
  // and SQLite, ANALYZE TABLE `schema`.`table` on MySQL (quotes or backticks doubled). A table
  // that cannot be analyzed gives the database's error on every engine (MySQL reports it in
  // result rows, which are read: db/mysql/stats_definition.hpp). Nothing is cached or logged.
  static boost::asio::awaitable<Result<void>> analyze_table(const DatabaseConnection& conn,
                                                            std::string_view schema, std::string_view table);
  // PostgreSQL: the checks and REFRESH of db/postgres/materialized_view.hpp. Another engine
  // fails with InvalidParameter "<engine> does not support materialized views" ("mysql",
  // "sqlite") before any statement.
  static boost::asio::awaitable<Result<void>> refresh_materialized_view(const DatabaseConnection& conn,
                                                                        std::string_view schema,
                                                                        std::string_view view);

  // ── The schema graph (db/schema_graph.cpp) ──
  // Pure and synchronous: no statement, no lock. Walks `tables` in order, skips every entry that
  // is not a table, and looks each table's description up under key(entry.schema, entry.name).
  // Found: one node (id dialect.node_id of the entry's names, column count of the description,
  // row estimate and join flag of the entry), then one ManyToOne edge per outgoing foreign key in
  // the description's order (labelled with the constraint name; through_join_table the entry's
  // name when the entry is a join table). Edges are not matched against the nodes. Not found:
  // warning "graph: missing description; skipping node" (fields schema, table) and nothing else.
  using DescriptionMap = std::unordered_map<std::string, TableDescription, types::StringHash, std::equal_to<>>;
  using TableKey = std::function<std::string(std::string_view schema, std::string_view table)>;
  static types::SchemaGraph build_schema_graph_from_descriptions(const schema::QueryDialect& dialect,
                                                                 std::span<const types::TableInfo> tables,
                                                                 const DescriptionMap& descriptions,
                                                                 const TableKey& key);

  // PostgreSQL's helpers of the statistics (see db/postgres/stats_definition.hpp).
  static boost::asio::awaitable<void> fetch_min_max(const DatabaseConnection& conn, std::string_view schema,
                                                    std::string_view table, types::ColumnStats& column) {
    return postgres::fetch_min_max(conn, schema, table, column);
  }
  static bool is_range_type(std::string_view data_type) { return postgres::is_range_type(data_type); }
  static nlohmann::ordered_json pg_text_to_json(std::string_view text) { return postgres::pg_text_to_json(text); }
  static std::optional<std::vector<types::TopValue>> parse_top_values(std::optional<std::string> values,
                                                                      std::optional<std::vector<double>> freqs,
                                                                      std::int64_t row_count) {
    return postgres::parse_top_values(std::move(values), std::move(freqs), row_count);
  }
};

using postgres::assemble_create_table_ddl;

}  // namespace vellumdock::db::introspector
