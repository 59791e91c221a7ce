#pragma once
// Filter trees to WHERE conditions: clauses, AND/OR groups and the user's raw conditions become
// condition text for one engine, and every compared value goes to a bind list.
//
//   std::vector<DbValue> binds;
//   auto where = build_filter_sql(root, binds, resolved.column_kinds, resolved.column_data_types,
//                                 conn.dialect());
//   if (!where) ...where.error()...          // InvalidParameter, texts below
//   if (!where->empty()) sql += "WHERE " + *where;   // then bind `binds` in order
//
// Placeholders are numbered from binds.size() + 1 at entry and run on through the tree. Column
// names pass validate_identifier; values are never written into the text. The only text taken
// from the caller is a raw node ({"type":"raw","sql":...}, in parentheses, checked by the caller
// as part of the finished statement) and a raw value ({"raw": "..."}, see validate_raw).
//
// Failures (InvalidParameter; binds may hold values appended before the failure):
//   "Invalid identifier: {column}"
//   "vector column '{column}' supports null filters only"
//   "'Between' filter on column '{column}' requires a 2-element array [from, to]"
//   "'In' filter on column '{column}' requires an array value"
//   "raw filter value cannot contain ';', '--', or '/*': {text}"
//   "cannot parse {json} as {Kind}"                      (DbValue::from_json)
// Pure functions: no input or output, no state, no lock.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/schema/traits.hpp"
#include "db/types/error.hpp"
#include "db/types/query.hpp"
#include "db/types/schema.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::query_engine {

using ColumnKinds = std::map<std::string, types::ColumnKind, std::less<>>;
using DeclaredTypes = std::map<std::string, std::string, std::less<>>;

// The condition text of `node` (empty: no WHERE); values appended to `binds`.
Result<std::string> build_filter_sql(const types::FilterNode& node, std::vector<types::DbValue>& binds,
                                     const ColumnKinds& kinds, const DeclaredTypes& declared_types,
                                     const schema::QueryDialect& dialect);

// One filter value as SQL for a column of `kind`: a raw value in parentheses (nothing bound),
// otherwise a placeholder for the value appended to `binds`. A column compared through its text
// form (interval, json, array, unknown) gets the value as text: a JSON string as itself, anything
// else as compact JSON; inet and cidr values are cast on PostgreSQL.
Result<std::string> render_value(const nlohmann::ordered_json& value, types::ColumnKind kind,
                                 std::vector<types::DbValue>& binds, const schema::QueryDialect& dialect);

// Refuses a raw value holding ";", "--" or "/*"; nothing else is looked at.
Result<void> validate_raw(std::string_view text);

// The kinds whose columns filters compare through their text form.
bool text_compared(types::ColumnKind kind) noexcept;

}  // namespace vellumdock::db::query_engine
