/*
 * Keeps catalogue lists and per-table entries in immutable versions that readers and writers share
 * through reference-counted pointers. A lookup takes a snapshot, finds an entry by key, judges its
 * age and flag, and copies the value out once the version is released. A store builds its entry
 * first, then hands `Inner::update` a change that copies the affected map, stamps and inserts the
 * entry, trims a capped map and puts the copy into the next version. Invalidation takes the same
 * route but swaps in flagged entries. Late description hits are the exception: they renew a stamp
 * inside an entry already published, under the same mutex that orders the stores.
 */
#include "db/schema/cache.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vellumdock::db::schema {

namespace asio = boost::asio;

namespace {

// Published inside immutable maps shared by every version that keeps the key. Only the stamp
// changes in place (a late hit renews it), so it is atomic; a flag or a store makes a new entry.
template <class T>
struct CacheEntry {
  // `stale` and `indexed_at` are const, so altering either means building another entry around the
  // same `value` pointer.
  CacheEntry(std::shared_ptr<const T> v, MonotonicClock::time_point at, std::optional<std::uint64_t> indexed,
             bool flagged)
      : indexed_at(indexed), value(std::move(v)), stale(flagged), stamp(at) {}

  const std::optional<std::uint64_t> indexed_at;  // descriptions only
  const std::shared_ptr<const T> value;           // immutable: copied out by the reader
  const bool stale;
  std::atomic<MonotonicClock::time_point> stamp;  // written under the writer mutex only
};

template <class T>
std::shared_ptr<CacheEntry<T>> new_entry(T value, MonotonicClock::time_point now,
                                         std::optional<std::uint64_t> indexed_at = std::nullopt) {
  // The value gets its own shared pointer apart from the entry. A reader can then keep the value
  // after dropping the version, and a flagged replacement entry can reuse it without copying the
  // data.
  return std::make_shared<CacheEntry<T>>(std::make_shared<const T>(std::move(value)), now, indexed_at, false);
}

// `is_transparent`, together with `std::equal_to<>` in the map type, lets `find` take a
// string_view without building a std::string. Both key forms are hashed as string_view, so equal
// bytes give equal hashes.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

template <class T>
using EntryMap = std::unordered_map<std::string, std::shared_ptr<CacheEntry<T>>, KeyHash, std::equal_to<>>;

template <class T>
bool fresh(const CacheEntry<T>& entry, MonotonicClock::duration ttl, MonotonicClock::time_point now) {
  // With a limit of 60 s and a stamp at 100 s, the entry serves up to and including 160 s. The
  // getters read the clock before taking the snapshot, so a store in between can leave a stamp
  // later than `now`; the signed difference is then negative and counts as fresh.
  return !entry.stale && now - entry.stamp.load() <= ttl;
}

// The pointer is borrowed from the map, so the version or map must outlive its use. The entry
// comes back non-const even from a const map, which is what allows a late hit to renew the stamp.
template <class T>
CacheEntry<T>* find(const EntryMap<T>& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second.get();
}

// Drops the oldest-stamped entries above the cap; equal stamps keep the map's order.
template <class T>
void evict_lru(EntryMap<T>& map, std::size_t cap) {
  // Works on a map that is still private to the writer, under the writer mutex, so neither the map
  // nor the stamps can change during the sort. A cap of 0 empties the map.
  if (map.size() <= cap) return;
  std::vector<std::pair<std::string, MonotonicClock::time_point>> by_age;
  by_age.reserve(map.size());
  for (const auto& [key, entry] : map) by_age.emplace_back(key, entry->stamp.load());
  std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // With 5 entries and a cap of 3, `excess` is 2 and the first two keys in stamp order go. The
  // entry just stored was stamped under the writer mutex, so on a steady clock no other stamp is
  // later and it goes early only on a tie.
  const std::size_t excess = map.size() - cap;
  for (std::size_t i = 0; i < excess; ++i) map.erase(by_age[i].first);
}

template <class T>
std::optional<T> copy_of(const std::shared_ptr<const T>& value) {
  // A null pointer is how the getters say miss, so it becomes nullopt. An empty list that was
  // stored is still a hit and comes back as an empty vector.
  if (!value) return std::nullopt;
  return *value;
}

// One published state of the cache; never changed once published, except entry stamps.
struct Version {
  // Null until the first `put_schemas`, so readers must test it before use.
  std::shared_ptr<const CacheEntry<std::vector<SchemaInfo>>> schemas;
  // The maps start out empty rather than null, so lookups and `copy_map` dereference them without
  // a check. Any change must put a non-null map back.
  std::shared_ptr<const EntryMap<std::vector<TableInfo>>> tables = std::make_shared<EntryMap<std::vector<TableInfo>>>();
  std::shared_ptr<const EntryMap<TableDescription>> descriptions = std::make_shared<EntryMap<TableDescription>>();
  std::shared_ptr<const EntryMap<ResolvedColumns>> resolved_columns = std::make_shared<EntryMap<ResolvedColumns>>();
  std::shared_ptr<const EntryMap<TableStats>> stats = std::make_shared<EntryMap<TableStats>>();
  std::shared_ptr<const EntryMap<ObjectDefinition>> definitions = std::make_shared<EntryMap<ObjectDefinition>>();
};

// A private copy of one map of the next version, to change and then put in its place.
template <class T>
std::shared_ptr<EntryMap<T>> copy_map(const std::shared_ptr<const EntryMap<T>>& map) {
  // Copies the table and its keys but only the pointers to the entries, so the cost grows with the
  // number of entries, not the size of their values. Entries in the copy are the same objects
  // readers hold and must be replaced, not edited.
  return std::make_shared<EntryMap<T>>(*map);
}

}  // namespace

// Readers copy `current` under `publish` and work on that version with no lock; writers build
// the next version under `writer` and take `publish` only to swap the pointer.
struct SchemaCache::Inner {
  // The returned pointer keeps the whole version alive, so entries found in it stay valid after
  // later stores, for as long as the caller holds it.
  std::shared_ptr<const Version> snapshot() const {
    std::lock_guard lock(publish);
    return current;
  }

  // Runs `change` on a copy of the current version and publishes it. `change` copies the maps it
  // alters; the others stay shared.
  template <class F>
  void update(F&& change) {
    // Declared outside the locked block so that its destructor, which may free a whole map, runs
    // once the writer mutex is released.
    std::shared_ptr<const Version> dropped;
    {
      std::lock_guard lock(writer);
      // Copies six pointers, not the maps. Reading `current` without `publish` is sound here
      // because it is reassigned only by a holder of `writer`. If `change` throws, the copy is
      // discarded and the published version stays as it was.
      auto next = std::make_shared<Version>(*current);
      change(*next);
      std::shared_ptr<const Version> replaced = std::move(next);
      {
        std::lock_guard swap(publish);
        // After the swap `replaced` holds the previous version. With V1 current and V0 retired,
        // publishing V2 moves V1 into `retired` and V0 into `dropped`.
        current.swap(replaced);
      }
      // Kept until the next store, so the reader that lets go of a version last is seldom the one
      // to free a whole map; the one before is freed here, after the locks.
      dropped = std::exchange(retired, std::move(replaced));
    }
  }

  // Where both mutexes are needed this one is taken first and `publish` inside it; taking them the
  // other way round could deadlock with `update`.
  std::mutex writer;  // serialises stores, flags and renewals
  mutable std::mutex publish;  // guards `current` alone
  std::shared_ptr<const Version> current = std::make_shared<const Version>();
  std::shared_ptr<const Version> retired;  // under writer
};

// ── Clocks ──────────────────────────────────────────────────────────────────────────────────

std::uint64_t epoch_ms(WallClock::time_point at) {
  const auto since = at.time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge number, so times before the epoch stop
  // here.
  if (since < WallClock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool snapshot_description_fresh(std::optional<std::uint64_t> indexed_at, std::chrono::nanoseconds max_age,
                                WallClock::time_point now) {
  if (!indexed_at) return false;
  if (now.time_since_epoch() < WallClock::duration::zero()) return true;
  const std::uint64_t now_ms = epoch_ms(now);
  // The subtraction is unsigned, so it runs only when the clock is past the stamp. A stamp at 1000
  // read at 4000 gives 3000; a stamp at 5000 gives 0.
  const std::uint64_t age = now_ms > *indexed_at ? now_ms - *indexed_at : 0;
  // The limit is cut to whole milliseconds: 1.9 ms becomes 1, so an age of 2 fails. The sign is
  // tested before the cast because a negative limit would otherwise turn into an enormous one.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count();
  return limit >= 0 && age <= static_cast<std::uint64_t>(limit);
}

SchemaCache::SchemaCache(SchemaCacheConfig config, CacheClocks clocks)
    : config_(config), clocks_(std::move(clocks)), inner_(std::make_unique<Inner>()) {}

// Defined here, where `Inner` is complete, because `unique_ptr` needs the full type to delete it.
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
    // The version is released at the end of this block. From then on `found` alone keeps the value
    // alive while it is copied, so a slow copy does not hold on to superseded maps. The other
    // getters follow the same pattern.
    const auto version = inner_->snapshot();
    if (version->schemas && fresh(*version->schemas, config_.schemas_ttl, now)) found = version->schemas->value;
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_schemas(std::vector<SchemaInfo> schemas) {
  // Built before `update` so that the writer mutex is held only for the pointer work; the lambda
  // runs once, which is why it may move the value out.
  auto value = std::make_shared<const std::vector<SchemaInfo>>(std::move(schemas));
  inner_->update([&](Version& next) {
    next.schemas =
        std::make_shared<const CacheEntry<std::vector<SchemaInfo>>>(std::move(value), monotonic_now(), std::nullopt, false);
  });
  co_return;
}

asio::awaitable<bool> SchemaCache::diff_schemas(std::span<const SchemaInfo> fresh_list) const {
  std::shared_ptr<const std::vector<SchemaInfo>> stored;
  {
    const auto version = inner_->snapshot();
    if (version->schemas) stored = version->schemas->value;
  }
  // Having no stored list counts as a difference even when the new list is empty, while a stored
  // empty list against an empty one does not. Unequal sizes settle the answer without sorting.
  if (!stored || stored->size() != fresh_list.size()) co_return true;
  // Sorts views into the two lists, so no names are copied and both lists must stay alive through
  // the comparison. Stored b, a against fresh a, b gives equal vectors and so false. Repeats
  // count: a, a, b differs from a, b, b.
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
    const auto version = inner_->snapshot();
    if (version->schemas) stored = version->schemas->value;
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
    const auto version = inner_->snapshot();
    if (auto* entry = find(*version->tables, schema); entry && fresh(*entry, config_.tables_ttl, now)) {
      found = entry->value;
    }
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_tables(std::string_view schema, std::vector<TableInfo> tables) {
  std::string key(schema);
  // The empty stamp is a placeholder, overwritten inside `update` before the entry is published.
  // Reading the clock there means time spent waiting for the writer mutex does not age the entry,
  // and stamps follow the order of the stores. The other map stores do the same.
  auto entry = new_entry(std::move(tables), {});
  inner_->update([&](Version& next) {
    auto map = copy_map(next.tables);
    entry->stamp = monotonic_now();
    map->insert_or_assign(std::move(key), std::move(entry));
    next.tables = std::move(map);
  });
  co_return;
}

asio::awaitable<bool> SchemaCache::diff_tables(std::string_view schema, std::span<const TableInfo> fresh_list) const {
  std::shared_ptr<const std::vector<TableInfo>> stored;
  {
    const auto version = inner_->snapshot();
    if (auto* entry = find(*version->tables, schema)) stored = entry->value;
  }
  if (!stored || stored->size() != fresh_list.size()) co_return true;
  // The kind is part of the pair, so a name that changes from table to view is reported although
  // the set of names is the same.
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
  // Served by time, late by the snapshot rule (then renewed under the writer mutex), or a miss.
  enum class Verdict { Miss, Fresh, Late };
  // The flag is tested first, so neither time rule can revive an invalidated entry. The wall clock
  // is read only once the monotonic limit has passed. With a limit of 1 h and a maximum age of 24
  // h, an entry stamped 2 h ago and indexed 3 h ago is Late; indexed 25 h ago, it is a Miss.
  auto judge = [&](const CacheEntry<TableDescription>* entry, MonotonicClock::time_point now) {
    if (!entry || entry->stale) return Verdict::Miss;
    if (now - entry->stamp.load() <= config_.description_ttl) return Verdict::Fresh;
    return snapshot_description_fresh(entry->indexed_at, config_.snapshot_max_age, wall_now()) ? Verdict::Late
                                                                                               : Verdict::Miss;
  };

  std::shared_ptr<const TableDescription> found;
  {
    const auto version = inner_->snapshot();
    const auto* entry = find(*version->descriptions, key);
    switch (judge(entry, monotonic_now())) {
      case Verdict::Miss:
        co_return std::nullopt;
      case Verdict::Fresh:
        found = entry->value;
        break;
      case Verdict::Late:
        // Leaves `found` empty, which sends control to the second check below.
        break;
    }
  }
  if (!found) {
    // A store or flag may have come since the snapshot: judge what is current now, with stores
    // held off, and renew the stamp in place (every version holding the entry sees it).
    std::lock_guard lock(inner_->writer);
    // Holding `writer` keeps `current` from being replaced, so it is read without `publish`. The
    // lock's scope must stay free of `co_await`: a std::mutex has to be released by the thread
    // that locked it, and a resumed coroutine may run on another.
    auto* entry = find(*inner_->current->descriptions, key);
    const auto now = monotonic_now();
    // Fresh is accepted as well as Late, since a store or another late reader may have got here
    // first. Renewal also makes the entry the youngest for eviction. It leaves `indexed_at` alone,
    // so once that grows too old the next late check is a miss.
    if (judge(entry, now) != Verdict::Miss) {
      entry->stamp = now;
      found = entry->value;
    }
  }
  if (!found) co_return std::nullopt;
  co_return *found;
}

asio::awaitable<void> SchemaCache::put_description(std::string key, TableDescription description) {
  auto op = put_description_with_indexed_at(std::move(key), std::move(description), now_ms());
  co_await std::move(op);
}

asio::awaitable<void> SchemaCache::put_description_with_indexed_at(std::string key, TableDescription description,
                                                                   std::uint64_t indexed_at) {
  (void)store_description(std::move(key), std::move(description), indexed_at, nullptr);
  co_return;
}

// The mark shares ownership of the entry. While the caller holds it, the entry cannot be freed and
// its address cannot be reused by a newer one, so comparing pointers is enough to detect a
// replacement. Null means the key had no entry.
std::shared_ptr<const void> SchemaCache::description_mark(std::string_view key) const {
  const auto version = inner_->snapshot();
  auto it = version->descriptions->find(key);
  if (it == version->descriptions->end()) return nullptr;
  return it->second;
}

asio::awaitable<bool> SchemaCache::put_description_read_since(std::string key, TableDescription description,
                                                              std::uint64_t indexed_at,
                                                              std::shared_ptr<const void> mark) {
  // `mark` lives in the coroutine frame, so its address is good for the whole call. A pointer to a
  // null mark asks that there still be no entry, whereas a null pointer asks for no check at all.
  co_return store_description(std::move(key), std::move(description), indexed_at, &mark);
}

bool SchemaCache::store_description(std::string key, TableDescription description, std::uint64_t indexed_at,
                                    const std::shared_ptr<const void>* mark) {
  // Must come before the next statement, which moves `description` and its columns away.
  auto resolved = new_entry(ResolvedColumns::from_columns(description.columns), {});
  auto entry = new_entry(std::move(description), {}, indexed_at);
  bool stored = false;
  inner_->update([&](Version& next) {
    // Compares identity, not content. If the mark is entry A and `invalidate_table` has put a
    // flagged copy in its place, the pointers differ and nothing is stored. A late hit only renews
    // A's stamp, so it does not spoil the mark. Returning here still publishes a version, one that
    // shares the same maps.
    if (mark && static_cast<const void*>(find(*next.descriptions, key)) != mark->get()) return;
    stored = true;
    auto resolved_map = copy_map(next.resolved_columns);
    auto description_map = copy_map(next.descriptions);
    resolved->stamp = monotonic_now();
    // Copies the key; the description insert below moves it, so the two cannot trade places as
    // written.
    resolved_map->insert_or_assign(key, std::move(resolved));
    entry->stamp = monotonic_now();
    description_map->insert_or_assign(std::move(key), std::move(entry));
    // Each map is trimmed to its own cap by its own stamps, so a description can outlive its
    // resolved columns or the reverse.
    evict_lru(*description_map, config_.max_descriptions);
    evict_lru(*resolved_map, config_.max_resolved_columns);
    // Both maps go into the same version, so a reader never finds the new description beside the
    // old resolved columns.
    next.resolved_columns = std::move(resolved_map);
    next.descriptions = std::move(description_map);
  });
  return stored;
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
    const auto version = inner_->snapshot();
    if (auto* entry = find(*version->descriptions, key)) stored = entry->value;
  }
  if (!stored) co_return false;
  if (stored->columns.size() != result_columns.size()) co_return true;
  // The views point into `stored`, which holds the description until the coroutine ends. Stored
  // id, name against a result of name, id gives false; against id, title it gives true.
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
    const auto version = inner_->snapshot();
    // Shares `description_ttl` but has no renewal, so after that limit this can miss while
    // `get_description` still serves the same key late.
    if (auto* entry = find(*version->resolved_columns, key); entry && fresh(*entry, config_.description_ttl, now)) {
      found = entry->value;
    }
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_resolved_columns(std::string key, ResolvedColumns resolved) {
  auto entry = new_entry(std::move(resolved), {});
  inner_->update([&](Version& next) {
    // Leaves the description map alone, so marks taken for this key stay valid.
    auto map = copy_map(next.resolved_columns);
    entry->stamp = monotonic_now();
    map->insert_or_assign(std::move(key), std::move(entry));
    evict_lru(*map, config_.max_resolved_columns);
    next.resolved_columns = std::move(map);
  });
  co_return;
}

asio::awaitable<std::optional<decltype(ResolvedColumns::column_kinds)>> SchemaCache::get_column_kinds(
    std::string_view key) const {
  // `whole` is this call's own copy, so moving a member out of it leaves the cached value intact.
  // The two getters below rely on the same thing.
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
    const auto version = inner_->snapshot();
    if (auto* entry = find(*version->stats, key); entry && fresh(*entry, config_.stats_ttl, now)) found = entry->value;
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_stats(std::string key, TableStats stats) {
  auto entry = new_entry(std::move(stats), {});
  inner_->update([&](Version& next) {
    auto map = copy_map(next.stats);
    entry->stamp = monotonic_now();
    map->insert_or_assign(std::move(key), std::move(entry));
    // Trims the private copy before it is published, so readers never see this map above its cap.
    evict_lru(*map, config_.max_stats);
    next.stats = std::move(map);
  });
  co_return;
}

asio::awaitable<std::optional<ObjectDefinition>> SchemaCache::get_definition(std::string_view key) const {
  const auto now = monotonic_now();
  std::shared_ptr<const ObjectDefinition> found;
  {
    const auto version = inner_->snapshot();
    if (auto* entry = find(*version->definitions, key); entry && fresh(*entry, config_.definitions_ttl, now)) {
      found = entry->value;
    }
  }
  co_return copy_of(found);
}

asio::awaitable<void> SchemaCache::put_definition(std::string key, ObjectDefinition definition) {
  auto entry = new_entry(std::move(definition), {});
  inner_->update([&](Version& next) {
    auto map = copy_map(next.definitions);
    entry->stamp = monotonic_now();
    map->insert_or_assign(std::move(key), std::move(entry));
    evict_lru(*map, config_.max_definitions);
    next.definitions = std::move(map);
  });
  co_return;
}

asio::awaitable<void> SchemaCache::invalidate_table(std::string_view key) {
  // A flagged entry replaces the old one in a copy of its map, keeping its value and stamp. A
  // description flagged already is replaced too: a read begun before this flag must not store.
  auto flag = [key](auto& slot, bool again) {
    auto* entry = find(*slot, key);
    // An absent key leaves the map shared and uncopied. So does an entry already flagged, unless
    // `again` is set, which only descriptions need because only their entries serve as marks.
    if (!entry || (entry->stale && !again)) return;
    auto map = copy_map(slot);
    // The lookup cannot fail, as the key was just found in the map this one was copied from.
    // `held` refers to the slot in the copy, so assigning to it leaves older versions unchanged.
    auto& held = map->find(key)->second;
    // The kept value still serves `description_columns_drifted`, which ignores the flag, and the
    // kept stamp leaves the entry's place in the eviction order as it was.
    held = std::make_shared<std::remove_reference_t<decltype(*held)>>(entry->value, entry->stamp.load(),
                                                                      entry->indexed_at, true);
    slot = std::move(map);
  };
  // All four flags are published as one version, so a snapshot shows the table either before the
  // invalidation or wholly after it.
  inner_->update([&](Version& next) {
    flag(next.descriptions, true);
    flag(next.resolved_columns, false);
    flag(next.stats, false);
    flag(next.definitions, false);
  });
  co_return;
}

}  // namespace vellumdock::db::schema
