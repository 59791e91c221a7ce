/*
 * Answers catalogue questions from the cache and sends one task per key to the database when the
 * cache has no answer. Each public read wraps its look-up, live fetch and store in lambdas and
 * passes them to single_flight, which loops over look-up and claim, then either waits or fetches.
 * Concurrent tasks meet in the in-flight maps: a key is claimed before the fetch and released
 * after the store, so that a woken waiter can find the answer cached. Table descriptions also draw
 * on the token bucket and guard their store with a mark taken before the read.
 */
#include "db/schema/access.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "db/introspector.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db::schema {

namespace asio = boost::asio;

// ── Rate limiter ────────────────────────────────────────────────────────────────────────────

RateLimiter::RateLimiter(LimiterClock clock) : clock_(std::move(clock)), last_refill_(now()) {}

// The constructor calls this to set last_refill_, so clock_ must stay declared before last_refill_
// in the class.
MonotonicClock::time_point RateLimiter::now() const { return clock_.now ? clock_.now() : MonotonicClock::now(); }

// The caller must hold mutex_. With 10 tokens and half a second gone, 10 + 0.5 * 40 gives 30;
// after two seconds the sum would be 90 and is cut to 40. No tokens are added unless time has
// moved forward.
double RateLimiter::refill_locked(MonotonicClock::time_point at) {
  if (at > last_refill_) {
    const double elapsed = std::chrono::duration<double>(at - last_refill_).count();
    tokens_ = std::min(capacity, tokens_ + elapsed * refill_per_sec);
  }
  last_refill_ = at;
  return tokens_;
}

asio::awaitable<void> RateLimiter::acquire() {
  for (;;) {
    // Declared outside the block so that it outlives the guard: the sleep below must run with the
    // mutex released, or one waiting task would hold up all the others. With 0.25 tokens left the
    // wait is 0.75 / 40 s, or 18.75 ms.
    MonotonicClock::duration wait{};
    {
      auto guard = co_await mutex_.lock();
      if (refill_locked(now()) >= 1.0) {
        tokens_ -= 1.0;
        co_return;
      }
      // Rounded up: a shorter sleep would wake just short of the token and sleep again.
      wait = std::chrono::ceil<MonotonicClock::duration>(
          std::chrono::duration<double>((1.0 - tokens_) / refill_per_sec));
    }
    if (clock_.sleep) {
      auto sleeping = clock_.sleep(wait);
      co_await std::move(sleeping);
    } else {
      co_await runtime::sleep_for(wait);
    }
  }
}

// Not a plain read: it stores the refilled count. The result can be a fraction, and other tasks
// may change the count as soon as the guard is gone.
asio::awaitable<double> RateLimiter::available() {
  auto guard = co_await mutex_.lock();
  co_return refill_locked(now());
}

// ── Single flight ───────────────────────────────────────────────────────────────────────────

Claim SchemaAccess::claim_keyed(InFlight& map, std::string_view key) {
  // The search and the insert share one lock, so two tasks that both missed the cache cannot both
  // become owner of a key.
  std::lock_guard lock(map.mutex);
  if (auto it = map.keys.find(key); it != map.keys.end()) {
    // The ticket is taken before the map is let go: the owner's release comes after it.
    auto ticket = it->second->listen();
    // The waiter shares ownership of the Notify, which therefore survives the owner erasing the
    // map entry.
    return Claim{Claim::Waiter{it->second, ticket}};
  }
  auto notify = std::make_shared<runtime::Notify>();
  map.keys.emplace(std::string(key), notify);
  return Claim{Claim::Owner{std::move(notify)}};
}

void SchemaAccess::release_keyed(InFlight& map, std::string_view key, const std::shared_ptr<runtime::Notify>& notify) {
  {
    std::lock_guard lock(map.mutex);
    // The pointer comparison limits the erase to this owner's own entry: if the key has since been
    // claimed by another task, that claim stays in place.
    if (auto it = map.keys.find(key); it != map.keys.end() && it->second == notify) map.keys.erase(it);
  }
  // Called after the map's mutex is released, since a woken waiter may go on to claim_keyed, which
  // takes the same mutex.
  notify->notify_all();
}

namespace {

// Releases an owner's key however its fetch ends: returned, failed, or abandoned with its task.
class OwnerRelease {
 public:
  // Keeps its own copy of the key but only a reference to the map, so the InFlight must outlive
  // every task that owns a key in it.
  OwnerRelease(InFlight& map, std::string key, std::shared_ptr<runtime::Notify> notify)
      : map_(map), key_(std::move(key)), notify_(std::move(notify)) {}
  OwnerRelease(const OwnerRelease&) = delete;
  OwnerRelease& operator=(const OwnerRelease&) = delete;
  ~OwnerRelease() { release(); }

  // The exchange empties notify_, so the destructor does nothing after an explicit release and the
  // waiters are notified once.
  void release() {
    if (auto notify = std::exchange(notify_, nullptr)) SchemaAccess::release_keyed(map_, key_, notify);
  }

 private:
  InFlight& map_;
  std::string key_;
  std::shared_ptr<runtime::Notify> notify_;
};

// Cache-aside with single flight. `lookup()` gives an awaitable optional<T> from the cache,
// `fetch()` an awaitable Result<T> read live, `store(T)` an awaitable that puts a copy back.
template <class T, class Lookup, class Fetch, class Store>
asio::awaitable<Result<T>> single_flight(InFlight& in_flight, std::string key, Lookup lookup, Fetch fetch,
                                         Store store) {
  for (;;) {
    auto looking = lookup();
    std::optional<T> hit = co_await std::move(looking);
    if (hit) co_return std::move(*hit);

    Claim claim = SchemaAccess::claim_keyed(in_flight, key);
    if (auto* waiter = std::get_if<Claim::Waiter>(&claim.role)) {
      // Whatever the owner did, the answer is in the cache now or it is this task's turn.
      co_await waiter->notify->wait(waiter->ticket);
      // Back to the cache first. If the owner failed, the look-up misses and the woken tasks claim
      // again: one becomes the new owner and the others wait on its new Notify.
      continue;
    }
    // From here on every way out releases the key, including an exception from the fetch or the
    // store.
    OwnerRelease owner(in_flight, key, std::move(std::get<Claim::Owner>(claim.role).notify));
    auto fetching = fetch();
    Result<T> fetched = co_await std::move(fetching);
    if (fetched) {
      // The cache gets a copy because fetched itself is still to be returned.
      auto storing = store(T(*fetched));
      co_await std::move(storing);
    }
    // Must come after the store: released earlier, a woken waiter could miss the cache and repeat
    // the fetch.
    owner.release();
    co_return fetched;
  }
}

// Called only from the fetch of describe_table, so tasks waiting on another's read spend no token.
// The token is not given back when the read fails.
asio::awaitable<Result<TableDescription>> limited_describe(RateLimiter& limiter, const CatalogReader& reader,
                                                           const DatabaseConnection& conn, std::string_view schema,
                                                           std::string_view table) {
  co_await limiter.acquire();
  auto describing = reader.describe_table(conn, schema, table);
  co_return co_await std::move(describing);
}

}  // namespace

// ── The layer ───────────────────────────────────────────────────────────────────────────────

SchemaAccess::SchemaAccess(std::shared_ptr<SchemaCache> cache, std::shared_ptr<const CatalogReader> reader,
                           LimiterClock limiter_clock)
    : cache_(std::move(cache)), reader_(std::move(reader)), rate_limiter_(std::move(limiter_clock)) {}

asio::awaitable<Result<std::vector<SchemaInfo>>> SchemaAccess::list_schemas(const DatabaseConnection& conn) {
  auto lookup = [this] { return cache_->get_schemas(); };
  auto fetch = [this, &conn] { return reader_->list_schemas(conn); };
  auto store = [this](std::vector<SchemaInfo> schemas) { return cache_->put_schemas(std::move(schemas)); };
  auto op = single_flight<std::vector<SchemaInfo>>(schemas_in_flight_, std::string(), lookup, fetch, store);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<TableInfo>>> SchemaAccess::list_tables(const DatabaseConnection& conn,
                                                                          std::string_view schema) {
  auto lookup = [this, schema] { return cache_->get_tables(schema); };
  auto fetch = [this, &conn, schema] { return reader_->list_tables(conn, schema); };
  auto store = [this, schema](std::vector<TableInfo> tables) { return cache_->put_tables(schema, std::move(tables)); };
  auto op = single_flight<std::vector<TableInfo>>(tables_in_flight_, std::string(schema), lookup, fetch, store);
  co_return co_await std::move(op);
}

asio::awaitable<Result<TableDescription>> SchemaAccess::describe_table(const DatabaseConnection& conn,
                                                                       std::string_view schema,
                                                                       std::string_view table) {
  // Lives in this coroutine's frame, where the lambdas below refer to it; single_flight receives a
  // separate copy for its claim.
  std::string key = conn.cache_key(schema, table);
  // A flag (a failed read healing) or a store while the read runs wins: the read may predate the
  // change it reports.
  std::shared_ptr<const void> mark;
  auto lookup = [this, &key] { return cache_->get_description(key); };
  auto fetch = [this, &conn, schema, table, &key, &mark] {
    // Taken before the wait for a token as well as before the read, so a change during either one
    // counts. An owner always returns after its fetch, so this runs at most once per call and is
    // set by the time store uses it.
    mark = cache_->description_mark(key);
    return limited_describe(rate_limiter_, *reader_, conn, schema, table);
  };
  // This lambda is itself a coroutine and reaches its captures through the lambda object, which
  // single_flight keeps in its frame until the store has finished.
  auto store = [this, &key, &mark](TableDescription description) -> asio::awaitable<void> {
    // The time is taken after the read has ended. The outcome of the put is discarded, so a
    // description that was not stored is still returned to the caller.
    auto put = cache_->put_description_read_since(key, std::move(description), cache_->now_ms(), mark);
    (void)co_await std::move(put);
  };
  auto op = single_flight<TableDescription>(describe_in_flight_, key, lookup, fetch, store);
  co_return co_await std::move(op);
}

asio::awaitable<Result<TableStats>> SchemaAccess::get_table_stats_inner(const DatabaseConnection& conn,
                                                                        std::string_view schema,
                                                                        std::string_view table,
                                                                        bool include_min_max) {
  std::string key = conn.cache_key(schema, table);
  auto lookup = [this, &key] { return cache_->get_stats(key); };
  // Goes to SchemaIntrospector directly and not through reader_, so the CatalogReader given to the
  // constructor is not asked for statistics.
  auto fetch = [&conn, schema, table, include_min_max] {
    return introspector::SchemaIntrospector::get_table_stats(conn, schema, table, include_min_max);
  };
  auto store = [this, &key](TableStats stats) { return cache_->put_stats(key, std::move(stats)); };
  auto op = single_flight<TableStats>(stats_in_flight_, key, lookup, fetch, store);
  co_return co_await std::move(op);
}

asio::awaitable<Result<ObjectDefinition>> SchemaAccess::get_object_definition(const DatabaseConnection& conn,
                                                                              std::string_view schema,
                                                                              std::string_view name) {
  // A table's description and statistics use the same key text; the separate in-flight maps keep a
  // definition read from waiting on either of them.
  std::string key = conn.cache_key(schema, name);
  auto lookup = [this, &key] { return cache_->get_definition(key); };
  auto fetch = [&conn, schema, name] { return introspector::SchemaIntrospector::get_object_definition(conn, schema, name); };
  auto store = [this, &key](ObjectDefinition definition) { return cache_->put_definition(key, std::move(definition)); };
  auto op = single_flight<ObjectDefinition>(definition_in_flight_, key, lookup, fetch, store);
  co_return co_await std::move(op);
}

// ── Diagnostics ─────────────────────────────────────────────────────────────────────────────

InFlight& SchemaAccess::map_of(Flight flight) {
  switch (flight) {
    case Flight::Schemas:
      return schemas_in_flight_;
    case Flight::Tables:
      return tables_in_flight_;
    case Flight::Stats:
      return stats_in_flight_;
    case Flight::Definition:
      return definition_in_flight_;
    // Leaves the switch for the return below it, which gives the function a result on every path.
    case Flight::Describe:
      break;
  }
  return describe_in_flight_;
}

// The key must be the text the read claimed: the schema name for Tables, the connection's cache
// key for Describe, Stats and Definition, and the default empty key for Schemas. Zero can also
// mean a fetch that nobody else is waiting for.
std::size_t SchemaAccess::waiters(Flight flight, std::string_view key) {
  auto& map = map_of(flight);
  std::lock_guard lock(map.mutex);
  auto it = map.keys.find(key);
  return it == map.keys.end() ? 0 : it->second->waiting();
}

}  // namespace vellumdock::db::schema
