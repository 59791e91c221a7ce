// The schema cache: time limits at their exact boundaries, the late-hit rule of descriptions, the
// caps, invalidation, the list and drift comparisons, and reads on several threads while stores go
// on. All clocks are the test's own.
#include "db/schema/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "schema_support.hpp"

namespace vellumdock::db::schema::test {
namespace {

using runtime::block_on;
using types::ObjectKind;

// Drives a SchemaCache through its coroutine interface from blocking test code, with clocks that
// move only when a test moves them. Two clocks matter: the monotonic one decides how long an entry
// is served from its store time, and the wall clock is compared with a description's indexed_at
// stamp once that time has run out. Tests pull the two apart with set_wall to reach one rule
// without the other. Storing a description also fills the resolved columns under the same key, so
// many tests check both. The last test replaces the single-threaded fixture calls with spawned
// tasks that share one cache.
constexpr std::uint64_t day_ms = 86'400'000;

class SchemaCacheTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine finishes on rt and hands back its result, so tests
  // read as plain sequential code. It also serves stores, where T is void.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return block_on(rt, std::move(work));
  }
  // Asks through the real getter, so this check has a side effect: on an expired but late-servable
  // description it renews the entry. Use stored() to ask only about presence.
  bool has_description(const std::string& key) { return run(cache.get_description(key)).has_value(); }
  // Present in the map (fresh or not): the drift test compares against it.
  bool stored(const std::string& key) {
    // The drift check answers false when nothing is stored and true when the column names differ.
    // No description stored here has a column of this name, so true means the entry exists, even
    // if it is expired or flagged.
    const std::vector<std::string> other = {"no such column"};
    return run(cache.description_columns_drifted(key, other));
  }
  // Only the wall-clock stamp is made old. The store time on the monotonic clock is now, so the
  // entry is still served for its full 600 s before the stamp matters. The age must not exceed
  // wall_ms(), since the subtraction is unsigned.
  void store_old(const std::string& key, std::uint64_t age_ms) {
    run(cache.put_description_with_indexed_at(key, description("t"), clocks.wall_ms() - age_ms));
  }

  // Declared before the cache because the cache's clock functions hold a pointer to this object.
  // Members are destroyed in reverse order, so the clocks outlive the cache.
  ManualClocks clocks;
  SchemaCache cache{SchemaCacheConfig{}, clocks.cache_clocks()};
  runtime::Runtime rt;
};

// ── Time limits ────────────────────────────────────────────────────────────────────────────

TEST_F(SchemaCacheTest, EachGetterServesAtExactlyItsLimitAndMissesANanosecondLater) {
  const std::string k = key_of("t");
  struct Case {
    const char* name;
    std::chrono::seconds limit;
    std::function<void()> store;
    std::function<bool()> served;
  };
  // The lambdas capture k and the fixture by reference and run only inside the loop below. Four
  // rows store through put_resolved_columns because the kinds, data types and primary key are read
  // from that one record and share its 600 s limit.
  const std::vector<Case> cases = {
      {"schemas", 300s, [&] { run(cache.put_schemas({{"public", 1, 0}})); },
       [&] { return run(cache.get_schemas()).has_value(); }},
      {"tables", 300s, [&] { run(cache.put_tables("public", {TableInfo{}})); },
       [&] { return run(cache.get_tables("public")).has_value(); }},
      // Described over a day ago, so the late-hit rule does not apply.
      {"description", 600s, [&] { store_old(k, day_ms + 1); }, [&] { return has_description(k); }},
      {"resolved columns", 600s, [&] { run(cache.put_resolved_columns(k, ResolvedColumns{})); },
       [&] { return run(cache.get_resolved_columns(k)).has_value(); }},
      {"column kinds", 600s, [&] { run(cache.put_resolved_columns(k, ResolvedColumns{})); },
       [&] { return run(cache.get_column_kinds(k)).has_value(); }},
      {"column data types", 600s, [&] { run(cache.put_resolved_columns(k, ResolvedColumns{})); },
       [&] { return run(cache.get_column_data_types(k)).has_value(); }},
      {"primary key", 600s, [&] { run(cache.put_resolved_columns(k, ResolvedColumns{})); },
       [&] { return run(cache.get_primary_key(k)).has_value(); }},
      {"stats", 900s, [&] { run(cache.put_stats(k, TableStats{})); },
       [&] { return run(cache.get_stats(k)).has_value(); }},
      {"definition", 900s, [&] { run(cache.put_definition(k, ObjectDefinition{})); },
       [&] { return run(cache.get_definition(k)).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.store();
    EXPECT_TRUE(c.served());
    clocks.advance(c.limit);
    // A hit here must not restart the entry's time. If it did, the read one nanosecond later would
    // still be served and the miss below would fail.
    EXPECT_TRUE(c.served());
    clocks.advance(1ns);
    EXPECT_FALSE(c.served());
    clocks.advance(1h);  // leave the next case a clean start
  }
}

TEST_F(SchemaCacheTest, AnExpiredDescriptionIsServedLateWhileDescribedWithinADayAndThenRenewed) {
  const std::string k = key_of("t");
  const auto described = clocks.wall();
  store_old(k, day_ms);  // exactly a day old: still fresh by the snapshot rule
  // Advance moves both clocks, so the wall clock is put back on the next line. What remains is a
  // monotonic age just past 600 s, which closes the fast path, with the stamp exactly at the day
  // limit.
  clocks.advance(600s + 1ns);
  clocks.set_wall(described);  // the age stays at exactly 86,400,000 ms
  EXPECT_TRUE(has_description(k));

  // Renewed: with the wall clock far ahead the snapshot rule fails, yet the fast path serves.
  clocks.set_wall(clocks.wall() + 48h);
  // The stamp is now 72 h and 600 s old, so only a store time reset by the late hit above can
  // explain the next hit. One nanosecond more closes that path too, and nothing serves the entry.
  clocks.advance(600s);
  EXPECT_TRUE(has_description(k));
  clocks.advance(1ns);
  EXPECT_FALSE(has_description(k));
  EXPECT_TRUE(stored(k));  // a miss leaves the entry in place
}

TEST_F(SchemaCacheTest, ADescriptionADayAndAMillisecondOldMissesAndStays) {
  const std::string k = key_of("t");
  const auto described = clocks.wall();
  // The stamp is 86,400,001 ms old once the wall clock is put back, one past the limit. With the
  // monotonic time also run out, neither rule serves it, but the miss does not erase the entry.
  store_old(k, day_ms + 1);
  clocks.advance(600s + 1ns);
  clocks.set_wall(described);
  EXPECT_FALSE(has_description(k));
  EXPECT_TRUE(stored(k));
}

TEST_F(SchemaCacheTest, ResolvedColumnsMissAfterTheirLimitWhileTheDescriptionIsServedLate) {
  const std::string k = key_of("t");
  run(cache.put_description(k, description("t")));
  // One second past the 600 s limit. The description is read first on purpose: its late hit renews
  // the description alone, and the resolved columns stored with it still miss afterwards.
  clocks.advance(601s);
  EXPECT_TRUE(has_description(k));
  EXPECT_FALSE(run(cache.get_resolved_columns(k)));
  EXPECT_FALSE(run(cache.get_primary_key(k)));
}

TEST_F(SchemaCacheTest, BeforeTheEpochDescriptionsGetIndexedAtZeroAndEveryStampedOneIsServed) {
  // A wall clock before the epoch reads as 0 ms instead of wrapping to a huge unsigned value, so
  // put_description stamps its entry 0.
  clocks.set_wall(WallClock::time_point(-1s));
  EXPECT_EQ(cache.now_ms(), 0u);
  run(cache.put_description(key_of("a"), description("a")));
  run(cache.put_description_with_indexed_at(key_of("b"), description("b"), 5));
  clocks.advance(30 * 24h);
  // Advance carried the wall clock 30 days forward, which would make both stamps too old. Back
  // before the epoch, now is 0: stamp 0 has age 0, and stamp 5 lies in the future and also counts
  // as age 0. The monotonic age is far past 600 s, so both hits come from the late rule.
  clocks.set_wall(WallClock::time_point(-1s));
  EXPECT_TRUE(has_description(key_of("a")));
  EXPECT_TRUE(has_description(key_of("b")));
}

TEST(SnapshotDescriptionFreshTest, Cases) {
  const auto now = WallClock::time_point(1'000'000'000ms);  // 1,000,000,000 ms after the epoch
  struct Case {
    const char* name;
    std::optional<std::uint64_t> indexed_at;
    WallClock::time_point now;
    bool fresh;
  };
  // With a limit of 86,400,000 ms, a stamp of 913,600,000 has exactly the allowed age and
  // 913,599,999 is one over. Adding 999 us to now changes nothing because now is cut to whole
  // milliseconds first. A missing stamp is not fresh even where the computed age would be 0.
  const std::vector<Case> cases = {
      {"no stamp", std::nullopt, now, false},
      {"exactly the limit", 1'000'000'000 - day_ms, now, true},
      {"a millisecond over", 1'000'000'000 - day_ms - 1, now, false},
      {"sub-millisecond part is truncated", 1'000'000'000 - day_ms, now + 999us, true},
      {"in the future: age 0", 2'000'000'000, now, true},
      {"before the epoch", 0, WallClock::time_point(-1ns), true},
      {"no stamp before the epoch", std::nullopt, WallClock::time_point(-1ns), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snapshot_description_fresh(c.indexed_at, 86400s, c.now), c.fresh) << c.name;
  }
  // 1,500,999,999 ns is 1500.999999 ms and must be cut to 1500, not rounded to 1501.
  EXPECT_EQ(epoch_ms(WallClock::time_point(1'500'999'999ns)), 1500u);
  EXPECT_EQ(epoch_ms(WallClock::time_point(-1ns)), 0u);
}

// ── Caps ───────────────────────────────────────────────────────────────────────────────────

class SchemaCacheCapTest : public SchemaCacheTest {
 protected:
  // Stores t0 … t199, one second apart (t0 oldest).
  void fill() {
    // 200 is the cap on descriptions in the default config. The one-second steps give every entry
    // its own store time, so which one is oldest is never a tie. At the end t0 is 200 s old, well
    // inside the 600 s limit, so misses in the cap tests come from eviction or flags.
    for (int i = 0; i < 200; ++i) {
      run(cache.put_description(key(i), description(name(i))));
      clocks.advance(1s);
    }
  }
  static std::string name(int i) { return "t" + std::to_string(i); }
  static std::string key(int i) { return key_of(name(i)); }
  int count_stored() {
    int n = 0;
    // Runs through 201 keys, t0 to t200, so the entry a test adds after fill() is counted too.
    for (int i = 0; i <= 200; ++i) n += stored(key(i)) ? 1 : 0;
    return n;
  }
};

TEST_F(SchemaCacheCapTest, The201stDescriptionDropsTheOldestWithItsResolvedColumns) {
  fill();
  run(cache.put_description(key(200), description(name(200))));
  EXPECT_FALSE(stored(key(0)));
  // Dropping a description takes its resolved columns along. t1, the next oldest, keeps its own,
  // so exactly one entry was dropped.
  EXPECT_FALSE(run(cache.get_resolved_columns(key(0))));
  EXPECT_TRUE(run(cache.get_resolved_columns(key(1))));
  EXPECT_EQ(count_stored(), 200);
}

TEST_F(SchemaCacheCapTest, ResolvedColumnsPastTheirCapDropTheirOwnOldest) {
  // This fills only the resolved map and leaves no description behind. The two maps have separate
  // caps: the store of t199 makes 201 resolved entries but just 200 descriptions, so t0 keeps both
  // of its records.
  run(cache.put_resolved_columns(key_of("extra"), ResolvedColumns{}));  // the oldest resolved entry
  clocks.advance(1s);
  fill();  // 200 descriptions, 201 resolved entries: the extra one goes
  EXPECT_FALSE(run(cache.get_resolved_columns(key_of("extra"))));
  EXPECT_TRUE(run(cache.get_resolved_columns(key(0))));
  EXPECT_TRUE(stored(key(0)));
}

TEST_F(SchemaCacheCapTest, AStoreUnderAnExistingKeyDropsNothing) {
  fill();
  // The map is full, but replacing t5 does not grow it, so no room has to be made. Were the cap
  // applied before looking for the key, t0 would be lost.
  run(cache.put_description(key(5), description(name(5))));
  EXPECT_EQ(count_stored(), 200);
  EXPECT_TRUE(stored(key(0)));
}

TEST_F(SchemaCacheCapTest, FlaggedEntriesCountAgainstTheCap) {
  fill();
  // Flagging keeps the entry in the map, so it still takes a slot. The next new key therefore
  // evicts by age and drops t0, while the flagged t100 stays.
  run(cache.invalidate_table(key(100)));
  run(cache.put_description(key(200), description(name(200))));
  EXPECT_FALSE(stored(key(0)));
  EXPECT_TRUE(stored(key(100)));
  EXPECT_EQ(count_stored(), 200);
}

TEST_F(SchemaCacheCapTest, ALateHitMovesItsEntryToTheNewestPlace) {
  fill();  // t0 stored 200 s ago
  clocks.advance(401s);  // t0 is 601 s old: a late hit renews it
  EXPECT_TRUE(has_description(key(0)));
  // The late hit gave t0 a store time of now, which leaves t1 as the oldest. This store then
  // evicts t1 in its place.
  run(cache.put_description(key(200), description(name(200))));
  EXPECT_TRUE(stored(key(0)));
  EXPECT_FALSE(stored(key(1)));
}

// ── Invalidation ───────────────────────────────────────────────────────────────────────────

TEST_F(SchemaCacheTest, InvalidateFlagsThePerTableEntriesOnlyAndAStoreClearsItsOwn) {
  const std::string k = key_of("t");
  const auto d = description("t");
  run(cache.put_schemas({{"public", 1, 0}}));
  run(cache.put_tables("public", {d.table}));
  run(cache.put_description(k, d));
  run(cache.put_stats(k, TableStats{}));
  run(cache.put_definition(k, ObjectDefinition{}));

  // The results are compared by position: description, four reads of the resolved record, stats,
  // definition. The order must match the literal vectors below.
  auto per_table_hits = [&] {
    return std::vector<bool>{has_description(k),
                             run(cache.get_resolved_columns(k)).has_value(),
                             run(cache.get_column_kinds(k)).has_value(),
                             run(cache.get_column_data_types(k)).has_value(),
                             run(cache.get_primary_key(k)).has_value(),
                             run(cache.get_stats(k)).has_value(),
                             run(cache.get_definition(k)).has_value()};
  };
  run(cache.invalidate_table(key_of("elsewhere")));  // a key in no map changes nothing
  EXPECT_EQ(per_table_hits(), std::vector<bool>(7, true));

  // No time has passed since the stores, so all seven misses come from the flag. The description's
  // stamp is current as well, which shows that the late-hit rule does not rescue a flagged entry.
  run(cache.invalidate_table(k));
  EXPECT_EQ(per_table_hits(), std::vector<bool>(7, false));
  EXPECT_TRUE(run(cache.get_tables("public")));
  EXPECT_TRUE(run(cache.get_schemas()));
  const std::vector<std::string> same = {"c2", "id", "c1"};
  const std::vector<std::string> other = {"id", "c1", "c3"};
  // A flagged description is still compared for drift, and column order does not count.
  EXPECT_FALSE(run(cache.description_columns_drifted(k, same)));
  EXPECT_TRUE(run(cache.description_columns_drifted(k, other)));

  // Storing the description clears the flag on it and on the resolved columns it rewrites. Stats
  // and definition stay flagged until their own stores.
  run(cache.put_description(k, d));
  EXPECT_EQ(per_table_hits(), (std::vector<bool>{true, true, true, true, true, false, false}));
}

// A live read stores only while nothing stored or flagged the description since it began: a flag
// of an already flagged description counts (a failed read healing while the worker re-reads).
TEST_F(SchemaCacheTest, AReadOvertakenByAStoreOrAFlagStoresNothing) {
  const std::string k = key_of("t");
  // Stands for a live read that finishes now: the mark was taken when it began, and the result
  // tells whether its description was stored.
  const auto put = [&](std::shared_ptr<const void> mark) {
    return run(cache.put_description_read_since(k, description("t"), clocks.wall_ms(), std::move(mark)));
  };
  auto mark = cache.description_mark(k);
  EXPECT_EQ(mark, nullptr);
  EXPECT_TRUE(put(mark)) << "none stored, none since";
  // The null mark meant that nothing was stored. The store just above made that untrue, so the
  // same mark is refused.
  EXPECT_FALSE(put(mark)) << "stored since";

  run(cache.invalidate_table(k));
  // Taken after the first flag, so the second flag must change the mark even though the entry was
  // already flagged. A plain flagged-or-not comparison would accept this outdated read.
  mark = cache.description_mark(k);
  run(cache.invalidate_table(k));
  EXPECT_FALSE(put(mark)) << "flagged again since";
  EXPECT_FALSE(has_description(k));

  mark = cache.description_mark(k);
  EXPECT_TRUE(run(cache.get_description(k)) == std::nullopt);  // a miss changes nothing
  // Only a store or a flag outdates a mark, so the miss in between leaves it valid. The accepted
  // store also clears the flag, which makes the description readable again.
  EXPECT_TRUE(put(mark));
  EXPECT_TRUE(has_description(k));
}

// ── Comparisons ────────────────────────────────────────────────────────────────────────────

TableInfo table(std::string name, ObjectKind kind = ObjectKind::Table, std::int64_t rows = -1, bool join = false) {
  return {"public", std::move(name), kind, rows, join};
}

TEST_F(SchemaCacheTest, DiffTablesComparesNamesAndKindsOnly) {
  const std::vector<TableInfo> stored_list = {table("a"), table("b", ObjectKind::View, 10)};
  struct Case {
    const char* name;
    std::optional<std::vector<TableInfo>> stored;
    std::vector<TableInfo> fresh;
    bool differs;
  };
  const std::vector<Case> cases = {
      {"other order", stored_list, {table("b", ObjectKind::View, 10), table("a")}, false},
      {"a kind changed", stored_list, {table("a"), table("b", ObjectKind::MaterializedView, 10)}, true},
      {"only estimates and join flags", stored_list, {table("a", ObjectKind::Table, 99, true), table("b", ObjectKind::View)}, false},
      {"a name changed", stored_list, {table("a"), table("c", ObjectKind::View)}, true},
      {"one more", stored_list, {table("a"), table("b", ObjectKind::View), table("c")}, true},
      {"no stored list", std::nullopt, {}, true},
      {"both empty", std::vector<TableInfo>{}, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own schema name, s0 to s6, so the case without a stored list really
    // finds none. Under a shared name it would be compared with the previous case's list.
    const std::string schema = "s" + std::to_string(n++);
    if (c.stored) run(cache.put_tables(schema, *c.stored));
    EXPECT_EQ(run(cache.diff_tables(schema, c.fresh)), c.differs) << c.name;
  }
}

TEST_F(SchemaCacheTest, DiffSchemasComparesNamesOnly) {
  // An absent list differs even from an empty fresh one. Once an empty list has been stored, at
  // the end of the test, the same call reports no difference.
  EXPECT_TRUE(run(cache.diff_schemas(std::vector<SchemaInfo>{})));  // nothing stored
  run(cache.put_schemas({{"public", 3, 1}, {"audit", 0, 0}}));
  struct Case {
    const char* name;
    std::vector<SchemaInfo> fresh;
    bool differs;
  };
  const std::vector<Case> cases = {
      {"same names, other counts and order", {{"audit", 5, 5}, {"public", 0, 0}}, false},
      {"a name changed", {{"public", 3, 1}, {"audits", 0, 0}}, true},
      {"one fewer", {{"public", 3, 1}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(run(cache.diff_schemas(c.fresh)), c.differs) << c.name;
  run(cache.put_schemas({}));
  EXPECT_FALSE(run(cache.diff_schemas(std::vector<SchemaInfo>{})));  // both empty
}

TEST_F(SchemaCacheTest, DescriptionColumnsDriftedCases) {
  const std::string k = key_of("t");
  const std::vector<std::string> columns = {"id", "c1", "c2"};
  // Unlike the list comparisons, an absent description counts as not drifted: there is nothing to
  // be out of date.
  EXPECT_FALSE(run(cache.description_columns_drifted(k, columns)));  // nothing stored
  run(cache.put_description(k, description("t")));
  struct Case {
    const char* name;
    std::vector<std::string> result;
    bool drifted;
  };
  const std::vector<Case> cases = {
      {"same", {"id", "c1", "c2"}, false},
      {"other order", {"c2", "id", "c1"}, false},
      {"one more", {"id", "c1", "c2", "c3"}, true},
      {"one fewer", {"id", "c1"}, true},
      {"letter case only", {"ID", "c1", "c2"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(run(cache.description_columns_drifted(k, c.result)), c.drifted) << c.name;
}

TEST_F(SchemaCacheTest, AKeylessTableHasAnEmptyPrimaryKeyNotAMiss) {
  TableDescription d;
  // The columns are given in reverse, and the names below come back by ordinal_position. An empty
  // key list says the table has no primary key, while an empty optional would say it is not
  // cached.
  d.columns = {column("b", 2), column("a", 1)};
  run(cache.put_description(key_of("t"), d));
  auto key = run(cache.get_primary_key(key_of("t")));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->empty());
  auto resolved = run(cache.get_resolved_columns(key_of("t")));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->column_names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SchemaCacheTest, CachedSchemaNamesIgnoreAge) {
  EXPECT_TRUE(run(cache.get_cached_schema_names()).empty());
  run(cache.put_schemas({{"public", 1, 0}, {"audit", 0, 0}}));
  // Far past the 300 s limit of the schema list, so get_schemas misses while the names are still
  // returned, in stored order.
  clocks.advance(10h);
  EXPECT_FALSE(run(cache.get_schemas()));
  EXPECT_EQ(run(cache.get_cached_schema_names()), (std::vector<std::string>{"public", "audit"}));
}

// ── Reads while stores go on ────────────────────────────────────────────────────────────────

// Readers on several threads while one task stores, flags and lets the clock run: each read serves
// a whole value or misses, and the late description nothing flags is served (and renewed) always.
TEST(SchemaCacheConcurrencyTest, ReadsDuringStoresFlagsAndRenewalsServeWholeValuesOrMiss) {
  ManualClocks clocks;
  SchemaCache cache{SchemaCacheConfig{}, clocks.cache_clocks()};
  // Four workers, one for each task spawned below: the writer and three readers.
  runtime::Runtime rt({.worker_threads = 4});
  const std::string late = key_of("late");
  const std::string busy = key_of("busy");
  block_on(rt, cache.put_description(late, description("late")));

  // The lambda is kept in a named variable because its coroutine reaches the captures through the
  // lambda object, which must live until the coroutine ends. The same holds for the reader.
  auto writer = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      // The width goes through 1, 2 and 3, so with id the table has 2 to 4 columns. Changing sizes
      // make a half-replaced value more likely to show.
      auto store = cache.put_description(busy, description("busy", 1 + i % 3));
      co_await std::move(store);
      auto flag = cache.invalidate_table(busy);
      co_await std::move(flag);
      auto stats = cache.put_stats(busy, TableStats{});
      co_await std::move(stats);
      // Past description_ttl again: the next read of `late` is a late hit. 100 steps stay under a day.
      if (i % 3 == 0) clocks.advance(601s);
    }
  };
  auto reader = [&]() -> boost::asio::awaitable<int> {
    // Wrong reads are counted and returned, so the checks run on the test thread after the join.
    int wrong = 0;
    for (int i = 0; i < 3000; ++i) {
      auto get_late = cache.get_description(late);
      auto d = co_await std::move(get_late);
      // A miss is an error here: `late` is never flagged, and the clock moves 100 times 601 s,
      // 60,100 s in all, which stays under the 86,400 s of a day. It has id, c1 and c2, so three
      // columns.
      if (!d || d->table.name != "late" || d->columns.size() != 3) ++wrong;
      auto get_busy = cache.get_description(busy);
      auto b = co_await std::move(get_busy);
      // A miss is allowed, since the writer flags this entry in every round. A served value must
      // have at least the two columns of the narrowest version.
      if (b && (b->table.name != "busy" || b->columns.size() < 2)) ++wrong;
      auto get_resolved = cache.get_resolved_columns(busy);
      auto r = co_await std::move(get_resolved);
      if (r && (r->column_names.empty() || r->column_names.front() != "id")) ++wrong;
    }
    co_return wrong;
  };

  auto writing = runtime::spawn(rt, writer());
  std::vector<runtime::JoinHandle<int>> reading;
  for (int i = 0; i < 3; ++i) reading.push_back(runtime::spawn(rt, reader()));
  for (auto& r : reading) {
    auto wrong = block_on(rt, r.join());
    // Checks that the task delivered a result before the count is read from it.
    ASSERT_TRUE(wrong);
    EXPECT_EQ(*wrong, 0);
  }
  ASSERT_TRUE(block_on(rt, writing.join()));
  EXPECT_TRUE(block_on(rt, cache.get_description(late)));
}

}  // namespace
}  // namespace vellumdock::db::schema::test
