#pragma once
// The log category of a statement, handed to the query hooks with every report.
#include <array>
#include <cstdint>
#include <string_view>

#include "codec/codec.hpp"

namespace vellumdock::db::types {

enum class SqlLogCategory : std::uint8_t {
  UserQuery = 0,    // statements the interface's table commands and ad-hoc SQL run
  SystemQuery = 1,  // internal catalogue queries; what a new handle carries
  Connection = 2,
  Mcp = 3,          // statements of the MCP tools
};
inline constexpr std::array<std::string_view, 4> sql_log_category_spellings{"user_query", "system_query",
                                                                            "connection", "mcp"};

constexpr auto codec_shape(std::type_identity<SqlLogCategory>) {
  return codec::enumeration<SqlLogCategory>("SqlLogCategory", sql_log_category_spellings);
}

}  // namespace vellumdock::db::types
