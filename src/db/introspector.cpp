/*
 * Reads the structure of tables (columns, indexes, keys, relationships, statistics, definitions)
 * and picks the reader that fits the connection's engine. The MySQL and SQLite branches hand over
 * to their own introspectors. The PostgreSQL reads of columns, indexes, keys and relationships are
 * plain synchronous functions on a catalogue session, and the public coroutines wrap one or
 * several of them in a single session. Rows come back keyed by column name and are turned into
 * records by small converters. Errors pass up unchanged, except in the join-table test, which
 * answers false instead.
 */
#include "db/introspector.hpp"

#include <nlohmann/json.hpp>

#include "codec/json_value.hpp"
#include "codec/json_writer.hpp"
#include "db/connection_ops/name_params.hpp"
#include "db/mysql/catalog.hpp"
#include "db/mysql/stats_definition.hpp"
#include "db/postgres/catalog.hpp"
#include "db/postgres/catalog_session.hpp"
#include "db/postgres/decode.hpp"
#include "db/postgres/dialect.hpp"
#include "db/postgres/materialized_view.hpp"
#include "db/sqlite/catalog.hpp"

namespace vellumdock::db::introspector {

namespace asio = boost::asio;
namespace pg = postgres;
using connection_ops::name_params;
using schema::DatabaseEngine;
using sqlite::SqliteIntrospector;
using types::AppError;
using types::DbValue;
using types::ObjectKind;
using types::RowExt;

// A missing column and a null both give an empty text, so callers cannot tell them apart. Text is
// returned as it is and a JSON string without its quotes; anything else becomes JSON text, so a
// cell whose JSON is the number 42 gives "42".
std::string row_text(const NamedRow& row, std::string_view name) {
  const auto cell = row.find(name);
  if (cell == row.end()) return {};
  if (const auto* text = cell->second.get_if<DbValue::Text>()) return text->value;
  const nlohmann::ordered_json json = cell->second.to_json();
  if (json.is_null()) return {};
  if (json.is_string()) return json.get<std::string>();
  return codec::to_json(json);
}

// Prefers the pgvector base name, looked for first in type_name and then in format_type, and takes
// the size suffix from format_type. If the base is vector and format_type is
// "public.vector(1536)", the bracket is found at index 13 and the result is "vector(1536)",
// without the schema.
std::string postgres_column_data_type(const NamedRow& row) {
  const std::string type_name = row_text(row, "type_name");
  const std::string format_type = row_text(row, "format_type");
  auto base = pg::pgvector_base_type(type_name);
  if (!base) base = pg::pgvector_base_type(format_type);
  if (base) {
    std::string out(*base);
    const auto open = format_type.find('(');
    // The suffix is added only if it is closed by a bracket at the very end; otherwise the bare
    // base name is returned.
    if (open != std::string::npos && open + 1 < format_type.size() && format_type.ends_with(')')) {
      out.append(format_type, open);
    }
    return out;
  }
  // For other types the formatted name wins, as it can carry details such as a length; the plain
  // name steps in only when it is empty.
  return format_type.empty() ? type_name : format_type;
}

namespace {

// A JSON array of strings; anything else (another element included) gives nothing.
std::vector<std::string> enum_labels(const std::string& text) {
  std::vector<std::string> labels;
  // With exceptions off, text that is not valid JSON gives a discarded value, which is no array,
  // so it ends in the empty list below.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return labels;
  labels.reserve(json.size());
  for (const auto& label : json) {
    // Returns a fresh empty list and not the labels gathered so far: ["a", 1] gives nothing, not
    // "a", so a caller never sees part of an enum.
    if (!label.is_string()) return {};
    labels.push_back(label.get<std::string>());
  }
  return labels;
}

ColumnInfo column_from_row(const NamedRow& row) {
  ColumnInfo c;
  c.name = RowExt::get_str(row, "column_name");
  c.data_type = postgres_column_data_type(row);
  // Derived from the data_type just set, so the two lines must keep this order.
  c.column_kind = pg::PostgresDialect::column_kind_from_pg_type(c.data_type);
  c.enum_values = enum_labels(RowExt::get_str(row, "enum_values"));
  c.is_nullable = RowExt::get_bool(row, "is_nullable");
  c.column_default = RowExt::get_optional_str(row, "column_default");
  c.is_primary_key = RowExt::get_bool(row, "is_primary_key");
  c.ordinal_position = RowExt::get_i32(row, "ordinal_position");
  return c;
}

IndexInfo index_from_row(const NamedRow& row) {
  IndexInfo i;
  i.name = RowExt::get_str(row, "index_name");
  // One row is one whole index, with its columns together in a single list cell.
  i.columns = RowExt::get_str_vec(row, "columns");
  i.is_unique = RowExt::get_bool(row, "is_unique");
  i.is_primary = RowExt::get_bool(row, "is_primary");
  i.index_type = RowExt::get_str(row, "index_type");
  return i;
}

// ── The PostgreSQL reads, each on the catalogue session of its operation ──

using PgSession = pg::CatalogSession;

// Binds schema and table as parameters instead of writing them into the statement, so names with
// quotes or other special characters need no escaping. Statements run through here must expect
// those two.
Result<std::vector<NamedRow>> rows_of(PgSession& s, std::string_view sql, std::string_view schema,
                                      std::string_view table) {
  const auto params = name_params(schema, table);
  return s.fetch_named(sql, params);
}

// One record per row, in row order.
template <class T>
Result<std::vector<T>> records_of(PgSession& s, std::string_view sql, std::string_view schema, std::string_view table,
                                  T (*from_row)(const NamedRow&)) {
  // A failed read returns its error, while a read without rows gives an empty list. The caller
  // therefore gets no error here for a table that the statement does not find.
  auto rows = rows_of(s, sql, schema, table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<T> records;
  records.reserve(rows->size());
  for (const NamedRow& row : *rows) records.push_back(from_row(row));
  return records;
}

// The direction only selects the statement: Outgoing for keys the table holds itself, Incoming for
// keys of other tables that point at it. Both results go through the same collector, so both
// statements must return the columns it reads.
Result<std::vector<ForeignKeyInfo>> keys_of(PgSession& s, pg::KeyDirection direction, std::string_view schema,
                                            std::string_view table) {
  auto rows = rows_of(s, pg::foreign_keys_sql(direction), schema, table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The collector gets all rows at once, unlike records_of, which turns each row into a record by
  // itself.
  return pg::collect_foreign_key_rows(*rows);
}

const relationships::JoinTestStatements& pg_join_test_statements() {
  // Built on the first call and then shared; C++ makes the initialisation of a local static safe
  // across threads. The last entry is the column from which join_test reads each name, so all
  // three statements must return a column of that name.
  static const relationships::JoinTestStatements statements{
      pg::join_foreign_key_columns_sql, pg::join_all_columns_sql, pg::join_primary_key_columns_sql, "column_name"};
  return statements;
}

// Never fails: a failed statement answers false.
bool join_test(PgSession& s, std::string_view schema, std::string_view table) {
  const auto& statements = pg_join_test_statements();
  // The test itself lives in relationships; this function only supplies a way to run its
  // statements on the current session and hand back the names.
  return relationships::join_test_with(
      statements, [&](std::string_view sql) -> std::optional<std::vector<std::string>> {
        auto rows = rows_of(s, sql, schema, table);
        // Nothing at all means the statement failed, which differs from an empty list, where it
        // ran and found no columns. The error text is dropped here.
        if (!rows) return std::nullopt;
        std::vector<std::string> names;
        names.reserve(rows->size());
        for (const NamedRow& row : *rows) names.push_back(RowExt::get_str(row, statements.label));
        return names;
      });
}

Result<std::vector<Relationship>> relationships_of(PgSession& s, std::string_view schema, std::string_view table,
                                                   std::span<const ForeignKeyInfo> outgoing,
                                                   std::span<const ForeignKeyInfo> incoming,
                                                   const JoinTableVerdicts& known) {
  // Looks through join tables to what lies behind them. For an incoming key held by user_roles,
  // the first callback tests user_roles and the second reads the keys it holds itself, which lead
  // to the far side. Verdicts in known are passed along with the callbacks. A failed test counts
  // as no join table, but a failed key read ends the whole call.
  auto far = relationships::read_join_table_keys(
      incoming, known, [&s](const ForeignKeyInfo& key) { return join_test(s, key.from_schema, key.from_table); },
      [&s](const ForeignKeyInfo& key) {
        return keys_of(s, pg::KeyDirection::Outgoing, key.from_schema, key.from_table);
      });
  if (!far) return std::unexpected(std::move(far.error()));
  return relationships::assemble(DatabaseEngine::Postgres, schema, table, outgoing, incoming, std::move(*far));
}

Result<std::vector<Relationship>> all_relationships_of(PgSession& s, const std::string& schema,
                                                       const std::string& table, const JoinTableVerdicts& known) {
  // Reads both key lists on the session that the relationships then use, for callers that do not
  // have the lists yet.
  auto outgoing = keys_of(s, pg::KeyDirection::Outgoing, schema, table);
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  auto incoming = keys_of(s, pg::KeyDirection::Incoming, schema, table);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  return relationships_of(s, schema, table, *outgoing, *incoming, known);
}

// Builds the whole description on one session and returns at the first error, so a caller gets a
// complete description or none. The object kind must be read first, because it decides which of
// the later reads run.
Result<TableDescription> describe(PgSession& s, const std::string& schema, const std::string& table) {
  TableDescription d;
  d.table.schema = schema;
  d.table.name = table;

  const auto params = name_params(schema, table);
  auto kind_row = s.fetch_named_optional(pg::object_kind_sql, params);
  if (!kind_row) return std::unexpected(std::move(kind_row.error()));
  // Two layers: the result says whether the statement ran, the optional inside it whether a row
  // came back. An object without a row is no error here; its kind is worked out from an empty
  // text.
  d.table.object_kind = pg::object_kind_from_relkind(*kind_row ? RowExt::get_str(**kind_row, "val") : std::string());
  const bool is_table = d.table.object_kind == ObjectKind::Table;

  // Read for every kind of object, since views have columns too.
  auto columns = records_of(s, pg::columns_sql(), schema, table, &column_from_row);
  if (!columns) return std::unexpected(std::move(columns.error()));
  d.columns = std::move(*columns);

  // Views and materialized views have no keys, indexes or relationships here.
  if (is_table) {
    auto outgoing = keys_of(s, pg::KeyDirection::Outgoing, schema, table);
    if (!outgoing) return std::unexpected(std::move(outgoing.error()));
    d.foreign_keys = std::move(*outgoing);

    auto incoming = keys_of(s, pg::KeyDirection::Incoming, schema, table);
    if (!incoming) return std::unexpected(std::move(incoming.error()));
    // Kept in the description and also used below, so the relationships are built from the very
    // keys that the caller sees.
    d.inverse_foreign_keys = std::move(*incoming);

    auto indexes = records_of(s, pg::indexes_sql, schema, table, &index_from_row);
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    d.indexes = std::move(*indexes);

    // Cannot end the description: if one of its statements fails, the flag is false and the rest
    // is still read.
    d.table.is_join_table = join_test(s, schema, table);
  }

  // Outside the table branch, so views and materialized views get an estimate as well.
  auto estimate = s.fetch_named_optional(pg::row_estimate_sql, params);
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  // No statistics row, or no integer in it, is 0: PostgreSQL's "none known".
  d.table.estimated_row_count = *estimate ? RowExt::get_i64(**estimate, "cnt") : 0;

  if (is_table) {
    const JoinTableVerdicts none;  // every referencing table takes the test
    // Comes last because it needs both key lists. They are passed as views into d, which is fine
    // because the call is synchronous and d changes only after it has returned.
    auto relationships = relationships_of(s, schema, table, d.foreign_keys, d.inverse_foreign_keys, none);
    if (!relationships) return std::unexpected(std::move(relationships.error()));
    d.relationships = std::move(*relationships);
  }
  return d;
}

}  // namespace

asio::awaitable<Result<std::vector<ColumnInfo>>> SchemaIntrospector::get_columns(const DatabaseConnection& conn,
                                                                                 std::string_view schema,
                                                                                 std::string_view table) {
  // The work owns copies of the names, because the arguments are only views and the caller's text
  // need not live as long as the session's work. The other session calls below copy their names
  // for the same reason. The engine is not looked at here: the read is the PostgreSQL one.
  auto op = pg::run_catalog_session<std::vector<ColumnInfo>>(
      conn, [s = std::string(schema), t = std::string(table)](PgSession& session) {
        return records_of(session, pg::columns_sql(), s, t, &column_from_row);
      });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<IndexInfo>>> SchemaIntrospector::get_indexes(const DatabaseConnection& conn,
                                                                                std::string_view schema,
                                                                                std::string_view table) {
  // Like get_columns, this uses the PostgreSQL session whatever the engine, with another statement
  // and converter.
  auto op = pg::run_catalog_session<std::vector<IndexInfo>>(
      conn, [s = std::string(schema), t = std::string(table)](PgSession& session) {
        return records_of(session, pg::indexes_sql, s, t, &index_from_row);
      });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<ForeignKeyInfo>>> SchemaIntrospector::get_foreign_keys(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  // Read once and tested twice; what is left after both branches runs on the PostgreSQL session.
  const DatabaseEngine engine = conn.dialect().engine();
  if (engine == DatabaseEngine::Mysql) {
    auto op = mysql::MysqlIntrospector::get_foreign_keys(conn, schema, table);
    co_return co_await std::move(op);
  }
  if (engine == DatabaseEngine::Sqlite) {
    auto lite = SqliteIntrospector::get_foreign_keys(conn, schema, table);
    co_return co_await std::move(lite);
  }
  auto op = pg::run_catalog_session<std::vector<ForeignKeyInfo>>(
      conn, [s = std::string(schema), t = std::string(table)](PgSession& session) {
        return keys_of(session, pg::KeyDirection::Outgoing, s, t);
      });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<ForeignKeyInfo>>> SchemaIntrospector::get_inverse_foreign_keys(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  if (conn.dialect().engine() == DatabaseEngine::Mysql) {
    auto op = mysql::MysqlIntrospector::get_inverse_foreign_keys(conn, schema, table);
    co_return co_await std::move(op);
  }
  auto op = pg::run_catalog_session<std::vector<ForeignKeyInfo>>(
      conn, [s = std::string(schema), t = std::string(table)](PgSession& session) {
        // The same reader as for the table's own keys, with the direction turned round: here the
        // table is the one pointed at.
        return keys_of(session, pg::KeyDirection::Incoming, s, t);
      });
  co_return co_await std::move(op);
}

asio::awaitable<bool> SchemaIntrospector::detect_join_table(const DatabaseConnection& conn, std::string_view schema,
                                                            std::string_view table) {
  if (conn.dialect().engine() == DatabaseEngine::Mysql) {
    auto op = mysql::MysqlIntrospector::detect_join_table(conn, schema, table);
    co_return co_await std::move(op);
  }
  if (conn.dialect().engine() == DatabaseEngine::Sqlite) {
    // The SQLite test takes the table name alone; the schema is not passed on.
    auto lite = SqliteIntrospector::detect_join_table(conn, table);
    co_return co_await std::move(lite);
  }
  auto op = pg::run_catalog_session<bool>(conn, [s = std::string(schema), t = std::string(table)](PgSession& session) {
    // The session's work must return a Result, while join_test gives a plain bool, hence the
    // wrapping.
    return Result<bool>(join_test(session, s, t));
  });
  auto verdict = co_await std::move(op);
  // An error of the session itself also becomes false, in line with a failed statement inside the
  // test. So false means "not shown to be a join table", not proof that it is none.
  co_return verdict.value_or(false);
}

asio::awaitable<Result<std::vector<Relationship>>> SchemaIntrospector::build_relationships(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table,
    std::span<const ForeignKeyInfo> outgoing, std::span<const ForeignKeyInfo> incoming,
    const JoinTableVerdicts& known) {
  // PostgreSQL runs all the tests and key reads of this call on one session. The other engines go
  // through the generic builder below, which gets connection-level readers instead.
  if (conn.dialect().engine() == DatabaseEngine::Postgres) {
    // The session owns its copies: the caller's lists may be gone before it ends.
    auto op = pg::run_catalog_session<std::vector<Relationship>>(
        conn, [s = std::string(schema), t = std::string(table), out = std::vector(outgoing.begin(), outgoing.end()),
               in = std::vector(incoming.begin(), incoming.end()), known](PgSession& session) {
          return relationships_of(session, s, t, out, in, known);
        });
    co_return co_await std::move(op);
  }
  // The builder comes back to this class through these two pointers, and each of them picks the
  // engine again. Static storage keeps the table valid while the coroutine is suspended.
  static constexpr relationships::KeyReaders readers{&SchemaIntrospector::detect_join_table,
                                                     &SchemaIntrospector::get_foreign_keys};
  // The lists are passed on here as the caller's own views, not as copies, so they must stay alive
  // until this call has been awaited to its end.
  auto build = relationships::build(conn, readers, schema, table, outgoing, incoming, known);
  co_return co_await std::move(build);
}

asio::awaitable<Result<std::vector<Relationship>>> SchemaIntrospector::get_relationships(
    const DatabaseConnection& conn, std::string_view schema, std::string_view table, const JoinTableVerdicts& known) {
  const DatabaseEngine engine = conn.dialect().engine();
  if (engine == DatabaseEngine::Mysql) {
    auto op = mysql::MysqlIntrospector::get_relationships(conn, schema, table, known);
    co_return co_await std::move(op);
  }
  if (engine == DatabaseEngine::Sqlite) {
    auto lite = SqliteIntrospector::get_relationships(conn, schema, table, known);
    co_return co_await std::move(lite);
  }
  // The key lists, the join tests and the far keys are all read on this one session. The verdicts
  // are copied into the work, so the caller's map is not used from there.
  auto op = pg::run_catalog_session<std::vector<Relationship>>(
      conn, [s = std::string(schema), t = std::string(table), known](PgSession& session) {
        return all_relationships_of(session, s, t, known);
      });
  co_return co_await std::move(op);
}

asio::awaitable<Result<TableDescription>> SchemaIntrospector::describe_table(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view table) {
  // Each engine has its own way to build the full description; the PostgreSQL one is describe
  // above, run as one unit of work on a single session.
  const DatabaseEngine engine = conn.dialect().engine();
  if (engine == DatabaseEngine::Mysql) {
    auto op = mysql::MysqlIntrospector::describe_table(conn, schema, table);
    co_return co_await std::move(op);
  }
  if (engine == DatabaseEngine::Sqlite) {
    auto lite = SqliteIntrospector::describe_table(conn, schema, table);
    co_return co_await std::move(lite);
  }
  auto op = pg::run_catalog_session<TableDescription>(
      conn, [s = std::string(schema), t = std::string(table)](PgSession& session) { return describe(session, s, t); });
  co_return co_await std::move(op);
}

// ── Statistics and definitions ──────────────────────────────────────────────────────────────

asio::awaitable<Result<types::TableStats>> SchemaIntrospector::get_table_stats(const DatabaseConnection& conn,
                                                                               std::string_view schema,
                                                                               std::string_view table,
                                                                               bool include_min_max) {
  // SQLite leaves the switch and is handled after it, so that the function ends in a return on
  // every path.
  switch (conn.dialect().engine()) {
    case DatabaseEngine::Postgres: {
      auto op = pg::get_table_stats(conn, schema, table, include_min_max);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Mysql: {
      // Only the PostgreSQL reader takes include_min_max; for MySQL and SQLite the flag has no
      // effect.
      auto op = mysql::get_table_stats(conn, schema, table);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Sqlite:
      break;
  }
  auto lite = SqliteIntrospector::get_table_stats(conn, schema, table);
  co_return co_await std::move(lite);
}

asio::awaitable<Result<types::ObjectDefinition>> SchemaIntrospector::get_object_definition(
    const DatabaseConnection& conn, std::string_view schema, std::string_view name) {
  // The same layout as get_table_stats: two engines return from inside the switch and SQLite falls
  // out to the call below it.
  switch (conn.dialect().engine()) {
    case DatabaseEngine::Postgres: {
      auto op = pg::get_object_definition(conn, schema, name);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Mysql: {
      auto op = mysql::get_object_definition(conn, schema, name);
      co_return co_await std::move(op);
    }
    case DatabaseEngine::Sqlite:
      break;
  }
  auto lite = SqliteIntrospector::get_object_definition(conn, schema, name);
  co_return co_await std::move(lite);
}

asio::awaitable<Result<void>> SchemaIntrospector::analyze_table(const DatabaseConnection& conn,
                                                               std::string_view schema, std::string_view table) {
  // MySQL has a function of its own because its statement is ANALYZE TABLE, not the bare ANALYZE
  // used below.
  if (conn.dialect().engine() == DatabaseEngine::Mysql) {
    auto op = mysql::analyze_table(conn, schema, table);
    co_return co_await std::move(op);
  }
  // A table name cannot be bound as a parameter in ANALYZE, so the connection's dialect writes it
  // into the text. The string is a named local and so stays alive in the coroutine frame until the
  // statement has ended.
  const std::string sql = "ANALYZE " + conn.dialect().qualify_table(schema, table);
  auto op = conn.execute_raw(sql);
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> SchemaIntrospector::refresh_materialized_view(const DatabaseConnection& conn,
                                                                           std::string_view schema,
                                                                           std::string_view view) {
  const DatabaseEngine engine = conn.dialect().engine();
  // Refused before anything is sent to the database, with an error that names the engine, so the
  // caller learns that the operation does not exist there and not that it failed.
  if (engine != DatabaseEngine::Postgres) {
    co_return std::unexpected(
        AppError::InvalidParameter{std::string(db::schema::engine_name(engine)) + " does not support materialized views"});
  }
  auto op = pg::refresh_materialized_view(conn, schema, view);
  co_return co_await std::move(op);
}

}  // namespace vellumdock::db::introspector
