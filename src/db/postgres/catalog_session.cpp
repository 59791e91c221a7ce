#include "db/postgres/catalog_session.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "db/postgres/read_only.hpp"
#include "db/postgres/statements.hpp"

namespace vellumdock::db::postgres {

// The read path's check depends on the text alone, and the catalogue's texts are a few fixed ones
// sent again and again (long ones, whose scan cost more than their trip): a text that passed is
// remembered, up to a bound; one that fails is checked every time.
Result<void> CatalogSteps::check_rows(std::string_view sql) const {
  static constexpr std::size_t kRemembered = 256;
  static std::mutex guard;
  static std::unordered_set<std::string, types::StringHash, std::equal_to<>> passed;
  {
    std::lock_guard lock(guard);
    if (passed.find(sql) != passed.end()) return {};
  }
  auto verdict = validate_read_only_sql(sql);
  if (verdict) {
    std::lock_guard lock(guard);
    if (passed.size() < kRemembered) passed.emplace(sql);
  }
  return verdict;
}

Result<DecodedRows> CatalogSteps::rows(PgConn& conn, std::string_view sql,
                                       std::span<const types::DbValue> params) const {
  return catalog_read_on(conn, types.get(), sql, params);
}

Result<DecodedRows> CatalogSteps::first_row(PgConn& conn, std::string_view sql,
                                            std::span<const types::DbValue> params) const {
  return catalog_first_row_on(conn, types.get(), sql, params);
}

}  // namespace vellumdock::db::postgres
