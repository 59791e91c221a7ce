/*
 * Builds small schema graphs in memory and follows them through the steps of an exploration.
 * start_node_ids turns JSON table names into node ids, find_visible_subgraph walks the foreign
 * keys from there up to a depth, tables_to_read lists the reached tables to read, and
 * build_exploration joins the graph, the walk and the filed relationships into the answer. Reached
 * tables are compared as maps, where order does not matter; the answer is compared in order and,
 * in the last tests, byte for byte.
 */
#include "db/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "codec/json_value.hpp"

namespace vellumdock::db::graph {
namespace {

using json = nlohmann::ordered_json;
using types::ForeignKeyInfo;
using types::GraphEdge;
using types::GraphNode;
using types::Relationship;
using types::SchemaGraph;

// Tables are "public.<name>" unless the name holds its own schema.
std::string id_of(const std::string& name) {
  return name.find('.') == std::string::npos ? "public." + name : name;
}

// Edges are not checked against the nodes, so a key may name a table that was not added. Each
// table gets 3 columns and 100 rows, numbers that the golden answer below repeats.
struct Fixture {
  SchemaGraph graph;

  Fixture& table(const std::string& name, bool join = false) {
    graph.nodes.push_back({id_of(name), "public", name, 3, 100, join});
    return *this;
  }
  Fixture& key(const std::string& from, const std::string& to) {
    graph.edges.push_back({id_of(from), id_of(to), types::RelationshipType::ManyToOne,
                           from + "_" + to + "_fk", std::nullopt});
    return *this;
  }
  VisibleSubgraph walk(std::vector<std::string> starts, std::uint32_t depth) const {
    for (auto& s : starts) s = id_of(s);
    return find_visible_subgraph(graph, starts, depth);
  }
};

std::map<std::string, std::uint32_t> depths(const VisibleSubgraph& w) {
  std::map<std::string, std::uint32_t> out;
  // The map hides the order of the walk; the check on emplace fails when a table is reached twice.
  for (const auto& r : w.reached) EXPECT_TRUE(out.emplace(r.id, r.depth).second) << r.id;
  return out;
}

using Depths = std::map<std::string, std::uint32_t>;
using Ids = std::vector<std::string>;

TEST(VisibleSubgraph, DirectPairAtDepthOne) {
  Fixture f;
  f.table("a").table("b").key("b", "a");
  auto w = f.walk({"a"}, 1);
  EXPECT_EQ(depths(w), (Depths{{"public.a", 0}, {"public.b", 1}}));
  EXPECT_TRUE(w.boundary.empty());  // b has no neighbour but a

  f.table("c").key("c", "b");
  // c lies two steps from a, past the limit, so b now has a neighbour that was not reached and
  // becomes the boundary.
  w = f.walk({"a"}, 1);
  EXPECT_EQ(depths(w), (Depths{{"public.a", 0}, {"public.b", 1}}));
  EXPECT_EQ(w.boundary, Ids{"public.b"});
}

TEST(VisibleSubgraph, JoinTableCostsNoDepth) {
  Fixture f;
  f.table("users").table("user_roles", true).table("roles").table("perms");
  f.key("user_roles", "users").key("user_roles", "roles").key("perms", "roles");
  // Entering user_roles is free and leaving it for roles costs 1. perms would cost 2, which puts
  // roles on the boundary.
  const auto w = f.walk({"users"}, 1);
  EXPECT_EQ(depths(w),
            (Depths{{"public.users", 0}, {"public.user_roles", 0}, {"public.roles", 1}}));
  EXPECT_EQ(w.boundary, Ids{"public.roles"});

  // A join table is never on the boundary, even at the limit with unreached neighbours.
  const auto from_join = f.walk({"user_roles"}, 0);
  EXPECT_EQ(depths(from_join), (Depths{{"public.user_roles", 0}}));
  EXPECT_TRUE(from_join.boundary.empty());
}

TEST(VisibleSubgraph, JoinChainGivesSmallestDepth) {
  // a reaches x through two join tables (depth 1) and through b (depth 2); x must not be
  // stuck at 2, or y beyond it would be lost at depth 2.
  Fixture f;
  f.table("a").table("b").table("j1", true).table("j2", true).table("x").table("y");
  // Keys are followed both ways: a reaches j1 against the direction of its key, and j2 reaches x
  // along it.
  f.key("b", "a").key("j1", "a").key("j2", "j1").key("j2", "x").key("x", "b").key("y", "x");
  const auto w = f.walk({"a"}, 2);
  EXPECT_EQ(depths(w), (Depths{{"public.a", 0},
                               {"public.b", 1},
                               {"public.j1", 0},
                               {"public.j2", 0},
                               {"public.x", 1},
                               {"public.y", 2}}));
}

TEST(VisibleSubgraph, DepthZeroAndStartRules) {
  Fixture f;
  f.table("a").table("b").table("lone").key("b", "a").key("b", "b").key("b", "a");
  auto w = f.walk({"a", "lone", "a", "nope"}, 0);
  EXPECT_EQ(depths(w), (Depths{{"public.a", 0}, {"public.lone", 0}}));  // repeat once, unknown skipped
  EXPECT_EQ(w.boundary, Ids{"public.a"});  // lone has no neighbour

  // Parallel edges and a self-reference count once; an edge end outside the nodes is reachable.
  f.key("a", "other.z");
  w = f.walk({"other.z"}, 5);
  EXPECT_EQ(depths(w), (Depths{{"other.z", 0}, {"public.a", 1}, {"public.b", 2}}));

  // A start that matches nothing gives an empty walk, not an error; here public.A is not public.a.
  EXPECT_TRUE(f.walk({"A"}, 3).reached.empty());  // case-sensitive
  EXPECT_TRUE(Fixture{}.walk({"a"}, 3).reached.empty());
}

TEST(StartNodeIds, TextElementsOnly) {
  auto ok = start_node_ids("public", json::parse(R"(["orders", 7, null, "items"])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Ids{"public.orders", "public.items"}));
  // An empty array, an array with no text in it and a value that is no array share one error.
  for (const char* bad : {"[]", "[7]", R"("orders")", "null", "{}"}) {
    auto r = start_node_ids("public", json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "'tables' must contain at least one table name");
  }
}

TEST(TablesToRead, TakesNamesFromNodesAndSkipsJoinTables) {
  SchemaGraph g;
  // A dotted schema: splitting "a.b.c" at its first dot would give ("a", "b.c").
  g.nodes = {{"a.b.c", "a.b", "c", 1, 1, false}, {"a.b.j", "a.b", "j", 2, 1, true}};
  g.edges = {{"a.b.j", "a.b.c", types::RelationshipType::ManyToOne, "k1", "j"},
             {"a.b.j", "ext.far", types::RelationshipType::ManyToOne, "k2", "j"}};
  // From c the join table j costs nothing and ext.far costs 1, so the walk reaches three tables,
  // and j is then left out of the list.
  const auto w = find_visible_subgraph(g, Ids{"a.b.c"}, 1);
  auto refs = tables_to_read(g, w);
  ASSERT_TRUE(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].id, "a.b.c");
  EXPECT_EQ((*refs)[0].schema, "a.b");
  EXPECT_EQ((*refs)[0].table, "c");
  // Only an id that is no node is split.
  EXPECT_EQ((*refs)[1].id, "ext.far");
  EXPECT_EQ((*refs)[1].schema, "ext");
  EXPECT_EQ((*refs)[1].table, "far");

  // orphan is no node and has no dot to split at, so the whole call fails instead of leaving it
  // out.
  g.edges.push_back({"a.b.c", "orphan", types::RelationshipType::ManyToOne, "k3", std::nullopt});
  auto bad = tables_to_read(g, find_visible_subgraph(g, Ids{"a.b.c"}, 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Malformed node ID: orphan");
}

Relationship rel(const std::string& from, const std::string& to) {
  // The schema is public on both ends, whatever id the relationship is filed under, and its name
  // comes out as from → to.
  return Relationship::many_to_one(
      ForeignKeyInfo{from + "_fk", "public", from, {"x"}, "public", to, {"id"}});
}

TEST(BuildExploration, SortsByDepthThenBytesAndFiltersRelationships) {
  Fixture f;
  f.table("a").table("Zed").table("b").table("ba").table("far").table("j", true);
  f.key("Zed", "a").key("b", "a").key("ba", "a").key("far", "b").key("j", "a").key("j", "Zed");
  // far would be at depth 2, so it stays outside and makes b a boundary table.
  const auto w = f.walk({"a"}, 1);
  RelationshipsByTable filed;
  filed["public.ba"] = {rel("ba", "a")};
  filed["public.b"] = {rel("b", "far"), rel("b", "a")};  // far not reached: dropped
  filed["public.a"] = {rel("a", "Zed")};
  filed["other.x"] = {rel("x", "b")};  // far table with a reached bare name: kept
  const auto e = build_exploration(f.graph, w, std::move(filed));

  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& t : e.tables) order.emplace_back(t.id, t.depth);
  // Within a depth the ids sort by bytes: Z (0x5A) comes before b (0x62), and public.b before the
  // longer public.ba.
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"public.a", 0}, {"public.j", 0}, {"public.Zed", 1}, {"public.b", 1},
                       {"public.ba", 1}}));
  Ids names;
  for (const auto& r : e.relationships) names.push_back(r.name);
  // Groups follow `tables`, then any other filed ids.
  EXPECT_EQ(names, (Ids{"a → Zed", "b → a", "ba → a", "x → b"}));
  EXPECT_EQ(e.boundary_tables, Ids{"public.b"});
}

TEST(BuildExploration, EmptyAndGoldenAnswer) {
  const auto empty = build_exploration(SchemaGraph{}, Fixture{}.walk({"a"}, 1), {});
  EXPECT_EQ(codec::to_json(empty), R"({"tables":[],"relationships":[],"boundary_tables":[]})");

  Fixture f;
  f.table("a").table("b").table("c").key("b", "a").key("c", "b");
  RelationshipsByTable filed;
  filed["public.a"] = {Relationship::one_to_many(
      ForeignKeyInfo{"b_fk", "public", "b", {"a_id"}, "public", "a", {"id"}})};
  const auto e = build_exploration(f.graph, f.walk({"a"}, 1), std::move(filed));
  // The relationship runs from a to b, while the foreign key inside it still runs from b to a.
  // Unset members are written as null, not left out.
  const std::string expected =
      R"({"tables":[{"id":"public.a","schema":"public","table":"a","column_count":3,)"
      R"("estimated_row_count":100,"is_join_table":false,"depth":0},{"id":"public.b",)"
      R"("schema":"public","table":"b","column_count":3,"estimated_row_count":100,)"
      R"("is_join_table":false,"depth":1}],"relationships":[{"name":"a ← b","from_table":"a",)"
      R"("to_table":"b","relationship_type":"OneToMany","join_table":null,"foreign_key":)"
      R"({"constraint_name":"b_fk","from_schema":"public","from_table":"b","from_columns":)"
      R"(["a_id"],"to_schema":"public","to_table":"a","to_columns":["id"]},)"
      R"("join_table_fk":null}],"boundary_tables":["public.b"]})";
  EXPECT_EQ(codec::to_json(e), expected);
  EXPECT_EQ(codec::to_json_value(e).dump(), expected);
}

TEST(BuildExploration, AnswerBytesDoNotDependOnInputOrder) {
  Fixture f;
  for (int i = 0; i < 40; ++i) f.table("t" + std::to_string(i), i % 7 == 3);
  std::mt19937 rng(7);
  for (int i = 0; i < 90; ++i) {
    // The draws may pair a table with itself or repeat a pair, so self-references and parallel
    // edges can be in the mix.
    f.key("t" + std::to_string(rng() % 40), "t" + std::to_string(rng() % 40));
  }
  f.key("t1", "elsewhere.t1");
  auto answer = [](const SchemaGraph& g) {
    const auto w = find_visible_subgraph(g, Ids{"public.t0", "public.t5"}, 2);
    RelationshipsByTable filed;
    for (const auto& r : w.reached) filed[r.id] = {rel(r.id.substr(r.id.find('.') + 1), "t1")};
    return codec::to_json(build_exploration(g, w, std::move(filed)));
  };
  const std::string first = answer(f.graph);
  for (int round = 0; round < 5; ++round) {
    // Nodes and edges are shuffled separately in a copy, so a tie in the walk or the sort that
    // fell back on input order could change the bytes.
    SchemaGraph shuffled = f.graph;
    std::shuffle(shuffled.nodes.begin(), shuffled.nodes.end(), rng);
    std::shuffle(shuffled.edges.begin(), shuffled.edges.end(), rng);
    EXPECT_EQ(answer(shuffled), first) << "round " << round;
  }
}

}  // namespace
}  // namespace vellumdock::db::graph
