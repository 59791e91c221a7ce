// Ids, paths, start-up, path locks and atomic writes of the result cache.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "cache_fixture.hpp"

namespace vellumdock::cache::test {
namespace {

using boost::asio::awaitable;

// An accepted value turns into a marker text, so a comparison with an expected message fails
// readably instead of reading an error that is not there. Kinds other than InvalidParameter fall
// back to display().
template <class T>
std::string error_message(const Result<T>& r) {
  if (r) return "<accepted>";
  const auto* p = r.error().template get_if<AppError::InvalidParameter>();
  return p ? p->message : r.error().display();
}

// Uses lstat, so a symbolic link is not followed. The struct starts zeroed: if the call fails the
// result is 0, which matches neither 0700 nor 0600. The mask strips the file type bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CacheIdTest, ValidateIdAcceptsOnlyAsciiLettersDigitsHyphenAndUnderscore) {
  for (const char* ok : {"a", "7", "Ab-_9"}) {
    EXPECT_TRUE(Cache::validate_id(ok)) << ok;
  }
  struct Bad {
    std::string id;
    std::string message;
  };
  // The bytes c3 a9 are one non-ASCII letter in UTF-8 and appear unchanged in the message, while a
  // quote and a backslash in the id are each escaped with a backslash.
  for (const Bad& b : std::vector<Bad>{{"", R"(invalid cache id: "")"},
                                       {"a.b", R"(invalid cache id: "a.b")"},
                                       {"a/b", R"(invalid cache id: "a/b")"},
                                       {"a b", R"(invalid cache id: "a b")"},
                                       {"\xc3\xa9", "invalid cache id: \"\xc3\xa9\""},
                                       {"..", R"(invalid cache id: "..")"},
                                       {"a\"\\b", R"(invalid cache id: "a\"\\b")"}}) {
    auto r = Cache::validate_id(b.id);
    ASSERT_FALSE(r) << b.id;
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidParameter);
    EXPECT_EQ(error_message(r), b.message);
  }
}

// Ids without a colon that are already valid must map to themselves. The second list mixes such
// ids with colon ids whose mapped names might look like them.
TEST(CacheIdTest, StorageNamesLeaveOrdinaryIdsAloneAndKeepColonIdsApart) {
  for (const char* ordinary : {"c1", "Ab-_9", "550e8400-e29b-41d4-a716-446655440000", "a_c", "-_"}) {
    EXPECT_EQ(Cache::storage_name(ordinary), ordinary);
  }
  // Ids that could collide under a careless escape: every mapped name is distinct and allowed.
  const std::vector<std::string> ids{"proj-1:branch:br-2", "a:b",  "a_cb", "_-a_cb", "a::b", "a:_b",
                                     "a_:b",               "_-a",  "_-",   ":",      "_c",   "__",
                                     "_-_c",               "_-__", "a_b",  "_"};
  std::set<std::string> names;
  for (const auto& id : ids) {
    const std::string name = Cache::storage_name(id);
    EXPECT_TRUE(Cache::validate_id(name)) << id << " -> " << name;
    // insert() reports false for a name already in the set, so one pass checks every id against
    // all those before it.
    EXPECT_TRUE(names.insert(name).second) << id << " collides as " << name;
  }
}

TEST_F(CacheFixture, PathsValidateConnectionThenTabAndReportTheIdAsGiven) {
  auto tab = cache().tab_dir("c1", "t1");
  ASSERT_TRUE(tab);
  EXPECT_EQ(*tab, cache().root() / "queries" / "c1" / "t1");
  EXPECT_EQ(*cache().schema_snapshot_path("c1"), cache().root() / "schemas" / "c1.json");
  EXPECT_EQ(cache().root(), data_ / "cache");

  EXPECT_EQ(error_message(cache().tab_dir("c1", "t/1")), R"(invalid cache id: "t/1")");
  // Both ids are bad here and the message names c.1, which shows that the connection is checked
  // before the tab.
  EXPECT_EQ(error_message(cache().tab_dir("c.1", "t/1")), R"(invalid cache id: "c.1")");
  // A Neon branch id is usable; one that is invalid for another reason is reported unmapped.
  auto neon = cache().tab_dir("proj:branch:br", "t1");
  ASSERT_TRUE(neon);
  EXPECT_EQ(neon->parent_path().filename(), Cache::storage_name("proj:branch:br"));
  // The colon alone would be mapped, but the slash stays invalid. The message quotes p:b/c as the
  // caller gave it, not a half-mapped name.
  EXPECT_EQ(error_message(cache().conn_queries_dir("p:b/c")), R"(invalid cache id: "p:b/c")");
  EXPECT_EQ(error_message(cache().schema_snapshot_path("")), R"(invalid cache id: "")");
}

TEST(CacheInitTest, CreatesTheLayoutRemovesTheOldFileAndIsIdempotent) {
  std::string tmpl = (fs::temp_directory_path() / "vd-cache-init-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path base = tmpl;
  // Two levels are missing, so init_at has to create the parents of the data directory as well.
  const fs::path data = base / "not" / "yet";

  ASSERT_TRUE(Cache::init_at(data));
  for (const fs::path& dir : {data, data / "cache", data / "cache" / "queries", data / "cache" / "schemas"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }

  // Plants the old file next to the cache directory and a tab file inside it. The second start
  // must delete the first and leave the second with its content.
  write_file(data / "result_cache.json", "{}");
  write_file(data / "cache" / "queries" / "c1" / "t1" / "index.bin", "x");
  ASSERT_TRUE(Cache::init_at(data));
  EXPECT_FALSE(fs::exists(data / "result_cache.json"));
  EXPECT_EQ(names_in(data / "cache"), (std::set<std::string>{"queries", "schemas"}));
  EXPECT_EQ(read_file(data / "cache" / "queries" / "c1" / "t1" / "index.bin"), "x");
  // A third start finds the old file already gone, and that must not count as an error.
  ASSERT_TRUE(Cache::init_at(data));

  // A root that cannot be created is an Io error.
  write_file(base / "plain", "file");
  // The given data directory is a regular file, so no directories can be made below it.
  auto blocked = Cache::init_at(base / "plain");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), AppError::Kind::Io);
  fs::remove_all(base);
}

TEST_F(CacheFixture, LockForHandsOutOneMutexPerPathUntilItIsForgotten) {
  const fs::path p = queries() / "c1" / "t1";
  run([&]() -> awaitable<void> {
    // A weak pointer does not keep the mutex alive, so expired() tells whether the cache has let
    // go of its own reference.
    std::weak_ptr<runtime::Mutex> first;
    {
      auto a = co_await cache().lock_for(p);
      auto b = co_await cache().lock_for(queries() / "c1" / "t1");
      EXPECT_EQ(a, b);
      first = a;
    }
    // The handles a and b went out of scope above, which leaves the cache's reference as the last
    // one.
    co_await cache().drop_lock(p);
    EXPECT_TRUE(first.expired());
    auto c = co_await cache().lock_for(p);
    // One entry, not two: the dropped one is gone and c has taken its place.
    EXPECT_EQ(co_await cache().lock_entry_count(), 1u);

    // An entry that a task holds survives a drop: a later writer must wait for the same mutex.
    auto guard = co_await c->lock();
    co_await cache().drop_lock(p);
    co_await cache().drop_locks_with_prefix(queries() / "c1");
    // Getting c back proves that neither kind of drop removed the entry. A fresh mutex here would
    // let a second writer in beside the holder.
    EXPECT_EQ(co_await cache().lock_for(p), c);
    guard.unlock();
    std::weak_ptr<runtime::Mutex> held = c;
    c.reset();
    // With the guard unlocked and c reset nobody uses the mutex any more, so the same call that
    // was ignored above now removes it.
    co_await cache().drop_lock(p);
    EXPECT_TRUE(held.expired());
  });
}

TEST_F(CacheFixture, DropLocksWithPrefixGoesByWholeComponents) {
  run([&]() -> awaitable<void> {
    const std::vector<fs::path> gone{queries() / "c1", queries() / "c1" / "t1",
                                     queries() / "c1" / "t2" / "x"};
    // c10 starts with the text c1 but is another path component, c is shorter, and c1.json lies in
    // a different tree. A plain string prefix test would wrongly drop the c10 entries.
    const std::vector<fs::path> kept{queries() / "c10", queries() / "c10" / "t1", queries() / "c",
                                     schemas() / "c1.json"};
    std::vector<std::weak_ptr<runtime::Mutex>> gone_w, kept_w;
    // The shared pointer returned by lock_for is a temporary, so after each push the cache alone
    // keeps the mutex alive and is free to drop it.
    for (const auto& p : gone) gone_w.push_back(co_await cache().lock_for(p));
    for (const auto& p : kept) kept_w.push_back(co_await cache().lock_for(p));
    co_await cache().drop_locks_with_prefix(queries() / "c1");
    for (auto& w : gone_w) EXPECT_TRUE(w.expired());
    for (auto& w : kept_w) EXPECT_FALSE(w.expired());
    EXPECT_EQ(co_await cache().lock_entry_count(), kept.size());
  });
}

TEST_F(CacheFixture, WriteAtomicBytesReplacesWholeAndNeedsAnExistingDirectory) {
  run([&]() -> awaitable<void> {
    const fs::path missing = queries() / "nope" / "f.bin";
    auto failed = co_await write_atomic_bytes(missing, "abc");
    EXPECT_FALSE(failed);
    // A fatal ASSERT uses a plain return, which a coroutine may not contain, so the test leaves by
    // hand before it reads an error that does not exist.
    if (!failed) co_return;
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    const fs::path target = queries() / "f.bin";
    // The old content is far longer than the new, so an overwrite in place that did not truncate
    // would leave a tail of o's.
    write_file(target, std::string(1000, 'o'));
    EXPECT_TRUE(co_await write_atomic_bytes(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    // The mode belongs to the newly written file; the planted one had whatever the process's umask
    // gave it.
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(queries()), (std::set<std::string>{"f.bin"}));

    // Each write has a temporary name of its own: a file under another writer's name (or one
    // left by a killed process) is neither used nor touched, and nothing of ours stays behind.
    write_file(queries() / "f.bin.tmp-Ab12Cd", std::string(5000, 'x'));
    EXPECT_TRUE(co_await write_atomic_bytes(target, "newer"));
    EXPECT_EQ(read_file(target), "newer");
    EXPECT_EQ(names_in(queries()), (std::set<std::string>{"f.bin", "f.bin.tmp-Ab12Cd"}));
    EXPECT_EQ(read_file(queries() / "f.bin.tmp-Ab12Cd"), std::string(5000, 'x'));
  });
}

}  // namespace
}  // namespace vellumdock::cache::test
