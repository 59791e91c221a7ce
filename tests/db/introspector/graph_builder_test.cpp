// The schema-graph builder over hand-made lists and descriptions: what comes from the list entry
// and what from the description, views left out even when described, tables without a
// description left out, the key function used for the look-up, and edges kept as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_writer.hpp"
#include "db/introspector.hpp"
#include "db/schema/traits.hpp"

namespace vellumdock::db::introspector {
namespace {

using types::ForeignKeyInfo;
using types::ObjectKind;
using types::TableInfo;

TableDescription described(int columns, std::vector<ForeignKeyInfo> keys) {
  TableDescription d;
  d.table.estimated_row_count = 5;  // the list's figures win
  d.table.is_join_table = false;
  d.columns.resize(static_cast<std::size_t>(columns));
  d.foreign_keys = std::move(keys);
  return d;
}

ForeignKeyInfo key(std::string name, std::string from, std::string to_schema, std::string to) {
  return ForeignKeyInfo{std::move(name), "s", std::move(from), {"x"}, std::move(to_schema), std::move(to), {"id"}};
}

TEST(BuildSchemaGraph, NodesFromTheListEdgesFromTheDescriptionsInTheirOrder) {
  const std::vector<TableInfo> tables = {
      {"s", "v", ObjectKind::View, 1, false},          // described, still no node
      {"s", "m", ObjectKind::MaterializedView, 1, false},
      {"s", "a", ObjectKind::Table, 77, false},
      {"s", "gone", ObjectKind::Table, 3, false},      // no description
      {"s", "link", ObjectKind::Table, -1, true},
  };
  std::vector<std::string> asked;
  const SchemaIntrospector::TableKey key_of = [&asked](std::string_view s, std::string_view t) {
    asked.push_back(std::string(s) + "|" + std::string(t));
    return std::string(s) + "/" + std::string(t);
  };
  SchemaIntrospector::DescriptionMap map;
  map.emplace("s/v", described(1, {}));
  map.emplace("s/m", described(1, {}));
  map.emplace("s/a", described(3, {key("z_last", "a", "s", "gone"), key("a_first", "a", "t", "far"),
                                   key("again", "a", "t", "far")}));
  map.emplace("s/link", described(2, {key("l1", "link", "s", "a"), key("l2", "link", "s", "link")}));
  const auto graph = SchemaIntrospector::build_schema_graph_from_descriptions(
      schema::dialect_for(schema::DatabaseEngine::Postgres), tables, map, key_of);
  EXPECT_EQ(codec::to_json(graph),
            R"({"nodes":[{"id":"s.a","schema":"s","table":"a","column_count":3,"estimated_row_count":77,"is_join_table":false},)"
            R"({"id":"s.link","schema":"s","table":"link","column_count":2,"estimated_row_count":-1,"is_join_table":true}],)"
            R"("edges":[{"from":"s.a","to":"s.gone","relationship_type":"ManyToOne","label":"z_last","through_join_table":null},)"
            R"({"from":"s.a","to":"t.far","relationship_type":"ManyToOne","label":"a_first","through_join_table":null},)"
            R"({"from":"s.a","to":"t.far","relationship_type":"ManyToOne","label":"again","through_join_table":null},)"
            R"({"from":"s.link","to":"s.a","relationship_type":"ManyToOne","label":"l1","through_join_table":"link"},)"
            R"({"from":"s.link","to":"s.link","relationship_type":"ManyToOne","label":"l2","through_join_table":"link"}]})");
  EXPECT_EQ(asked, (std::vector<std::string>{"s|a", "s|gone", "s|link"}));  // views are not looked up
}

TEST(BuildSchemaGraph, EmptyInputsAndNamesJoinedAsTheyAre) {
  const auto& dialect = schema::dialect_for(schema::DatabaseEngine::Mysql);
  const SchemaIntrospector::TableKey key_of = [&dialect](std::string_view s, std::string_view t) {
    return dialect.qualify_table(s, t);
  };
  EXPECT_EQ(codec::to_json(SchemaIntrospector::build_schema_graph_from_descriptions(dialect, {}, {}, key_of)),
            R"({"nodes":[],"edges":[]})");
  const std::vector<TableInfo> tables = {{"a.b", "c", ObjectKind::Table, -1, false},
                                         {"q\"s", "t`u", ObjectKind::Table, -1, false}};
  EXPECT_EQ(codec::to_json(SchemaIntrospector::build_schema_graph_from_descriptions(dialect, tables, {}, key_of)),
            R"({"nodes":[],"edges":[]})");
  SchemaIntrospector::DescriptionMap map;
  map.emplace(dialect.qualify_table("a.b", "c"), described(1, {}));
  map.emplace(dialect.qualify_table("q\"s", "t`u"), described(0, {}));
  const auto graph = SchemaIntrospector::build_schema_graph_from_descriptions(dialect, tables, map, key_of);
  ASSERT_EQ(graph.nodes.size(), 2u);
  EXPECT_EQ(graph.nodes[0].id, "a.b.c");
  EXPECT_EQ(graph.nodes[1].id, "q\"s.t`u");
}

}  // namespace
}  // namespace vellumdock::db::introspector
