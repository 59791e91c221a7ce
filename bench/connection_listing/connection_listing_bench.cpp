// The MCP list_connections tool through the handler, over "connections.json" with 16,000 and
// 100,000 saved connections (every tenth a parent of the nine after it, access inherited), and
// the same file read and listed by nlohmann::json alone as the peer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cache/cache.hpp"
#include "db/manager.hpp"
#include "db/storage.hpp"
#include "mcp/handler.hpp"
#include "runtime/task.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = vellumdock::db::storage;
namespace mcp = vellumdock::mcp;
using vellumdock::db::types::SavedConnection;

// The large offset keeps the last group at 12 digits, as in a UUID: id_of(42) ends in
// 100000000042.
std::string id_of(int i) { return "3f6c1e0a-0000-4000-8000-" + std::to_string(100000000000 + i); }

SavedConnection make(int i) {
  SavedConnection c;
  c.id = id_of(i);
  c.name = "Connection " + std::to_string(i);
  c.host = "db-" + std::to_string(i) + ".internal.example.com";
  c.port = 5432;
  c.database = "app_" + std::to_string(i % 17);
  c.user = "service_user";
  // Parents are the multiples of 10, alternating between Write (0, 20, 40) and Hidden (10, 30,
  // 50). The others set no access and name the parent below them: 27 points to 20 and is visible,
  // 34 points to 30 and is hidden. Half of all connections therefore end up hidden.
  if (i % 10 == 0) {
    c.mcpAccess = i % 20 == 0 ? vellumdock::db::types::McpAccess::Write : vellumdock::db::types::McpAccess::Hidden;
  } else {
    c.parentConnectionId = id_of(i - i % 10);
  }
  return c;
}

// A data directory that lives as long as one benchmark run. The environment variable is set before
// anything is written, so that the storage code works in this directory; as it is process-wide,
// only one DataDir should be in use at a time.
struct DataDir {
  fs::path dir;
  std::shared_ptr<vellumdock::db::ConnectionManager> manager;
  explicit DataDir(int count) {
    dir = fs::temp_directory_path() / ("vd-mcp-listing-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count));
    // Clears what an earlier run with the same process id and count may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("VELLUMDOCK_DATA_DIR", dir.c_str(), 1);
    std::vector<SavedConnection> all;
    all.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) all.push_back(make(i));
    {
      // The inner block lets go of the connections lock before the cache and the manager are
      // created.
      std::lock_guard guard(storage::connections_lock());
      if (!storage::write_connections_file(all, {}, {})) std::abort();
    }
    auto cache = vellumdock::cache::Cache::init_at(dir / "cache");
    if (!cache) std::abort();
    manager = vellumdock::db::ConnectionManager::create(std::make_shared<vellumdock::cache::Cache>(std::move(*cache)));
  }
  ~DataDir() { fs::remove_all(dir); }
};

void BM_ListConnectionsTool(benchmark::State& state) {
  DataDir data(static_cast<int>(state.range(0)));
  // Declared after data, so the handler is destroyed before the directory is removed. Building
  // both stays outside the timed loop.
  const mcp::handler::McpHandler handler{data.manager, nullptr};
  std::size_t listed = 0;
  for (auto _ : state) {
    auto outcome = vellumdock::runtime::block_on(
        handler.dispatch_tool("list_connections", nlohmann::ordered_json::object(), std::nullopt, {}));
    if (!outcome) std::abort();
    // The tool's answer must be the JSON alternative of the variant; std::get throws on any other.
    // Its size is reported as the "listed" counter.
    listed = std::get<nlohmann::ordered_json>(*outcome).size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListConnectionsTool)->Arg(16000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The peer: the file parsed and every connection not hidden (by its own or its parent's
// access) listed, with nlohmann::json alone.
void BM_PlainJsonListing(benchmark::State& state) {
  DataDir data(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Opened and read inside the loop, so each iteration pays for the file read and the parse as
    // well as the listing.
    std::ifstream in(data.dir / "connections.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::json::parse(text.str());
    // The map holds pointers into doc, which stays unchanged for the whole iteration. If an id
    // occurred twice, the first entry would win.
    std::unordered_map<std::string, const nlohmann::json*> by_id;
    for (const auto& c : doc["connections"]) by_id.try_emplace(c["id"].get<std::string>(), &c);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : doc["connections"]) {
      const nlohmann::json* at = &c;
      // Climbs until a connection states its own access, has no parent, or names a parent that is
      // not in the file. Connection 34 climbs to 30, finds "hidden" and is skipped; 27 climbs to
      // 20 and is listed. If no access is found, the default "read" below keeps the connection
      // visible.
      while (!at->contains("mcpAccess") && at->contains("parentConnectionId")) {
        auto p = by_id.find((*at)["parentConnectionId"].get<std::string>());
        if (p == by_id.end()) break;
        at = p->second;
      }
      if (at->value("mcpAccess", "read") == "hidden") continue;
      out.push_back({{"id", c["id"]}, {"name", c["name"]}, {"host", c["host"]}, {"port", c["port"]}});
    }
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_PlainJsonListing)->Arg(16000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
