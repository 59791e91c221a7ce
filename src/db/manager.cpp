#include "db/manager.hpp"

#include "db/types/connection.hpp"

namespace vellumdock::db::manager {

namespace asio = boost::asio;

namespace {
template <class Engine>
asio::awaitable<Result<DriverConnection>> open_engine(const types::ConnectParams& params,
                                                      std::shared_ptr<schema::SchemaCache> schema_cache) {
  auto opening = Engine::connect_with_cache(params, std::move(schema_cache));
  auto engine = co_await std::move(opening);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return DriverConnection(std::move(*engine));
}
}  // namespace

asio::awaitable<Result<DriverConnection>> ConnectionManager::open_driver(
    const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache) {
  switch (params.driver) {
    case schema::DatabaseEngine::Mysql: return open_engine<MysqlConnection>(params, std::move(schema_cache));
    case schema::DatabaseEngine::Sqlite: return open_engine<SqliteConnection>(params, std::move(schema_cache));
    case schema::DatabaseEngine::Postgres: break;
  }
  return open_engine<PostgresConnection>(params, std::move(schema_cache));
}

}  // namespace vellumdock::db::manager
