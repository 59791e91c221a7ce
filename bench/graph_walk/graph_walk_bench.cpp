// The explorer's walk over a 10,000-table, 30,000-key schema graph, against a plain
// breadth-first search over the same adjacency (prebuilt, integer ids) as the raw floor.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "db/graph.hpp"

namespace {

using namespace vellumdock::db;

constexpr std::uint32_t kTables = 10'000;
constexpr std::uint32_t kKeys = 30'000;

// The same random schema in two shapes: string ids in graph for the explorer's walk, and integer
// indices in the other vectors for the plain searches. Index i in from, to and adjacency means
// graph.nodes[i], so all of them have to be filled together.
struct Workload {
  types::SchemaGraph graph;
  std::vector<std::uint32_t> from, to;  // the same edges as indices
  std::vector<std::vector<std::uint32_t>> adjacency;
  // Has to equal the id of node 0, because the plain searches start at index 0 and their times
  // compare only if both sides start from the same table.
  std::vector<std::string> starts{"public.t00000"};
};

// Built once, on the first call, and shared read-only afterwards. Each benchmark calls it before
// its timing loop, so construction is not measured.
const Workload& workload() {
  static const Workload w = [] {
    Workload w;
    // The fixed seed gives the same edges on every run, which keeps timings comparable between
    // runs.
    std::mt19937 rng(42);
    auto name = [](std::uint32_t i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "t%05u", static_cast<unsigned>(i));
      return std::string(buf);
    };
    for (std::uint32_t i = 0; i < kTables; ++i) {
      const std::string table = name(i);
      w.graph.nodes.push_back({"public." + table, "public", table, 6, 1000, i % 20 == 7});
    }
    w.adjacency.resize(kTables);
    for (std::uint32_t k = 0; k < kKeys; ++k) {
      // The ends are drawn independently, so a table can point at itself and a pair can repeat.
      // The searches tolerate both, since a table already marked is skipped.
      const std::uint32_t a = rng() % kTables;
      const std::uint32_t b = rng() % kTables;
      w.graph.edges.push_back({w.graph.nodes[a].id, w.graph.nodes[b].id,
                               types::RelationshipType::ManyToOne, "fk_" + std::to_string(k),
                               std::nullopt});
      w.from.push_back(a);
      w.to.push_back(b);
      // Entered from both ends, so the search ignores key direction: 30,000 keys give 60,000
      // entries, six per table on average.
      w.adjacency[a].push_back(b);
      w.adjacency[b].push_back(a);
    }
    return w;
  }();
  return w;
}

// Depth limits: 3 (a typical call) and 1000 (the whole component).
void BM_FindVisibleSubgraph(benchmark::State& state) {
  const Workload& w = workload();
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  std::size_t reached = 0;
  for (auto _ : state) {
    auto walk = graph::find_visible_subgraph(w.graph, w.starts, depth);
    reached = walk.reached.size();
    benchmark::DoNotOptimize(walk);
  }
  state.counters["reached"] = static_cast<double>(reached);
}
BENCHMARK(BM_FindVisibleSubgraph)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);

// Walk plus the answer (sorting, relationships filtered), as the MCP tool runs it.
void BM_WalkAndExploration(benchmark::State& state) {
  const Workload& w = workload();
  for (auto _ : state) {
    auto walk = graph::find_visible_subgraph(w.graph, w.starts, 1000);
    auto answer = graph::build_exploration(w.graph, walk, {});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_WalkAndExploration)->Unit(benchmark::kMillisecond);

// Raw floor: unweighted BFS over the prebuilt adjacency, no ids, no join rule.
void BM_PlainBfs(benchmark::State& state) {
  const Workload& w = workload();
  const auto depth = static_cast<std::uint32_t>(state.range(0));
  std::size_t reached = 0;
  for (auto _ : state) {
    // UINT32_MAX marks a table not yet reached. The allocation sits inside the timed loop, as each
    // pass needs a fresh array.
    std::vector<std::uint32_t> dist(kTables, UINT32_MAX);
    std::deque<std::uint32_t> queue{0};
    dist[0] = 0;
    reached = 1;
    while (!queue.empty()) {
      const std::uint32_t i = queue.front();
      queue.pop_front();
      // Tables at the limit are counted but not expanded: with depth 3, a table at distance 3 is
      // in reached, while its unseen neighbours are not.
      if (dist[i] >= depth) continue;
      for (const std::uint32_t n : w.adjacency[i]) {
        if (dist[n] != UINT32_MAX) continue;
        // Set when queued rather than when popped, so a table enters the queue at most once.
        dist[n] = dist[i] + 1;
        ++reached;
        queue.push_back(n);
      }
    }
    benchmark::DoNotOptimize(dist);
  }
  state.counters["reached"] = static_cast<double>(reached);
}
BENCHMARK(BM_PlainBfs)->Arg(3)->Arg(1000)->Unit(benchmark::kMillisecond);

// Same floor including building the adjacency from the edge list (integer ids).
void BM_PlainBfsWithAdjacency(benchmark::State& state) {
  const Workload& w = workload();
  for (auto _ : state) {
    std::vector<std::vector<std::uint32_t>> adj(kTables);
    for (std::size_t k = 0; k < w.from.size(); ++k) {
      adj[w.from[k]].push_back(w.to[k]);
      adj[w.to[k]].push_back(w.from[k]);
    }
    std::vector<char> seen(kTables, 0);
    std::deque<std::uint32_t> queue{0};
    seen[0] = 1;
    while (!queue.empty()) {
      const std::uint32_t i = queue.front();
      queue.pop_front();
      for (const std::uint32_t n : adj[i]) {
        if (!seen[n]) {
          seen[n] = 1;
          queue.push_back(n);
        }
      }
    }
    benchmark::DoNotOptimize(seen);
  }
}
// Takes no depth argument and walks the whole component, so its counterpart is the 1000 case
// above.
BENCHMARK(BM_PlainBfsWithAdjacency)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
