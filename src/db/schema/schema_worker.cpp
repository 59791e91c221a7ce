/*
 * Runs a connection's schema indexing as one coroutine fed by a bounded request channel.
 * spawn_worker builds the shared State, starts the loop in run and has a Preload sent to it.
 * preload fills the cache from the snapshot, lists the database live and queues tables that lack a
 * recent description, which run then works off through warm_table. Listings go to the schema
 * cache, to the SnapshotBuilder that flush_snapshot writes out, and to the interface as events.
 * State carries no lock, so the handle may flush it only after the loop task has ended.
 */
#include "db/schema/schema_worker.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "db/introspector.hpp"
#include "db/schema/events.hpp"
#include "logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db::schema {

namespace asio = boost::asio;
using introspector::SchemaIntrospector;

namespace {

const logging::Logger log("vellumdock_lib::db::schema::worker");

// With this many requests waiting, hint_table returns false, while kick_off and shutdown wait for
// room.
constexpr std::size_t channel_capacity = 64;
// Keeps a turn short, so a new hint waits behind at most three describes before the channel is
// read again.
constexpr std::size_t items_per_turn = 3;
constexpr auto flush_interval = std::chrono::milliseconds(500);
// 24 hours. A stored description of exactly this age still counts as fresh, because preload
// compares with <=.
constexpr std::uint64_t snapshot_max_age_ms = 86'400'000;

struct PriorityIntrospect {
  std::string schema;
  std::string table;
};
struct Preload {};
struct Shutdown {};
using WorkerRequest = std::variant<PriorityIntrospect, Preload, Shutdown>;

// Truncates to whole milliseconds, so 1999 microseconds gives 1. A negative span gives 0, since
// the unsigned cast would turn it into a huge number.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Everything the worker task owns. Held by the handle too, so that a shutdown that abandons a
// stuck step can still flush the snapshot once the task has ended.
struct State {
  State(app::AppHandlePtr app, std::string id, DatabaseConnection conn, std::shared_ptr<SchemaAccess> access,
        std::shared_ptr<cache::Cache> file_cache, WorkerOptions options)
      : app(std::move(app)),
        id(std::move(id)),
        conn(std::move(conn)),
        access(std::move(access)),
        file_cache(std::move(file_cache)),
        options(std::move(options)) {}

  // May be null; emit then drops the events and the rest of the work goes on.
  app::AppHandlePtr app;
  std::string id;
  DatabaseConnection conn;
  // Must be set and hold a cache: cache() dereferences both without a check.
  std::shared_ptr<SchemaAccess> access;
  // May be null: preload then behaves as a first run, and flush_snapshot takes its failure path.
  std::shared_ptr<cache::Cache> file_cache;
  WorkerOptions options;
  WorkQueue queue;
  // Zero until run derives it from the cache's description lifetime.
  std::chrono::steady_clock::duration stale_period{};
  MonotonicClock::time_point last_stale_check;
  SnapshotBuilder builder;
  IndexingPass pass;

  // Monotonic time drives ordering, debouncing and durations; wall time from now_ms is kept for
  // stamps that must still mean something after a restart.
  MonotonicClock::time_point now() const {
    return options.clocks.monotonic ? options.clocks.monotonic() : MonotonicClock::now();
  }
  std::uint64_t now_ms() const { return epoch_ms(options.clocks.wall ? options.clocks.wall() : WallClock::now()); }
  SchemaCache& cache() const { return *access->cache(); }
  void send(SchemaEvent event) const { emit(app, std::move(event)); }
};

// Half a duration: seconds halved, nanoseconds halved, plus half a second for odd seconds.
std::chrono::steady_clock::duration half_of(std::chrono::seconds ttl) {
  using namespace std::chrono;
  auto secs = ttl.count();
  // The integer division drops the odd second's half, which the next line adds back: 5 s gives 2 s
  // plus 500 ms, so 2.5 s.
  auto half = duration_cast<steady_clock::duration>(seconds(secs / 2));
  if (secs % 2 != 0) half += duration_cast<steady_clock::duration>(milliseconds(500));
  return half;
}

// Writes the builder's snapshot if it has unsaved changes. The caller must be the only one
// touching State, because changes made during the awaited save would be marked clean without
// having been written.
asio::awaitable<void> flush_snapshot(State& s) {
  if (!s.builder.dirty) co_return;
  s.builder.snapshot.indexed_at = s.now_ms();
  // Starts as an error, so a missing file cache reaches the same branch as a failed write.
  Result<void> saved = std::unexpected(AppError(types::IoError::other("no cache directory")));
  if (s.file_cache) {
    auto saving = cache::save_schema_snapshot(*s.file_cache, s.id, s.builder.snapshot);
    saved = co_await std::move(saving);
  }
  // Only success clears dirty and moves last_flush. After a failure both stay as they were, so the
  // next turn of the loop tries again.
  if (saved) {
    s.builder.dirty = false;
    s.builder.last_flush = s.now();
  } else {
    log.warn("snapshot flush failed", {{"connection_id", s.id}, {"error", saved.error()}});
  }
}

// Turns a hint into a queue item that overtakes all background work, unless the description is
// already cached.
asio::awaitable<void> enqueue_priority(State& s, std::string schema, std::string table) {
  const std::string key = s.conn.cache_key(schema, table);
  auto cached = co_await s.cache().get_description(key);
  if (cached) {
    log.debug("priority introspect skipped — already cached",
              {{"connection_id", s.id}, {"schema", schema}, {"table", table}});
    co_return;
  }
  log.debug("priority introspect requested — queuing", {{"connection_id", s.id}, {"schema", schema}, {"table", table}});
  s.queue.push(WorkItem{std::move(schema), std::move(table), s.now(), Priority::UserRequested});
}

// Works in two stages: first what the snapshot holds, so the interface has something to show
// early, then the live listings, which correct it and decide what to describe. A failed schema
// listing ends the second stage but keeps everything loaded in the first.
asio::awaitable<void> preload(State& s) {
  log.info("preload starting", {{"connection_id", s.id}});
  std::optional<cache::SchemaSnapshot> snapshot;
  if (s.file_cache) {
    auto loading = cache::load_schema_snapshot(*s.file_cache, s.id);
    snapshot = co_await std::move(loading);
  }
  // Taken now, because the snapshot is moved into the builder below while this answer still
  // selects the events and the IndexStarted flag.
  const bool is_first_time = !snapshot;
  if (snapshot) {
    std::uint64_t tables = 0;
    for (const auto& [schema, list] : snapshot->tables_by_schema) tables += list.size();
    log.info("hydrating from snapshot", {{"connection_id", s.id},
                                         {"schemas", snapshot->schemas.size()},
                                         {"tables", tables},
                                         {"descriptions", snapshot->descriptions.size()}});
    // The cache is filled before any event goes out, so a listener that reads it in response finds
    // the data there.
    co_await s.cache().put_schemas(snapshot->schemas);
    for (const auto& [schema, list] : snapshot->tables_by_schema) co_await s.cache().put_tables(schema, list);
    for (const auto& [key, described] : snapshot->descriptions) {
      // Passes the original indexing time along, so the entry is not presented as newly described.
      co_await s.cache().put_description_from_snapshot(key, described.description, described.indexed_at);
    }
    s.send(SchemasReady{s.id, snapshot->schemas, SchemaEventSource::Snapshot});
    for (const auto& [schema, list] : snapshot->tables_by_schema) {
      s.send(TablesReady{s.id, schema, list, SchemaEventSource::Snapshot});
    }
    for (const auto& [key, described] : snapshot->descriptions) {
      s.send(TableDescReady{s.id, described.description.table.schema, described.description.table.name,
                            SchemaEventSource::Snapshot, described.description});
    }
    // The loaded snapshot becomes the base that later touches update; descriptions not renewed in
    // this session are therefore written back with the rest.
    s.builder.snapshot = std::move(*snapshot);
    // Backdated by a full interval, so the first live change can be flushed without waiting 500
    // ms.
    s.builder.last_flush = s.now() - flush_interval;
    s.builder.dirty = false;
  }

  auto listing = SchemaIntrospector::list_schemas(s.conn);
  auto schemas = co_await std::move(listing);
  if (!schemas) {
    log.warn("failed to list schemas during live preload", {{"connection_id", s.id}, {"error", schemas.error()}});
    s.send(IntrospectionError{s.id, std::nullopt, std::nullopt, schemas.error().display()});
    co_return;
  }
  // Must come before put_schemas: the comparison is with what the cache held, and after the put
  // there would be no difference left to find.
  const bool schemas_changed = co_await s.cache().diff_schemas(*schemas);
  s.builder.set_schemas(*schemas);
  co_await s.cache().put_schemas(*schemas);
  // A first run has sent no list yet and needs the full "ready" event. Later runs already sent the
  // snapshot's list, so they speak up only on a difference.
  if (is_first_time) {
    s.send(SchemasReady{s.id, *schemas, SchemaEventSource::Live});
  } else if (schemas_changed) {
    s.send(SchemasChanged{s.id, *schemas});
  }

  // Read once, so every table's age is measured against the same instant.
  const std::uint64_t now_ms = s.now_ms();
  std::uint64_t queued = 0;
  std::uint64_t live_tables = 0;
  for (const auto& schema : *schemas) {
    auto table_listing = SchemaIntrospector::list_tables(s.conn, schema.name);
    auto tables = co_await std::move(table_listing);
    if (!tables) {
      log.warn("failed to list tables for schema",
               {{"connection_id", s.id}, {"schema", schema.name}, {"error", tables.error()}});
      s.send(IntrospectionError{s.id, schema.name, std::nullopt, tables.error().display()});
      // One unreadable schema does not stop the others; its tables from the snapshot stay in the
      // cache and the builder.
      continue;
    }
    live_tables += tables->size();
    const bool tables_changed = co_await s.cache().diff_tables(schema.name, *tables);
    s.builder.touch_tables(schema.name, *tables);
    co_await s.cache().put_tables(schema.name, *tables);
    if (is_first_time) {
      s.send(TablesReady{s.id, schema.name, *tables, SchemaEventSource::Live});
    } else if (tables_changed) {
      s.send(TablesChanged{s.id, schema.name, *tables});
    }
    for (const auto& table : *tables) {
      const std::string key = s.conn.cache_key(schema.name, table.name);
      const auto& stored = s.builder.snapshot.descriptions;
      auto it = stored.find(key);
      if (it != stored.end()) {
        // A stamp later than now, as after the clock was set back, counts as age 0; the unsigned
        // subtraction would otherwise wrap and make the entry look ancient.
        const std::uint64_t age = it->second.indexed_at > now_ms ? 0 : now_ms - it->second.indexed_at;
        if (age <= snapshot_max_age_ms) continue;
      }
      s.queue.push(WorkItem{schema.name, table.name, s.now(), Priority::Background});
      ++queued;
    }
  }
  log.info(fmt::format("preload complete — queued {} of {} tables (rest are fresh)", queued, live_tables),
           {{"connection_id", s.id},
            {"schemas", schemas->size()},
            {"live_tables", live_tables},
            {"queued", queued},
            {"is_first_time", is_first_time}});
  // With 12 live tables of which 9 are fresh, queued is 3 and the pass starts with a total of 3.
  // If all are fresh, no pass starts and no IndexStarted is sent.
  if (queued > 0) {
    s.pass = IndexingPass{};
    s.pass.started_at = s.now();
    s.pass.total = queued;
    s.pass.active = true;
    s.send(IndexStarted{s.id, is_first_time, queued});
  }
}

// Describes one table and then asks for its definition. The result reflects the description alone;
// a failed definition is logged and sends no event.
asio::awaitable<bool> warm_table(State& s, const WorkItem& item) {
  const std::string key = s.conn.cache_key(item.schema, item.table);
  // Removes what is cached under this key first, so the describe below is not answered from the
  // old entry.
  co_await s.cache().invalidate_table(key);
  const auto started = s.now();
  auto describing = s.access->describe_table(s.conn, item.schema, item.table);
  auto described = co_await std::move(describing);
  const bool ok = described.has_value();
  if (ok) {
    log.debug("described table", {{"connection_id", s.id},
                                  {"schema", item.schema},
                                  {"table", item.table},
                                  {"columns", described->columns.size()},
                                  {"elapsed_ms", whole_ms(s.now() - started)}});
    // The builder gets its copy before the event takes the description by move; swapping the two
    // would store a moved-from value.
    s.builder.touch_description(key, *described, s.now_ms());
    s.send(TableDescReady{s.id, item.schema, item.table, SchemaEventSource::Live, std::move(*described)});
  } else {
    log.warn("background describe_table failed",
             {{"connection_id", s.id}, {"schema", item.schema}, {"table", item.table}, {"error", described.error()}});
    s.send(IntrospectionError{s.id, item.schema, item.table, described.error().display()});
  }
  auto defining = s.access->get_object_definition(s.conn, item.schema, item.table);
  auto definition = co_await std::move(defining);
  if (!definition) {
    log.warn("background get_object_definition failed",
             {{"connection_id", s.id}, {"schema", item.schema}, {"table", item.table}, {"error", definition.error()}});
  }
  co_return ok;
}

// Lists again only what the cache no longer returns. A failed listing sends no event and is left
// for a later check.
asio::awaitable<void> refresh_stale(State& s) {
  auto cached_schemas = co_await s.cache().get_schemas();
  if (!cached_schemas) {
    log.debug("refreshing stale schema list", {{"connection_id", s.id}});
    auto listing = SchemaIntrospector::list_schemas(s.conn);
    auto schemas = co_await std::move(listing);
    if (schemas) {
      // Compare before storing, as in preload.
      const bool changed = co_await s.cache().diff_schemas(*schemas);
      co_await s.cache().put_schemas(*schemas);
      s.builder.set_schemas(*schemas);
      if (changed) {
        log.info("schema list changed", {{"connection_id", s.id}});
        s.send(SchemasChanged{s.id, std::move(*schemas)});
      }
    }
  }
  auto names = co_await s.cache().get_cached_schema_names();
  for (const auto& schema : names) {
    // The name is still known but its list is not returned, which marks the schema as due for a
    // new listing.
    if (co_await s.cache().get_tables(schema)) continue;
    log.debug("refreshing stale table list", {{"connection_id", s.id}, {"schema", schema}});
    auto listing = SchemaIntrospector::list_tables(s.conn, schema);
    auto tables = co_await std::move(listing);
    if (!tables) continue;
    const bool changed = co_await s.cache().diff_tables(schema, *tables);
    co_await s.cache().put_tables(schema, *tables);
    s.builder.touch_tables(schema, *tables);
    if (!changed) continue;
    log.info("table list changed", {{"connection_id", s.id}, {"schema", schema}});
    s.send(TablesChanged{s.id, schema, *tables});
    for (const auto& table : *tables) {
      // Only tables without a cached description are queued. They count towards a pass that is
      // still open; after it has closed they are warmed without progress events.
      if (co_await s.cache().get_description(s.conn.cache_key(schema, table.name))) continue;
      s.queue.push(WorkItem{schema, table.name, s.now(), Priority::Background});
    }
  }
}

// Handles one request; false when the worker is to end (after its flush).
asio::awaitable<bool> handle(State& s, WorkerRequest request) {
  if (auto* hint = std::get_if<PriorityIntrospect>(&request)) {
    co_await enqueue_priority(s, std::move(hint->schema), std::move(hint->table));
    co_return true;
  }
  if (std::holds_alternative<Preload>(request)) {
    co_await preload(s);
    co_return true;
  }
  log.info("schema worker shutting down", {{"connection_id", s.id}});
  co_await flush_snapshot(s);
  co_return false;
}

// Takes the State pointer by value, so the coroutine itself keeps the state alive even if the
// handle is destroyed first. It ends on a Shutdown request or when the channel closes, flushing in
// both cases.
asio::awaitable<void> run(std::shared_ptr<State> state, runtime::Receiver<WorkerRequest> rx) {
  State& s = *state;
  s.stale_period = half_of(s.cache().config().description_ttl);
  s.last_stale_check = s.now();
  s.builder = SnapshotBuilder::fresh(s.now());
  s.pass = IndexingPass{};
  s.pass.started_at = s.now();
  for (;;) {
    // 1. Drain what is waiting.
    for (;;) {
      auto next = rx.try_receive();
      // Leaves on an empty channel and on a closed one alike; closure is acted on in step 6.
      if (!next || !*next) break;
      if (!co_await handle(s, std::move(**next))) co_return;
    }
    // 2. Warm up to three items.
    for (std::size_t n = 0; n < items_per_turn; ++n) {
      auto item = s.queue.pop();
      if (!item) break;
      log.debug("warming table", {{"connection_id", s.id},
                                  {"schema", item->schema},
                                  {"table", item->table},
                                  {"priority", logging::Debug{std::string(priority_debug_text(item->priority))}},
                                  {"queue_remaining", s.queue.size()}});
      const bool ok = co_await warm_table(s, *item);
      // Failed describes do not count. Hinted tables do while the pass is open, so completed can
      // exceed total: a fourth success on a total of 3 is reported as 4 of 4.
      if (ok && s.pass.active && !s.pass.complete) {
        if (s.pass.completed < std::numeric_limits<std::uint64_t>::max()) ++s.pass.completed;
        if (s.pass.completed > s.pass.last_reported || s.pass.completed >= s.pass.total) {
          s.pass.last_reported = s.pass.completed;
          s.send(IndexProgress{s.id, s.pass.completed, std::max(s.pass.total, s.pass.completed),
                               ProgressDescription{item->schema, item->table}});
        }
      }
    }
    // 3. Close the pass.
    if (s.pass.active && !s.pass.complete && s.queue.empty()) {
      // Ends on an empty queue rather than on completed reaching total, since a failed describe
      // never raises completed and the pass would stay open.
      s.pass.complete = true;
      s.send(IndexComplete{s.id, whole_ms(s.now() - s.pass.started_at), std::max(s.pass.completed, s.pass.total)});
    }
    // 4. Flush, debounced.
    if (s.builder.dirty && s.now() - s.builder.last_flush >= flush_interval) co_await flush_snapshot(s);
    // 5. Staleness.
    if (s.now() - s.last_stale_check > s.stale_period) {
      log.debug("running staleness refresh", {{"connection_id", s.id}});
      // Set before the refresh, so the next period runs from its start and not from its end.
      s.last_stale_check = s.now();
      co_await refresh_stale(s);
    }
    // 6. Wait for the next request.
    std::optional<WorkerRequest> request;
    bool closed = false;
    // Sleeps only when there is nothing to warm; with work queued it just polls, so warming goes
    // on. A timeout leaves request empty and starts another turn, which gives the flush and
    // staleness steps their chance on an idle connection.
    if (s.queue.empty()) {
      auto received = co_await rx.receive_for(s.options.idle_wait);
      if (received) {
        request = std::move(*received);
      } else {
        closed = received.error().kind == runtime::ErrorKind::Closed;
      }
    } else {
      auto next = rx.try_receive();
      if (!next) {
        closed = true;
      } else if (*next) {
        request = std::move(**next);
      }
    }
    if (closed) {
      log.info("schema worker channel closed — connection dropped", {{"connection_id", s.id}});
      co_await flush_snapshot(s);
      co_return;
    }
    if (request && !co_await handle(s, std::move(*request))) co_return;
  }
}

class BackgroundSchemaWorker final : public SchemaWorker {
 public:
  BackgroundSchemaWorker(std::shared_ptr<State> state, runtime::Sender<WorkerRequest> tx,
                         runtime::JoinHandle<void> task)
      : state_(std::move(state)), tx_(std::move(tx)), task_(std::move(task)) {}

  // Waits up to three grace periods: for the request to be sent, for the task to end, and for it
  // to end after cancelling. With the default of 2 s that is 6 s, plus the final flush.
  asio::awaitable<void> shutdown() override {
    log.info("schema worker shutdown requested");
    const auto grace = state_->options.shutdown_grace;
    // The send can wait as well, when the channel is full and the worker is stuck. Its outcome is
    // ignored because the join below tells whether the worker stopped.
    auto sending = runtime::with_timeout(grace, tx_.send(Shutdown{}));
    (void)co_await std::move(sending);
    auto joining = runtime::with_timeout(grace, task_.join());
    auto joined = co_await std::move(joining);
    if (joined) co_return;
    // A step is stuck (a describe on a dead link): cancel it; its single-flight claim is released
    // by its guard as the step unwinds. Then flush what the worker learnt.
    log.warn("schema worker did not stop in time; abandoning its current step", {{"connection_id", state_->id}});
    task_.abort();
    auto aborting = runtime::with_timeout(grace, task_.join());
    auto aborted = co_await std::move(aborting);
    if (!aborted) {
      log.warn("schema worker step did not end after cancelling; leaving it", {{"connection_id", state_->id}});
      // The task may still be using State, so flushing here would race with it.
      co_return;
    }
    co_await flush_snapshot(*state_);
  }

  bool hint_table(std::string schema, std::string table) override {
    return tx_.try_send(PriorityIntrospect{std::move(schema), std::move(table)}).has_value();
  }

 private:
  // Shared with the running task; apart from options and id, it is touched here only once that
  // task has ended.
  std::shared_ptr<State> state_;
  runtime::Sender<WorkerRequest> tx_;
  runtime::JoinHandle<void> task_;
};

// A task of its own, because spawn_worker is no coroutine and cannot await the send. Its sender
// copy goes when it finishes, leaving the handle's as the one that keeps the channel open.
asio::awaitable<void> kick_off(runtime::Sender<WorkerRequest> tx) { (void)co_await tx.send(Preload{}); }

}  // namespace

std::string_view priority_debug_text(Priority priority) {
  return priority == Priority::Background ? "Background" : "UserRequested";
}

bool operator<(const WorkItem& a, const WorkItem& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  // The heap pops its greatest item, so the comparison is reversed to serve equal priorities in
  // order of arrival.
  return a.enqueued_at > b.enqueued_at;  // earlier is greater
}

std::optional<WorkItem> WorkQueue::pop() {
  if (heap_.empty()) return std::nullopt;
  // Copied because top() gives only const access, and pop() destroys the element.
  WorkItem top = heap_.top();
  heap_.pop();
  return top;
}

SnapshotBuilder SnapshotBuilder::fresh(MonotonicClock::time_point now) {
  SnapshotBuilder b;
  // Lets the first change be flushed at once: now minus last_flush is already the full 500 ms.
  b.last_flush = now - flush_interval;
  return b;
}

// Replaces the schema's whole list, so dropped tables vanish from it; their stored descriptions
// are not removed here.
void SnapshotBuilder::touch_tables(std::string schema, std::vector<TableInfo> tables) {
  snapshot.tables_by_schema.insert_or_assign(std::move(schema), std::move(tables));
  dirty = true;
}

void SnapshotBuilder::touch_description(std::string key, TableDescription description, std::uint64_t now_ms) {
  // The stamp is what preload later compares with the maximum age to decide whether the table must
  // be described again.
  snapshot.descriptions.insert_or_assign(std::move(key), cache::DescribedTable{now_ms, std::move(description)});
  dirty = true;
}

void SnapshotBuilder::set_schemas(std::vector<SchemaInfo> schemas) {
  snapshot.schemas = std::move(schemas);
  dirty = true;
}

std::unique_ptr<SchemaWorker> spawn_worker(app::AppHandlePtr app, std::string connection_id, DatabaseConnection conn,
                                           std::shared_ptr<SchemaAccess> access,
                                           std::shared_ptr<cache::Cache> file_cache, WorkerOptions options) {
  auto [tx, rx] = runtime::make_channel<WorkerRequest>(channel_capacity);
  // connection_id is copied, not moved, because the log line below still needs it.
  auto state = std::make_shared<State>(std::move(app), connection_id, std::move(conn), std::move(access),
                                       std::move(file_cache), std::move(options));
  (void)runtime::spawn(kick_off(tx));
  // The loop gets a copy of the state pointer and the only receiver; once run ends, sends from the
  // handle can no longer be taken up.
  auto task = runtime::spawn(run(state, std::move(rx)));
  log.info("schema worker spawned", {{"connection_id", connection_id}});
  return std::make_unique<BackgroundSchemaWorker>(std::move(state), std::move(tx), std::move(task));
}

}  // namespace vellumdock::db::schema
