// The catalogue tools and the schema graph tool.
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "codec/json_value.hpp"
#include "db/graph.hpp"
#include "db/introspector.hpp"
#include "mcp/tools/arguments.hpp"
#include "mcp/tools/bodies.hpp"

namespace vellumdock::mcp::tools {

namespace asio = boost::asio;
using db::introspector::SchemaIntrospector;

namespace {

// The hop limit: the low 32 bits of a non-negative JSON integer; 1 for anything else.
std::uint32_t depth_of(const Json& arguments) {
  // Calls may come without an arguments object; find is only asked of an object.
  if (!arguments.is_object()) return 1;
  auto it = arguments.find("depth");
  if (it == arguments.end()) return 1;
  // Larger values wrap instead of being capped: 4294967298 gives 2, and 4294967296 gives 0.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFFu);
  // Parsed non-negative numbers are stored as unsigned and were taken above. This branch serves
  // values held as signed, such as those built from a signed integer in code; the sign test comes
  // before the cast, so that a negative number can't turn into a huge depth.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()) & 0xFFFFFFFFu);
  }
  // Reached by -1, 2.5 and "3" alike: an unusable depth is replaced, not reported as an error.
  return 1;
}

}  // namespace

// The pattern the other tools here extend: read the arguments, get the connection, run the
// introspector, turn its result into JSON. The first step that fails ends the call with its error
// text.
asio::awaitable<ToolOutcome> list_schemas(const McpHandler& handler, const ToolCall& call) {
  auto id = handler::get_str(call.arguments, "connection_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto connecting = handler::mcp_connection(*handler.manager, std::string(*id));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto listing = SchemaIntrospector::list_schemas(*conn);
  auto schemas = co_await std::move(listing);
  if (!schemas) co_return std::unexpected(schemas.error().display());
  co_return codec::to_json_value(*schemas);
}

asio::awaitable<ToolOutcome> list_tables(const McpHandler& handler, const ToolCall& call) {
  auto id = handler::get_str(call.arguments, "connection_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  // Checked on the raw argument, before the connection is opened and before a default schema can
  // take its place.
  if (auto nul = arguments::refuse_nul(call.arguments, {"schema"}); !nul.empty()) co_return std::unexpected(std::move(nul));
  auto connecting = handler::mcp_connection(*handler.manager, std::string(*id));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // Needs the open connection, because the default comes from there when the call names no schema.
  const std::string schema = arguments::schema_or_default(call.arguments, *conn);
  auto listing = SchemaIntrospector::list_tables(*conn, schema);
  auto tables = co_await std::move(listing);
  if (!tables) co_return std::unexpected(tables.error().display());
  co_return codec::to_json_value(*tables);
}

// Differs from list_tables in needing a table name; a missing one is refused before any connection
// is made.
asio::awaitable<ToolOutcome> describe_table(const McpHandler& handler, const ToolCall& call) {
  auto id = handler::get_str(call.arguments, "connection_id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto table = handler::get_str(call.arguments, "table");
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (auto nul = arguments::refuse_nul(call.arguments, {"table", "schema"}); !nul.empty()) {
    co_return std::unexpected(std::move(nul));
  }
  auto connecting = handler::mcp_connection(*handler.manager, std::string(*id));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  const std::string schema = arguments::schema_or_default(call.arguments, *conn);
  auto describing = SchemaIntrospector::describe_table(*conn, schema, *table);
  auto description = co_await std::move(describing);
  if (!description) co_return std::unexpected(description.error().display());
  co_return codec::to_json_value(*description);
}

// Works in three stages: the requested tables become start nodes, the schema's graph is walked
// from them up to the depth, and the relationships of the tables the walk calls for are read from
// the database. The result joins all three.
asio::awaitable<ToolOutcome> get_schema_graph(const McpHandler& handler, const ToolCall& call) {
  auto id_arg = handler::get_str(call.arguments, "connection_id");
  if (!id_arg) co_return std::unexpected(std::move(id_arg.error()));
  const std::string id(*id_arg);
  if (auto nul = arguments::refuse_nul(call.arguments, {"schema"}); !nul.empty()) co_return std::unexpected(std::move(nul));
  auto connecting = handler::mcp_connection(*handler.manager, id);
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(std::move(conn.error()));

  const std::string schema = arguments::schema_or_default(call.arguments, *conn);
  const std::uint32_t depth = depth_of(call.arguments);
  // Stays JSON null when the call has no "tables" member; start_node_ids receives that null and
  // settles what it means.
  Json tables;
  if (call.arguments.is_object()) {
    if (auto it = call.arguments.find("tables"); it != call.arguments.end()) tables = *it;
  }
  // Done before the graph is fetched, so a refused table list costs no graph building.
  auto starts = db::graph::start_node_ids(schema, tables);
  if (!starts) co_return std::unexpected(std::move(starts.error()));

  // The graph is asked of the manager by connection id, while conn serves the default schema and
  // the relationship reads below.
  auto building = handler.manager->get_schema_graph(id, schema);
  auto graph = co_await std::move(building);
  if (!graph) co_return std::unexpected(graph.error().display());

  const auto walk = db::graph::find_visible_subgraph(*graph, *starts, depth);
  auto to_read = db::graph::tables_to_read(*graph, walk);
  if (!to_read) co_return std::unexpected(std::move(to_read.error()));
  db::graph::RelationshipsByTable filed;
  // Empty, and const, so no read passes verdicts on to the next one through it.
  const db::introspector::JoinTableVerdicts known;
  // Tables are read one after another on the same connection. One failed read fails the whole
  // call; no partial graph is answered.
  for (const auto& table : *to_read) {
    auto reading = SchemaIntrospector::get_relationships(*conn, table.schema, table.table, known);
    auto relationships = co_await std::move(reading);
    if (!relationships) co_return std::unexpected(relationships.error().display());
    // Filed under the table's id, not its bare name, so equal table names in two schemas need not
    // collide.
    filed[table.id] = std::move(*relationships);
  }
  co_return codec::to_json_value(db::graph::build_exploration(*graph, walk, std::move(filed)));
}

}  // namespace vellumdock::mcp::tools
