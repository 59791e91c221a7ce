/*
 * Fills one vector in one or two passes that each append the schema and then the table, since a
 * plain ? marker cannot refer back to an earlier value.
 */
#include "db/connection_ops/name_params.hpp"

#include <string>

namespace vellumdock::db::connection_ops {

std::vector<types::DbValue> name_params(std::string_view schema, std::string_view table, bool twice) {
  const int pairs = twice ? 2 : 1;
  std::vector<types::DbValue> params;
  params.reserve(static_cast<std::size_t>(pairs) * 2);
  for (int i = 0; i < pairs; ++i) {
    params.emplace_back(types::DbValue::Text{std::string(schema)});
    params.emplace_back(types::DbValue::Text{std::string(table)});
  }
  return params;
}

}  // namespace vellumdock::db::connection_ops
