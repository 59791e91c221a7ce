#pragma once
// The connection manager: the registry of the process's open connections, connecting,
// reconnecting and disconnecting (with its children), and the health of each connection.
//
//   auto manager = ConnectionManager::create(cache);                    // once per process
//   auto info = co_await manager->connect(id, params, app);             // Result<ConnectionInfo>
//   auto conn = co_await manager->get_connection(id);                   // Result<DatabaseConnection>
//   co_await manager->reconnect(id);                                    // one attempt, never a loop
//   co_await manager->disconnect(id);                                   // then its children
//   co_await manager->mark_unhealthy(id, error.user_message());         // after a connection failure
//   auto tested = co_await manager->test_connection(params);            // nothing registered
//   co_await manager->ping(id);                                         // "SELECT 1" on the pool
//   co_await manager->hint_table_navigation(id, schema, table);         // never waits
//   co_await manager->shutdown_all_workers();                           // at exit
//
// The registry lock is held only to look up, insert, remove or swap entries and clone handles
// (mark_unhealthy also changes the entry's health under it, so no reconnect swaps in between);
// every statement, network round trip, file access and teardown runs after it is released.
// The schema worker and SSH tunnel of a connection are reached through ManagerServices.
// connect and test_connection refuse a password, SSH password or key passphrase holding a NUL
// (InvalidParameter "… must not contain a NUL character") before anything is sent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/codec.hpp"
#include "db/connection.hpp"
#include "db/health.hpp"
#include "db/health_watcher.hpp"
#include "db/schema/worker.hpp"
#include "db/types/catalog.hpp"
#include "db/types/connection.hpp"
#include "db/types/error.hpp"
#include "db/types/query.hpp"
#include "db/types/stats.hpp"
#include "events.hpp"
#include "logging.hpp"
#include "tunnel/tunnel.hpp"

namespace vellumdock::cache {
class Cache;
}
namespace vellumdock::db::schema {
class SchemaCache;
class SchemaAccess;
}  // namespace vellumdock::db::schema

namespace vellumdock::db::manager {

using types::ConnectionInfo;
using types::ConnectParams;

// The schema worker and the SSH tunnels are reached through these services.
using schema::SchemaCacheConfig;
using schema::SchemaWorker;
using tunnel::OpenTunnelArgs;
using tunnel::SshTunnel;

struct ManagerServices {
  std::function<std::shared_ptr<schema::SchemaCache>(const SchemaCacheConfig&)> new_schema_cache;
  std::function<std::shared_ptr<schema::SchemaAccess>(const std::shared_ptr<schema::SchemaCache>&)> new_schema_access;
  // Starts the worker (queue of 64, initial load queued first) and logs "schema worker spawned".
  std::function<std::unique_ptr<SchemaWorker>(app::AppHandlePtr app, std::string connection_id, DatabaseConnection conn,
                                              std::shared_ptr<schema::SchemaAccess> access,
                                              std::shared_ptr<cache::Cache> cache)>
      spawn_schema_worker;
  // Connects, authenticates, checks the host key and starts forwarding, within 10 s.
  std::function<boost::asio::awaitable<Result<std::unique_ptr<SshTunnel>>>(OpenTunnelArgs args)> open_tunnel;
};

// What this build has: a schema cache with the given limits and an access layer around it that
// reads live through SchemaIntrospector (db/introspector.hpp), the background schema worker of
// db/schema/schema_worker.hpp, and the SSH tunnels of tunnel::ssh.
ManagerServices built_in_services();

struct ManagerOptions {
  ManagerServices services = built_in_services();
  // How long a teardown waits for a pool (and a tunnel) to close before it goes on without it.
  std::chrono::steady_clock::duration close_deadline = std::chrono::seconds(10);
};

// What a connection test answers: the host key the tunnel saw when none or another was pinned.
// Written as {} without one.
struct TestConnectionResult {
  std::optional<std::string> newHostKeyFingerprint;
};

template <class W>
void codec_write(W& w, const TestConnectionResult& result) {
  using R = TestConnectionResult;
  static constexpr auto shape = codec::record(
      "TestConnectionResult", codec::field("newHostKeyFingerprint", &R::newHostKeyFingerprint).skip_if_default());
  codec::write_shape(shape, w, result);
}

// ── The manager ───────────────────────────────────────────────────────────────────────────────

class ConnectionManager : public health_watcher::WatchedConnections,
                          public std::enable_shared_from_this<ConnectionManager> {
 public:
  static std::shared_ptr<ConnectionManager> create(std::shared_ptr<cache::Cache> cache, ManagerOptions options = {});
  ~ConnectionManager();

  // Opens the pool of the engine named by `params.driver` (one connection made before it returns)
  // and keeps `schema_cache` in the engine record. The engine's error comes back unchanged.
  static boost::asio::awaitable<Result<DriverConnection>> open_driver(
      const types::ConnectParams& params, std::shared_ptr<schema::SchemaCache> schema_cache);

  // One SqlLogHook with its own handle when there is an application handle, else no hooks.
  static QueryHooks build_hooks(const app::AppHandlePtr& app);

  // Copies of every entry's summary, in no defined order.
  boost::asio::awaitable<std::vector<ConnectionInfo>> list() const;
  // A clone of the registered handle; ConnectionNotFound for an unknown id.
  boost::asio::awaitable<Result<DatabaseConnection>> get_connection(std::string id) const override;
  // The open connection of `id`; not open: ConnectionNotConnected with the saved connection's name
  // when one is saved under the id, else ConnectionNotFound (also when "connections.json" cannot
  // be read, which is read only then, after the registry lock is released).
  boost::asio::awaitable<Result<DatabaseConnection>> resolve_connection(std::string id) const;
  // The same look-up without waiting: nothing when the registry lock is not free at once (held
  // or awaited by a writer); the caller then awaits get_connection.
  std::optional<Result<DatabaseConnection>> try_get_connection(const std::string& id) const;
  // The handle and the schema access layer of the same entry, cloned under one look-up.
  boost::asio::awaitable<Result<std::pair<DatabaseConnection, std::shared_ptr<schema::SchemaAccess>>>>
  get_conn_and_access(std::string id) const;
  // The schema a catalogue operation uses: `schema` when given (the empty text included), else
  // the connection's default_schema().
  static std::string default_schema(const DatabaseConnection& conn, std::optional<std::string> schema);
  // The entry's catalogue through its schema access layer: the cached list or description while
  // fresh, else one live read per key that concurrent callers share (descriptions rate-limited),
  // stored on success. ConnectionNotFound for an id that is not open, before any statement; a
  // failed read comes back unchanged and stores nothing. The schema is default_schema's.
  boost::asio::awaitable<Result<std::vector<types::SchemaInfo>>> list_schemas(std::string id) const;
  boost::asio::awaitable<Result<std::vector<types::TableInfo>>> list_tables(std::string id,
                                                                           std::optional<std::string> schema) const;
  boost::asio::awaitable<Result<types::TableDescription>> describe_table(std::string id,
                                                                         std::optional<std::string> schema,
                                                                         std::string table) const;
  // The statistics (min and max measured) or the definition of one object through the access
  // layer: cached for 900 s, else one live read per key that concurrent callers share, stored on
  // success. Errors as above.
  boost::asio::awaitable<Result<types::TableStats>> get_table_stats(std::string id, std::optional<std::string> schema,
                                                                    std::string table) const;
  boost::asio::awaitable<Result<types::ObjectDefinition>> get_object_definition(std::string id,
                                                                                std::optional<std::string> schema,
                                                                                std::string name) const;
  // The schema's entity-relationship graph: its tables listed through the access layer; each
  // base table's description taken from the schema cache when it is fresh there, else read
  // through the access layer in a task of its own (all spawned at once; the access layer's rate
  // limiter and the pool pace them), under the listed entry's own schema and name; then
  // SchemaIntrospector::build_schema_graph_from_descriptions. A table whose description
  // fails is logged ("graph: describe_table failed", or "graph: describe_table task panicked"
  // for a task that ended abnormally) and left out; a failed listing is the result, with no
  // task started. Abandoning the call aborts the tasks still running.
  boost::asio::awaitable<Result<types::SchemaGraph>> get_schema_graph(std::string id,
                                                                      std::optional<std::string> schema) const;
  // Schema self-healing around a read of schema.table on `conn` (the entry of `id`), so that the
  // next read sees the table as it is now; the read itself is never repeated. Records go to
  // `log`, the caller's module, with the fields connection_id and table.
  // After a failed read: when the table's description is cached, info "query failed with cached
  // schema — invalidating to allow self-healing", and the table's cache entries are dropped.
  boost::asio::awaitable<void> heal_after_failed_read(const logging::Logger& log, std::string id,
                                                      const DatabaseConnection& conn, std::string schema,
                                                      std::string table) const;
  // After a read that gave rows with these column names: when they differ from the cached
  // description's (a name more, fewer or another; not the order), info "column drift detected —
  // invalidating stale description", the entries are dropped and the table described again
  // before it returns (that description's failure is dropped).
  boost::asio::awaitable<void> heal_after_read(const logging::Logger& log, std::string id,
                                               const DatabaseConnection& conn, std::string schema, std::string table,
                                               std::span<const std::string> columns) const;
  // heal_after_read with the page's column names; a page without rows is not compared (its
  // columns are the resolved ones, not what the database sent).
  boost::asio::awaitable<void> heal_after_page(const logging::Logger& log, std::string id,
                                               const DatabaseConnection& conn, std::string schema, std::string table,
                                               const types::QueryResult& page) const;
  // The health record of a registered connection.
  boost::asio::awaitable<std::optional<health::ConnectionHealth>> health_of(std::string id) const;

  // Opens and registers the connection, replacing (and tearing down) an entry of the same id.
  // A failure registers nothing and leaves an entry of the id working.
  boost::asio::awaitable<Result<ConnectionInfo>> connect(std::string id, ConnectParams params, app::AppHandlePtr app);
  // Reopens a registered connection from its stored parameters and swaps the new pool, worker,
  // watcher and tunnel in. Reconnects of one connection run one after the other.
  boost::asio::awaitable<Result<void>> reconnect(std::string id);
  // Removes and tears down the connection, announces it disconnected, then disconnects each of
  // its children in turn (a child's failure is logged, not returned).
  boost::asio::awaitable<Result<void>> disconnect(std::string id);
  // After a connection-class failure: a connecting or connected connection becomes unhealthy and
  // one reconnect starts in the background, by the one caller that made that change (the others
  // return). Does not wait for it. A failure seen (`failed_at`) before the pool in use was
  // installed belonged to a pool already replaced: it changes nothing.
  boost::asio::awaitable<void> mark_unhealthy(
      std::string id, std::string error_text,
      std::chrono::steady_clock::time_point failed_at = std::chrono::steady_clock::now());
  // Starts reconnect(id) in a detached task and returns at once; its result is dropped (reconnect
  // logs its own failures).
  void start_reconnect(std::string id) override;
  // Opens the database once on a copy of `params` (through an own tunnel when one is configured;
  // a parent's tunnel is never used), then closes the pool and the tunnel again. Registers
  // nothing and announces nothing. The tunnel is dropped, not closed, when the driver fails.
  boost::asio::awaitable<Result<TestConnectionResult>> test_connection(const ConnectParams& params) const;
  // "SELECT 1" on the registered pool, waiting at most the pool's acquire time-out; the health
  // state is left alone. ConnectionNotFound for an unknown id; a driver failure is Database.
  boost::asio::awaitable<Result<void>> ping(std::string id) const;
  // Offers the table to the connection's schema worker without waiting (see
  // SchemaWorker::hint_table) under the registry's read lock; an unknown id, an entry without
  // a worker, a full queue or an ended worker drop the hint silently.
  boost::asio::awaitable<void> hint_table_navigation(std::string id, std::string schema, std::string table) const;
  // Takes every schema worker out of the registry and stops them one after the other.
  boost::asio::awaitable<void> shutdown_all_workers();

  struct ManagedConnection;
  struct Registry;

 private:
  ConnectionManager(std::shared_ptr<cache::Cache> cache, ManagerOptions options);

  struct Route;
  struct RouteFailure;
  // The parent's forward, an own tunnel, or the address as given. `pinned_host_key` replaces
  // the configuration's pinned key when set.
  // `saved`: the saved connections when the caller has read them already.
  boost::asio::awaitable<std::expected<Route, RouteFailure>> open_route(
      const ConnectParams& params, std::optional<std::string> pinned_host_key, bool trust_new_host_key,
      const std::vector<types::SavedConnection>* saved) const;
  boost::asio::awaitable<void> drop_managed(ManagedConnection entry) const;
  boost::asio::awaitable<void> close_bounded(const DatabaseConnection& conn) const;
  boost::asio::awaitable<void> close_tunnel(std::unique_ptr<SshTunnel> tunnel) const;
  // Ends a failed or discarded attempt's announcements: with the state of the entry registered
  // under the id when there is one, else "disconnected" with `error_text`.
  boost::asio::awaitable<void> show_registered_state(const std::string& id, const health::ConnectionHealth& attempt,
                                                     std::optional<std::string> error_text) const;
  boost::asio::awaitable<void> mark_not_connected(const std::string& id, std::uint64_t generation) const;
  // reconnect; with `serving`, the pool incarnation whose failure asked for it: a reconnect that
  // finds the entry reopened since then does nothing.
  boost::asio::awaitable<Result<void>> reconnect_serving(std::string id, std::optional<std::uint64_t> serving);

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<cache::Cache> cache_;
  ManagerOptions options_;
};

}  // namespace vellumdock::db::manager

namespace vellumdock::db {
using manager::ConnectionManager;
}
