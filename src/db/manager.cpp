/*
 * Keeps the registry of open database connections: for each id a driver handle, its schema cache
 * and access layer, and the worker, health watcher and SSH tunnel that serve it. Connect and
 * reconnect share the same path: open_route picks the address, open_driver opens the pool, and the
 * result goes into the registry under the write lock while the old parts are closed after the lock
 * is released. Look-ups copy or clone what they need under the read lock, so no catalogue read or
 * ping runs with the lock held. Generation and incarnation numbers let slow operations notice that
 * the entry they started from has changed. The object has to be owned by a shared_ptr, because
 * long operations and background tasks hold on to it.
 */
#include "db/manager.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "db/connection_settings.hpp"
#include "db/health_watcher.hpp"
#include "db/introspector.hpp"
#include "db/log_emitter.hpp"
#include "db/schema/access.hpp"
#include "db/schema/cache.hpp"
#include "db/schema/schema_worker.hpp"
#include "db/storage.hpp"
#include "logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "tunnel/ssh.hpp"

namespace vellumdock::db::manager {

namespace asio = boost::asio;
using health::ConnectionHealth;
using health::HealthState;
using health_watcher::HealthWatcher;
using health_watcher::HealthWatcherSettings;

namespace {

const logging::Logger log("vellumdock_lib::db::manager");

// Replaces the database host once traffic goes through a tunnel's local port.
constexpr std::string_view loopback = "127.0.0.1";

// ── Built-in services ──────────────────────────────────────────────────────────────────────

// Live catalogue reads: the catalogue reader of the connection's engine.
class IntrospectorCatalogReader final : public schema::CatalogReader {
 public:
  asio::awaitable<Result<std::vector<types::SchemaInfo>>> list_schemas(const DatabaseConnection& conn) const override {
    return introspector::SchemaIntrospector::list_schemas(conn);
  }
  asio::awaitable<Result<std::vector<types::TableInfo>>> list_tables(const DatabaseConnection& conn,
                                                                     std::string_view schema) const override {
    return introspector::SchemaIntrospector::list_tables(conn, schema);
  }
  asio::awaitable<Result<types::TableDescription>> describe_table(const DatabaseConnection& conn,
                                                                  std::string_view schema,
                                                                  std::string_view table) const override {
    return introspector::SchemaIntrospector::describe_table(conn, schema, table);
  }
};

// std::hash mixed with a key drawn once per process: the iteration order differs between runs.
struct SeededHash {
  // The function-local static is initialised once, even with several threads, so the value stays
  // the same for the life of the process; a changing seed would make stored keys unfindable. Two
  // 32-bit draws fill the low and the high half of the 64 bits.
  static std::size_t seed() {
    static const std::size_t value =
        std::random_device{}() | (static_cast<std::size_t>(std::random_device{}()) << 32);
    return value;
  }
  // Multiplying by an odd number modulo 2^64 and xoring in a right shift are both reversible, so
  // this adds no collisions to those of std::hash. The shift brings high bits down to the low
  // ones.
  std::size_t operator()(const std::string& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key) ^ seed();
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
  }
};

// Reads the saved list through run_blocking, so file access does not hold up the coroutine's
// executor. Since a failed read looks like an empty list, resolve_connection then answers "not
// found" and connect falls back to the default MCP access.
asio::awaitable<std::vector<types::SavedConnection>> saved_connections() {
  auto loading = runtime::run_blocking([] { return storage::load_saved_connections(); });
  auto saved = co_await std::move(loading);
  if (!saved) co_return std::vector<types::SavedConnection>{};  // unreadable counts as empty
  co_return std::move(*saved);
}

// The pointer refers into `saved`, so it is valid only while that vector lives unchanged. Null
// means no match; with duplicate ids the first record wins.
const types::SavedConnection* find_saved(const std::vector<types::SavedConnection>& saved, const std::string& id) {
  auto it = std::find_if(saved.begin(), saved.end(), [&](const auto& s) { return s.id == id; });
  return it == saved.end() ? nullptr : &*it;
}

}  // namespace

// The manager reaches caches, access layers, schema workers and tunnels only through this table,
// so ManagerOptions can carry replacements for them. The database drivers are not part of it:
// open_driver names their classes directly.
ManagerServices built_in_services() {
  ManagerServices s;
  s.new_schema_cache = [](const SchemaCacheConfig& config) { return std::make_shared<schema::SchemaCache>(config); };
  s.new_schema_access = [](const std::shared_ptr<schema::SchemaCache>& cache) {
    return std::make_shared<schema::SchemaAccess>(cache, std::make_shared<IntrospectorCatalogReader>());
  };
  s.spawn_schema_worker = [](app::AppHandlePtr app, std::string id, DatabaseConnection conn,
                              std::shared_ptr<schema::SchemaAccess> access, std::shared_ptr<cache::Cache> cache) {
    return schema::spawn_worker(std::move(app), std::move(id), std::move(conn), std::move(access), std::move(cache));
  };
  s.open_tunnel = tunnel::ssh::open;
  return s;
}

// One open connection and everything that belongs to it.
struct ConnectionManager::ManagedConnection {
  // What list() returns. A reconnect rewrites its host, port and connected flag; a failed one only
  // clears the flag.
  ConnectionInfo info;
  DatabaseConnection connection;
  // Each reconnect works out its route again from these. If the rewritten address were stored
  // instead, a new tunnel would be told to forward to the local port of the old one.
  ConnectParams params;  // as the caller passed them, not the effective address
  // Cache and access layer outlive a reconnect: the new pool is opened with the same cache, so
  // descriptions already read stay usable.
  std::shared_ptr<schema::SchemaCache> schema_cache;
  std::shared_ptr<schema::SchemaAccess> schema_access;
  app::AppHandlePtr app_handle;
  QueryHooks hooks;
  // Null once shutdown_all_workers has taken it, so check before use.
  std::unique_ptr<SchemaWorker> schema_worker;
  // Copies must share one state: connect installs a copy here and afterwards moves its own copy to
  // Connected.
  ConnectionHealth health;
  std::optional<HealthWatcher> health_watcher;
  std::unique_ptr<SshTunnel> ssh_tunnel;  // only when this entry opened it
  // Lets disconnect find the children of a closed parent. An entry with a parent has no tunnel of
  // its own, because open_route looks at the parent first.
  std::optional<std::string> parent_connection_id;
  // New for every connect of the id: a reconnect swaps only into the entry it started from.
  std::uint64_t generation = 0;
  // New for every pool the entry gets (connect and each reconnect): tells a failure of the pool
  // in use from one of a pool already replaced.
  std::uint64_t incarnation = 0;
  // When the pool in use was installed: a failure seen before it was one of a replaced pool.
  std::chrono::steady_clock::time_point serving_since = std::chrono::steady_clock::now();
  // The host key the own tunnel saw at connect; a reconnect accepts only this key.
  std::optional<std::string> seen_host_key;
};

// Held by shared_ptr. Coroutines copy that pointer into a local before they take the lock, so the
// lock and the map outlive the guard even if the manager goes away in between; the local has to be
// declared before the guard.
struct ConnectionManager::Registry {
  runtime::RwLock lock;
  std::unordered_map<std::string, ManagedConnection, SeededHash> map;  // guarded by `lock`
  // One counter feeds both generation and incarnation, and the numbers are only compared for
  // equality. The first connect draws generation 1 and incarnation 2; a reconnect of that entry
  // then sets incarnation 3 and leaves generation 1.
  std::atomic<std::uint64_t> next_generation{1};
};

// How to reach the database, as open_route decided it. A rewritten address with a null `tunnel`
// means the forward belongs to the parent connection, which has to stay open.
struct ConnectionManager::Route {
  ConnectParams effective;            // host and port rewritten to the local end of a forward
  std::unique_ptr<SshTunnel> tunnel;  // the own tunnel, when one was opened
  std::optional<std::string> seen_host_key;
  std::optional<std::string> new_host_key;  // seen, and not the pinned one
};

// `error` goes back to the caller, while `health_text` is what the health state shows. `parent_id`
// is filled only when `tunnel` is false.
struct ConnectionManager::RouteFailure {
  AppError error;
  std::string health_text;
  bool tunnel = false;  // else the parent is not connected
  std::string parent_id;
};

ConnectionManager::ConnectionManager(std::shared_ptr<cache::Cache> cache, ManagerOptions options)
    : registry_(std::make_shared<Registry>()), cache_(std::move(cache)), options_(std::move(options)) {}

ConnectionManager::~ConnectionManager() = default;

// Shared ownership is required: connect, reconnect and disconnect call shared_from_this, which
// throws std::bad_weak_ptr on an object no shared_ptr owns.
std::shared_ptr<ConnectionManager> ConnectionManager::create(std::shared_ptr<cache::Cache> cache,
                                                             ManagerOptions options) {
  return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(cache), std::move(options)));
}

// Without an application handle the list is empty but not null, so statements run without being
// logged. A reconnect passes the same list on to the new handle.
QueryHooks ConnectionManager::build_hooks(const app::AppHandlePtr& app) {
  auto hooks = std::make_shared<std::vector<std::shared_ptr<QueryHook>>>();
  if (app) hooks->push_back(std::make_shared<SqlLogHook>(app));
  return hooks;
}

// ── Look-ups ───────────────────────────────────────────────────────────────────────────────

asio::awaitable<std::vector<ConnectionInfo>> ConnectionManager::list() const {
  auto registry = registry_;
  auto guard = co_await registry->lock.read();
  std::vector<ConnectionInfo> infos;
  infos.reserve(registry->map.size());
  // The order comes from the seeded hash map and can differ between runs; a caller that shows a
  // stable list has to sort it.
  for (const auto& [id, entry] : registry->map) infos.push_back(entry.info);
  co_return infos;
}

asio::awaitable<Result<DatabaseConnection>> ConnectionManager::get_connection(std::string id) const {
  // A free registry lock (the usual case) is taken without awaiting the lock's queue.
  if (auto quick = try_get_connection(id)) co_return std::move(*quick);
  auto registry = registry_;
  auto guard = co_await registry->lock.read();
  auto it = registry->map.find(id);
  if (it == registry->map.end()) co_return std::unexpected(AppError::ConnectionNotFound{std::move(id)});
  co_return it->second.connection.clone();
}

// Has three outcomes: nullopt says the lock is busy and nothing is known about the id, an error
// says the id is not registered, and a value is a clone. Do not treat nullopt as "not found";
// get_connection answers it by waiting for the lock.
std::optional<Result<DatabaseConnection>> ConnectionManager::try_get_connection(const std::string& id) const {
  auto guard = registry_->lock.try_read();
  if (!guard) return std::nullopt;
  auto it = registry_->map.find(id);
  if (it == registry_->map.end()) return Result<DatabaseConnection>(std::unexpected(AppError::ConnectionNotFound{id}));
  return Result<DatabaseConnection>(it->second.connection.clone());
}

// Gives a better error than get_connection: an id that is saved but not open becomes
// ConnectionNotConnected with the saved name, and only an id that is in neither place stays
// ConnectionNotFound. The saved list is read only after a miss.
asio::awaitable<Result<DatabaseConnection>> ConnectionManager::resolve_connection(std::string id) const {
  auto looking = get_connection(id);
  Result<DatabaseConnection> found = co_await std::move(looking);
  if (found || !found.error().get_if<AppError::ConnectionNotFound>()) co_return found;
  auto listed = co_await saved_connections();
  if (const auto* record = find_saved(listed, id)) {
    co_return std::unexpected(AppError::ConnectionNotConnected{record->name});
  }
  co_return std::unexpected(AppError::ConnectionNotFound{std::move(id)});
}

// Takes the handle and the access layer under one lock, so both come from the same entry. Two
// separate look-ups could straddle a connect that replaces it.
asio::awaitable<Result<std::pair<DatabaseConnection, std::shared_ptr<schema::SchemaAccess>>>>
ConnectionManager::get_conn_and_access(std::string id) const {
  auto registry = registry_;
  auto guard = co_await registry->lock.read();
  auto it = registry->map.find(id);
  if (it == registry->map.end()) co_return std::unexpected(AppError::ConnectionNotFound{std::move(id)});
  co_return std::pair{it->second.connection.clone(), it->second.schema_access};
}

// Only an absent schema falls back to the connection's default; an empty string counts as given
// and is passed on as it is.
std::string ConnectionManager::default_schema(const DatabaseConnection& conn, std::optional<std::string> schema) {
  return schema ? std::move(*schema) : conn.default_schema();
}

asio::awaitable<Result<std::vector<types::SchemaInfo>>> ConnectionManager::list_schemas(std::string id) const {
  auto lookup = get_conn_and_access(std::move(id));
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // These names refer into `found`, which stays in this coroutine's frame until the read below has
  // finished.
  auto& [conn, access] = *found;
  auto op = access->list_schemas(conn);
  co_return co_await std::move(op);
}

namespace {

// What a catalogue operation works on: the entry's handle and access layer, and its schema.
struct CatalogueEntry {
  DatabaseConnection conn;
  std::shared_ptr<schema::SchemaAccess> access;
  std::string schema;
};

// The common first step of the per-schema operations. It holds a reference to the manager across
// an await, so callers await it from a member function while the manager is alive.
asio::awaitable<Result<CatalogueEntry>> catalogue_entry(const ConnectionManager& manager, std::string id,
                                                        std::optional<std::string> schema) {
  auto lookup = manager.get_conn_and_access(std::move(id));
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Has to come before the next line, which moves the connection out of `found`.
  std::string name = ConnectionManager::default_schema(found->first, std::move(schema));
  co_return CatalogueEntry{std::move(found->first), std::move(found->second), std::move(name)};
}

}  // namespace

asio::awaitable<Result<std::vector<types::TableInfo>>> ConnectionManager::list_tables(
    std::string id, std::optional<std::string> schema) const {
  auto lookup = catalogue_entry(*this, std::move(id), std::move(schema));
  auto entry = co_await std::move(lookup);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // `entry` remains in this frame until the operation ends, so references to its connection and
  // schema stay valid throughout. The catalogue methods below rely on the same thing.
  auto op = entry->access->list_tables(entry->conn, entry->schema);
  co_return co_await std::move(op);
}

// Called after a query on a table failed. If the cache holds a description of that table it may be
// out of date, so it is dropped; nothing is read again here. With no cache or no cached
// description, there is nothing to heal and the call has no effect. `log` is the caller's logger
// and hides the one of this file.
asio::awaitable<void> ConnectionManager::heal_after_failed_read(const logging::Logger& log, std::string id,
                                                                const DatabaseConnection& conn, std::string schema,
                                                                std::string table) const {
  const auto& cache = conn.schema_cache();
  if (!cache) co_return;
  const std::string key = conn.cache_key(schema, table);
  auto lookup = cache->get_description(key);
  if (!(co_await std::move(lookup)).has_value()) co_return;
  log.info("query failed with cached schema — invalidating to allow self-healing",
           {{"connection_id", id}, {"table", table}});
  auto drop = cache->invalidate_table(key);
  co_await std::move(drop);
}

// Compares the columns a read returned with the cached description and, if they differ, drops that
// description and reads the table again. `columns` is only a view: the caller must keep the
// strings alive until this coroutine has finished.
asio::awaitable<void> ConnectionManager::heal_after_read(const logging::Logger& log, std::string id,
                                                         const DatabaseConnection& conn, std::string schema,
                                                         std::string table, std::span<const std::string> columns) const {
  const auto& cache = conn.schema_cache();
  if (!cache) co_return;
  const std::string key = conn.cache_key(schema, table);
  auto check = cache->description_columns_drifted(key, columns);
  if (!co_await std::move(check)) co_return;
  log.info("column drift detected — invalidating stale description", {{"connection_id", id}, {"table", table}});
  // The drop has to finish before the table is described again, because describe_table answers
  // from the cache when it holds the key and would return the stale description.
  auto drop = cache->invalidate_table(key);
  co_await std::move(drop);
  // Goes through the registry by id, so a connection closed in the meantime gives an error. The
  // result is discarded: healing is best effort and must not turn a successful read into a
  // failure.
  auto describe = describe_table(std::move(id), std::move(schema), std::move(table));
  (void)co_await std::move(describe);
}

asio::awaitable<void> ConnectionManager::heal_after_page(const logging::Logger& log, std::string id,
                                                         const DatabaseConnection& conn, std::string schema,
                                                         std::string table, const types::QueryResult& page) const {
  // A page without rows skips the drift check altogether.
  if (page.rows.empty()) co_return;
  // heal_after_read gets only a span over these names. Awaiting it here keeps the vector alive for
  // as long as it is needed.
  std::vector<std::string> names;
  names.reserve(page.columns.size());
  for (const auto& column : page.columns) names.push_back(column.name);
  auto heal = heal_after_read(log, std::move(id), conn, std::move(schema), std::move(table), names);
  co_await std::move(heal);
}

asio::awaitable<Result<types::TableDescription>> ConnectionManager::describe_table(std::string id,
                                                                                  std::optional<std::string> schema,
                                                                                  std::string table) const {
  auto lookup = catalogue_entry(*this, std::move(id), std::move(schema));
  auto entry = co_await std::move(lookup);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto op = entry->access->describe_table(entry->conn, entry->schema, table);
  co_return co_await std::move(op);
}

asio::awaitable<Result<types::TableStats>> ConnectionManager::get_table_stats(std::string id,
                                                                            std::optional<std::string> schema,
                                                                            std::string table) const {
  auto lookup = catalogue_entry(*this, std::move(id), std::move(schema));
  auto entry = co_await std::move(lookup);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto op = entry->access->get_table_stats_inner(entry->conn, entry->schema, table, true);
  co_return co_await std::move(op);
}

asio::awaitable<Result<types::ObjectDefinition>> ConnectionManager::get_object_definition(
    std::string id, std::optional<std::string> schema, std::string name) const {
  auto lookup = catalogue_entry(*this, std::move(id), std::move(schema));
  auto entry = co_await std::move(lookup);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto op = entry->access->get_object_definition(entry->conn, entry->schema, name);
  co_return co_await std::move(op);
}

namespace {

using KeyedDescription = std::pair<std::string, types::TableDescription>;

// One table of a schema graph, in a task of its own: its key and its description.
asio::awaitable<Result<KeyedDescription>> describe_for_graph(DatabaseConnection conn,
                                                             std::shared_ptr<schema::SchemaAccess> access,
                                                             std::string schema, std::string table) {
  // The parameters are taken by value because this runs as a task of its own, and must not depend
  // on the frame that spawned it. The key is built just as the caller builds it for the cache
  // look-up, so both fill the map alike.
  std::string key = conn.cache_key(schema, table);
  auto op = access->describe_table(conn, schema, table);
  auto description = co_await std::move(op);
  if (!description) co_return std::unexpected(std::move(description.error()));
  co_return KeyedDescription{std::move(key), std::move(*description)};
}

// Aborts the tasks of an abandoned graph; aborting a finished one does nothing.
struct AbortUnjoined {
  std::vector<runtime::JoinHandle<Result<KeyedDescription>>>& tasks;
  ~AbortUnjoined() {
    for (const auto& task : tasks) task.abort();
  }
};

}  // namespace

// Lists the objects, collects a description for each table and builds the graph from both. Of six
// listed objects with one view and two cached tables, three get a task. A table whose description
// fails is logged and missing from `descriptions`, but still passed on in the listing, so one bad
// table does not fail the whole graph.
asio::awaitable<Result<types::SchemaGraph>> ConnectionManager::get_schema_graph(
    std::string id, std::optional<std::string> schema) const {
  auto lookup = catalogue_entry(*this, std::move(id), std::move(schema));
  auto entry = co_await std::move(lookup);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  const DatabaseConnection& conn = entry->conn;
  auto listing = entry->access->list_tables(conn, entry->schema);
  auto tables = co_await std::move(listing);
  if (!tables) co_return std::unexpected(std::move(tables.error()));

  // Each table is described and keyed under the schema its entry names: a listing may report
  // another schema text than the one asked for (SQLite lists "main" for any). A description the
  // cache holds is taken at once (what describe_table would answer); the others get a task each.
  introspector::SchemaIntrospector::DescriptionMap descriptions;
  descriptions.reserve(tables->size());
  std::vector<runtime::JoinHandle<Result<KeyedDescription>>> tasks;
  // Declared after `tasks` so that it is destroyed first, while the handles still exist. It
  // matters when this coroutine ends early, for example while a join is pending; after a normal
  // run each task is already joined.
  AbortUnjoined abort_unjoined{tasks};
  const auto& cache = entry->access->cache();
  for (const auto& table : *tables) {
    // Other kinds, such as views, are not described but remain in the listing given to the graph
    // builder.
    if (table.object_kind != types::ObjectKind::Table) continue;
    std::string key = conn.cache_key(table.schema, table.name);
    auto looking = cache->get_description(key);
    auto cached = co_await std::move(looking);
    if (cached) {
      descriptions.insert_or_assign(std::move(key), std::move(*cached));
      continue;
    }
    // Each task gets its own clone of the handle and a share of the access layer. All are spawned
    // before the first join, so their reads can overlap.
    tasks.push_back(runtime::spawn_child(describe_for_graph(conn.clone(), entry->access, table.schema, table.name)));
  }
  for (auto& task : tasks) {
    auto joining = task.join();
    auto outcome = co_await std::move(joining);
    // There are two levels of failure: the outer result tells whether the task itself completed,
    // the inner one whether the description could be read.
    if (!outcome) {
      log.warn("graph: describe_table task panicked", {{"error", outcome.error().message}});
    } else if (!*outcome) {
      log.warn("graph: describe_table failed", {{"error", outcome->error()}});
    } else {
      descriptions.insert_or_assign(std::move((*outcome)->first), std::move((*outcome)->second));
    }
  }
  // The builder must form its keys with the same function that filled `descriptions`, or its
  // look-ups would miss.
  const auto key = [&conn](std::string_view s, std::string_view t) { return conn.cache_key(s, t); };
  co_return introspector::SchemaIntrospector::build_schema_graph_from_descriptions(conn.dialect(), *tables,
                                                                                   descriptions, key);
}

asio::awaitable<std::optional<ConnectionHealth>> ConnectionManager::health_of(std::string id) const {
  auto registry = registry_;
  auto guard = co_await registry->lock.read();
  auto it = registry->map.find(id);
  if (it == registry->map.end()) co_return std::nullopt;
  co_return it->second.health;
}

// ── Steps shared by connect and reconnect ──────────────────────────────────────────────────

asio::awaitable<std::expected<ConnectionManager::Route, ConnectionManager::RouteFailure>>
ConnectionManager::open_route(const ConnectParams& params, std::optional<std::string> pinned_host_key,
                              bool trust_new_host_key, const std::vector<types::SavedConnection>* saved) const {
  // Begins as the direct route with the caller's host and port; the branches below change it only
  // when a forward is used.
  Route route{params, nullptr, std::nullopt, std::nullopt};
  // A parent takes precedence: when it is set, the connection's own tunnel settings are not used.
  if (params.parentConnectionId) {
    const std::string& parent_id = *params.parentConnectionId;
    bool registered = false;
    {
      // The inner scope releases the lock before the saved list may have to be read from disk.
      auto registry = registry_;
      auto guard = co_await registry->lock.read();
      if (auto it = registry->map.find(parent_id); it != registry->map.end()) {
        registered = true;
        // An open parent without a tunnel leaves the address unchanged, so the child connects
        // directly.
        if (const auto& tunnel = it->second.ssh_tunnel) {
          route.effective.host = loopback;
          route.effective.port = tunnel->local_port();
        }
      }
    }
    if (registered) co_return route;
    // Declared outside the branch because `saved`, and later `parent`, point into it. Connect
    // passes the list it has already read; reconnect passes null, so the file is read only if the
    // parent is not open.
    std::vector<types::SavedConnection> read;
    if (saved == nullptr) {
      read = co_await saved_connections();
      saved = &read;
    }
    const auto* parent = find_saved(*saved, parent_id);
    // The parent is saved with a tunnel but is not open, so there is no forward to use. Going on
    // would connect directly and bypass the tunnel, hence the error.
    if (parent != nullptr && parent->sshTunnel) {
      co_return std::unexpected(RouteFailure{AppError::ConnectionNotConnected{parent->name},
                                             fmt::format("Parent '{}' must be connected first", parent->name), false,
                                             parent_id});
    }
    co_return route;  // no saved parent, or one without a tunnel: direct
  }
  if (!params.sshTunnel) co_return route;

  OpenTunnelArgs args{params.sshPassword, params.sshPassphrase, *params.sshTunnel, params.host, params.port,
                      trust_new_host_key};
  // Overrides the fingerprint in this copy of the configuration only. Connect passes none and so
  // keeps the configured one; reconnect passes the key seen at connect.
  if (pinned_host_key) args.config.hostKeyFingerprint = std::move(pinned_host_key);
  // Copied now because `args` is moved into the call, and the comparison after the open still
  // needs it.
  const auto pinned = args.config.hostKeyFingerprint;
  auto opening = options_.services.open_tunnel(std::move(args));
  auto tunnel = co_await std::move(opening);
  if (!tunnel) {
    std::string text = tunnel.error().user_message();
    co_return std::unexpected(RouteFailure{std::move(tunnel.error()), std::move(text), true, {}});
  }
  route.seen_host_key = (*tunnel)->host_key_fingerprint();
  // With no pinned key and K seen, K is reported as new; with K pinned and K seen, nothing is.
  if (pinned != route.seen_host_key) route.new_host_key = route.seen_host_key;
  // From here on the driver talks to the local end: a target of db:5432 with local port 40123
  // becomes loopback and 40123.
  route.effective.host = loopback;
  route.effective.port = (*tunnel)->local_port();
  route.tunnel = std::move(*tunnel);
  co_return route;
}

// Waits for the pool at most the configured deadline. On a timeout it logs and returns normally,
// so a pool that hangs cannot block the teardown steps that follow.
asio::awaitable<void> ConnectionManager::close_bounded(const DatabaseConnection& conn) const {
  auto closing = runtime::with_timeout(options_.close_deadline, conn.close());
  if (!co_await std::move(closing)) {
    log.warn("connection pool did not close in time; leaving it to finish", {{"id", conn.connection_id()}});
  }
}

// Takes ownership and accepts null, so callers need not check whether a tunnel was opened. A
// timeout is ignored.
asio::awaitable<void> ConnectionManager::close_tunnel(std::unique_ptr<SshTunnel> tunnel) const {
  if (!tunnel) co_return;
  auto closing = runtime::with_timeout(options_.close_deadline, tunnel->close());
  (void)co_await std::move(closing);
}

// Tears down an entry that is already out of the registry. The order matters: the worker and the
// watcher stop before the pool they work with closes, and the tunnel goes last because the pool's
// traffic runs through it. Health is left to the caller.
asio::awaitable<void> ConnectionManager::drop_managed(ManagedConnection entry) const {
  if (entry.schema_worker) co_await entry.schema_worker->shutdown();
  if (entry.health_watcher) co_await entry.health_watcher->shutdown();
  co_await close_bounded(entry.connection);
  co_await close_tunnel(std::move(entry.ssh_tunnel));
}

// Ends an attempt that installed nothing. If the id is still open through another entry, the
// attempt repeats that entry's state and drops the error text: a second connect with a wrong
// password on a Connected id shows Connected again. Only an unregistered id is shown as
// Disconnected.
asio::awaitable<void> ConnectionManager::show_registered_state(const std::string& id, const ConnectionHealth& attempt,
                                                               std::optional<std::string> error_text) const {
  if (auto registered = co_await health_of(id)) {
    attempt.transition(registered->state());
  } else {
    attempt.transition(HealthState::Disconnected, std::move(error_text));
  }
}

// Clears only the flag and keeps the entry, so a later reconnect still finds its parameters. The
// generation check protects an entry that a newer connect of the same id has installed.
asio::awaitable<void> ConnectionManager::mark_not_connected(const std::string& id, std::uint64_t generation) const {
  auto registry = registry_;
  auto guard = co_await registry->lock.write();
  auto it = registry->map.find(id);
  if (it != registry->map.end() && it->second.generation == generation) it->second.info.connected = false;
}

// ── Connect ────────────────────────────────────────────────────────────────────────────────

asio::awaitable<Result<ConnectionInfo>> ConnectionManager::connect(std::string id, ConnectParams params,
                                                                   app::AppHandlePtr app) {
  // Keeps the manager alive across the awaits below, which use its members after resuming.
  auto self = shared_from_this();
  log.debug("opening connection", {{"id", id},
                                   {"host", params.host},
                                   {"port", params.port},
                                   {"database", params.database},
                                   {"user", params.user}});
  // Before any login goes out, the tunnel's included.
  if (auto bad = types::refuse_nul_secrets(params); !bad) co_return std::unexpected(std::move(bad.error()));
  // A health object for this attempt alone; an entry already open under the id keeps its own until
  // it is replaced.
  ConnectionHealth health(id, HealthState::Connecting, app);
  // Read once and used twice, for the parent look-up and for the MCP access.
  const auto saved = co_await saved_connections();

  auto routed = co_await open_route(params, std::nullopt, params.trustNewHostKey, &saved);
  if (!routed) {
    co_await show_registered_state(id, health, std::move(routed.error().health_text));
    co_return std::unexpected(std::move(routed.error().error));
  }
  Route route = std::move(*routed);

  // Each connect starts with an empty cache, so nothing read through an earlier connection of the
  // id, perhaps to another database, carries over.
  auto schema_cache = options_.services.new_schema_cache(SchemaCacheConfig{});
  QueryHooks hooks = build_hooks(app);
  auto opening = open_driver(route.effective, schema_cache);
  auto driver = co_await std::move(opening);
  if (!driver) {
    log.warn("connection failed", {{"id", id},
                                   {"host", route.effective.host},
                                   {"database", params.database},
                                   {"error", driver.error()}});
    // The state is shown before the tunnel is closed, since that can take up to the close
    // deadline.
    co_await show_registered_state(id, health, driver.error().user_message());
    co_await close_tunnel(std::move(route.tunnel));
    co_return std::unexpected(std::move(driver.error()));
  }
  DatabaseConnection conn(std::move(*driver), id, hooks);

  // The access MCP clients get: the saved connection's own or inherited one, else read.
  auto mcp_access = types::default_mcp_access;
  if (const auto* record = find_saved(saved, id)) mcp_access = connection_settings::resolve_mcp_access(*record, saved);
  ConnectionInfo info = types::open_connection_info(id, params, route.effective.host, route.effective.port,
                                                    route.new_host_key, mcp_access);

  auto schema_access = options_.services.new_schema_access(schema_cache);
  auto worker = options_.services.spawn_schema_worker(app, id, conn.clone(), schema_access, cache_);
  // The watcher lives inside the registry that the manager owns, so it gets a weak pointer; a
  // strong one would form a cycle and keep the manager alive.
  auto watcher =
      health_watcher::spawn_health_watcher(id, health, weak_from_this(), HealthWatcherSettings::from_params(params));
  // Copied before `params` is moved: the initialisers below run in order, and `.params` comes
  // before `.parent_connection_id`.
  auto parent = params.parentConnectionId;
  ManagedConnection entry{.info = info,
                          .connection = std::move(conn),
                          .params = std::move(params),
                          .schema_cache = std::move(schema_cache),
                          .schema_access = std::move(schema_access),
                          .app_handle = std::move(app),
                          .hooks = std::move(hooks),
                          .schema_worker = std::move(worker),
                          .health = health,
                          .health_watcher = std::move(watcher),
                          .ssh_tunnel = std::move(route.tunnel),
                          .parent_connection_id = std::move(parent),
                          .generation = registry_->next_generation.fetch_add(1),
                          .incarnation = registry_->next_generation.fetch_add(1),
                          .seen_host_key = std::move(route.seen_host_key)};

  std::optional<ManagedConnection> replaced;
  {
    auto registry = registry_;
    auto guard = co_await registry->lock.write();
    // An entry already there is moved out and erased first, because emplace does not overwrite an
    // existing key. Both steps and the insert happen under one write lock, so no reader sees the
    // id missing in between.
    if (auto it = registry->map.find(id); it != registry->map.end()) {
      replaced.emplace(std::move(it->second));
      registry->map.erase(it);
    }
    registry->map.emplace(id, std::move(entry));
  }
  // The old entry is closed outside the lock, as its shutdown may take several deadlines. New
  // look-ups already get the new connection.
  if (replaced) {
    log.debug("replacing existing connection", {{"id", id}});
    co_await drop_managed(std::move(*replaced));
  }
  // Announced last, so whoever reacts to Connected finds the entry in the registry.
  health.transition(HealthState::Connected);
  log.info("connected", {{"id", id}, {"host", info.host}, {"database", info.database}});
  co_return info;
}

// ── Reconnect ──────────────────────────────────────────────────────────────────────────────

asio::awaitable<Result<void>> ConnectionManager::reconnect(std::string id) {
  // An explicit request names no failed pool, so it replaces whichever pool is in use.
  return reconnect_serving(std::move(id), std::nullopt);
}

// Opens a new pool beside the old one, swaps it into the entry and only then closes the old one;
// if opening fails, the entry keeps its old members and is marked as not connected. `serving`
// names the pool whose failure caused the call: if it is 2 and the entry is already at 3, another
// reconnect has done the work and this one returns success.
asio::awaitable<Result<void>> ConnectionManager::reconnect_serving(std::string id,
                                                                   std::optional<std::uint64_t> serving) {
  auto self = shared_from_this();
  log.info("reconnect requested", {{"id", id}});

  // Clones of the entry's lasting members, taken under one look-up.
  struct Taken {
    ConnectionHealth health;
    ConnectParams params;
    std::shared_ptr<schema::SchemaCache> schema_cache;
    std::shared_ptr<schema::SchemaAccess> schema_access;
    app::AppHandlePtr app;
    QueryHooks hooks;
    std::uint64_t generation;
    std::optional<std::string> seen_host_key;
  };
  // Copies are taken so that the lock is not held while a tunnel and a pool are opened, which can
  // take long.
  std::optional<Taken> taken;
  {
    auto registry = registry_;
    auto guard = co_await registry->lock.read();
    if (auto it = registry->map.find(id); it != registry->map.end()) {
      const auto& e = it->second;
      taken.emplace(Taken{e.health, e.params, e.schema_cache, e.schema_access, e.app_handle, e.hooks, e.generation,
                          e.seen_host_key});
    }
  }
  if (!taken) co_return std::unexpected(AppError::ConnectionNotFound{std::move(id)});
  const ConnectionHealth& health = taken->health;

  // Lets one reconnect of this entry run at a time and is held until the function returns. The
  // wait can be long, which is why the entry is looked up again afterwards.
  auto guard = co_await health.acquire_reconnect_guard();
  // A connect of the id replaced the entry while this call waited, or (for a failure) another
  // reconnect already replaced the failed pool: the id is freshly open.
  {
    auto registry = registry_;
    auto read = co_await registry->lock.read();
    auto it = registry->map.find(id);
    // A changed generation means success, as the caller wanted an open connection and has one. An
    // entry that has vanished is not handled here but at the swap.
    if (it != registry->map.end() && it->second.generation != taken->generation) co_return Result<void>{};
    if (it != registry->map.end() && serving && it->second.incarnation != *serving) {
      log.debug("reconnect skipped; the failed pool was replaced already", {{"id", id}});
      co_return Result<void>{};
    }
  }
  health.transition(HealthState::Reconnecting);

  // A reconnect trusts only the host key the connect saw; a new key needs a new connect.
  auto routed = co_await open_route(taken->params, taken->seen_host_key, false, nullptr);
  if (!routed) {
    auto& failure = routed.error();
    if (failure.tunnel) {
      log.warn("reconnect failed: tunnel open", {{"id", id}, {"error", failure.error}});
    } else {
      log.warn("reconnect failed: parent not connected", {{"id", id}, {"parent", failure.parent_id}});
    }
    // Set directly, without show_registered_state: this health is the entry's own, not that of a
    // separate attempt.
    health.transition(HealthState::Disconnected, std::move(failure.health_text));
    co_await mark_not_connected(id, taken->generation);
    co_return std::unexpected(std::move(failure.error));
  }
  Route route = std::move(*routed);

  // Uses the entry's existing cache, unlike connect, which makes a new one.
  auto opening = open_driver(route.effective, taken->schema_cache);
  auto driver = co_await std::move(opening);
  if (!driver) {
    log.warn("reconnect failed: open driver", {{"id", id}, {"error", driver.error()}});
    health.transition(HealthState::Disconnected, driver.error().user_message());
    co_await close_tunnel(std::move(route.tunnel));
    co_await mark_not_connected(id, taken->generation);
    co_return std::unexpected(std::move(driver.error()));
  }
  DatabaseConnection conn(std::move(*driver), id, taken->hooks);
  // The worker and the watcher are started before the write lock is taken, so the lock covers
  // little more than the swaps.
  auto worker = options_.services.spawn_schema_worker(taken->app, id, conn.clone(), taken->schema_access, cache_);
  std::optional<HealthWatcher> watcher = health_watcher::spawn_health_watcher(
      id, health, weak_from_this(), HealthWatcherSettings::from_params(taken->params));
  std::unique_ptr<SshTunnel> tunnel = std::move(route.tunnel);

  // Done: the new members are installed. Gone: the id was disconnected in the meantime. Replaced:
  // a newer connect owns the id. In the last two cases the locals still hold the new members,
  // which are then closed.
  enum class Swap { Done, Gone, Replaced };
  Swap swap = Swap::Done;
  {
    auto registry = registry_;
    auto write = co_await registry->lock.write();
    auto it = registry->map.find(id);
    if (it == registry->map.end()) {
      swap = Swap::Gone;
    } else if (it->second.generation != taken->generation) {
      swap = Swap::Replaced;  // opened from older parameters than the entry's: not installed
    } else {
      auto& e = it->second;
      // Swapping rather than assigning leaves the old members in the locals, so they can be shut
      // down after the lock is released.
      std::swap(e.connection, conn);
      std::swap(e.schema_worker, worker);
      std::swap(e.ssh_tunnel, tunnel);
      std::swap(e.health_watcher, watcher);
      // Reconnects still queued for the replaced pool see a different number and stop.
      e.incarnation = registry->next_generation.fetch_add(1);
      // mark_unhealthy compares failure times with this, so late failures of the old pool are
      // ignored.
      e.serving_since = std::chrono::steady_clock::now();
      // The new tunnel's local port may differ from the old one, so the shown address is updated
      // as well.
      e.info.host = route.effective.host;
      e.info.port = route.effective.port;
      e.info.connected = true;
    }
  }

  if (swap == Swap::Done) {
    // `conn`, `worker`, `watcher` and `tunnel` now hold the replaced members.
    if (worker) co_await worker->shutdown();
    if (watcher) co_await watcher->shutdown();
    co_await close_bounded(conn);
    co_await close_tunnel(std::move(tunnel));
    health.transition(HealthState::Connected);
    log.info("reconnected", {{"id", id}});
    co_return Result<void>{};
  }

  co_await close_bounded(conn);
  if (worker) co_await worker->shutdown();
  if (watcher) co_await watcher->shutdown();
  co_await close_tunnel(std::move(tunnel));
  if (swap == Swap::Gone) {
    health.transition(HealthState::Disconnected);
    co_return std::unexpected(AppError::ConnectionNotFound{std::move(id)});
  }
  // The id is open through the newer connect, so this counts as success and the state shown is
  // that entry's.
  co_await show_registered_state(id, health, std::nullopt);
  co_return Result<void>{};
}

// ── Disconnect and teardown ────────────────────────────────────────────────────────────────

asio::awaitable<Result<void>> ConnectionManager::disconnect(std::string id) {
  auto self = shared_from_this();
  std::optional<ManagedConnection> removed;
  std::vector<std::string> children;
  {
    auto registry = registry_;
    auto guard = co_await registry->lock.write();
    if (auto it = registry->map.find(id); it != registry->map.end()) {
      removed.emplace(std::move(it->second));
      registry->map.erase(it);
      // Collected under the same lock that removed the parent, so the list matches that moment.
      // Only direct children are gathered; the recursion below reaches theirs.
      for (const auto& [child_id, entry] : registry->map) {
        if (entry.parent_connection_id == id) children.push_back(child_id);
      }
    }
  }
  if (!removed) co_return std::unexpected(AppError::ConnectionNotFound{std::move(id)});

  // Copied out because the entry is moved into drop_managed, while the transition has to follow
  // the teardown.
  ConnectionHealth health = removed->health;
  co_await drop_managed(std::move(*removed));
  removed.reset();
  health.transition(HealthState::Disconnected);
  log.info("disconnected", {{"id", id}});

  // Each call erases its entry before it looks for children, so even parents that refer to each
  // other in a circle come to an end. A child that cannot be disconnected, for example because it
  // is already gone, is logged and does not fail the parent's disconnect.
  for (const auto& child : children) {
    auto done = co_await disconnect(child);
    if (!done) log.warn("cascade disconnect failed", {{"child_id", child}, {"parent_id", id}, {"error", done.error()}});
  }
  co_return Result<void>{};
}

// Reports that a statement failed because its pool is broken, and starts at most one reconnect for
// it. `failed_at` is when the failure was seen: with a pool installed at second 10, one seen at
// second 9 belongs to its predecessor and is ignored.
asio::awaitable<void> ConnectionManager::mark_unhealthy(std::string id, std::string error_text,
                                                       std::chrono::steady_clock::time_point failed_at) {
  std::optional<std::uint64_t> serving;
  {
    // Under the lock no reconnect can install its pool between the look-up and the change: the
    // reconnect started serves the incarnation the failure was seen on.
    auto registry = registry_;
    // A read lock is enough, since the map is not changed and a reconnect needs the write lock for
    // its swap.
    auto guard = co_await registry->lock.read();
    auto it = registry->map.find(id);
    if (it == registry->map.end()) co_return;
    // Reported late, after a reconnect already replaced the pool that failed.
    if (failed_at < it->second.serving_since) {
      log.debug("failure of a replaced pool ignored", {{"id", id}});
      co_return;
    }
    // Several statements of one pool fail together: only the one whose call made the change
    // starts the reconnect.
    if (!it->second.health.transition_from(HealthState::Connecting, HealthState::Connected, HealthState::Unhealthy,
                                           std::move(error_text))) {
      co_return;
    }
    // Handed to reconnect_serving so that it can tell whether this pool is still the one in use.
    // The task itself is spawned after the lock is released.
    serving = it->second.incarnation;
  }
  (void)runtime::spawn([self = shared_from_this(), id = std::move(id), serving = *serving]() {
    return self->reconnect_serving(id, serving);
  });
}

// Returns at once. The task owns a reference to the manager, which therefore lives until the
// reconnect ends; its result is discarded, and an outcome shows only in the health state and the
// log.
void ConnectionManager::start_reconnect(std::string id) {
  (void)runtime::spawn([self = shared_from_this(), id = std::move(id)]() -> asio::awaitable<void> {
    (void)co_await self->reconnect(id);
  });
}

// Stops the schema workers but leaves the connections open and registered. Each worker is moved
// out under the lock and shut down after it is released; a later reconnect gives its entry a new
// worker.
asio::awaitable<void> ConnectionManager::shutdown_all_workers() {
  std::vector<std::unique_ptr<SchemaWorker>> workers;
  {
    auto registry = registry_;
    auto guard = co_await registry->lock.write();
    for (auto& [id, entry] : registry->map) {
      if (entry.schema_worker) workers.push_back(std::move(entry.schema_worker));
    }
  }
  for (auto& worker : workers) co_await worker->shutdown();
}

// ── Test, ping and hints ────────────────────────────────────────────────────────────────────

asio::awaitable<Result<TestConnectionResult>> ConnectionManager::test_connection(const ConnectParams& params) const {
  if (auto bad = types::refuse_nul_secrets(params); !bad) co_return std::unexpected(std::move(bad.error()));
  // Copied because the host and port are rewritten when a tunnel is used.
  ConnectParams copy = params;
  TestConnectionResult result;
  std::unique_ptr<SshTunnel> tunnel;
  if (copy.sshTunnel) {
    OpenTunnelArgs args{copy.sshPassword, copy.sshPassphrase, *copy.sshTunnel, copy.host, copy.port,
                        copy.trustNewHostKey};
    auto opening = options_.services.open_tunnel(std::move(args));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    tunnel = std::move(*opened);
    auto seen = tunnel->host_key_fingerprint();
    // Reports the seen key when it differs from the configured one, or when none is configured, so
    // that the caller can ask about it.
    if (copy.sshTunnel->hostKeyFingerprint != seen) result.newHostKeyFingerprint = std::move(seen);
    copy.host = loopback;
    copy.port = tunnel->local_port();
  }
  auto schema_cache = options_.services.new_schema_cache(SchemaCacheConfig{});
  auto opening = open_driver(copy, std::move(schema_cache));
  auto driver = co_await std::move(opening);
  if (!driver) co_return std::unexpected(std::move(driver.error()));  // drops the tunnel
  // An empty hook list keeps the test out of the activity log.
  const DatabaseConnection conn(std::move(*driver), std::string(), build_hooks(nullptr));
  co_await conn.close();
  // Comes after the pool's close, which still needs the tunnel.
  if (tunnel) co_await tunnel->close();
  co_return result;
}

// Works on a clone, so a slow server does not keep the registry locked during the ping.
asio::awaitable<Result<void>> ConnectionManager::ping(std::string id) const {
  auto looking = get_connection(std::move(id));
  auto found = co_await std::move(looking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto pinging = found->ping();
  co_return co_await std::move(pinging);
}

asio::awaitable<void> ConnectionManager::hint_table_navigation(std::string id, std::string schema,
                                                               std::string table) const {
  auto registry = registry_;
  auto guard = co_await registry->lock.read();
  auto it = registry->map.find(id);
  // Only a hint: an unknown id or an entry without a worker is silently ignored.
  if (it != registry->map.end() && it->second.schema_worker) {
    (void)it->second.schema_worker->hint_table(std::move(schema), std::move(table));
  }
}

// ── Driver open ────────────────────────────────────────────────────────────────────────────

namespace {
// Opens one engine and wraps it in the common DriverConnection type. `params` is a reference held
// across the await, so the caller must keep it alive until the result is there.
template <class Engine>
asio::awaitable<Result<DriverConnection>> open_engine(const types::ConnectParams& params,
                                                      std::shared_ptr<schema::SchemaCache> schema_cache) {
  auto opening = Engine::connect_with_cache(params, std::move(schema_cache));
  auto engine = co_await std::move(opening);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  co_return DriverConnection(std::move(*engine));
}
}  // namespace

// Not a coroutine itself: it picks the engine and returns that engine's awaitable. Both `params`
// and the choice of driver come from the caller, which must await the result while `params` still
// exists.
asio::awaitable<Result<DriverConnection>> ConnectionManager::open_driver(
    const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache) {
  switch (params.driver) {
    case schema::DatabaseEngine::Mysql: return open_engine<MysqlConnection>(params, std::move(schema_cache));
    case schema::DatabaseEngine::Sqlite: return open_engine<SqliteConnection>(params, std::move(schema_cache));
    // Leaves the switch for the return below, which gives the function a return on every path; any
    // value other than Mysql or Sqlite ends up there.
    case schema::DatabaseEngine::Postgres: break;
  }
  return open_engine<PostgresConnection>(params, std::move(schema_cache));
}

}  // namespace vellumdock::db::manager
