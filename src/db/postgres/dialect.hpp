#pragma once
// The PostgreSQL dialect and its declared-type classifiers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/schema/traits.hpp"
#include "db/types/schema.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::postgres {

// A type name with its modifier removed: a copy when something was removed, else a view of the
// argument (which must then outlive it).
class StrippedTypeName {
 public:
  explicit StrippedTypeName(std::string_view borrowed) : borrowed_(borrowed) {}
  explicit StrippedTypeName(std::string owned) : owned_(std::move(owned)) {}

  std::string_view view() const noexcept { return owned_ ? std::string_view(*owned_) : borrowed_; }
  bool is_copy() const noexcept { return owned_.has_value(); }
  bool operator==(std::string_view other) const noexcept { return view() == other; }

 private:
  std::optional<std::string> owned_;
  std::string_view borrowed_;
};

// The name without its first parenthesised group ("numeric(10,2)[]" -> "numeric[]"); the
// argument itself, uncopied, when there is no "(" with a ")" after it.
StrippedTypeName strip_pg_typmod(std::string_view name);

class PostgresDialect final : public schema::QueryDialect {
 public:
  constexpr PostgresDialect() = default;

  std::string quote_ident(std::string_view name) const override;
  std::string qualify_table(std::string_view schema, std::string_view table) const override;
  std::string param_placeholder(std::size_t position) const override;
  std::string param_cast(std::size_t position, types::ColumnKind kind) const override;
  std::string column_text_cast(std::string_view column) const override;
  types::ColumnKind canonicalize_type(std::string_view declared_type) const override;
  std::string_view ilike_keyword() const override { return "ILIKE"; }
  std::string_view count_bigint() const override { return "COUNT(*)::bigint"; }
  std::string write_cast(types::ColumnKind kind,
                         std::optional<std::string_view> declared_type) const override;
  bool supports_returning() const override { return true; }
  std::optional<std::string> set_search_path_sql(std::string_view schema) const override;
  std::string format_as_text(std::string_view expression) const override;
  schema::DatabaseEngine engine() const override { return schema::DatabaseEngine::Postgres; }

  // Formatted catalogue type text ("character varying(255)", "integer[]"); case-sensitive.
  static types::ColumnKind column_kind_from_pg_type(std::string_view name);
  // Element type of an array type name ("integer[]" -> Int4, "ARRAY integer" -> Int4).
  static types::ArrayElemKind array_elem_from_pg_type(std::string_view name);
};

}  // namespace vellumdock::db::postgres
