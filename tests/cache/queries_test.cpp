// The tab result cache: files on disk, round trips, eviction, unusable indexes, parallel use.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/queries.hpp"
#include "cache_fixture.hpp"

namespace vellumdock::cache::test {
namespace {

using boost::asio::awaitable;
using queries::IndexEntry;
using queries::TabCacheEntry;
using queries::TabIndex;
namespace codec = vellumdock::codec;
using namespace std::string_literals;

// The file decoded by python3-msgpack, an independent reader, as JSON.
nlohmann::json python_unpack(const fs::path& file) {
  // The path is put between single quotes for the shell, which works as long as it contains none
  // itself.
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys,msgpack; "
      "print(json.dumps(msgpack.unpackb(open(sys.argv[1],\"rb\").read(), raw=False)))' '" +
      file.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  // With exceptions off, output that does not parse, such as nothing at all when python fails,
  // gives a discarded value. The caller's is_object() check then fails instead of the parser
  // throwing.
  return nlohmann::json::parse(out, nullptr, false);
}

// A small entry whose statement names the key it was stored under.
TabCacheEntry entry_for(std::string_view key, std::uint64_t stored_at) {
  // The key is repeated in the sql text and in the row, so a loaded entry reveals which key it was
  // written for.
  db::types::QueryResult r;
  r.columns.push_back({"k", "text", db::types::ColumnKind::Text});
  r.rows.push_back(nlohmann::ordered_json{{"k", std::string(key)}});
  r.sql = std::string(key);
  return TabCacheEntry{stored_at, {r}};
}

// A miss and an entry without statements both give nullopt.
std::optional<std::string> sql_of(const std::optional<TabCacheEntry>& e) {
  if (!e || e->statements.empty()) return std::nullopt;
  return e->statements[0].sql;
}

class TabCacheTest : public CacheFixture {
 protected:
  // The entry is moved into the lambda, which is mutable so that it can be moved on into the
  // cache. Capturing the views by reference is fine because run() blocks until the coroutine has
  // finished.
  Result<void> put(std::string_view tab, std::string_view key, TabCacheEntry e) {
    return run([&, e = std::move(e)]() mutable -> awaitable<Result<void>> {
      co_return co_await cache().put_tab_entry("c1", std::string(tab), std::string(key), std::move(e));
    });
  }
  Result<std::optional<TabCacheEntry>> load(std::string_view tab, std::string_view key) {
    return run([&]() -> awaitable<Result<std::optional<TabCacheEntry>>> {
      co_return co_await cache().load_tab_entry("c1", std::string(tab), std::string(key));
    });
  }
  fs::path tab(std::string_view name = "t1") const { return queries() / "c1" / std::string(name); }
  // Reads the file without going through the cache, so looking at the index cannot trigger the
  // wipe that a load performs on an unusable one.
  std::optional<TabIndex> index_on_disk(std::string_view name = "t1") const {
    return read_msgpack<TabIndex>(tab(name) / "index.bin");
  }
};

TEST_F(TabCacheTest, FirstPutWritesEntryZeroAndAnIndexThatAnotherDecoderReads) {
  ASSERT_TRUE(put("t1", "page:1", entry_for("page:1", 1700000000123)));
  EXPECT_EQ(names_in(tab()), (std::set<std::string>{"e_0.bin", "index.bin"}));
  // In MessagePack 0x80 plus n opens a map of n members: three for the index, two for an entry.
  // Both are therefore written with member names, not as arrays.
  EXPECT_EQ(static_cast<unsigned char>(read_file(tab() / "index.bin")[0]), 0x83);
  EXPECT_EQ(static_cast<unsigned char>(read_file(tab() / "e_0.bin")[0]), 0x82);

  const auto index = python_unpack(tab() / "index.bin");
  ASSERT_TRUE(index.is_object()) << index.dump();
  // The first put used number 0 for its file, so next_id stands at 1.
  EXPECT_EQ(index, nlohmann::json::parse(R"({"version": 2, "next_id": 1, "entries": [
      {"key": "page:1", "file": "e_0.bin", "stored_at": 1700000000123}]})"));
  const auto entry = python_unpack(tab() / "e_0.bin");
  EXPECT_EQ(entry["storedAt"], 1700000000123);
  EXPECT_EQ(entry["statements"][0]["sql"], "page:1");

  // The same key again: the same file, a new stored_at, next_id unchanged.
  ASSERT_TRUE(put("t1", "page:1", entry_for("page:1", 1700000009999)));
  EXPECT_EQ(names_in(tab()), (std::set<std::string>{"e_0.bin", "index.bin"}));
  auto again = index_on_disk();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->next_id, 1u);
  ASSERT_EQ(again->entries.size(), 1u);
  EXPECT_EQ(again->entries[0].stored_at, 1700000009999u);
  EXPECT_EQ(python_unpack(tab() / "e_0.bin")["storedAt"], 1700000009999);
}

TEST_F(TabCacheTest, LoadGivesBackTheJsonThatWasPut) {
  // Canonical member order, so the text itself can be compared.
  const std::string text = R"({"storedAt":42,"statements":[)"
      R"({"columns":[{"name":"a","data_type":"int8","column_kind":"integer"},)"
      R"({"name":"b","data_type":"text","column_kind":"text"}],)"
      R"("rows":[{"a":-9223372036854775808,"b":null},{"a":18446744073709551615,"b":"x\u0000y"},)"
      R"({"a":1.5,"b":[1,{"n":[null,true,false,-0.0,1e-7,1.0]}]},{"a":{"deep":{"er":[[]]}},"b":""}],)"
      R"("query_time_ms":7,"truncated":true,)"
      R"("truncated_cells":[{"row":1,"column":"b","full_size":100000,"kind":"text"}]},)"
      R"({"columns":[],"rows":[],"query_time_ms":0,"sql":"UPDATE t SET a = 1","affected_rows":3,)"
      R"("truncated":false,"error":"boom"}]})";
  // The text gathers values that a careless round trip would change: the smallest signed and
  // largest unsigned 64-bit integers, a zero byte inside a string, negative zero, 1.0 beside
  // integers, and deep nesting. The first statement has no sql and the second no truncated_cells,
  // so absent members have to stay absent.
  auto entry = codec::from_json_text<TabCacheEntry>(text);
  ASSERT_TRUE(entry) << entry.error().message();
  // If reader and writer disagreed by themselves, the comparison at the end would blame the cache
  // for it.
  ASSERT_EQ(codec::to_json(*entry), text);  // the reader and writer agree before the cache

  ASSERT_TRUE(put("t1", "k", std::move(*entry)));
  auto loaded = load("t1", "k");
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(codec::to_json(**loaded), text);
}

TEST_F(TabCacheTest, TheFiftyFirstKeyEvictsTheOldestAndTiesGoInIndexOrder) {
  // Keys k0..k49; k3 and k7 share the smallest stored_at, k3 comes first in the index.
  for (int i = 0; i < 50; ++i) {
    // k3 and k7 get 5 and the others 100 to 149, so these two are the first candidates for
    // eviction.
    const std::uint64_t at = (i == 3 || i == 7) ? 5 : 100 + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(put("t1", "k" + std::to_string(i), entry_for("k" + std::to_string(i), at)));
  }
  ASSERT_TRUE(put("t1", "k50", entry_for("k50", 1000)));

  auto index = index_on_disk();
  ASSERT_TRUE(index);
  ASSERT_EQ(index->entries.size(), 50u);
  // k3 went as the earlier of the two equal entries. k7 with 5 now leads and k0 with 100 comes
  // next: the index is left sorted by stored_at.
  EXPECT_EQ(index->entries[0].key, "k7");
  EXPECT_TRUE(std::is_sorted(index->entries.begin(), index->entries.end(),
                             [](const IndexEntry& a, const IndexEntry& b) { return a.stored_at < b.stored_at; }));
  // In a fresh tab the files are numbered in the order of the puts, so k3 was stored in e_3.bin.
  // Its file must go along with its index entry.
  EXPECT_FALSE(fs::exists(tab() / "e_3.bin"));
  EXPECT_EQ(sql_of(*load("t1", "k3")), std::nullopt);
  EXPECT_EQ(sql_of(*load("t1", "k7")), "k7");
  EXPECT_EQ(sql_of(*load("t1", "k50")), "k50");

  // Older than everything stored: written, then evicted by the same put.
  ASSERT_TRUE(put("t1", "ancient", entry_for("ancient", 1)));
  index = index_on_disk();
  ASSERT_EQ(index->entries.size(), 50u);
  // The puts up to k50 used numbers 0 to 50 and this one 51. The number stays spent although its
  // file is gone.
  EXPECT_EQ(index->next_id, 52u);
  EXPECT_FALSE(fs::exists(tab() / "e_51.bin"));
  EXPECT_EQ(sql_of(*load("t1", "ancient")), std::nullopt);

  // Exactly the files the index names remain.
  std::set<std::string> expected{"index.bin"};
  for (const auto& e : index->entries) expected.insert(e.file);
  EXPECT_EQ(names_in(tab()), expected);
}

TEST(EvictLruTest, LeavesFiftyAndReturnsTheRemovedFilesOldestFirst) {
  std::vector<IndexEntry> entries;
  // Odd numbers get 1 and even ones 10. Three of the 53 have to go, and among the equal oldest
  // they go in list order: 1, 3 and 5, which leaves 7 in front.
  for (int i = 0; i < 53; ++i) {
    entries.push_back({"k" + std::to_string(i), "e_" + std::to_string(i) + ".bin",
                       static_cast<std::uint64_t>(i % 2 == 0 ? 10 : 1)});
  }
  EXPECT_EQ(queries::evict_lru(entries), (std::vector<std::string>{"e_1.bin", "e_3.bin", "e_5.bin"}));
  EXPECT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries[0].file, "e_7.bin");
  // Exactly fifty is still within the limit, so nothing is removed.
  std::vector<IndexEntry> few(50, IndexEntry{"k", "e_0.bin", 3});
  EXPECT_TRUE(queries::evict_lru(few).empty());
}

// A nested array `depth` containers deep.
std::string nested_arrays(std::size_t depth) {
  // Byte 0x91 opens an array of one element, so every byte adds one level; the nil 0xc0 closes the
  // innermost.
  std::string out(depth, '\x91');
  out += '\xc0';
  return out;
}

TEST_F(TabCacheTest, AnUnusableIndexIsWipedOnLoadAndOnPut) {
  // The index names the key k, the one loaded below, so a bad file name would really be followed
  // if it were not checked.
  auto index_bytes = [](std::uint32_t version, std::string file) {
    return codec::to_msgpack(TabIndex{version, 1, {{"k", std::move(file), 1}}});
  };
  // Map of 4: the three members and an extra key holding the nesting.
  const std::string too_deep = std::string("\x84\xa7version\x02\xa7next_id\x01\xa7" "entries\x90\xa1x") +
                               nested_arrays(2000);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first two cases differ from a good index only in their version. The s suffix on the random
  // bytes keeps what follows the zero byte, where a plain literal would be cut off.
  const std::vector<Case> cases{
      {"version 1", index_bytes(1, "e_0.bin")},
      {"version 3", index_bytes(3, "e_0.bin")},
      {"random bytes", "\xc1\xff\x00garbage"s},
      {"empty file", ""},
      {"too deep", too_deep},
      {"parent step", index_bytes(2, "../victim.bin")},
      {"absolute path", index_bytes(2, (queries() / "c1" / "victim.bin").string())},
      {"not an entry name", index_bytes(2, "index.bin")},
      {"no digits", index_bytes(2, "e_.bin")},
      {"temporary name", index_bytes(2, "e_0.bin.tmp")},
  };
  // Lies beside the tab's directory, where both the parent step and the absolute path lead.
  const fs::path victim = queries() / "c1" / "victim.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The victim is a valid entry, so a load that followed the bad name would return it and fail
    // the test rather than stumble over undecodable bytes.
    write_file(victim, codec::to_msgpack(entry_for("victim", 1)));
    write_file(tab() / "index.bin", c.bytes);
    // A good entry under the expected name: with the version ignored, the load would find it.
    write_file(tab() / "e_0.bin", codec::to_msgpack(entry_for("k", 1)));
    auto loaded = load("t1", "k");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::nullopt);
    // The load answers a plain miss, yet it removes the whole tab directory and nothing outside
    // it.
    EXPECT_FALSE(fs::exists(tab()));
    EXPECT_TRUE(fs::exists(victim));

    // The load has deleted the tab, so the same bad index is planted again, this time for the put.
    // The stale e_7.bin is not named by any index and has to disappear too.
    write_file(tab() / "index.bin", c.bytes);
    write_file(tab() / "e_7.bin", "stale");
    ASSERT_TRUE(put("t1", "new", entry_for("new", 9)));
    EXPECT_EQ(names_in(tab()), (std::set<std::string>{"e_0.bin", "index.bin"}));
    // Numbering starts again from 0 after a wipe, whatever next_id the bad index held.
    EXPECT_EQ(index_on_disk()->next_id, 1u);
    EXPECT_EQ(sql_of(*load("t1", "new")), "new");
    EXPECT_TRUE(fs::exists(victim));
    fs::remove_all(tab());
  }
}

TEST_F(TabCacheTest, AnIndexAsAnArrayOrWithExtraKeysIsAccepted) {
  ASSERT_TRUE(put("t1", "k", entry_for("k", 1)));
  // The same content as the stored index, written next as arrays without member names. The entry
  // file of the put above stays in place, so a hit proves that the index was understood.
  const TabIndex index{2, 1, {{"k", "e_0.bin", 1}}};
  write_file(tab() / "index.bin", codec::to_msgpack(index, codec::MsgPackForm::Positional));
  EXPECT_EQ(sql_of(*load("t1", "k")), "k");
  // Members in another order, an unknown key between them, and an integer of a wider form.
  write_file(tab() / "index.bin",
             "\x84\xa7" "entries\x91\x83\xa4" "file\xa7" "e_0.bin\xa3key\xa1k\xa9stored_at\x01"
             "\xa5" "extra\xc0\xa7next_id\xcf\0\0\0\0\0\0\0\x01\xa7version\xcd\0\x02"s);
  // Here next_id is 1 in eight bytes and version is 2 in two bytes; the reader goes by the value,
  // not by the width it was written in.
  EXPECT_EQ(sql_of(*load("t1", "k")), "k");
}

TEST_F(TabCacheTest, LoadMissesAnswerNullAndRepairNothing) {
  EXPECT_EQ(sql_of(*load("t1", "k")), std::nullopt);  // no index at all
  // A load on a tab that was never written must not create its directory.
  EXPECT_FALSE(fs::exists(tab()));
  ASSERT_TRUE(put("t1", "k", entry_for("k", 1)));
  ASSERT_TRUE(put("t1", "j", entry_for("j", 2)));
  EXPECT_EQ(sql_of(*load("t1", "other")), std::nullopt);

  // j was the second put, so its file is e_1.bin. The bytes announce a map of two members and end
  // after the first name.
  write_file(tab() / "e_1.bin", "\x82\xa8storedAt");  // cut short
  EXPECT_EQ(sql_of(*load("t1", "j")), std::nullopt);
  fs::remove(tab() / "e_0.bin");
  EXPECT_EQ(sql_of(*load("t1", "k")), std::nullopt);
  // Damaged or missing entry files are plain misses. Unlike an unusable index they cause no wipe,
  // so the other entries of the tab survive.
  EXPECT_EQ(index_on_disk()->entries.size(), 2u);  // the index stays as it was
}

TEST_F(TabCacheTest, InvalidIdsFailBothCommandsAndTouchNothing) {
  for (const char* bad : {"a/b", "..", "", "t.1"}) {
    SCOPED_TRACE(bad);
    auto p = put(bad, "k", entry_for("k", 1));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), AppError::Kind::InvalidParameter);
    auto l = load(bad, "k");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), AppError::Kind::InvalidParameter);
  }
  // The connection id c1 is valid, but its directory must not be left behind when the tab id is
  // refused.
  EXPECT_TRUE(names_in(queries()).empty());
}

TEST_F(TabCacheTest, ANeonBranchConnectionIsCachedUnderItsMappedName) {
  const std::string neon = "proj-1:branch:br-2";
  // Calls the cache directly, since the put and load helpers are bound to connection c1.
  auto done = run([&]() -> awaitable<Result<std::optional<TabCacheEntry>>> {
    auto put = co_await cache().put_tab_entry(neon, "t1", "k", entry_for("k", 1));
    EXPECT_TRUE(put);
    co_return co_await cache().load_tab_entry(neon, "t1", "k");
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(sql_of(*done), "k");
  EXPECT_TRUE(fs::exists(queries() / Cache::storage_name(neon) / "t1" / "e_0.bin"));
}

// A load or clear that arrives while a writer holds the tab's lock waits for it: what it then
// sees is the writer's result. (Without the wait, each would finish on the empty tab first.)
TEST_F(TabCacheTest, LoadsAndClearsWaitForTheTabsWriter) {
  struct Case {
    const char* name;
    bool clear;
  };
  for (const Case& c : {Case{"load", false}, Case{"clear", true}}) {
    SCOPED_TRACE(c.name);
    // Asks for the mutex by the tab's own path, which makes this test the writer as far as the
    // cache can tell.
    auto lock = run([&]() -> awaitable<std::shared_ptr<runtime::Mutex>> { co_return co_await cache().lock_for(tab()); });
    auto guard = run([&]() -> awaitable<runtime::MutexGuard> { co_return co_await lock->lock(); });
    // Spawned rather than run: run() would block this thread on a lock that it holds itself. The
    // captures by reference stay valid because the task is joined before the iteration ends.
    auto waiting = runtime::spawn(rt_, [&]() -> awaitable<std::optional<std::string>> {
      if (c.clear) {
        EXPECT_TRUE(co_await cache().clear_tab("c1", "t1"));
        co_return std::nullopt;
      }
      auto got = co_await cache().load_tab_entry("c1", "t1", "k");
      co_return got ? sql_of(*got) : std::nullopt;
    });
    // Gives the task time to reach the lock. Should it come later, the checks below still hold but
    // no longer show the waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // What the writer does while it holds the lock.
    write_file(tab() / "e_0.bin", codec::to_msgpack(entry_for("k", 1)));
    // The files are written directly, because a put through the cache would wait for the lock held
    // here.
    write_file(tab() / "index.bin", codec::to_msgpack(TabIndex{2, 1, {{"k", "e_0.bin", 1}}}));
    guard.unlock();
    auto seen = run([&]() -> awaitable<runtime::Outcome<std::optional<std::string>>> { co_return co_await waiting.join(); });
    ASSERT_TRUE(seen);
    // The clear ran after the writer, so it removed the files that had just been written. Had it
    // run first, they would still be there.
    if (c.clear) {
      EXPECT_FALSE(fs::exists(tab()));
    } else {
      EXPECT_EQ(*seen, "k");
    }
    // The load case leaves its files, and the clear case has to begin without them.
    fs::remove_all(tab());
  }
}

// Eight tasks put, clear and load one tab at once. A load sees nothing or the entry of its own
// key; every file left is whole.
TEST_F(TabCacheTest, ParallelPutsClearsAndLoadsNeverMixKeys) {
  constexpr int tasks = 8;
  constexpr int rounds = 60;
  // Atomic because tasks on different worker threads count at the same time.
  std::atomic<int> wrong{0}, hits{0}, failures{0};
  std::vector<runtime::JoinHandle<void>> handles;
  for (int t = 0; t < tasks; ++t) {
    // t is captured by value since the loop changes it. The rest goes by reference and lives until
    // the joins below.
    handles.push_back(runtime::spawn(rt_, [&, t]() -> awaitable<void> {
      // A fixed seed for each task repeats its sequence of operations from run to run, though not
      // how the tasks interleave.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < rounds; ++i) {
        // Six keys for eight tasks, so they keep meeting on the same entries.
        const std::string key = "k" + std::to_string(rng() % 6);
        // On average one operation in five is a clear, two are puts and two are loads.
        switch (rng() % 5) {
          case 0:
            if (!co_await cache().clear_tab("c1", "t1")) ++failures;
            break;
          case 1:
          case 2:
            if (!co_await cache().put_tab_entry("c1", "t1", key, entry_for(key, rng() % 1000))) ++failures;
            break;
          default: {
            auto got = co_await cache().load_tab_entry("c1", "t1", key);
            if (!got) {
              ++failures;
            } else if (*got) {
              // A miss is no failure, since a clear may have come just before. A hit has to carry
              // the sql of the key that was asked for.
              ++hits;
              if (sql_of(*got) != key) ++wrong;
            }
          }
        }
      }
    }));
  }
  run([&]() -> awaitable<void> {
    for (auto& h : handles) EXPECT_TRUE(co_await h.join());
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  // Without one hit the check for mixed keys would have passed on nothing.
  EXPECT_GT(hits.load(), 0);

  // If a clear came last, the directory may be gone and there is nothing left to check.
  if (fs::exists(tab())) {
    auto index = index_on_disk();
    ASSERT_TRUE(index);
    for (const auto& name : names_in(tab())) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      if (name != "index.bin") {
        auto e = read_msgpack<TabCacheEntry>(tab() / name);
        ASSERT_TRUE(e) << name;
        const auto owner = std::find_if(index->entries.begin(), index->entries.end(),
                                        [&](const IndexEntry& x) { return x.file == name; });
        // An entry file that the index does not name is a leftover and fails here; a named one
        // must hold the entry of that very key.
        ASSERT_NE(owner, index->entries.end()) << name;
        EXPECT_EQ(sql_of(e), owner->key);
      }
    }
  }
}

}  // namespace
}  // namespace vellumdock::cache::test
