/*
 * Explores a schema graph outwards from some starting tables and reports what lies within a depth
 * limit. start_node_ids turns a JSON list into node ids, find_visible_subgraph walks from them,
 * and its VisibleSubgraph feeds both tables_to_read and build_exploration, the latter also taking
 * relationships supplied by the caller. Join tables cost no depth, so two tables linked through
 * one count as direct neighbours. Edges may name ids that have no node, and each step deals with
 * those in its own way.
 */
#include "db/graph.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace vellumdock::db::graph {

using types::GraphNode;
using types::SchemaGraph;

namespace {

// The graph's ids as dense indices with a compact neighbour list per id (parallel edges once).
class Adjacency {
 public:
  // Numbers the ids, then packs the neighbour lists into one array. The index keys and id pointers
  // refer to strings inside the graph, so the graph must outlive this object and stay unchanged.
  explicit Adjacency(const SchemaGraph& graph) {
    // Upper bound with every id distinct: 3 nodes and 2 edges give 3 + 2 * 2 = 7.
    const std::size_t max_ids = graph.nodes.size() + 2 * graph.edges.size();
    index_.reserve(max_ids);
    ids_.reserve(max_ids);
    for (const GraphNode& node : graph.nodes) {
      const std::uint32_t i = intern(node.id);
      if (node.is_join_table) join_[i] = 1;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> halves;
    halves.reserve(2 * graph.edges.size());
    for (const auto& edge : graph.edges) {
      const std::uint32_t from = intern(edge.from);
      const std::uint32_t to = intern(edge.to);
      // Each edge is entered both ways, so the walk ignores its direction.
      halves.emplace_back(from, to);
      halves.emplace_back(to, from);
    }
    const std::size_t n = ids_.size();
    // Counts go one slot to the right, so the running sum turns them into start offsets. Edges A-B
    // and A-C with indices 0, 1, 2 give counts 0, 2, 1, 1 and then offsets 0, 2, 3, 4: A owns
    // slots 0 and 1, B slot 2, C slot 3.
    begin_.assign(n + 1, 0);
    for (const auto& h : halves) ++begin_[h.first + 1];
    for (std::size_t i = 0; i < n; ++i) begin_[i + 1] += begin_[i];
    neighbours_.resize(halves.size());
    // A separate copy serves as write cursors, because begin_ must keep the offsets. begin_ has at
    // least one element, so this holds for an empty graph too.
    std::vector<std::uint32_t> fill(begin_.begin(), begin_.end() - 1);
    for (const auto& h : halves) neighbours_[fill[h.first]++] = h.second;
    end_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto first = neighbours_.begin() + begin_[i];
      const auto last = neighbours_.begin() + begin_[i + 1];
      // unique drops only adjacent repeats, hence the sort. Two parallel A-B edges leave A with
      // the range 1, 1, and end_ then stops after the first; the slot behind it is unused.
      std::sort(first, last);
      end_[i] = static_cast<std::uint32_t>(std::unique(first, last) - neighbours_.begin());
    }
  }

  std::size_t size() const { return ids_.size(); }
  const std::string& id(std::uint32_t i) const { return *ids_[i]; }
  bool is_join(std::uint32_t i) const { return join_[i] != 0; }
  std::span<const std::uint32_t> neighbours(std::uint32_t i) const {
    return {neighbours_.data() + begin_[i], end_[i] - begin_[i]};
  }
  // Gives null for an unknown id. The pointer leads into index_, which no longer changes once the
  // constructor is done.
  const std::uint32_t* find(std::string_view id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &it->second;
  }

 private:
  std::uint32_t intern(const std::string& id) {
    // The size of ids_ before the push is the new index, so ids_ and join_ must grow together.
    const auto [it, added] = index_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
    if (added) {
      ids_.push_back(&id);
      join_.push_back(0);
    }
    return it->second;
  }

  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<const std::string*> ids_;
  std::vector<char> join_;
  std::vector<std::uint32_t> begin_;
  std::vector<std::uint32_t> end_;
  std::vector<std::uint32_t> neighbours_;
};

// Nodes by id; where two nodes share an id the later one counts.
std::unordered_map<std::string_view, const GraphNode*> index_nodes(const SchemaGraph& graph) {
  std::unordered_map<std::string_view, const GraphNode*> out;
  out.reserve(graph.nodes.size());
  for (const GraphNode& node : graph.nodes) out.insert_or_assign(node.id, &node);
  return out;
}

}  // namespace

// Entries that aren't strings are skipped, so ["users", 5] yields one id. A value that isn't an
// array, or holds no string, ends in the error.
std::expected<std::vector<std::string>, std::string> start_node_ids(
    std::string_view schema, const nlohmann::ordered_json& tables) {
  std::vector<std::string> ids;
  if (tables.is_array()) {
    for (const auto& item : tables) {
      if (item.is_string()) ids.push_back(types::node_id(schema, item.get_ref<const std::string&>()));
    }
  }
  if (ids.empty()) return std::unexpected("'tables' must contain at least one table name");
  return ids;
}

// Breadth-first walk in which entering a join table is free and entering another table costs one.
// With users - user_roles - roles, user_roles being a join table, the depths are 0, 0 and 1, so a
// limit of 1 reaches roles.
VisibleSubgraph find_visible_subgraph(const SchemaGraph& graph,
                                      std::span<const std::string> start_ids,
                                      std::uint32_t depth_limit) {
  const Adjacency adj(graph);
  std::vector<char> reached(adj.size(), 0);
  std::vector<std::uint32_t> depth(adj.size(), 0);
  std::vector<std::uint32_t> order;
  // Kept in depth order: a join table goes to the front at its finder's depth, so every table
  // of one depth is expanded before any of the next and depths come out smallest.
  std::deque<std::uint32_t> queue;
  auto reach = [&](std::uint32_t i, std::uint32_t d) {
    reached[i] = 1;
    depth[i] = d;
    order.push_back(i);
  };

  for (const std::string& start : start_ids) {
    const std::uint32_t* i = adj.find(start);
    // Unknown and repeated starting ids are dropped without an error; if none is known, the result
    // is empty.
    if (!i || reached[*i]) continue;
    reach(*i, 0);
    queue.push_back(*i);
  }
  while (!queue.empty()) {
    const std::uint32_t i = queue.front();
    queue.pop_front();
    const std::uint32_t d = depth[i];
    // Tables at the limit are kept but not expanded, so a limit of 0 returns just the starting
    // tables.
    if (d >= depth_limit) continue;
    for (const std::uint32_t next : adj.neighbours(i)) {
      if (reached[next]) continue;
      if (adj.is_join(next)) {
        reach(next, d);
        queue.push_front(next);
      } else {
        reach(next, d + 1);
        queue.push_back(next);
      }
    }
  }

  VisibleSubgraph out;
  out.reached.reserve(order.size());
  // This is discovery order, not depth order: a table at depth 1 can precede a join table at depth
  // 0 found by the same neighbour scan.
  for (const std::uint32_t i : order) {
    out.reached.push_back({adj.id(i), depth[i]});
    // A table below the limit was expanded, so its neighbours are all reached and it can't be on
    // the boundary. In a chain a - b - c from a with limit 1, b is on it because c was not
    // reached.
    if (adj.is_join(i) || depth[i] < depth_limit) continue;
    const auto around = adj.neighbours(i);
    if (std::ranges::any_of(around, [&](std::uint32_t n) { return !reached[n]; })) {
      out.boundary.push_back(adj.id(i));
    }
  }
  // Depths are the smallest possible, so this answer does not depend on node or edge order.
  std::ranges::sort(out.boundary);
  return out;
}

std::expected<std::vector<TableRef>, std::string> tables_to_read(const SchemaGraph& graph,
                                                                 const VisibleSubgraph& walk) {
  // Collected over all nodes because index_nodes keeps just the last of those sharing an id, while
  // Adjacency treats an id as a join table if any of them is flagged.
  std::unordered_set<std::string_view> join_ids;
  for (const GraphNode& node : graph.nodes) {
    if (node.is_join_table) join_ids.insert(node.id);
  }
  const auto nodes = index_nodes(graph);
  std::vector<TableRef> out;
  for (const ReachedTable& r : walk.reached) {
    if (join_ids.contains(r.id)) continue;
    if (const auto it = nodes.find(r.id); it != nodes.end()) {
      // The node's own schema and table are preferred; an id known only from edges is split into
      // its parts instead, and one that can't be split fails the whole call.
      out.push_back({r.id, it->second->schema, it->second->table});
    } else if (const auto parts = types::parse_node_id(r.id)) {
      out.push_back({r.id, std::string(parts->first), std::string(parts->second)});
    } else {
      return std::unexpected("Malformed node ID: " + r.id);
    }
  }
  return out;
}

// Takes the relationships by value because it moves them into the result. Reached ids without a
// node are left out of the tables.
GraphExploration build_exploration(const SchemaGraph& graph, const VisibleSubgraph& walk,
                                   RelationshipsByTable relationships) {
  GraphExploration out;
  const auto nodes = index_nodes(graph);
  std::unordered_set<std::string_view> listed;
  listed.reserve(walk.reached.size());
  std::vector<std::pair<std::uint32_t, const GraphNode*>> found;  // sorted before copying
  found.reserve(walk.reached.size());
  for (const ReachedTable& r : walk.reached) {
    const auto it = nodes.find(r.id);
    if (it != nodes.end() && listed.insert(r.id).second) found.emplace_back(r.depth, it->second);
  }
  // Sorts by depth and then id, which makes the table order independent of the order of discovery.
  std::ranges::stable_sort(found, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
  });
  out.tables.reserve(found.size());
  for (const auto& [depth, node] : found) {
    out.tables.push_back({node->id, node->schema, node->table, node->column_count,
                          node->estimated_row_count, node->is_join_table, depth});
  }

  std::unordered_set<std::string_view> bare_names;
  // The views point into out.tables, which must not change from here on. Targets are matched by
  // table name alone, without the schema.
  for (const ExploredTable& t : out.tables) bare_names.insert(t.table);
  auto keep_reaching = [&](std::vector<types::Relationship>& group) {
    for (auto& r : group) {
      if (bare_names.contains(r.to_table)) out.relationships.push_back(std::move(r));
    }
  };
  for (const ExploredTable& t : out.tables) {
    if (auto it = relationships.find(t.id); it != relationships.end()) {
      keep_reaching(it->second);
      // Erasing a handled group keeps the last loop from visiting its moved-from entries again.
      relationships.erase(it);
    }
  }
  // What remains belongs to ids that are not in out.tables, and follows in the map's own order.
  for (auto& [id, group] : relationships) keep_reaching(group);

  out.boundary_tables = walk.boundary;
  return out;
}

}  // namespace vellumdock::db::graph
