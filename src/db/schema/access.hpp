#pragma once
// The cache-aside layer in front of a connection's catalogue reads: answers from the SchemaCache
// when it can, lets one task at a time fetch an item live (the others wait for it and read the
// cache again), stores what was fetched, and rate-limits live table descriptions.
//
//   auto access = std::make_shared<SchemaAccess>(cache, reader);   // one per open connection
//   auto tables = co_await access->list_tables(conn, "public");   // Result<std::vector<TableInfo>>
//   auto desc = co_await access->describe_table(conn, "public", "users");
//   if (!desc) ...desc.error()...                                  // the reader's error, unchanged
//   auto stats = co_await access->get_table_stats_inner(conn, "public", "users", true);
//   auto def = co_await access->get_object_definition(conn, "public", "users");
//
// Single flight per kind and key: schema list (one key), table list (the schema name as given),
// description, statistics and definition (each conn.cache_key(schema, table), on a map of its
// own). A cache hit takes no claim and no token. A failed
// fetch stores nothing; its waiters wake and retry one after the other, each as the owner of its
// own attempt. An owner whose task is cancelled still releases its key and wakes its waiters.
//
// Locks: each in-flight map has a plain mutex held only for one look-up, insert or remove (so an
// abandoned owner can release from a destructor); the rate limiter's async mutex is held only for
// its arithmetic; the cache's lock only inside the cache. None is held across a fetch, a wait or
// a sleep. The connection, schema and table are borrowed until the call ends. Nothing is logged.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/schema/cache.hpp"
#include "db/types/error.hpp"
#include "runtime/notify.hpp"
#include "runtime/sync.hpp"

namespace vellumdock::db::schema {

// The live catalogue reads the layer fronts, straight from the database (no cache); each gives
// the first statement's AppError unchanged. The catalogue readers implement it.
class CatalogReader {
 public:
  virtual ~CatalogReader() = default;
  virtual boost::asio::awaitable<Result<std::vector<SchemaInfo>>> list_schemas(
      const DatabaseConnection& conn) const = 0;
  virtual boost::asio::awaitable<Result<std::vector<TableInfo>>> list_tables(const DatabaseConnection& conn,
                                                                             std::string_view schema) const = 0;
  virtual boost::asio::awaitable<Result<TableDescription>> describe_table(const DatabaseConnection& conn,
                                                                          std::string_view schema,
                                                                          std::string_view table) const = 0;
};

// The limiter's clock and sleep; an empty function uses the real one (runtime::sleep_for).
struct LimiterClock {
  std::function<MonotonicClock::time_point()> now;
  std::function<boost::asio::awaitable<void>(MonotonicClock::duration)> sleep;
};

// A token bucket: 40 tokens, refilled at 40 a second with elapsed time, so 40 live descriptions
// at once and then one every 25 ms. Its async mutex is held only for the refill arithmetic; a
// caller short of a token sleeps without it and then competes afresh.
class RateLimiter {
 public:
  static constexpr double capacity = 40.0;
  static constexpr double refill_per_sec = 40.0;

  explicit RateLimiter(LimiterClock clock = {});
  // Returns once one token is taken. Never fails; throws only when the caller is cancelled.
  boost::asio::awaitable<void> acquire();
  // The tokens there are now (refilled first); for diagnostics and tests.
  boost::asio::awaitable<double> available();
  bool is_locked() const { return mutex_.is_locked(); }

 private:
  MonotonicClock::time_point now() const;
  double refill_locked(MonotonicClock::time_point now);

  LimiterClock clock_;
  runtime::Mutex mutex_;
  double tokens_ = capacity;  // guarded by mutex_
  MonotonicClock::time_point last_refill_;
};

// The keys being fetched right now, each with the notification its waiters wait on. A key is in
// the map exactly while its owner fetches it.
struct InFlight {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<runtime::Notify>, Hash, std::equal_to<>> keys;
};

// claim_keyed's answer: fetch it yourself (and release), or wait for the running fetch. A
// waiter's ticket was taken under the map's mutex, so the owner's release always wakes it.
struct Claim {
  struct Owner {
    std::shared_ptr<runtime::Notify> notify;
  };
  struct Waiter {
    std::shared_ptr<runtime::Notify> notify;
    runtime::Notify::Ticket ticket;
  };
  std::variant<Owner, Waiter> role;
};

class SchemaAccess {
 public:
  SchemaAccess(std::shared_ptr<SchemaCache> cache, std::shared_ptr<const CatalogReader> reader,
               LimiterClock limiter_clock = {});
  SchemaAccess(const SchemaAccess&) = delete;
  SchemaAccess& operator=(const SchemaAccess&) = delete;

  const std::shared_ptr<SchemaCache>& cache() const noexcept { return cache_; }
  RateLimiter& rate_limiter() noexcept { return rate_limiter_; }

  boost::asio::awaitable<Result<std::vector<SchemaInfo>>> list_schemas(const DatabaseConnection& conn);
  boost::asio::awaitable<Result<std::vector<TableInfo>>> list_tables(const DatabaseConnection& conn,
                                                                     std::string_view schema);
  // The owner takes a token, describes live, and stores the description with indexed_at = the
  // cache's now_ms(), unless the description was stored or flagged while it read (the read is
  // still answered; the next one reads live again).
  boost::asio::awaitable<Result<TableDescription>> describe_table(const DatabaseConnection& conn,
                                                                  std::string_view schema, std::string_view table);
  // The table's statistics (introspector::SchemaIntrospector::get_table_stats), stored for the
  // cache's statistics limit. No token is taken.
  boost::asio::awaitable<Result<TableStats>> get_table_stats_inner(const DatabaseConnection& conn,
                                                                   std::string_view schema, std::string_view table,
                                                                   bool include_min_max);
  // The definition of a table or view (introspector::SchemaIntrospector::get_object_definition),
  // stored for the cache's definitions limit. No token is taken.
  boost::asio::awaitable<Result<ObjectDefinition>> get_object_definition(const DatabaseConnection& conn,
                                                                         std::string_view schema,
                                                                         std::string_view name);

  // Never fail and never wait beyond the map's mutex.
  static Claim claim_keyed(InFlight& map, std::string_view key);
  // Removes the key first, then wakes the owner's waiters, so a woken waiter finds it gone.
  static void release_keyed(InFlight& map, std::string_view key, const std::shared_ptr<runtime::Notify>& notify);

  // Tasks waiting on the running fetch of a key (0 when none runs); for diagnostics and tests.
  enum class Flight { Schemas, Tables, Describe, Stats, Definition };
  std::size_t waiters(Flight flight, std::string_view key = {});

 private:
  InFlight& map_of(Flight flight);

  std::shared_ptr<SchemaCache> cache_;
  std::shared_ptr<const CatalogReader> reader_;
  InFlight describe_in_flight_;
  InFlight schemas_in_flight_;  // one schema list per connection: only the empty key is used
  InFlight tables_in_flight_;
  InFlight stats_in_flight_;
  InFlight definition_in_flight_;
  RateLimiter rate_limiter_;
};

}  // namespace vellumdock::db::schema
