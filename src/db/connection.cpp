#include "db/connection.hpp"

#include <utility>

namespace vellumdock::db {

namespace asio = boost::asio;

schema::DatabaseEngine engine_of(const DriverConnection& driver) noexcept {
  return static_cast<schema::DatabaseEngine>(driver.index());
}

std::uint64_t duration_ms(StatementClock::duration elapsed) noexcept {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t elapsed_ms(StatementClock::time_point started) noexcept { return duration_ms(StatementClock::now() - started); }

DatabaseConnection::DatabaseConnection(DriverConnection driver, std::string connection_id, QueryHooks hooks)
    : driver_(std::move(driver)), connection_id_(std::move(connection_id)), hooks_(std::move(hooks)) {}

DatabaseConnection DatabaseConnection::with_tables(std::vector<std::string> tables) const {
  DatabaseConnection copy = *this;
  copy.tables_ = std::move(tables);
  return copy;
}

DatabaseConnection DatabaseConnection::with_category(types::SqlLogCategory category) const {
  DatabaseConnection copy = *this;
  copy.category_ = category;
  return copy;
}

const schema::QueryDialect& DatabaseConnection::dialect() const noexcept { return schema::dialect_for(engine()); }

std::string DatabaseConnection::cache_key(std::string_view schema, std::string_view table) const {
  return dialect().qualify_table(schema, table);
}

const std::shared_ptr<schema::SchemaCache>& DatabaseConnection::schema_cache() const noexcept {
  return std::visit([](const auto& engine) -> const std::shared_ptr<schema::SchemaCache>& { return engine.schema_cache; },
                    driver_);
}

std::string_view DatabaseConnection::database_name() const noexcept {
  if (const auto* mysql = std::get_if<MysqlConnection>(&driver_)) return mysql->database;
  return {};
}

pool::PoolStatus DatabaseConnection::pool_status() const {
  return std::visit([](const auto& engine) { return engine.pool.status(); }, driver_);
}

void DatabaseConnection::notify(std::string_view sql, std::uint64_t duration_ms, std::optional<std::int64_t> row_count,
                                const AppError* error) const {
  if (!hooks_ || hooks_->empty()) return;
  std::optional<std::string> error_text;
  if (error != nullptr) error_text = error->display();
  QueryEvent event{sql, duration_ms, row_count, std::nullopt, tables_};
  if (error_text) event.error = *error_text;
  for (const auto& hook : *hooks_) hook->on_query(connection_id_, category_, event);
}

asio::awaitable<Result<void>> DatabaseConnection::ping() const {
  auto driver = driver_;  // the handle may go while the ping runs
  co_return co_await std::visit([](const auto& engine) { return engine.ping(); }, driver);
}

asio::awaitable<void> DatabaseConnection::close() const {
  auto driver = driver_;
  co_await std::visit([](const auto& engine) { return engine.pool.close(); }, driver);
}

}  // namespace vellumdock::db
