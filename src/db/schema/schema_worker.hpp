#pragma once
// The background schema worker of one open connection: it loads the connection's snapshot file
// into its schema cache, lists schemas and tables live, describes the tables not yet known
// ("warming", three per turn, hints first), re-lists stale lists every half description lifetime,
// writes the snapshot back at most once per 500 ms and reports all of it as "schema_event".
//
//   auto worker = schema::spawn_worker(app, "c1", conn.clone(), access, file_cache);
//   worker->hint_table("public", "users");   // never waits; false when full (64) or ended
//   co_await worker->shutdown();              // bounded: see WorkerOptions::shutdown_grace
//
// The worker is one task on the runtime; it is reached only through its channel of 64 requests.
// Its state needs no lock; the schema cache, the access layer (single flight, rate limiter) and
// the file cache (per-path lock) are shared with other tasks. Failures of listings, describes and
// snapshot writes are logged and reported as events, never returned.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "cache/schemas.hpp"
#include "db/connection.hpp"
#include "db/schema/access.hpp"
#include "db/schema/cache.hpp"
#include "db/schema/worker.hpp"
#include <events.hpp>  // the ground's header

namespace vellumdock::db::schema {

enum class Priority : std::uint8_t { Background = 0, UserRequested = 2 };
// "Background" for 0, "UserRequested" for any other value.
std::string_view priority_debug_text(Priority priority);

struct WorkItem {
  std::string schema;
  std::string table;
  MonotonicClock::time_point enqueued_at;
  Priority priority = Priority::Background;
};
// Greater: higher priority, then earlier enqueued_at.
bool operator<(const WorkItem& a, const WorkItem& b);

// Max-heap of work items; duplicates are kept.
class WorkQueue {
 public:
  void push(WorkItem item) { heap_.push(std::move(item)); }
  std::optional<WorkItem> pop();
  std::size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }

 private:
  std::priority_queue<WorkItem> heap_;
};

struct IndexingPass {
  MonotonicClock::time_point started_at;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint64_t last_reported = 0;
  bool active = false;
  bool complete = false;
};

// The worker's copy of the snapshot file and whether it needs writing.
struct SnapshotBuilder {
  cache::SchemaSnapshot snapshot;
  MonotonicClock::time_point last_flush;  // the last successful flush
  bool dirty = false;

  // Empty, clean, last flush 500 ms before `now`.
  static SnapshotBuilder fresh(MonotonicClock::time_point now);
  void touch_tables(std::string schema, std::vector<TableInfo> tables);
  void touch_description(std::string key, TableDescription description, std::uint64_t now_ms);
  void set_schemas(std::vector<SchemaInfo> schemas);
};

struct WorkerOptions {
  CacheClocks clocks;  // empty functions read the real clocks
  // How long an idle worker waits for a request before its next turn.
  std::chrono::steady_clock::duration idle_wait = std::chrono::seconds(5);
  // shutdown waits this long for the stop request to be taken and again for the worker to end;
  // a step still running then is abandoned (cancelled), and the snapshot flushed in its stead.
  std::chrono::steady_clock::duration shutdown_grace = std::chrono::seconds(2);
};

// Starts the worker and its kick-off task (which queues the preload) and logs "schema worker
// spawned". Without an application handle the worker works the same and emits nothing.
std::unique_ptr<SchemaWorker> spawn_worker(app::AppHandlePtr app, std::string connection_id,
                                           DatabaseConnection conn, std::shared_ptr<SchemaAccess> access,
                                           std::shared_ptr<cache::Cache> file_cache, WorkerOptions options = {});

}  // namespace vellumdock::db::schema
