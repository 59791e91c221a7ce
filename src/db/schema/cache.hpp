#pragma once
// A connection's in-memory catalogue cache: the schema list, each schema's table list, and per
// table its description, resolved columns, statistics and definition, each with a time limit.
// It never reads the database: callers fetch live and store here (cache-aside).
//
//   auto cache = std::make_shared<SchemaCache>(SchemaCacheConfig{});
//   if (auto d = co_await cache->get_description(key)) ...*d...     // a copy; nullopt is a miss
//   co_await cache->put_description(key, std::move(description));   // also stores resolved columns
//   co_await cache->invalidate_table(key);                          // flags the table's four entries
//   auto mark = cache->description_mark(key);  ...read live...
//   co_await cache->put_description_read_since(key, std::move(read), cache->now_ms(), mark);  // false: overtaken
//
// Keys: per-table entries under DatabaseConnection::cache_key(schema, table), table lists under
// the plain schema name; the cache builds none and compares them as exact bytes. Keys and lists
// passed as views are borrowed until the call ends.
//
// Freshness: an entry is served while it is not flagged and no more than its limit has passed
// since it was stored (exactly the limit still serves). A description past description_ttl is
// still served, and its stamp renewed, while its indexed_at (wall clock, ms since the epoch) is at
// most snapshot_max_age old: that is what lets snapshot descriptions serve at once after start-up,
// and it means a live description serves for a day unless flagged or evicted. Misses change
// nothing; expired and flagged entries stay until replaced or evicted.
//
// Caps: a store that takes a per-table map over its cap drops the entries with the oldest stamps
// (flagged ones count). Lists have no cap.
//
// Concurrency: no operation suspends. A read holds a plain mutex only to copy the pointer to the
// current version (immutable maps of immutable, shared values), then looks up and copies the value
// out with no lock held, so it never waits for a store. A store or flag holds a writer mutex while
// it copies the maps it changes, changes them and publishes the result, so a read sees a store
// whole or not at all; a late hit holds it for its second check and the renewal alone. Values are
// built before and copied out after; nothing is awaited under a lock. Nothing fails and nothing logs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/schema/worker.hpp"
#include "db/types/catalog.hpp"
#include "db/types/stats.hpp"

namespace vellumdock::db::schema {

using types::ObjectDefinition;
using types::ResolvedColumns;
using types::SchemaInfo;
using types::TableDescription;
using types::TableInfo;
using types::TableStats;

using MonotonicClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// The clocks the cache reads; an empty function reads the real clock. Tests pass their own.
struct CacheClocks {
  std::function<MonotonicClock::time_point()> monotonic;
  std::function<WallClock::time_point()> wall;
};

// Milliseconds since the Unix epoch at `at` (whole seconds × 1000 plus the sub-second
// milliseconds, truncated); 0 when `at` lies before the epoch.
std::uint64_t epoch_ms(WallClock::time_point at);

// Whether a description stamped `indexed_at` is at most `max_age` old at `now`: false without a
// stamp, true when `now` lies before the epoch, and a stamp in the future counts as age 0.
bool snapshot_description_fresh(std::optional<std::uint64_t> indexed_at, std::chrono::nanoseconds max_age,
                                WallClock::time_point now);

class SchemaCache {
 public:
  explicit SchemaCache(SchemaCacheConfig config = {}, CacheClocks clocks = {});
  ~SchemaCache();
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;

  const SchemaCacheConfig& config() const noexcept { return config_; }
  // epoch_ms of the cache's wall clock: the indexed_at of a description described now.
  std::uint64_t now_ms() const;

  // ── Lists ──
  boost::asio::awaitable<std::optional<std::vector<SchemaInfo>>> get_schemas() const;
  boost::asio::awaitable<void> put_schemas(std::vector<SchemaInfo> schemas);
  // True when the names differ from the stored list (or none is stored); order and counts, age
  // and flag do not count.
  boost::asio::awaitable<bool> diff_schemas(std::span<const SchemaInfo> fresh) const;
  // The stored list's names in stored order, whatever its age; empty when none is stored.
  boost::asio::awaitable<std::vector<std::string>> get_cached_schema_names() const;
  boost::asio::awaitable<std::optional<std::vector<TableInfo>>> get_tables(std::string_view schema) const;
  boost::asio::awaitable<void> put_tables(std::string_view schema, std::vector<TableInfo> tables);
  // True when the (name, object kind) pairs differ from the stored list (or none is stored);
  // order, row estimates and join-table flags do not count.
  boost::asio::awaitable<bool> diff_tables(std::string_view schema, std::span<const TableInfo> fresh) const;

  // ── Descriptions and resolved columns ──
  // A late hit (past description_ttl, indexed_at young enough) takes the writer mutex and checks
  // the current version again, so a store or invalidation in between is honoured; readers of
  // other entries are not held up by the renewal.
  boost::asio::awaitable<std::optional<TableDescription>> get_description(std::string_view key);
  // indexed_at = now_ms(). Each store also stores ResolvedColumns::from_columns of the columns.
  boost::asio::awaitable<void> put_description(std::string key, TableDescription description);
  boost::asio::awaitable<void> put_description_with_indexed_at(std::string key, TableDescription description,
                                                               std::uint64_t indexed_at);
  // The key's description entry as it stands (none, stored or flagged). Taken before a live read,
  // it lets put_description_read_since refuse a read that a store or a flag has overtaken.
  std::shared_ptr<const void> description_mark(std::string_view key) const;
  // put_description_with_indexed_at when the key's description is still `mark`; false, and nothing
  // stored, when it was stored, flagged or evicted since (the read may predate the change).
  boost::asio::awaitable<bool> put_description_read_since(std::string key, TableDescription description,
                                                          std::uint64_t indexed_at, std::shared_ptr<const void> mark);
  // The snapshot's indexedAt, taken as it is.
  boost::asio::awaitable<void> put_description_from_snapshot(std::string key, TableDescription description,
                                                             std::uint64_t indexed_at);
  // True when the stored description (flagged or expired too) has other column names than a
  // query result: another count, or a name it lacks (exact bytes; order does not count). False
  // when no description is stored.
  boost::asio::awaitable<bool> description_columns_drifted(std::string_view key,
                                                           std::span<const std::string> result_columns) const;
  // Fresh under description_ttl only: no late hits for resolved columns.
  boost::asio::awaitable<std::optional<ResolvedColumns>> get_resolved_columns(std::string_view key) const;
  boost::asio::awaitable<void> put_resolved_columns(std::string key, ResolvedColumns resolved);
  // Parts of get_resolved_columns, absent exactly when it is; a keyless table's key is empty.
  boost::asio::awaitable<std::optional<decltype(ResolvedColumns::column_kinds)>> get_column_kinds(
      std::string_view key) const;
  boost::asio::awaitable<std::optional<decltype(ResolvedColumns::column_data_types)>> get_column_data_types(
      std::string_view key) const;
  boost::asio::awaitable<std::optional<std::vector<std::string>>> get_primary_key(std::string_view key) const;

  // ── Statistics and definitions ──
  boost::asio::awaitable<std::optional<TableStats>> get_stats(std::string_view key) const;
  boost::asio::awaitable<void> put_stats(std::string key, TableStats stats);
  boost::asio::awaitable<std::optional<ObjectDefinition>> get_definition(std::string_view key) const;
  boost::asio::awaitable<void> put_definition(std::string key, ObjectDefinition definition);

  // Flags the key's description, resolved columns, statistics and definition; removes nothing
  // and leaves the lists alone. The next store of each clears its flag.
  boost::asio::awaitable<void> invalidate_table(std::string_view key);

  struct Inner;

 private:
  MonotonicClock::time_point monotonic_now() const;
  // Stores the description and its resolved columns; with `mark`, only while it is still the entry.
  bool store_description(std::string key, TableDescription description, std::uint64_t indexed_at,
                         const std::shared_ptr<const void>* mark);

  const SchemaCacheConfig config_;
  const CacheClocks clocks_;
  const std::unique_ptr<Inner> inner_;  // the published version and the mutexes
};

}  // namespace vellumdock::db::schema
