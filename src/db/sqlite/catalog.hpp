#pragma once
// The SQLite catalogue reader: columns, indexes, foreign keys in both directions, the join-table
// verdict, relationships and the whole table description, read from sqlite_master and the
// PRAGMA statements on the connection it borrows; and the cached column typing of one table.
//
//   auto d = co_await SqliteIntrospector::describe_table(conn, "main", "orders");
//   // d->table.estimated_row_count: an exact COUNT(*); relationships "orders → customers",
//   // "orders ← order_items", "orders ↔ tags (via order_tags)"
//   auto keys = co_await SqliteIntrospector::get_foreign_keys(conn, "main", "order_items");
//   // keys->at(0).constraint_name == "fk_order_items_0"
//   auto kinds = co_await SqliteIntrospector::resolve_column_types(conn, "main", "orders");
//   escape_ident("a\"b");   // a""b
//
// One schema: no statement names one. The schema argument is only copied into the records
// (from_schema, to_schema, the description's table) and into the cache key.
//
// Names go into PRAGMA and COUNT(*) texts, which take no parameters: each table or index name
// passes validate_identifier and escape_ident first and is put between double quotes. A table
// name that fails the check ends the operation with InvalidParameter "Invalid identifier: <name>"
// before any statement runs (detect_join_table answers false instead); an index name that fails
// it leaves that index out; a table whose name fails it gives no incoming keys.
//
// Table names match as SQLite matches them, ASCII letter case ignored: a key written
// "REFERENCES Users" is an incoming key of users, the object kind is looked up with
// COLLATE NOCASE. A key without a parent column list gets the parent's primary-key columns, in
// key order; their entries stay empty when the parent is missing or has no primary key. Incoming
// keys include the table's keys to itself. Key names are "fk_<declaring table>_<SQLite's key
// number>".
//
// Failures: a failed statement ends the operation with its AppError (Database, as the connection
// reports it), nothing partial, nothing retried or logged, except where it is absorbed: a failing
// PRAGMA index_info gives that index no columns; a failing row count gives -1; the join-table
// test answers false. Every statement reaches the connection's query hooks.
//
// Each operation sends its statements one after another on one connection of the pool, in one
// blocking call (db/sqlite/catalog_session.hpp; waiting at most the pool's acquire time-out for
// the connection), and the query hooks hear each on that thread; no lock is held here. The
// column typing reads and fills the connection's schema cache, which guards itself. Connection
// and names are borrowed until the call ends.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/introspector.hpp"
#include "db/sqlite/catalog_session.hpp"
#include "db/sqlite/stats_definition.hpp"
#include "db/types/catalog.hpp"

namespace vellumdock::db::sqlite {

using introspector::JoinTableVerdicts;
using types::ColumnInfo;
using types::ForeignKeyInfo;
using types::IndexInfo;
using types::Relationship;
using types::ResolvedColumns;
using types::TableDescription;

// The name with every double quote doubled and nothing else changed (no quotes added).
std::string escape_ident(std::string_view name);

// SELECT COUNT(*) AS cnt FROM "<table>", the name escaped.
std::string row_count_sql(std::string_view table);
// The exact row count of a table or view; -1 when the name fails validate_identifier (no
// statement then) or the count fails (no such table, a closed pool). The text is generated over
// a checked, quoted name and so runs without the read path's text scan, which refuses a table
// called "load_extension". Never fails.
boost::asio::awaitable<std::int64_t> exact_row_count(const DatabaseConnection& conn, std::string_view table);

using ColumnKinds = decltype(ResolvedColumns::column_kinds);

struct SqliteIntrospector {
  // PRAGMA table_info: every column in SQLite's order; positions start at 0, data_type is the
  // declared type as written ("" without one), no enum labels. No table: an empty list.
  static boost::asio::awaitable<Result<std::vector<ColumnInfo>>> get_columns(const DatabaseConnection& conn,
                                                                             std::string_view table);
  // PRAGMA index_list, then PRAGMA index_info per index: indexes in SQLite's order, each "btree";
  // primary only for a PRIMARY KEY constraint's index (an INTEGER PRIMARY KEY has none).
  static boost::asio::awaitable<Result<std::vector<IndexInfo>>> get_indexes(const DatabaseConnection& conn,
                                                                            std::string_view table);

  // The table's resolved columns from the schema cache (key cache_key(schema, table)), or read
  // with get_columns and stored before returning; a failed read stores nothing. Without a
  // schema cache on the connection every call reads.
  static boost::asio::awaitable<Result<ResolvedColumns>> resolve_columns(const DatabaseConnection& conn,
                                                                         std::string_view schema,
                                                                         std::string_view table);
  // The column kinds of resolve_columns.
  static boost::asio::awaitable<Result<ColumnKinds>> resolve_column_types(const DatabaseConnection& conn,
                                                                          std::string_view schema,
                                                                          std::string_view table);

  // resolve_columns and then `then(CatalogSession&, const ResolvedColumns&) -> Result<R>` in one
  // blocking call on one connection: on a cache miss the columns are read in that call (the name
  // checked first, as get_columns does) and stored once it returns, whatever `then` answered; a
  // failed read fails the whole with its error and `then` does not run. For an operation whose
  // own statement needs the column kinds: one trip to the blocking pool, not two.
  template <class R, class F>
  static boost::asio::awaitable<Result<R>> with_resolved_columns(const DatabaseConnection& conn,
                                                                 std::string_view schema, std::string_view table,
                                                                 F then);
  // The blocking read of get_columns, in a session; the name is not checked here.
  static Result<std::vector<ColumnInfo>> read_columns(CatalogSession& s, std::string_view table);

  // PRAGMA foreign_key_list: the table's keys by key number, columns in key order (plus one
  // PRAGMA table_info per parent named without columns).
  static boost::asio::awaitable<Result<std::vector<ForeignKeyInfo>>> get_foreign_keys(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table);
  // The keys of every user table (every table but sqlite_*, itself included) whose parent is the
  // table, by table in catalogue order: one statement over sqlite_master, pragma_foreign_key_list
  // and pragma_table_info, the table name bound and compared, never checked.
  static boost::asio::awaitable<Result<std::vector<ForeignKeyInfo>>> get_inverse_foreign_keys(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table);

  // True when the table has two or more foreign-key rows (a column in two keys counts twice) and
  // no column that is neither in a key nor in the primary key. No statement for a name that
  // fails the check, one with fewer than two key rows, else two. Never fails.
  static boost::asio::awaitable<bool> detect_join_table(const DatabaseConnection& conn, std::string_view table);
  // Two select-list items giving, for the sqlite_master row m of a table, what the join-table rule
  // reads as JSON arrays: "key_columns" (the "from" of every key row) and "other_columns" (the
  // columns outside the primary key); NULL for a view, whose pragma_table_info fails once its
  // definition no longer resolves (SQLite evaluates only the CASE branch taken). One statement
  // can so judge every table at once.
  static constexpr std::string_view join_columns_select =
      "CASE WHEN m.type = 'table' THEN "
      "(SELECT json_group_array(k.\"from\") FROM pragma_foreign_key_list(m.name) k) END AS key_columns, "
      "CASE WHEN m.type = 'table' THEN "
      "(SELECT json_group_array(c.name) FROM pragma_table_info(m.name) c WHERE c.pk = 0) END AS other_columns";
  // The verdict on a row carrying those two items; nothing when either is not an array of texts
  // (NULL included).
  static std::optional<bool> join_verdict(const types::NamedRow& row);

  // Both key lists, then SchemaIntrospector::build_relationships. The join verdicts of the
  // referencing tables come with the incoming keys (the same rule, read by the same statement);
  // an entry of `known` overrides one.
  static boost::asio::awaitable<Result<std::vector<Relationship>>> get_relationships(
      const DatabaseConnection& conn, std::string_view schema, std::string_view table, const JoinTableVerdicts& known);

  // Columns, outgoing and incoming keys, indexes, join verdict (from the columns and keys just
  // read), object kind; a table then gets its exact row count and its relationships (built from
  // the key lists and verdicts already read), a view -1 and none. A valid name that matches
  // nothing is a table without columns, counted -1.
  static boost::asio::awaitable<Result<TableDescription>> describe_table(const DatabaseConnection& conn,
                                                                          std::string_view schema,
                                                                          std::string_view table);

  // Statistics and definitions (db/sqlite/stats_definition.hpp): the exact count with the
  // declared types; the stored CREATE text of a table or view.
  static boost::asio::awaitable<Result<types::TableStats>> get_table_stats(const DatabaseConnection& conn,
                                                                           std::string_view schema,
                                                                           std::string_view table) {
    return sqlite::get_table_stats(conn, schema, table);
  }
  static boost::asio::awaitable<Result<types::ObjectDefinition>> get_object_definition(
      const DatabaseConnection& conn, std::string_view schema, std::string_view name) {
    return sqlite::get_object_definition(conn, schema, name);
  }

 private:
  // The schema cache's record under conn.cache_key(schema, table); nothing without a cache.
  static boost::asio::awaitable<std::optional<ResolvedColumns>> cached_columns(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view table);
  static boost::asio::awaitable<void> store_columns(const DatabaseConnection& conn, std::string_view schema,
                                                    std::string_view table, ResolvedColumns resolved);
};

template <class R, class F>
boost::asio::awaitable<Result<R>> SqliteIntrospector::with_resolved_columns(const DatabaseConnection& conn,
                                                                            std::string_view schema,
                                                                            std::string_view table, F then) {
  auto lookup = cached_columns(conn, schema, table);
  std::optional<ResolvedColumns> known = co_await std::move(lookup);
  if (!known) {
    if (auto valid = types::validate_identifier(table); !valid) co_return std::unexpected(std::move(valid.error()));
  }
  struct Done {
    std::optional<Result<R>> answer;
    std::optional<ResolvedColumns> read;  // to store: read in this call
  };
  auto op = run_catalog_session<Done>(
      conn, [t = std::string(table), known = std::move(known), then = std::move(then)](CatalogSession& s) mutable
      -> Result<Done> {
        Done done;
        if (!known) {
          auto columns = read_columns(s, t);
          if (!columns) return std::unexpected(std::move(columns.error()));
          known = ResolvedColumns::from_columns(*columns);
          done.read = known;
        }
        done.answer = then(s, *known);
        return done;
      });
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  if (done->read) {
    auto store = store_columns(conn, schema, table, std::move(*done->read));
    co_await std::move(store);
  }
  co_return std::move(*done->answer);
}

}  // namespace vellumdock::db::sqlite
