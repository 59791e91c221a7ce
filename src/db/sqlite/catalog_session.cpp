#include "db/sqlite/catalog_session.hpp"

#include "db/read_only_check.hpp"
#include "db/sqlite/read_only.hpp"
#include "db/sqlite/statements.hpp"

namespace vellumdock::db::sqlite {

using types::DbValue;
using types::NamedRow;


CatalogSession::CatalogSession(const DatabaseConnection& handle, SqliteConn& conn,
                               std::shared_ptr<const std::atomic<bool>> abandoned)
    : handle_(handle), conn_(&conn), abandoned_(std::move(abandoned)) {}

CatalogSession::CatalogSession(const DatabaseConnection& handle, AppError refused)
    : handle_(handle), refused_(std::move(refused)) {}

std::optional<AppError> CatalogSession::unavailable() const {
  if (refused_) return refused_;
  if (abandoned_ && abandoned_->load()) return connection_ops::abandoned_error();
  return std::nullopt;
}

Result<std::vector<NamedRow>> CatalogSession::fetch_named(std::string_view sql, std::span<const DbValue> params) {
  const auto started = StatementClock::now();
  Result<DecodedRows> rows;
  if (auto allowed = validate_sqlite_read_only(sql); !allowed) {
    rows = std::unexpected(std::move(allowed.error()));
  } else if (auto gone = unavailable()) {
    if (!refused_) return std::unexpected(std::move(*gone));  // nobody waits for a report
    rows = std::unexpected(std::move(*gone));
  } else {
    rows = read_on(*conn_, sql, params);
  }
  if (!rows) {
    handle_.notify(sql, elapsed_ms(started), std::nullopt, &rows.error());
    return std::unexpected(std::move(rows.error()));
  }
  handle_.notify(sql, elapsed_ms(started), static_cast<std::int64_t>(rows->rows.size()), nullptr);
  return DatabaseConnection::to_named_rows(std::move(rows->columns), std::move(rows->rows));
}

Result<std::optional<NamedRow>> CatalogSession::fetch_named_optional(std::string_view sql,
                                                                     std::span<const DbValue> params) {
  const auto started = StatementClock::now();
  Result<DecodedRows> rows;
  if (auto text = read_only::refuse_nul(sql); !text) {
    rows = std::unexpected(std::move(text.error()));
  } else if (auto gone = unavailable()) {
    if (!refused_) return std::unexpected(std::move(*gone));
    rows = std::unexpected(std::move(*gone));
  } else {
    rows = fetch_on(*conn_, sql, params, true);
  }
  if (!rows) {
    handle_.notify(sql, elapsed_ms(started), std::nullopt, &rows.error());
    return std::unexpected(std::move(rows.error()));
  }
  const bool found = !rows->rows.empty();
  handle_.notify(sql, elapsed_ms(started), found ? 1 : 0, nullptr);
  if (!found) return std::optional<NamedRow>();
  rows->rows.resize(1);
  auto named = DatabaseConnection::to_named_rows(std::move(rows->columns), std::move(rows->rows));
  return std::optional<NamedRow>(std::move(named.front()));
}

}  // namespace vellumdock::db::sqlite
