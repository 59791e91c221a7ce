#pragma once
// The SQLite dialect and its declared-type classifier.
#include <string_view>

#include "db/schema/traits.hpp"
#include "db/types/schema.hpp"

namespace vellumdock::db::sqlite {

class SqliteDialect final : public schema::QueryDialect {
 public:
  constexpr SqliteDialect() = default;

  std::string quote_ident(std::string_view name) const override;
  std::string qualify_table(std::string_view schema, std::string_view table) const override;
  std::string param_placeholder(std::size_t) const override { return "?"; }
  std::string param_cast(std::size_t, types::ColumnKind) const override { return "?"; }
  std::string column_text_cast(std::string_view column) const override;
  types::ColumnKind canonicalize_type(std::string_view declared_type) const override;
  std::string_view ilike_keyword() const override { return "LIKE"; }
  std::string_view count_bigint() const override { return "COUNT(*)"; }
  std::string write_cast(types::ColumnKind, std::optional<std::string_view>) const override {
    return {};
  }
  bool supports_returning() const override { return true; }
  std::optional<std::string> set_search_path_sql(std::string_view) const override {
    return std::nullopt;
  }
  std::string format_as_text(std::string_view expression) const override;
  schema::DatabaseEngine engine() const override { return schema::DatabaseEngine::Sqlite; }

  // The type as declared in the table definition, by SQLite's affinity-like substring rules
  // ("POINT" contains "int": integer); case-insensitive; the empty name is text.
  static types::ColumnKind column_kind_from_sqlite_type(std::string_view name);
};

}  // namespace vellumdock::db::sqlite
