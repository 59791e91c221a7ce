/*
 * Builds the list of tools that a client is shown, with the argument schema of each. A small
 * helper turns brace lists of argument records into JSON, so the schemas share one layout, and the
 * list function pairs each result with a name and a description. The JSON type keeps insertion
 * order, so the order of the arguments in the code is the order in the output. No state is kept
 * between calls.
 */
#include "mcp/tools/catalogue.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace vellumdock::mcp::tools {

namespace {

using Json = nlohmann::ordered_json;

// One argument of a tool: its schema's members in the order "type", "items", "default",
// "description", each only where given.
struct Arg {
  // The views need to live only as long as the schema() call, which copies their text into the
  // JSON.
  std::string_view name;
  std::string_view type;
  // Optional, so that a default of 0 differs from no default. It stands before the description, so
  // an argument with a description but no default has to pass std::nullopt here.
  std::optional<std::int64_t> default_value = std::nullopt;
  std::string_view description = {};
};

// Makes one property per argument, in list order: {"limit", "integer", 100} becomes "limit":
// {"type": "integer", "default": 100}. The names in `required` are written as given and not
// compared with `args`, so a renamed argument has to be changed in both lists.
Json schema(std::initializer_list<Arg> args, std::initializer_list<std::string_view> required) {
  // Explicitly an object: a default-made Json is null, and a tool without arguments has to
  // announce {} here.
  Json properties = Json::object();
  for (const Arg& a : args) {
    Json p = Json::object();
    p["type"] = a.type;
    // The braces make an object with one member, not an array of two texts. Every "array" argument
    // is thus announced as a list of strings.
    if (a.type == "array") p["items"] = Json{{"type", "string"}};
    // Tests whether a default was given, not its value, so the "offset" of get_records is
    // announced with "default": 0.
    if (a.default_value) p["default"] = *a.default_value;
    if (!a.description.empty()) p["description"] = a.description;
    properties[std::string(a.name)] = std::move(p);
  }
  // Starts as an array for the same reason: without required names the member is [] and not null.
  Json names = Json::array();
  for (auto r : required) names.push_back(r);
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = std::move(names);
  return out;
}

constexpr std::string_view connection_identifier = "Connection identifier";
// Description text only; the arguments that use it announce no "default" member.
constexpr std::string_view schema_default_public = "Schema name (default: public)";

}  // namespace

// The descriptions refer to other tools by name (list_connections, list_schemas, describe_table,
// get_schema_graph), so renaming a tool means changing those texts too. The order of the push_back
// calls is the order of the result.
std::vector<McpTool> tool_definitions() {
  std::vector<McpTool> tools;
  // Matches the ten entries below; it only spares reallocations, and a further entry would still
  // be added correctly.
  tools.reserve(10);
  // Two empty lists give {"type": "object", "properties": {}, "required": []}.
  tools.push_back({"list_connections",
                   "List all configured database connections and whether each is currently connected",
                   schema({}, {})});
  tools.push_back({"connect",
                   "Establish a connection to a saved database connection by ID. Use list_connections to find "
                   "available connection IDs.",
                   schema({{"connection_id", "string", std::nullopt, "ID of the saved connection to connect to"}},
                          {"connection_id"})});
  tools.push_back({"list_schemas",
                   "List all non-system schemas in a database connection. Call this before list_tables when you are "
                   "not certain which schema a table lives in \u2014 databases often have tables spread across "
                   "multiple schemas beyond just 'public'.",
                   schema({{"connection_id", "string", std::nullopt, connection_identifier}}, {"connection_id"})});
  tools.push_back({"list_tables",
                   "List tables in a single database schema (default: public). IMPORTANT: this only returns tables "
                   "for the specified schema. If you cannot find an expected table in 'public', call list_schemas "
                   "first to discover all available schemas, then call list_tables for each.",
                   schema({{"connection_id", "string", std::nullopt, connection_identifier},
                           {"schema", "string", std::nullopt, schema_default_public}},
                          {"connection_id"})});
  // Arguments without a description come out as a bare {"type": "string"}. "schema" is optional
  // simply by being absent from the second list.
  tools.push_back({"describe_table",
                   "Get full table description: columns with types and constraints, foreign keys, indexes, and "
                   "relationships to other tables. When presenting to users, prefer rendering columns as an "
                   "aligned table rather than raw JSON.",
                   schema({{"connection_id", "string"}, {"table", "string"}, {"schema", "string"}},
                          {"connection_id", "table"})});
  // The 100 and 0 are announced to the client; nothing here fills them in for a call that leaves
  // them out.
  tools.push_back({"get_records", "Fetch records from a table with optional filters, sort, and pagination",
                   schema({{"connection_id", "string"},
                           {"table", "string"},
                           {"schema", "string"},
                           {"limit", "integer", 100},
                           {"offset", "integer", 0}},
                          {"connection_id", "table"})});
  // "pk_value" is declared as a string whatever the column's type, so a key of 42 is to be sent as
  // "42".
  tools.push_back({"get_record", "Fetch a single record by primary key",
                   schema({{"connection_id", "string"},
                           {"table", "string"},
                           {"pk_column", "string"},
                           {"pk_value", "string"}},
                          {"connection_id", "table", "pk_column", "pk_value"})});
  // A relationship is chosen by its name, so the description shows both forms: a single arrow for
  // a direct link and a double arrow for one through a join table.
  tools.push_back(
      {"get_related_records",
       "Fetch records related to a source record via a foreign-key relationship. Use describe_table or "
       "get_schema_graph to discover available relationship names for the source table.",
       schema({{"connection_id", "string", std::nullopt, connection_identifier},
               {"table", "string", std::nullopt, "Source table name"},
               {"schema", "string", std::nullopt, schema_default_public},
               {"pk_value", "string", std::nullopt, "Primary key value of the source record"},
               {"relationship", "string", std::nullopt,
                "Relationship name as shown by describe_table, e.g. 'orders \u2192 customers' or "
                "'users \u2194 roles (via user_roles)'"},
               {"limit", "integer", 100, "Maximum number of related records to return"}},
              {"connection_id", "table", "pk_value", "relationship"})});
  // "tables" is the one array in the catalogue and so the one property with an "items" member. The
  // announced depth of 1 has to agree with the value the tool's body uses when none is given.
  tools.push_back(
      {"get_schema_graph",
       "Explore how tables relate to each other via foreign keys. Given one or more starting tables, returns the "
       "surrounding subgraph of tables and their fully-resolved relationships (including many-to-many through "
       "join tables). Use this to understand table connections before writing JOINs. Results include "
       "boundary_tables \u2014 tables at the edge of the explored area that have additional unexplored neighbors "
       "you can drill into by calling this tool again with those tables as roots.",
       schema({{"connection_id", "string", std::nullopt, connection_identifier},
               {"schema", "string", std::nullopt, schema_default_public},
               {"tables", "array", std::nullopt, "Starting table names to explore from"},
               {"depth", "integer", 1,
                "How many relationship hops to traverse from the starting tables (default: 1). Join/bridge tables "
                "are traversed transparently and don't count as a hop."}},
              {"connection_id", "tables"})});
  // The list is the same for every connection, so the text explains both access levels and points
  // to `mcpAccess`, which has to remain the member name that list_connections reports.
  tools.push_back(
      {"execute_query",
       "Execute a SQL query. Write capability varies by connection \u2014 check the `mcpAccess` field from "
       "list_connections. When mcpAccess is \"read\" only SELECT/WITH/EXPLAIN queries are allowed. When mcpAccess "
       "is \"write\" any SQL is allowed including INSERT, UPDATE, DELETE, and DDL.",
       schema({{"connection_id", "string"},
               {"sql", "string", std::nullopt, "SQL to execute. For read-only connections, must be SELECT/WITH/EXPLAIN."},
               {"limit", "integer", 1000, "Row limit (applied to read-only queries only)."}},
              {"connection_id", "sql"})});
  return tools;
}

}  // namespace vellumdock::mcp::tools
