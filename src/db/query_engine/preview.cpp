/*
 * Builds the SQL select items that let the database shorten long values, as strings only, without
 * running anything. A caller passes each column through project_column, names the expression with
 * aliased_projection, runs its statement, and then hands the result's columns to
 * bind_result_columns. That last step matches by position, so the select items must keep the order
 * of the resolved columns. The guarded pair wraps the expressions of build_preview_exprs in a
 * byte-length test.
 */
#include "db/query_engine/preview.hpp"

#include <fmt/format.h>

#include "db/postgres/decode.hpp"

namespace vellumdock::db::query_engine {

using schema::DatabaseEngine;
using types::ColumnKind;

namespace {

// On PostgreSQL these kinds are also cast to text before cutting, since substring and length there
// accept neither json nor interval.
bool previewed(ColumnKind kind) {
  return kind == ColumnKind::Text || kind == ColumnKind::Interval || kind == ColumnKind::Json ||
         kind == ColumnKind::Unknown;
}

}  // namespace

PreviewExprs build_preview_exprs(const schema::QueryDialect& dialect, std::string_view column, ColumnKind kind,
                                 std::int64_t limit) {
  const std::string q = dialect.quote_ident(column);
  switch (dialect.engine()) {
    case DatabaseEngine::Postgres: {
      const std::string i = previewed(kind) ? fmt::format("({})::text", q) : q;
      return {fmt::format("substring({} FROM 1 FOR {})", i, limit), fmt::format("length({})", i)};
    }
    case DatabaseEngine::Mysql: {
      const std::string i =
          kind == ColumnKind::Json || kind == ColumnKind::Unknown ? fmt::format("CAST({} AS CHAR)", q) : q;
      return {fmt::format("SUBSTRING({}, 1, {})", i, limit), fmt::format("CHAR_LENGTH({})", i)};
    }
    // Leaves the switch for the return below, whose functions take the column without a cast.
    case DatabaseEngine::Sqlite: break;
  }
  return {fmt::format("substr({}, 1, {})", q, limit), fmt::format("length({})", q)};
}

PreviewExprs build_guarded_preview_exprs(const schema::QueryDialect& dialect, std::string_view column,
                                         ColumnKind kind, std::int64_t limit) {
  PreviewExprs exact = build_preview_exprs(dialect, column, kind, limit);
  if (dialect.engine() == DatabaseEngine::Sqlite) {
    // Only a text comes whole: substr cuts a blob by bytes and gives a number as its text.
    const std::string q = dialect.quote_ident(column);
    // The cast to BLOB makes length count bytes instead of characters; with a limit of 4096 the
    // bound is 16384.
    const std::string whole = fmt::format("typeof({0}) = 'text' AND length(CAST({0} AS BLOB)) <= {1}", q, 4 * limit);
    return {fmt::format("CASE WHEN {} THEN {} ELSE {} END", whole, q, exact.preview),
            fmt::format("CASE WHEN {} THEN NULL ELSE {} END", whole, exact.size)};
  }
  if (dialect.engine() != DatabaseEngine::Postgres) return exact;
  const std::string q = dialect.quote_ident(column);
  const std::string i = previewed(kind) ? fmt::format("({})::text", q) : q;
  // The test uses the same text form that is cut and measured, so the size checked is that of the
  // value sent.
  const std::string longer = fmt::format("octet_length({}) > {}", i, 4 * limit);
  return {fmt::format("CASE WHEN {} THEN {} ELSE {} END", longer, exact.preview, i),
          fmt::format("CASE WHEN {} THEN {} END", longer, exact.size)};
}

Projection project_column(const schema::QueryDialect& dialect, std::string_view column, ColumnKind kind,
                          std::string_view declared_type) {
  // A pgvector value cut in the middle would no longer be a readable vector, so it is selected
  // whole and reports no previewed kind.
  const bool whole = postgres::pgvector_base_type(declared_type).has_value() ||
                     (dialect.engine() == DatabaseEngine::Postgres && kind == ColumnKind::Vector);
  if (!whole && previewed(kind)) {
    return {build_preview_exprs(dialect, column, kind, preview_limit).preview, kind};
  }
  return {dialect.quote_ident(column), std::nullopt};
}

std::string aliased_projection(const schema::QueryDialect& dialect, std::string_view column,
                               std::string_view expression) {
  std::string q = dialect.quote_ident(column);
  if (expression == q) return q;
  return fmt::format("{} AS {}", expression, q);
}

void bind_result_columns(const types::ResolvedColumns& resolved, std::vector<types::ColumnMeta>& columns) {
  const std::size_t n = std::min(resolved.column_names.size(), columns.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = resolved.column_names[i];
    auto& column = columns[i];
    column.name = name;
    // Without a known kind the column keeps the one it came with.
    if (const auto k = resolved.column_kinds.find(name); k != resolved.column_kinds.end()) {
      column.column_kind = k->second;
    }
    if (const auto t = resolved.column_data_types.find(name); t != resolved.column_data_types.end()) {
      column.data_type = t->second;
    }
  }
}

}  // namespace vellumdock::db::query_engine
