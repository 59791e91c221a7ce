#pragma once
// Engine identity shared by the drivers, dialects and connection records, and the SQL dialect
// interface that gives every engine-specific fragment of SQL text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vellumdock::db::types {
enum class ColumnKind : std::uint8_t;  // db/types/schema.hpp
}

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

// Quoting, parameter markers, casts and other SQL text that differs between engines. Pure text
// functions without state; one immutable object per engine (see `dialect_for`).
class QueryDialect {
 public:
  QueryDialect(const QueryDialect&) = delete;
  QueryDialect& operator=(const QueryDialect&) = delete;

  // The name between the engine's quote characters, the quote character doubled inside.
  virtual std::string quote_ident(std::string_view name) const = 0;
  // quote_ident(schema) "." quote_ident(table); also the schema cache's table key.
  virtual std::string qualify_table(std::string_view schema, std::string_view table) const = 0;
  // Marker of the bound value at 1-based `position`: "$n" on PostgreSQL, "?" elsewhere.
  virtual std::string param_placeholder(std::size_t position) const = 0;
  // The marker with the cast the engine needs for a column of `kind` ("$2::timestamptz").
  virtual std::string param_cast(std::size_t position, types::ColumnKind kind) const = 0;
  // An expression reading the column as text.
  virtual std::string column_text_cast(std::string_view column) const = 0;
  // "schema.table", unquoted; the same on every engine.
  virtual std::string node_id(std::string_view schema, std::string_view table) const final;
  // Splits at the first "." into two slices of `id`; nothing when there is no ".".
  virtual std::optional<std::pair<std::string_view, std::string_view>> parse_node_id(
      std::string_view id) const final;
  // The engine's declared-type classifier.
  virtual types::ColumnKind canonicalize_type(std::string_view declared_type) const = 0;
  // "ILIKE" or "LIKE".
  virtual std::string_view ilike_keyword() const = 0;
  // A row-count expression.
  virtual std::string_view count_bigint() const = 0;
  // Suffix appended to a written value ("::int4[]"); empty when none is needed.
  virtual std::string write_cast(types::ColumnKind kind,
                                 std::optional<std::string_view> declared_type) const = 0;
  virtual bool supports_returning() const = 0;
  // Statement putting `schema` first on the search path for the current transaction only.
  virtual std::optional<std::string> set_search_path_sql(std::string_view schema) const = 0;
  // Wraps an SQL expression (inserted unchanged) so that it renders as text.
  virtual std::string format_as_text(std::string_view expression) const = 0;
  virtual DatabaseEngine engine() const = 0;

 protected:
  constexpr QueryDialect() = default;
  constexpr ~QueryDialect() = default;
};

// `quote` + name with every `quote` doubled + `quote`; no name is refused.
std::string quote_identifier(std::string_view name, char quote);
// Both names quoted so, joined by ".".
std::string qualify_identifiers(std::string_view schema, std::string_view table, char quote);

// The dialect object of an engine: one read of a fixed table ordered like DatabaseEngine (the
// table lives in db/dialects.cpp, above the engines, so this model stays engine-neutral).
const QueryDialect& dialect_for(DatabaseEngine engine) noexcept;

}  // namespace vellumdock::db::schema
