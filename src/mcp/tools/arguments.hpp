#pragma once
// How the tools read their optional arguments, and the NUL refusal of the texts they pass on.
//
//   auto schema = arguments::text(call.arguments, "schema");      // only a JSON string counts
//   auto limit = arguments::integer(call.arguments, "limit");     // only an integer that fits i64
//   std::string s = arguments::schema_or_default(call.arguments, conn);  // else the connection's own
//   if (auto bad = arguments::refuse_nul(call.arguments, {"table", "schema"}); !bad.empty()) ...
//
// Pure functions over the call's arguments; nothing blocks.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.hpp"
#include "db/types/error.hpp"
#include "mcp/handler.hpp"

namespace vellumdock::mcp::tools::arguments {

// The member's text when it is a JSON string; any other value, or none, is absent.
inline std::optional<std::string_view> text(const handler::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// "schema" when it is a text, else the connection's own default schema.
inline std::string schema_or_default(const handler::Json& arguments, const db::DatabaseConnection& conn) {
  if (auto schema = text(arguments, "schema")) return std::string(*schema);
  return conn.default_schema();
}

// The member's value when it is a JSON integer within signed 64 bits; a fraction, a string, a
// boolean, null or a larger integer is absent. Zero and negative values count.
inline std::optional<std::int64_t> integer(const handler::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// "Invalid parameter: {key} must not contain a NUL character" for the first of `keys` whose
// text holds a NUL (the client libraries cut a text there); empty when none does.
inline std::string refuse_nul(const handler::Json& arguments, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (auto value = text(arguments, key); value && value->find('\0') != std::string_view::npos) {
      return db::types::AppError(db::types::AppError::InvalidParameter{std::string(key) +
                                                                       " must not contain a NUL character"})
          .display();
    }
  }
  return {};
}

}  // namespace vellumdock::mcp::tools::arguments
