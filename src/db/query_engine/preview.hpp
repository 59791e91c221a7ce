#pragma once
// Large-cell previews: the SELECT items that cut text-like columns to their first 4096
// characters inside the database, the hidden size items, and giving a result's columns back
// their table names, kinds and declared types.
//
//   auto p = project_column(dialect, "body", ColumnKind::Text, "text");
//   select.push_back(aliased_projection(dialect, "body", p.expression));  // substring(...) AS "body"
//   if (p.previewed_kind) ...build_preview_exprs(dialect, "body", *p.previewed_kind, 4096).size...
//   bind_result_columns(resolved, result.columns);
//
// Previewed kinds: text, interval, json and unknown, unless the declared type names a pgvector
// type (or, on PostgreSQL, the kind is vector). Pure functions: nothing fails, nothing blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema/traits.hpp"
#include "db/types/catalog.hpp"
#include "db/types/schema.hpp"

namespace vellumdock::db::query_engine {

inline constexpr std::int64_t preview_limit = 4096;

struct Projection {
  std::string expression;
  std::optional<types::ColumnKind> previewed_kind;  // absent: read whole
};

struct PreviewExprs {
  std::string preview;  // the value cut to `limit` characters
  std::string size;     // the whole value's length in characters
};

Projection project_column(const schema::QueryDialect& dialect, std::string_view column, types::ColumnKind kind,
                          std::string_view declared_type);

PreviewExprs build_preview_exprs(const schema::QueryDialect& dialect, std::string_view column,
                                 types::ColumnKind kind, std::int64_t limit);

// The pair for a reader that cuts and measures short values itself, on PostgreSQL, where
// substring and length walk every character of the value: a value of at most 4 x `limit` bytes
// comes whole with a NULL size (it may hold more than `limit` characters, which the reader cuts
// and counts); a longer one, which holds more than `limit` characters in any server encoding, is
// cut and measured in the database as build_preview_exprs does.
//   CASE WHEN octet_length(("b")::text) > 16384 THEN substring(("b")::text FROM 1 FOR 4096) ELSE ("b")::text END
//   CASE WHEN octet_length(("b")::text) > 16384 THEN length(("b")::text) END
// On SQLite, where substr and length step through every character too, the same for a value
// stored as text (a blob, cut by bytes, and a number, given as text, stay in the database):
//   CASE WHEN typeof("b") = 'text' AND length(CAST("b" AS BLOB)) <= 16384 THEN "b" ELSE substr("b", 1, 4096) END
//   CASE WHEN typeof("b") = 'text' AND length(CAST("b" AS BLOB)) <= 16384 THEN NULL ELSE length("b") END
// MariaDB: build_preview_exprs.
PreviewExprs build_guarded_preview_exprs(const schema::QueryDialect& dialect, std::string_view column,
                                         types::ColumnKind kind, std::int64_t limit);

// The quoted name alone when `expression` is it, else "{expression} AS {quoted name}".
std::string aliased_projection(const schema::QueryDialect& dialect, std::string_view column,
                               std::string_view expression);

// Result column i takes the name of resolved column i and, when known, its kind and declared
// type; columns beyond either list stay as they are.
void bind_result_columns(const types::ResolvedColumns& resolved, std::vector<types::ColumnMeta>& columns);

}  // namespace vellumdock::db::query_engine
