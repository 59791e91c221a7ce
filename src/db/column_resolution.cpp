// The column typing of SchemaIntrospector (declared in db/introspector.hpp): cache first, a miss
// read from the catalogue (PostgreSQL here, MySQL and SQLite through their readers) and stored,
// and every answer taken from the record found or read, never from a second cache read.
#include <string>
#include <utility>

#include "db/introspector.hpp"
#include "db/mysql/catalog.hpp"
#include "db/postgres/catalog.hpp"
#include "db/postgres/dialect.hpp"
#include "db/sqlite/catalog.hpp"
#include "db/schema/cache.hpp"

namespace vellumdock::db::introspector {

namespace asio = boost::asio;
using schema::DatabaseEngine;
using schema::SchemaCache;
using types::DbValue;
using types::ResolvedColumns;
using types::RowExt;

namespace {

// Reads the table's record from the catalogue and stores a copy in the connection's cache (when
// it has one); the record read is the answer. MySQL and SQLite: their readers' record-returning
// form, which stores it.
asio::awaitable<Result<ResolvedColumns>> read_and_store(const DatabaseConnection& conn, std::string_view schema,
                                                        std::string_view table) {
  // PostgreSQL leaves the switch and is read and stored below. The other two engines return from
  // their own case, so what follows the switch runs for PostgreSQL alone.
  switch (conn.dialect().engine()) {
    case DatabaseEngine::Mysql: {
      auto op = mysql::MysqlIntrospector::resolve_columns(conn, schema, table);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Sqlite: {
      auto op = sqlite::SqliteIntrospector::resolve_columns(conn, schema, table);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Postgres:
      break;
  }
  auto op = SchemaIntrospector::fetch_column_kinds(conn, schema, table);
  auto record = co_await std::move(op);
  // A failed read leaves before the store, so an error is not cached. A table without catalogue
  // rows is no failure: its empty record is stored and returned like a full one.
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (const auto& cache = conn.schema_cache()) {
    // The record is passed on without a move, because the return below still hands it to the
    // caller.
    auto store = cache->put_resolved_columns(conn.cache_key(schema, table), *record);
    co_await std::move(store);
  }
  co_return std::move(*record);
}

// One member of the record: the cache's copy of it on a hit, else the member of the record read.
template <class Part>
asio::awaitable<Result<Part>> resolve_part(const DatabaseConnection& conn, std::string_view schema,
                                           std::string_view table,
                                           asio::awaitable<std::optional<Part>> (SchemaCache::*cached)(std::string_view)
                                               const,
                                           Part ResolvedColumns::*member) {
  if (const auto& cache = conn.schema_cache()) {
    // The key is a named local because the lookup takes a string_view and runs only when awaited;
    // a temporary string would be gone by then.
    const std::string key = conn.cache_key(schema, table);
    auto lookup = ((*cache).*cached)(key);
    // The test is on the optional, not on its contents: a part that is cached but empty counts as
    // a hit and spares the catalogue read.
    if (auto hit = co_await std::move(lookup)) co_return std::move(*hit);
  }
  auto op = read_and_store(conn, schema, table);
  auto record = co_await std::move(op);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The whole record was read although one member is wanted; that member is moved out and the rest
  // is dropped with this frame.
  co_return std::move((*record).*member);
}

}  // namespace

// Fills the record in one pass over the catalogue rows. It neither looks in the cache nor stores,
// which is left to read_and_store, so a direct call reads afresh and leaves the cache as it was.
asio::awaitable<Result<ResolvedColumns>> SchemaIntrospector::fetch_column_kinds(const DatabaseConnection& conn,
                                                                               std::string_view schema,
                                                                               std::string_view table) {
  // Schema first, then table. The values own their strings and the vector lives in this frame,
  // because fetch_named_with borrows them as a span until it has finished.
  const std::vector<DbValue> params{DbValue::Text{std::string(schema)}, DbValue::Text{std::string(table)}};
  auto op = conn.fetch_named_with(postgres::column_kinds_sql(), params);
  auto rows = co_await std::move(op);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  ResolvedColumns record;
  record.column_names.reserve(rows->size());
  // Rows id (in the key) and name (not in it) give column_names [id, name] and primary_key [id].
  // Both lists keep the order of the rows, also for a key over several columns.
  for (const NamedRow& row : *rows) {
    std::string name = RowExt::get_str(row, "column_name");
    std::string declared = postgres_column_data_type(row);
    if (RowExt::get_bool(row, "is_primary_key")) record.primary_key.push_back(name);
    // The kind has to be worked out before the next line moves the declared type away; name is
    // likewise copied until its last use.
    record.column_kinds.insert_or_assign(name, postgres::PostgresDialect::column_kind_from_pg_type(declared));
    record.column_data_types.insert_or_assign(name, std::move(declared));
    record.column_names.push_back(std::move(name));
  }
  co_return record;
}

asio::awaitable<Result<ResolvedColumns>> SchemaIntrospector::resolve_columns(const DatabaseConnection& conn,
                                                                            std::string_view schema,
                                                                            std::string_view table) {
  if (const auto& cache = conn.schema_cache()) {
    const std::string key = conn.cache_key(schema, table);
    auto lookup = cache->get_resolved_columns(key);
    if (auto hit = co_await std::move(lookup)) co_return std::move(*hit);
  }
  auto op = read_and_store(conn, schema, table);
  co_return co_await std::move(op);
}

asio::awaitable<Result<ColumnKinds>> SchemaIntrospector::resolve_column_types(const DatabaseConnection& conn,
                                                                             std::string_view schema,
                                                                             std::string_view table) {
  // Both pointers must name the same part: the getter answers a hit, the data member a miss. Part
  // is deduced from the two, so a pair of different types does not compile.
  auto op = resolve_part(conn, schema, table, &SchemaCache::get_column_kinds, &ResolvedColumns::column_kinds);
  co_return co_await std::move(op);
}

asio::awaitable<Result<ColumnDataTypes>> SchemaIntrospector::resolve_column_data_types(const DatabaseConnection& conn,
                                                                                      std::string_view schema,
                                                                                      std::string_view table) {
  auto op = resolve_part(conn, schema, table, &SchemaCache::get_column_data_types, &ResolvedColumns::column_data_types);
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::introspector
