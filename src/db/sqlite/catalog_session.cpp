/*
 * Supplies the SQLite steps that the shared catalogue-session frame calls: each passes one
 * statement to the read helpers, `rows` through the guarded read path and the other two through
 * the plain fetch.
 */
#include "db/sqlite/catalog_session.hpp"

#include "db/sqlite/read_only.hpp"
#include "db/sqlite/statements.hpp"

namespace vellumdock::db::sqlite {

Result<void> CatalogSteps::check_rows(std::string_view sql) const { return validate_sqlite_read_only(sql); }

Result<DecodedRows> CatalogSteps::rows(SqliteConn& conn, std::string_view sql,
                                       std::span<const types::DbValue> params) const {
  return read_on(conn, sql, params);
}

Result<DecodedRows> CatalogSteps::first_row(SqliteConn& conn, std::string_view sql,
                                            std::span<const types::DbValue> params) const {
  // The last argument limits the read to the first row; `all_rows` passes false.
  return fetch_on(conn, sql, params, true);
}

Result<DecodedRows> CatalogSteps::all_rows(SqliteConn& conn, std::string_view sql,
                                           std::span<const types::DbValue> params) const {
  return fetch_on(conn, sql, params, false);
}

Result<std::size_t> each_text_bound_row(CatalogSession& session, std::string_view sql,
                                        std::span<const std::string> texts, const RowVisitor& row) {
  // The lambda borrows every argument, which holds because `fetch_each` blocks until reading ends.
  return session.fetch_each(sql, [&](SqliteConn& conn) { return each_row_on(conn, sql, texts, row); });
}

}  // namespace vellumdock::db::sqlite
