#pragma once
// Engine identity shared by the drivers, dialects and connection records.
#include <cstdint>
#include <string_view>

namespace vellumdock::db::schema {

// Numbered in this order; the order also fixes the order of per-engine tables.
enum class DatabaseEngine : std::uint8_t { Postgres = 0, Mysql = 1, Sqlite = 2 };

// The lower-case spelling used in JSON and messages: "postgres", "mysql", "sqlite".
constexpr std::string_view engine_name(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::Postgres: return "postgres";
    case DatabaseEngine::Mysql: return "mysql";
    case DatabaseEngine::Sqlite: return "sqlite";
  }
  return "postgres";
}

}  // namespace vellumdock::db::schema
