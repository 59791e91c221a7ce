/*
 * Answers the interface's questions about databases, schemas, tables and views, and refreshes what
 * is known of them. Plain look-ups hand their arguments to the connection manager, except
 * list_databases, which finds the open connection and asks the introspector directly. The refresh
 * commands first settle connection and schema through target, do any work in the database, and
 * then flag the table's cache entries through invalidate. Those that answer with data read it only
 * after that flag, since an earlier read could be served from the old entries. Errors are answered
 * as they came, some with a warning in the log.
 */
#include "commands/schema.hpp"

#include "app/command.hpp"
#include "commands/table.hpp"
#include "db/introspector.hpp"
#include "db/schema/cache.hpp"
#include "logging.hpp"

namespace vellumdock::commands::schema {

namespace asio = boost::asio;
using db::introspector::SchemaIntrospector;
using db::types::ObjectDefinition;
using db::types::SchemaGraph;
using db::types::SchemaInfo;
using db::types::TableDescription;
using db::types::TableInfo;
using db::types::TableStats;

namespace {

const logging::Logger log("vellumdock_lib::commands::schema");

// The open connection and the schema its operation uses.
struct Target {
  // Held by value, so the handle lives in the command's own frame across its awaits.
  db::DatabaseConnection conn;
  std::string schema;
};

// Finds the open connection and turns the optional schema into a definite name, so that a
// command's database work, cache flag and later read all mean the same table. The manager is taken
// by reference: the caller's shared_ptr must stay alive until this has been awaited, as it does in
// the commands below.
asio::awaitable<Result<Target>> target(const ConnectionManager& manager, std::string connection_id,
                                       std::optional<std::string> schema) {
  auto lookup = manager.get_connection(std::move(connection_id));
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // default_schema still reads the handle, so this has to come before the move on the next line.
  std::string name = ConnectionManager::default_schema(*conn, std::move(schema));
  co_return Target{std::move(*conn), std::move(name)};
}

// Flags the four cached entries of one table or view; nothing without a schema cache.
asio::awaitable<void> invalidate(const db::DatabaseConnection& conn, std::string_view schema, std::string_view table) {
  if (const auto& cache = conn.schema_cache()) {
    // An awaitable does nothing until it is awaited, so the key is a named local that lives on
    // until the flag is done. The schema and table views need the same of the caller's strings.
    const std::string key = conn.cache_key(schema, table);
    auto flag = cache->invalidate_table(key);
    co_await std::move(flag);
  }
}

}  // namespace

// Takes no schema, so it needs only the handle and not target. A connection that is not open ends
// the command before the introspector is asked.
asio::awaitable<Result<std::vector<std::string>>> list_databases(std::string connection_id,
                                                                 std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "list_databases", {{"connection_id", connection_id}});
  auto lookup = manager->get_connection(std::move(connection_id));
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto op = SchemaIntrospector::list_databases(*conn);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<SchemaInfo>>> list_schemas(std::string connection_id,
                                                              std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "list_schemas", {{"connection_id", connection_id}});
  // The id is not moved here, because the warning below still needs it.
  auto op = manager->list_schemas(connection_id);
  auto schemas = co_await std::move(op);
  if (!schemas) log.warn("list_schemas failed", {{"connection_id", connection_id}, {"error", schemas.error()}});
  co_return schemas;
}

// Passes the manager's answer on, failures included, without a warning of its own. The span is
// built before the arguments are moved away, so it still sees their values.
asio::awaitable<Result<std::vector<TableInfo>>> list_tables(std::string connection_id,
                                                            std::optional<std::string> schema,
                                                            std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "list_tables",
                             {{"schema", logging::optional_debug(schema)}, {"connection_id", connection_id}});
  auto op = manager->list_tables(std::move(connection_id), std::move(schema));
  co_return co_await std::move(op);
}

asio::awaitable<Result<TableDescription>> describe_table(std::string connection_id,
                                                         std::optional<std::string> schema, std::string table,
                                                         std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "describe_table",
                             {{"schema", logging::optional_debug(schema)}, {"table", table},
                              {"connection_id", connection_id}});
  // Only the schema can be moved: the id and the table name are used again if the warning is
  // logged.
  auto op = manager->describe_table(connection_id, std::move(schema), table);
  auto description = co_await std::move(op);
  if (!description) {
    log.warn("describe_table failed",
             {{"connection_id", connection_id}, {"table", table}, {"error", description.error()}});
  }
  co_return description;
}

// Describes a table anew instead of accepting a cached description. An unknown connection returns
// before any cache entry is touched; otherwise the old entries are flagged even if the description
// that follows fails.
asio::awaitable<Result<TableDescription>> refresh_table_description(std::string connection_id,
                                                                    std::optional<std::string> schema,
                                                                    std::string table,
                                                                    std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "refresh_table_description",
                             {{"schema", logging::optional_debug(schema)}, {"table", table},
                              {"connection_id", connection_id}});
  auto lookup = target(*manager, connection_id, std::move(schema));
  auto t = co_await std::move(lookup);
  if (!t) co_return std::unexpected(std::move(t.error()));
  // invalidate holds views of t->schema and table, so neither may be moved until the flag has been
  // awaited.
  auto flag = invalidate(t->conn, t->schema, table);
  co_await std::move(flag);
  // Passes the settled schema, not the caller's optional one, so the table described is the one
  // just flagged.
  auto op = manager->describe_table(std::move(connection_id), std::move(t->schema), std::move(table));
  co_return co_await std::move(op);
}

// Hands all three arguments to the manager as they came, an unset schema included, and logs
// nothing here.
asio::awaitable<Result<TableStats>> get_table_stats(std::string connection_id, std::optional<std::string> schema,
                                                    std::string table, std::shared_ptr<ConnectionManager> manager) {
  auto op = manager->get_table_stats(std::move(connection_id), std::move(schema), std::move(table));
  co_return co_await std::move(op);
}

// Has the database analyze the table, flags the cache and then reads the statistics, in that
// order. If the analysis fails, its error is the answer and the cached entries stay as they were.
asio::awaitable<Result<TableStats>> refresh_table_stats(std::string connection_id, std::optional<std::string> schema,
                                                        std::string table,
                                                        std::shared_ptr<ConnectionManager> manager) {
  auto lookup = target(*manager, connection_id, std::move(schema));
  auto t = co_await std::move(lookup);
  if (!t) co_return std::unexpected(std::move(t.error()));
  auto analyze = SchemaIntrospector::analyze_table(t->conn, t->schema, table);
  auto analyzed = co_await std::move(analyze);
  if (!analyzed) co_return std::unexpected(std::move(analyzed.error()));
  // Flagged after the analysis, not before: otherwise another command could fill the cache with
  // the old figures while the analysis runs. The flag covers all of the table's entries, so its
  // cached description goes too, not just the statistics.
  auto flag = invalidate(t->conn, t->schema, table);
  co_await std::move(flag);
  auto op = manager->get_table_stats(std::move(connection_id), std::move(t->schema), std::move(table));
  co_return co_await std::move(op);
}

// Here name is the object whose definition is wanted; an unset schema is left for the manager to
// settle.
asio::awaitable<Result<ObjectDefinition>> get_object_definition(std::string connection_id,
                                                                std::optional<std::string> schema, std::string name,
                                                                std::shared_ptr<ConnectionManager> manager) {
  auto op = manager->get_object_definition(std::move(connection_id), std::move(schema), std::move(name));
  co_return co_await std::move(op);
}

// Covers a whole schema, so it takes no table name; the manager does all the work and its answer
// is passed on.
asio::awaitable<Result<SchemaGraph>> get_schema_graph(std::string connection_id, std::optional<std::string> schema,
                                                      std::shared_ptr<ConnectionManager> manager) {
  auto op = manager->get_schema_graph(std::move(connection_id), std::move(schema));
  co_return co_await std::move(op);
}

// Refreshes the view's stored rows in the database. Success carries no data, so the caller has to
// ask again for whatever it shows of the view.
asio::awaitable<Result<void>> refresh_materialized_view(std::string connection_id, std::optional<std::string> schema,
                                                        std::string view,
                                                        std::shared_ptr<ConnectionManager> manager) {
  const auto span = log.span(logging::Level::Info, "refresh_materialized_view",
                             {{"schema", logging::optional_debug(schema)}, {"connection_id", connection_id},
                              {"view", view}});
  auto lookup = target(*manager, connection_id, std::move(schema));
  auto t = co_await std::move(lookup);
  if (!t) co_return std::unexpected(std::move(t.error()));
  // The view name is kept, not moved, since both log lines and the cache flag use it afterwards.
  auto op = SchemaIntrospector::refresh_materialized_view(t->conn, t->schema, view);
  auto refreshed = co_await std::move(op);
  if (!refreshed) {
    log.warn("refresh_materialized_view failed",
             {{"connection_id", connection_id}, {"view", view}, {"error", refreshed.error()}});
    // Leaves before the flag, so a refresh that failed does not cost the view its cached entries.
    co_return refreshed;
  }
  log.info("materialized view refreshed", {{"connection_id", connection_id}, {"view", view}});
  // A view is keyed by schema and name just as a table is, so the same helper serves; what was
  // cached may describe the rows from before the refresh.
  auto flag = invalidate(t->conn, t->schema, view);
  co_await std::move(flag);
  co_return Result<void>{};
}

}  // namespace vellumdock::commands::schema

namespace vellumdock::commands {

// Builds the table of schema commands. Readers are matched to handler parameters by position, and
// "schema" is optional wherever it appears. Where a command takes a schema and a table, view or
// object name, the schema comes first, as in the handlers; a new entry must follow its handler's
// own order.
std::vector<app::Command> schema_commands() {
  using app::arg;
  using app::async_command;
  using app::opt;
  using app::state;
  using db::ConnectionManager;
  using std::string;
  // One reader for the shared manager serves all entries; it stands last in each because every
  // handler here takes the manager as its last parameter.
  const auto manager = state<ConnectionManager>("manager");
  return {
      async_command("list_databases", schema::list_databases, arg<string>("connectionId"), manager),
      async_command("list_schemas", schema::list_schemas, arg<string>("connectionId"), manager),
      async_command("list_tables", schema::list_tables, arg<string>("connectionId"), opt<string>("schema"), manager),
      async_command("describe_table", schema::describe_table, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), manager),
      async_command("refresh_table_description", schema::refresh_table_description, arg<string>("connectionId"),
                    opt<string>("schema"), arg<string>("table"), manager),
      async_command("get_table_stats", schema::get_table_stats, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), manager),
      async_command("refresh_table_stats", schema::refresh_table_stats, arg<string>("connectionId"),
                    opt<string>("schema"), arg<string>("table"), manager),
      async_command("get_object_definition", schema::get_object_definition, arg<string>("connectionId"),
                    opt<string>("schema"), arg<string>("name"), manager),
      async_command("refresh_materialized_view", schema::refresh_materialized_view, arg<string>("connectionId"),
                    opt<string>("schema"), arg<string>("view"), manager),
      async_command("get_schema_graph", schema::get_schema_graph, arg<string>("connectionId"), opt<string>("schema"),
                    manager),
  };
}

}  // namespace vellumdock::commands
