#include "commands/schema.hpp"

#include "app/command.hpp"
#include "commands/table.hpp"
#include "db/introspector.hpp"
#include "db/schema/cache.hpp"
#include "logging.hpp"

namespace vellumdock::commands::schema {

namespace asio = boost::asio;
using db::introspector::SchemaIntrospector;
using db::types::SchemaInfo;
using db::types::TableDescription;
using db::types::TableInfo;

namespace {

const logging::Logger log("vellumdock_lib::commands::schema");

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> list_databases(std::string connection_id,
                                                                 std::shared_ptr<ConnectionManager> manager) {
  auto lookup = manager->get_connection(std::move(connection_id));
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto op = SchemaIntrospector::list_databases(*conn);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<SchemaInfo>>> list_schemas(std::string connection_id,
                                                              std::shared_ptr<ConnectionManager> manager) {
  auto op = manager->list_schemas(connection_id);
  auto schemas = co_await std::move(op);
  if (!schemas) log.warn("list_schemas failed", {{"connection_id", connection_id}, {"error", schemas.error()}});
  co_return schemas;
}

asio::awaitable<Result<std::vector<TableInfo>>> list_tables(std::string connection_id,
                                                            std::optional<std::string> schema,
                                                            std::shared_ptr<ConnectionManager> manager) {
  auto op = manager->list_tables(std::move(connection_id), std::move(schema));
  co_return co_await std::move(op);
}

asio::awaitable<Result<TableDescription>> describe_table(std::string connection_id,
                                                         std::optional<std::string> schema, std::string table,
                                                         std::shared_ptr<ConnectionManager> manager) {
  auto op = manager->describe_table(connection_id, std::move(schema), table);
  auto description = co_await std::move(op);
  if (!description) {
    log.warn("describe_table failed",
             {{"connection_id", connection_id}, {"table", table}, {"error", description.error()}});
  }
  co_return description;
}

asio::awaitable<Result<TableDescription>> refresh_table_description(std::string connection_id,
                                                                    std::optional<std::string> schema,
                                                                    std::string table,
                                                                    std::shared_ptr<ConnectionManager> manager) {
  auto lookup = manager->get_connection(connection_id);
  auto conn = co_await std::move(lookup);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  std::string name = ConnectionManager::default_schema(*conn, std::move(schema));
  if (const auto& cache = conn->schema_cache()) {
    const std::string key = conn->cache_key(name, table);
    auto flag = cache->invalidate_table(key);
    co_await std::move(flag);
  }
  auto op = manager->describe_table(std::move(connection_id), std::move(name), std::move(table));
  co_return co_await std::move(op);
}

}  // namespace vellumdock::commands::schema

namespace vellumdock::commands {

std::vector<app::Command> schema_commands() {
  using app::arg;
  using app::async_command;
  using app::opt;
  using app::state;
  using db::ConnectionManager;
  using std::string;
  const auto manager = state<ConnectionManager>("manager");
  return {
      async_command("list_databases", schema::list_databases, arg<string>("connectionId"), manager),
      async_command("list_schemas", schema::list_schemas, arg<string>("connectionId"), manager),
      async_command("list_tables", schema::list_tables, arg<string>("connectionId"), opt<string>("schema"), manager),
      async_command("describe_table", schema::describe_table, arg<string>("connectionId"), opt<string>("schema"),
                    arg<string>("table"), manager),
      async_command("refresh_table_description", schema::refresh_table_description, arg<string>("connectionId"),
                    opt<string>("schema"), arg<string>("table"), manager),
  };
}

}  // namespace vellumdock::commands
