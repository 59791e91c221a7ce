#pragma once
// PostgreSQL parameter binding: DbValues into the argument arrays of PQexecParams /
// PQsendQueryParams, every value in the text format with a declared parameter type.
//
//   auto args = bind_params(values);                 // Result<PgParams>; nothing sent yet
//   if (!args) return report_and_fail(args.error()); // InvalidParameter; the statement is not sent
//   auto ptrs = args->value_pointers();
//   PQexecParams(conn, sql, args->count(), args->types.data(), ptrs.data(),
//                nullptr, nullptr, /*text results*/ 0);
//
// Declared types: Int int8, Float float8, Decimal numeric, Bool bool, Text none (OID 0: the
// server infers the type from the statement, so `addr = $1` on an inet or enum column compares
// as inet or enum; where nothing decides it, as in `SELECT $1`, it is text), Interval text, Uuid
// uuid, Date date, Time time, TimeTz timetz (its own offset kept), Timestamp timestamp,
// TimestampTz timestamptz (sent with "+00"), Json jsonb (a JSON null stays the jsonb null),
// Array the array type of its element kind (text[] for Text and Unknown), Null the type of its
// ColumnKind (typed_null_oid: none for text, inet, cidr and unknown).
// A statement the server refuses because it cannot infer a type (42P18, `$1 IS NULL`) is sent
// again with text in place of the missing types, unless a transaction was open (types_as_text).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/types/error.hpp"
#include "db/types/value.hpp"

namespace vellumdock::db::postgres {

// The argument list of one statement; parameter i is $(i+1).
struct PgParams {
  std::vector<std::uint32_t> types;              // declared type OIDs
  std::vector<std::optional<std::string>> texts;  // values in text form; none for NULL

  int count() const noexcept { return static_cast<int>(types.size()); }
  // Whether some parameter leaves its type to the server (OID 0).
  bool has_unspecified() const;
  // `types` with text wherever the type was left to the server.
  std::vector<std::uint32_t> types_as_text() const;
  // Pointers into `texts` (nullptr for NULL), valid while `texts` is unchanged.
  std::vector<const char*> value_pointers() const;
};

// Appends `value` as the next parameter; on failure `args` keeps the earlier ones and the caller
// drops it.
Result<void> bind(const types::DbValue& value, PgParams& args);
// Every value in order; the first failure ends the build and is returned.
Result<PgParams> bind_params(std::span<const types::DbValue> values);
// One text[] parameter holding `texts`, as bind_params gives for an Array of Text elements
// holding those strings (a NUL in an element is refused the same way), without the JSON between.
Result<PgParams> bind_text_array(std::span<const std::string> texts);

// The declared type of a NULL of `kind` (int8 for integer, text[] for array, 0 for text, ...).
std::uint32_t typed_null_oid(types::ColumnKind kind);
// The array type bound for an element kind (1007 for int4[]).
std::uint32_t array_oid(types::ArrayElemKind elem);

// The elements of a JSON array in the text form of `elem`'s element type (none for JSON null);
// the first element that does not convert fails with "cannot parse array element <json> as
// <type>" (array_elem_pg_name). A JSON value that is not an array gives no elements.
Result<std::vector<std::optional<std::string>>> json_to_vec_opt(
    const nlohmann::ordered_json& elements, types::ArrayElemKind elem);

// InvalidParameter "encode error: <text>".
types::AppError encode_err(std::string_view text);

}  // namespace vellumdock::db::postgres
