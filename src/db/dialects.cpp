// The one place that knows all three engines' dialects: `dialect_for`'s table.
#include "db/schema/traits.hpp"

#include <array>

#include "db/mysql/dialect.hpp"
#include "db/postgres/dialect.hpp"
#include "db/sqlite/dialect.hpp"

namespace vellumdock::db::schema {

namespace {

constexpr postgres::PostgresDialect postgres_dialect;
constexpr mysql::MysqlDialect mysql_dialect;
constexpr sqlite::SqliteDialect sqlite_dialect;

// In DatabaseEngine order.
constexpr std::array<const QueryDialect*, 3> dialects{&postgres_dialect, &mysql_dialect,
                                                      &sqlite_dialect};

}  // namespace

const QueryDialect& dialect_for(DatabaseEngine engine) noexcept {
  return *dialects[static_cast<std::size_t>(engine)];
}

}  // namespace vellumdock::db::schema
