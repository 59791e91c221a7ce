/*
 * Spells table names for SQL text and for node ids, and splits a node id back into its two names.
 */
#include "db/schema/traits.hpp"

namespace vellumdock::db::schema {

std::string quote_identifier(std::string_view name, char quote) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(quote);
  for (const char c : name) {
    out.push_back(c);
    // With `"` as the quote, a"b comes out as "a""b".
    if (c == quote) out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

std::string qualify_identifiers(std::string_view schema, std::string_view table, char quote) {
  return quote_identifier(schema, quote) + "." + quote_identifier(table, quote);
}

std::string QueryDialect::node_id(std::string_view schema, std::string_view table) const {
  std::string out;
  out.reserve(schema.size() + 1 + table.size());
  out.append(schema).append(".").append(table);
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> QueryDialect::parse_node_id(
    std::string_view id) const {
  // Only the first dot separates, so "main.a.b" gives "main" and "a.b", and a dotted table name
  // survives the round trip.
  const auto dot = id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::pair{id.substr(0, dot), id.substr(dot + 1)};
}

}  // namespace vellumdock::db::schema
