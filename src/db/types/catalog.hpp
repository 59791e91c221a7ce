#pragma once
// Catalogue records: schema and table listings, columns, table descriptions with their keys,
// indexes and relationships, object definitions and the schema graph. Included by schema.hpp.
//
//   auto tables = codec::from_json_text<std::vector<TableInfo>>(snapshot_text);  // strict reader
//   std::string reply = codec::to_json(description);                             // compact text
//   ResolvedColumns resolved = ResolvedColumns::from_columns(description.columns);
//   Relationship r = Relationship::many_to_one(key);  // name "orders → customers"
//   std::string id = node_id("public", "orders");     // "public.orders"
//
// Statistics (`TableStats`, which hold JSON values) are in db/types/stats.hpp.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "db/types/schema.hpp"

namespace vellumdock::db::types {

// ── Listing ─────────────────────────────────────────────────────────────────────────────────

struct SchemaInfo {
  std::string name;
  std::int64_t table_count = 0;
  std::int64_t view_count = 0;  // PostgreSQL counts materialized views here
};

constexpr auto codec_shape(std::type_identity<SchemaInfo>) {
  return codec::record("SchemaInfo", codec::field("name", &SchemaInfo::name),
                       codec::field("table_count", &SchemaInfo::table_count),
                       codec::field("view_count", &SchemaInfo::view_count));
}

// Declaration order is also the sort order (a table before a view before a materialized view).
enum class ObjectKind : std::uint8_t { Table, View, MaterializedView };

inline constexpr std::array<std::string_view, 3> object_kind_spellings{"table", "view",
                                                                       "materialized_view"};

constexpr auto codec_shape(std::type_identity<ObjectKind>) {
  return codec::enumeration<ObjectKind>("ObjectKind", object_kind_spellings);
}

constexpr std::string_view spelling(ObjectKind kind) { return codec::spelling(kind); }

struct TableInfo {
  std::string schema;
  std::string name;
  ObjectKind object_kind = ObjectKind::Table;
  std::int64_t estimated_row_count = -1;  // -1: no estimate known
  bool is_join_table = false;
};

constexpr auto codec_shape(std::type_identity<TableInfo>) {
  return codec::record("TableInfo", codec::field("schema", &TableInfo::schema),
                       codec::field("name", &TableInfo::name),
                       codec::field("object_kind", &TableInfo::object_kind),
                       codec::field("estimated_row_count", &TableInfo::estimated_row_count),
                       codec::field("is_join_table", &TableInfo::is_join_table));
}

struct ColumnInfo {
  std::string name;
  std::string data_type;  // as the engine's catalogue spells it
  ColumnKind column_kind = ColumnKind::Unknown;
  std::vector<std::string> enum_values;  // enumeration labels in the engine's order
  bool is_nullable = true;
  std::optional<std::string> column_default;
  bool is_primary_key = false;
  std::int32_t ordinal_position = 0;
};

constexpr auto codec_shape(std::type_identity<ColumnInfo>) {
  return codec::record("ColumnInfo", codec::field("name", &ColumnInfo::name),
                       codec::field("data_type", &ColumnInfo::data_type),
                       codec::field("column_kind", &ColumnInfo::column_kind),
                       codec::field("enum_values", &ColumnInfo::enum_values).or_default(),
                       codec::field("is_nullable", &ColumnInfo::is_nullable),
                       codec::field("column_default", &ColumnInfo::column_default),
                       codec::field("is_primary_key", &ColumnInfo::is_primary_key),
                       codec::field("ordinal_position", &ColumnInfo::ordinal_position));
}

// A table's columns as the read and write paths consult them; kept in memory only.
struct ResolvedColumns {
  std::map<std::string, ColumnKind, std::less<>> column_kinds;
  std::map<std::string, std::string, std::less<>> column_data_types;
  std::vector<std::string> primary_key;   // in position order
  std::vector<std::string> column_names;  // in position order

  // Columns in any order; ties in position keep their given order, a repeated name keeps the
  // later column's kind and type.
  static ResolvedColumns from_columns(std::span<const ColumnInfo> columns);
};

// ── Table description ───────────────────────────────────────────────────────────────────────

// One foreign-key constraint; incoming keys keep this orientation too.
struct ForeignKeyInfo {
  std::string constraint_name;
  std::string from_schema;  // the table that declares the key
  std::string from_table;
  std::vector<std::string> from_columns;
  std::string to_schema;  // the referenced table
  std::string to_table;
  std::vector<std::string> to_columns;  // pairs with from_columns by position
};

constexpr auto codec_shape(std::type_identity<ForeignKeyInfo>) {
  return codec::record("ForeignKeyInfo",
                       codec::field("constraint_name", &ForeignKeyInfo::constraint_name),
                       codec::field("from_schema", &ForeignKeyInfo::from_schema),
                       codec::field("from_table", &ForeignKeyInfo::from_table),
                       codec::field("from_columns", &ForeignKeyInfo::from_columns),
                       codec::field("to_schema", &ForeignKeyInfo::to_schema),
                       codec::field("to_table", &ForeignKeyInfo::to_table),
                       codec::field("to_columns", &ForeignKeyInfo::to_columns));
}

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool is_primary = false;
  std::string index_type;  // access method / index type; "btree" on SQLite
};

constexpr auto codec_shape(std::type_identity<IndexInfo>) {
  return codec::record("IndexInfo", codec::field("name", &IndexInfo::name),
                       codec::field("columns", &IndexInfo::columns),
                       codec::field("is_unique", &IndexInfo::is_unique),
                       codec::field("is_primary", &IndexInfo::is_primary),
                       codec::field("index_type", &IndexInfo::index_type));
}

enum class RelationshipType : std::uint8_t { OneToMany, ManyToOne, ManyToMany };

inline constexpr std::array<std::string_view, 3> relationship_type_spellings{
    "OneToMany", "ManyToOne", "ManyToMany"};

constexpr auto codec_shape(std::type_identity<RelationshipType>) {
  return codec::enumeration<RelationshipType>("RelationshipType", relationship_type_spellings);
}

constexpr std::string_view spelling(RelationshipType type) { return codec::spelling(type); }

// A relationship seen from the described table; table names are bare, the keys hold schemas.
struct Relationship {
  std::string name;        // display label, see the builders below
  std::string from_table;  // the described table
  std::string to_table;    // the other end
  RelationshipType relationship_type = RelationshipType::ManyToOne;
  std::optional<std::string> join_table;  // many-to-many only
  ForeignKeyInfo foreign_key;
  std::optional<ForeignKeyInfo> join_table_fk;  // many-to-many only: the key to the far table

  // The describers' three forms, with their members derived from the keys:
  // "orders → customers" from the outgoing key orders → customers;
  static Relationship many_to_one(ForeignKeyInfo outgoing);
  // "customers ← orders" from the incoming key orders → customers;
  static Relationship one_to_many(ForeignKeyInfo incoming);
  // "posts ↔ tags (via post_tags)" from the join table's keys post_tags → posts (to_self) and
  // post_tags → tags (to_far).
  static Relationship many_to_many(ForeignKeyInfo to_self, ForeignKeyInfo to_far);
};

constexpr auto codec_shape(std::type_identity<Relationship>) {
  return codec::record("Relationship", codec::field("name", &Relationship::name),
                       codec::field("from_table", &Relationship::from_table),
                       codec::field("to_table", &Relationship::to_table),
                       codec::field("relationship_type", &Relationship::relationship_type),
                       codec::field("join_table", &Relationship::join_table),
                       codec::field("foreign_key", &Relationship::foreign_key),
                       codec::field("join_table_fk", &Relationship::join_table_fk));
}

struct TableDescription {
  TableInfo table;
  std::vector<ColumnInfo> columns;
  std::vector<ForeignKeyInfo> foreign_keys;          // declared on this table
  std::vector<ForeignKeyInfo> inverse_foreign_keys;  // declared on tables that reference it
  std::vector<IndexInfo> indexes;
  std::vector<Relationship> relationships;
};

constexpr auto codec_shape(std::type_identity<TableDescription>) {
  return codec::record(
      "TableDescription", codec::field("table", &TableDescription::table),
      codec::field("columns", &TableDescription::columns),
      codec::field("foreign_keys", &TableDescription::foreign_keys),
      codec::field("inverse_foreign_keys", &TableDescription::inverse_foreign_keys),
      codec::field("indexes", &TableDescription::indexes),
      codec::field("relationships", &TableDescription::relationships));
}

// ── Definitions ─────────────────────────────────────────────────────────────────────────────

struct ObjectDefinition {
  std::string schema;
  std::string name;
  ObjectKind object_kind = ObjectKind::Table;
  std::string definition;
  bool is_populated = true;  // false only for a materialized view without data
};

constexpr auto codec_shape(std::type_identity<ObjectDefinition>) {
  return codec::record("ObjectDefinition", codec::field("schema", &ObjectDefinition::schema),
                       codec::field("name", &ObjectDefinition::name),
                       codec::field("object_kind", &ObjectDefinition::object_kind),
                       codec::field("definition", &ObjectDefinition::definition),
                       codec::field("is_populated", &ObjectDefinition::is_populated));
}

// ── Schema graph ────────────────────────────────────────────────────────────────────────────

// "public.orders": schema, a full stop, table; no quoting, the same for every engine.
std::string node_id(std::string_view schema, std::string_view table);
// Splits at the first full stop (the table part may hold more); none without a full stop.
// Only for ids that come from outside: where a node is at hand, take its schema and table.
std::optional<std::pair<std::string_view, std::string_view>> parse_node_id(std::string_view id);

struct GraphNode {
  std::string id;  // node_id(schema, table)
  std::string schema;
  std::string table;
  std::uint64_t column_count = 0;
  std::int64_t estimated_row_count = -1;
  bool is_join_table = false;
};

constexpr auto codec_shape(std::type_identity<GraphNode>) {
  return codec::record("GraphNode", codec::field("id", &GraphNode::id),
                       codec::field("schema", &GraphNode::schema),
                       codec::field("table", &GraphNode::table),
                       codec::field("column_count", &GraphNode::column_count),
                       codec::field("estimated_row_count", &GraphNode::estimated_row_count),
                       codec::field("is_join_table", &GraphNode::is_join_table));
}

// One foreign key, from the node that holds it to the node it references (which may lie
// outside the graph's nodes).
struct GraphEdge {
  std::string from;
  std::string to;
  RelationshipType relationship_type = RelationshipType::ManyToOne;
  std::string label;                              // the constraint name
  std::optional<std::string> through_join_table;  // the holding table's name when it is a join table
};

constexpr auto codec_shape(std::type_identity<GraphEdge>) {
  return codec::record("GraphEdge", codec::field("from", &GraphEdge::from),
                       codec::field("to", &GraphEdge::to),
                       codec::field("relationship_type", &GraphEdge::relationship_type),
                       codec::field("label", &GraphEdge::label),
                       codec::field("through_join_table", &GraphEdge::through_join_table));
}

struct SchemaGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

constexpr auto codec_shape(std::type_identity<SchemaGraph>) {
  return codec::record("SchemaGraph", codec::field("nodes", &SchemaGraph::nodes),
                       codec::field("edges", &SchemaGraph::edges));
}

}  // namespace vellumdock::db::types
