#include "db/schema/cache.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vellumdock::db::schema {

namespace asio = boost::asio;

namespace {

template <class T>
struct CacheEntry {
  std::optional<std::uint64_t> indexed_at;  // descriptions only
  std::shared_ptr<const T> value;           // immutable: copied out after the lock is let go
  MonotonicClock::time_point stamp;
  bool stale = false;
};

template <class T>
CacheEntry<T> new_entry(T value, MonotonicClock::time_point now) {
  return {std::nullopt, std::make_shared<const T>(std::move(value)), now, false};
}

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

template <class T>
using EntryMap = std::unordered_map<std::string, CacheEntry<T>, KeyHash, std::equal_to<>>;

template <class T>
bool fresh(const CacheEntry<T>& entry, MonotonicClock::duration ttl, MonotonicClock::time_point now) {
  return !entry.stale && now - entry.stamp <= ttl;
}

template <class T>
const CacheEntry<T>* find(const EntryMap<T>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Drops the oldest-stamped entries above the cap; equal stamps keep the map's order.
template <class T>
void evict_lru(EntryMap<T>& map, std::size_t cap) {
  if (map.size() <= cap) return;
  std::vector<std::pair<std::string, MonotonicClock::time_point>> by_age;
  by_age.reserve(map.size());
  for (const auto& [key, entry] : map) by_age.emplace_back(key, entry.stamp);
  std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::size_t excess = map.size() - cap;
  for (std::size_t i = 0; i < excess; ++i) map.erase(by_age[i].first);
}

template <class T>
std::optional<T> copy_of(const std::shared_ptr<const T>& value) {
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

struct SchemaCache::Inner {
  std::optional<CacheEntry<std::vector<SchemaInfo>>> schemas;
  EntryMap<std::vector<TableInfo>> tables;
  EntryMap<TableDescription> descriptions;
  EntryMap<ResolvedColumns> resolved_columns;
  EntryMap<TableStats> stats;
  EntryMap<ObjectDefinition> definitions;
};

// ── Clocks ──────────────────────────────────────────────────────────────────────────────────

std::uint64_t epoch_ms(WallClock::time_point at) {
  const auto since = at.time_since_epoch();
  if (since < WallClock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool snapshot_description_fresh(std::optional<std::uint64_t> indexed_at, std::chrono::nanoseconds max_age,
                                WallClock::time_point now) {
  if (!indexed_at) return false;
  if (now.time_since_epoch() < WallClock::duration::zero()) return true;
  const std::uint64_t now_ms = epoch_ms(now);
  const std::uint64_t age = now_ms > *indexed_at ? now_ms - *indexed_at : 0;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count();
  return limit >= 0 && age <= static_cast<std::uint64_t>(limit);
}

SchemaCache::SchemaCache(SchemaCacheConfig config, CacheClocks clocks)
    : config_(config), clocks_(std::move(clocks)), inner_(std::make_unique<Inner>()) {}

SchemaCache::~SchemaCache() = default;

std::uint64_t SchemaCache::now_ms() const { return epoch_ms(clocks_.wall ? clocks_.wall() : WallClock::now()); }

MonotonicClock::time_point SchemaCache::monotonic_now() const {
  return clocks_.monotonic ? clocks_.monotonic() : MonotonicClock::now();
}

// ── Lists ───────────────────────────────────────────────────────────────────────────────────

asio::awaitable<std::optional<std::vector<SchemaInfo>>> SchemaCache::get_schemas() const {
  const auto now = monotonic_now();
  std::shared_ptr<const std::vector<SchemaInfo>> found;
  {
    auto guard = co_await lock_.read();
    if (inner_->schemas && fresh(*inner_->schemas, config_.schemas_ttl, now)) found = inner_->schemas->value;
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_schemas(std::vector<SchemaInfo> schemas) {
  auto value = std::make_shared<const std::vector<SchemaInfo>>(std::move(schemas));
  auto guard = co_await lock_.write();
  inner_->schemas = CacheEntry<std::vector<SchemaInfo>>{std::nullopt, std::move(value), monotonic_now(), false};
}

asio::awaitable<bool> SchemaCache::diff_schemas(std::span<const SchemaInfo> fresh_list) const {
  std::shared_ptr<const std::vector<SchemaInfo>> stored;
  {
    auto guard = co_await lock_.read();
    if (inner_->schemas) stored = inner_->schemas->value;
  }
  if (!stored || stored->size() != fresh_list.size()) co_return true;
  auto names = [](auto&& list) {
    std::vector<std::string_view> out;
    out.reserve(list.size());
    for (const auto& schema : list) out.push_back(schema.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  co_return names(*stored) != names(fresh_list);
}

asio::awaitable<std::vector<std::string>> SchemaCache::get_cached_schema_names() const {
  std::shared_ptr<const std::vector<SchemaInfo>> stored;
  {
    auto guard = co_await lock_.read();
    if (inner_->schemas) stored = inner_->schemas->value;
  }
  std::vector<std::string> names;
  if (stored) {
    names.reserve(stored->size());
    for (const auto& schema : *stored) names.push_back(schema.name);
  }
  co_return names;
}

asio::awaitable<std::optional<std::vector<TableInfo>>> SchemaCache::get_tables(std::string_view schema) const {
  const auto now = monotonic_now();
  std::shared_ptr<const std::vector<TableInfo>> found;
  {
    auto guard = co_await lock_.read();
    if (auto* entry = find(inner_->tables, schema); entry && fresh(*entry, config_.tables_ttl, now)) {
      found = entry->value;
    }
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_tables(std::string_view schema, std::vector<TableInfo> tables) {
  std::string key(schema);
  auto entry = new_entry(std::move(tables), {});
  auto guard = co_await lock_.write();
  entry.stamp = monotonic_now();
  inner_->tables.insert_or_assign(std::move(key), std::move(entry));
}

asio::awaitable<bool> SchemaCache::diff_tables(std::string_view schema, std::span<const TableInfo> fresh_list) const {
  std::shared_ptr<const std::vector<TableInfo>> stored;
  {
    auto guard = co_await lock_.read();
    if (auto* entry = find(inner_->tables, schema)) stored = entry->value;
  }
  if (!stored || stored->size() != fresh_list.size()) co_return true;
  auto pairs = [](auto&& list) {
    std::vector<std::pair<std::string_view, types::ObjectKind>> out;
    out.reserve(list.size());
    for (const auto& table : list) out.emplace_back(table.name, table.object_kind);
    std::sort(out.begin(), out.end());
    return out;
  };
  co_return pairs(*stored) != pairs(fresh_list);
}

// ── Descriptions and resolved columns ───────────────────────────────────────────────────────

asio::awaitable<std::optional<TableDescription>> SchemaCache::get_description(std::string_view key) {
  const auto wall_now = [this] { return clocks_.wall ? clocks_.wall() : WallClock::now(); };
  // Served by time, late by the snapshot rule (then renewed under the write lock), or a miss.
  enum class Verdict { Miss, Fresh, Late };
  auto judge = [&](const CacheEntry<TableDescription>* entry, MonotonicClock::time_point now) {
    if (!entry || entry->stale) return Verdict::Miss;
    if (now - entry->stamp <= config_.description_ttl) return Verdict::Fresh;
    return snapshot_description_fresh(entry->indexed_at, config_.snapshot_max_age, wall_now()) ? Verdict::Late
                                                                                               : Verdict::Miss;
  };

  std::shared_ptr<const TableDescription> found;
  {
    auto guard = co_await lock_.read();
    const auto* entry = find(inner_->descriptions, key);
    switch (judge(entry, monotonic_now())) {
      case Verdict::Miss:
        co_return std::nullopt;
      case Verdict::Fresh:
        found = entry->value;
        break;
      case Verdict::Late:
        break;
    }
  }
  if (!found) {
    // The read lock is gone: what is there now may differ, so judge it again.
    auto guard = co_await lock_.write();
    auto it = inner_->descriptions.find(key);
    auto* entry = it == inner_->descriptions.end() ? nullptr : &it->second;
    const auto now = monotonic_now();
    if (judge(entry, now) == Verdict::Miss) co_return std::nullopt;
    entry->stamp = now;
    found = entry->value;
  }
  co_return *found;
}

asio::awaitable<void> SchemaCache::put_description(std::string key, TableDescription description) {
  auto op = put_description_with_indexed_at(std::move(key), std::move(description), now_ms());
  co_await std::move(op);
}

asio::awaitable<void> SchemaCache::put_description_with_indexed_at(std::string key, TableDescription description,
                                                                   std::uint64_t indexed_at) {
  auto resolved = new_entry(ResolvedColumns::from_columns(description.columns), {});
  CacheEntry<TableDescription> entry{indexed_at, std::make_shared<const TableDescription>(std::move(description)),
                                     {}, false};
  auto guard = co_await lock_.write();
  resolved.stamp = monotonic_now();
  inner_->resolved_columns.insert_or_assign(key, std::move(resolved));
  entry.stamp = monotonic_now();
  inner_->descriptions.insert_or_assign(std::move(key), std::move(entry));
  evict_lru(inner_->descriptions, config_.max_descriptions);
  evict_lru(inner_->resolved_columns, config_.max_resolved_columns);
}

asio::awaitable<void> SchemaCache::put_description_from_snapshot(std::string key, TableDescription description,
                                                                 std::uint64_t indexed_at) {
  auto op = put_description_with_indexed_at(std::move(key), std::move(description), indexed_at);
  co_await std::move(op);
}

asio::awaitable<bool> SchemaCache::description_columns_drifted(std::string_view key,
                                                               std::span<const std::string> result_columns) const {
  std::shared_ptr<const TableDescription> stored;
  {
    auto guard = co_await lock_.read();
    if (auto* entry = find(inner_->descriptions, key)) stored = entry->value;
  }
  if (!stored) co_return false;
  if (stored->columns.size() != result_columns.size()) co_return true;
  std::unordered_set<std::string_view> names;
  names.reserve(stored->columns.size());
  for (const auto& column : stored->columns) names.insert(column.name);
  co_return std::any_of(result_columns.begin(), result_columns.end(),
                        [&](const std::string& name) { return !names.contains(name); });
}

asio::awaitable<std::optional<ResolvedColumns>> SchemaCache::get_resolved_columns(std::string_view key) const {
  const auto now = monotonic_now();
  std::shared_ptr<const ResolvedColumns> found;
  {
    auto guard = co_await lock_.read();
    if (auto* entry = find(inner_->resolved_columns, key); entry && fresh(*entry, config_.description_ttl, now)) {
      found = entry->value;
    }
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_resolved_columns(std::string key, ResolvedColumns resolved) {
  auto entry = new_entry(std::move(resolved), {});
  auto guard = co_await lock_.write();
  entry.stamp = monotonic_now();
  inner_->resolved_columns.insert_or_assign(std::move(key), std::move(entry));
  evict_lru(inner_->resolved_columns, config_.max_resolved_columns);
}

asio::awaitable<std::optional<decltype(ResolvedColumns::column_kinds)>> SchemaCache::get_column_kinds(
    std::string_view key) const {
  auto whole = co_await get_resolved_columns(key);
  if (!whole) co_return std::nullopt;
  co_return std::move(whole->column_kinds);
}

asio::awaitable<std::optional<decltype(ResolvedColumns::column_data_types)>> SchemaCache::get_column_data_types(
    std::string_view key) const {
  auto whole = co_await get_resolved_columns(key);
  if (!whole) co_return std::nullopt;
  co_return std::move(whole->column_data_types);
}

asio::awaitable<std::optional<std::vector<std::string>>> SchemaCache::get_primary_key(std::string_view key) const {
  auto whole = co_await get_resolved_columns(key);
  if (!whole) co_return std::nullopt;
  co_return std::move(whole->primary_key);
}

// ── Statistics and definitions ──────────────────────────────────────────────────────────────

asio::awaitable<std::optional<TableStats>> SchemaCache::get_stats(std::string_view key) const {
  const auto now = monotonic_now();
  std::shared_ptr<const TableStats> found;
  {
    auto guard = co_await lock_.read();
    if (auto* entry = find(inner_->stats, key); entry && fresh(*entry, config_.stats_ttl, now)) found = entry->value;
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_stats(std::string key, TableStats stats) {
  auto entry = new_entry(std::move(stats), {});
  auto guard = co_await lock_.write();
  entry.stamp = monotonic_now();
  inner_->stats.insert_or_assign(std::move(key), std::move(entry));
  evict_lru(inner_->stats, config_.max_stats);
}

asio::awaitable<std::optional<ObjectDefinition>> SchemaCache::get_definition(std::string_view key) const {
  const auto now = monotonic_now();
  std::shared_ptr<const ObjectDefinition> found;
  {
    auto guard = co_await lock_.read();
    if (auto* entry = find(inner_->definitions, key); entry && fresh(*entry, config_.definitions_ttl, now)) {
      found = entry->value;
    }
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_definition(std::string key, ObjectDefinition definition) {
  auto entry = new_entry(std::move(definition), {});
  auto guard = co_await lock_.write();
  entry.stamp = monotonic_now();
  inner_->definitions.insert_or_assign(std::move(key), std::move(entry));
  evict_lru(inner_->definitions, config_.max_definitions);
}

asio::awaitable<void> SchemaCache::invalidate_table(std::string_view key) {
  auto flag = [key](auto& map) {
    if (auto it = map.find(key); it != map.end()) it->second.stale = true;
  };
  auto guard = co_await lock_.write();
  flag(inner_->descriptions);
  flag(inner_->resolved_columns);
  flag(inner_->stats);
  flag(inner_->definitions);
}

}  // namespace vellumdock::db::schema
