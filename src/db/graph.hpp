#pragma once
// Relationship-graph explorer: which tables lie around a set of start tables, to a depth.
// Join tables are passed through without using up depth.
//
//   auto starts = graph::start_node_ids(schema, args["tables"]);   // error text when none
//   auto walk = graph::find_visible_subgraph(schema_graph, *starts, depth);
//   auto to_read = graph::tables_to_read(schema_graph, walk);       // non-join tables, walk order
//   graph::RelationshipsByTable filed;
//   for (const auto& t : *to_read) filed[t.id] = <relationships of t.schema, t.table>;
//   auto answer = graph::build_exploration(schema_graph, walk, std::move(filed));
//   nlohmann::ordered_json value = codec::to_json_value(answer);   // codec/json_value.hpp
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/types/schema.hpp"

namespace vellumdock::db::graph {

namespace codec = vellumdock::codec;

struct ReachedTable {
  std::string id;
  std::uint32_t depth = 0;  // 0 for a start table
};

// The walk; exists only between find_visible_subgraph and build_exploration.
struct VisibleSubgraph {
  std::vector<ReachedTable> reached;  // in the order reached
  std::vector<std::string> boundary;  // non-join tables at the limit with unreached neighbours,
                                      // by id in byte order
};

struct ExploredTable {
  std::string id;
  std::string schema;
  std::string table;
  std::uint64_t column_count = 0;
  std::int64_t estimated_row_count = -1;
  bool is_join_table = false;
  std::uint32_t depth = 0;
};

constexpr auto codec_shape(std::type_identity<ExploredTable>) {
  return codec::record("ExploredTable", codec::field("id", &ExploredTable::id),
                       codec::field("schema", &ExploredTable::schema),
                       codec::field("table", &ExploredTable::table),
                       codec::field("column_count", &ExploredTable::column_count),
                       codec::field("estimated_row_count", &ExploredTable::estimated_row_count),
                       codec::field("is_join_table", &ExploredTable::is_join_table),
                       codec::field("depth", &ExploredTable::depth));
}

struct GraphExploration {
  std::vector<ExploredTable> tables;  // by depth, then id in byte order
  std::vector<types::Relationship> relationships;
  std::vector<std::string> boundary_tables;  // node ids
};

constexpr auto codec_shape(std::type_identity<GraphExploration>) {
  return codec::record("GraphExploration", codec::field("tables", &GraphExploration::tables),
                       codec::field("relationships", &GraphExploration::relationships),
                       codec::field("boundary_tables", &GraphExploration::boundary_tables));
}

// Relationships of the reached tables, filed under their node ids.
using RelationshipsByTable = std::map<std::string, std::vector<types::Relationship>, std::less<>>;

// Node ids of the start tables: the text elements of `tables` (others skipped), joined to the
// schema. Fails with "'tables' must contain at least one table name" when there is none, also
// when `tables` is not an array.
std::expected<std::vector<std::string>, std::string> start_node_ids(
    std::string_view schema, const nlohmann::ordered_json& tables);

// Breadth-first walk over the edges in both directions. Start ids that are no node or edge end,
// and repeats, are skipped. A table reached from one at depth d gets d + 1, a join table d.
VisibleSubgraph find_visible_subgraph(const types::SchemaGraph& graph,
                                      std::span<const std::string> start_ids,
                                      std::uint32_t depth_limit);

struct TableRef {
  std::string id;
  std::string schema;
  std::string table;
};

// The reached tables whose relationships the answer needs: every one that is not a join table,
// in walk order. Schema and table come from the node; only an id that is no node (the far end
// of a key into another schema) is split, failing with "Malformed node ID: <id>" without a dot.
std::expected<std::vector<TableRef>, std::string> tables_to_read(const types::SchemaGraph& graph,
                                                                 const VisibleSubgraph& walk);

// The answer: reached nodes with their depths, the filed relationships that point at a reached
// table (by bare name; groups in the order of `tables`, then any others by id), the boundary.
GraphExploration build_exploration(const types::SchemaGraph& graph, const VisibleSubgraph& walk,
                                   RelationshipsByTable relationships);

}  // namespace vellumdock::db::graph
