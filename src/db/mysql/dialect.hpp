/*
 * Answers the query builder's engine-specific questions for MySQL, mostly with fixed text, and
 * holds no data, so a constexpr instance will do.
 */
#pragma once
// The MySQL / MariaDB dialect and its declared-type classifier.
#include <string_view>

#include "db/schema/traits.hpp"
#include "db/types/schema.hpp"

namespace vellumdock::db::mysql {

class MysqlDialect final : public schema::QueryDialect {
 public:
  constexpr MysqlDialect() = default;

  std::string quote_ident(std::string_view name) const override;
  std::string qualify_table(std::string_view schema, std::string_view table) const override;
  // MySQL markers carry no number, so the position is dropped: values bind in the order their
  // markers appear, and one used twice is bound twice.
  std::string param_placeholder(std::size_t) const override { return "?"; }
  std::string param_cast(std::size_t position, types::ColumnKind kind) const override;
  std::string column_text_cast(std::string_view column) const override;
  types::ColumnKind canonicalize_type(std::string_view declared_type) const override;
  // MySQL has no ILIKE; whether LIKE ignores case depends on the collation in use.
  std::string_view ilike_keyword() const override { return "LIKE"; }
  // COUNT already yields a BIGINT in MySQL, so no cast is needed.
  std::string_view count_bigint() const override { return "COUNT(*)"; }
  std::string write_cast(types::ColumnKind, std::optional<std::string_view>) const override {
    return {};
  }
  bool supports_returning() const override { return false; }
  // MySQL has no schema search path, hence no statement to give.
  std::optional<std::string> set_search_path_sql(std::string_view) const override {
    return std::nullopt;
  }
  std::string format_as_text(std::string_view expression) const override;
  schema::DatabaseEngine engine() const override { return schema::DatabaseEngine::Mysql; }

  // The bare data type of information_schema ("varchar", "TinyInt"); case-insensitive, no
  // lengths or modifiers ("int unsigned" is unknown).
  static types::ColumnKind column_kind_from_mysql_type(std::string_view name);
};

}  // namespace vellumdock::db::mysql
