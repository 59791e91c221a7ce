// The schema graph from a schema's table list and the descriptions of its tables.
#include "db/introspector.hpp"
#include "db/schema/traits.hpp"
#include "logging.hpp"

namespace vellumdock::db::introspector {

namespace {

const logging::Logger log("vellumdock_lib::db::introspector");

}  // namespace

// Goes through `tables` once, so nodes keep the order of the list, and looks each description up
// under the string `key` builds; `descriptions` must have been filled with the same key function.
types::SchemaGraph SchemaIntrospector::build_schema_graph_from_descriptions(const schema::QueryDialect& dialect,
                                                                            std::span<const types::TableInfo> tables,
                                                                            const DescriptionMap& descriptions,
                                                                            const TableKey& key) {
  types::SchemaGraph graph;
  for (const auto& entry : tables) {
    // Other kinds of object give neither a node nor edges.
    if (entry.object_kind != types::ObjectKind::Table) continue;
    const auto found = descriptions.find(key(entry.schema, entry.name));
    if (found == descriptions.end()) {
      log.warn("graph: missing description; skipping node", {{"schema", entry.schema}, {"table", entry.name}});
      // Skipping here leaves out the table's foreign keys too, while the rest of the graph is
      // still built.
      continue;
    }
    const TableDescription& description = found->second;
    graph.nodes.push_back(types::GraphNode{dialect.node_id(entry.schema, entry.name), entry.schema, entry.name,
                                           description.columns.size(), entry.estimated_row_count,
                                           entry.is_join_table});
    // One edge per foreign key, so a join table with two keys gives two edges, both carrying its
    // name. The target may lie outside `tables`, so an edge's end need not match a node.
    for (const auto& fk : description.foreign_keys) {
      graph.edges.push_back(types::GraphEdge{
          dialect.node_id(fk.from_schema, fk.from_table), dialect.node_id(fk.to_schema, fk.to_table),
          types::RelationshipType::ManyToOne, fk.constraint_name,
          entry.is_join_table ? std::optional<std::string>(entry.name) : std::nullopt});
    }
  }
  return graph;
}

}  // namespace vellumdock::db::introspector
