// Clearing a tab or a connection, and the orphan sweep.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache_fixture.hpp"

namespace vellumdock::cache::test {
namespace {

using boost::asio::awaitable;
using Known = std::set<std::string>;
using KnownTabs = std::map<std::string, std::set<std::string>>;

class ClearTest : public CacheFixture {
 protected:
  Result<void> clear_tab(std::string conn, std::string tab) {
    return run([&]() -> awaitable<Result<void>> { co_return co_await cache().clear_tab(conn, tab); });
  }
  Result<void> clear_connection(std::string conn) {
    return run([&]() -> awaitable<Result<void>> { co_return co_await cache().clear_connection(conn); });
  }
  void sweep(Known conns, KnownTabs tabs) {
    run([&]() -> awaitable<void> { co_await cache().sweep_orphans(conns, tabs); });
  }
  std::size_t lock_entries() {
    return run([&]() -> awaitable<std::size_t> { co_return co_await cache().lock_entry_count(); });
  }
  void touch_lock(const fs::path& p) {
    run([&]() -> awaitable<void> { (void)co_await cache().lock_for(p); });
  }
  // The paths (relative to the cache root) of everything under it but the lock files, links not
  // followed.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    const fs::path root = data_ / "cache";
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).string();
      if (rel == "locks" || rel.starts_with("locks/")) continue;
      out.insert(rel);
    }
    return out;
  }
  // The cross-process lock files: only those of what is still there may stay.
  std::set<std::string> lock_files() const { return names_in(data_ / "cache" / "locks"); }
};

TEST_F(ClearTest, ClearTabRemovesTheTabAndForgetsItsLocks) {
  write_file(queries() / "c1" / "t1" / "index.bin", "x");
  write_file(queries() / "c1" / "t1" / "e_0.bin", "x");
  write_file(queries() / "c1" / "t2" / "index.bin", "x");
  touch_lock(queries() / "c1" / "t1");
  touch_lock(queries() / "c1" / "t2");
  ASSERT_TRUE(clear_tab("c1", "t1"));
  EXPECT_FALSE(fs::exists(queries() / "c1" / "t1"));
  EXPECT_TRUE(fs::exists(queries() / "c1" / "t2" / "index.bin"));
  EXPECT_EQ(lock_entries(), 2u);  // t2's lock and c1's scope lock

  // Never cached: still answers and still forgets the locks below the path.
  touch_lock(queries() / "c1" / "t9" / "index.bin");
  ASSERT_TRUE(clear_tab("c1", "t9"));
  EXPECT_EQ(lock_entries(), 2u);

  for (const char* bad : {"a/b", "t.1", "", ".."}) {
    auto r = clear_tab("c1", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidParameter);
  }
  EXPECT_TRUE(fs::exists(queries() / "c1" / "t2" / "index.bin"));
}

TEST_F(ClearTest, ClearConnectionRemovesItsQueriesAndItsSnapshot) {
  struct Case {
    const char* name;
    bool queries_dir;
    bool snapshot;
  };
  for (const Case& c : {Case{"both", true, true}, Case{"only queries", true, false},
                        Case{"only snapshot", false, true}, Case{"neither", false, false}}) {
    SCOPED_TRACE(c.name);
    if (c.queries_dir) write_file(queries() / "c1" / "t1" / "index.bin", "x");
    if (c.snapshot) write_file(schemas() / "c1.json", "{}");
    write_file(queries() / "c10" / "t1" / "index.bin", "x");
    write_file(schemas() / "c10.json", "{}");
    touch_lock(queries() / "c1" / "t1");
    touch_lock(schemas() / "c1.json");
    ASSERT_TRUE(clear_connection("c1"));
    EXPECT_FALSE(fs::exists(queries() / "c1"));
    EXPECT_FALSE(fs::exists(schemas() / "c1.json"));
    EXPECT_TRUE(fs::exists(queries() / "c10" / "t1" / "index.bin"));
    EXPECT_TRUE(fs::exists(schemas() / "c10.json"));
    EXPECT_EQ(lock_entries(), 0u);
  }
  auto bad = clear_connection("c/1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::InvalidParameter);
}

TEST_F(ClearTest, AFailedRemovalIsAnIoErrorAndWhatWentStaysGone) {
  write_file(queries() / "c1" / "t1" / "index.bin", "x");
  write_file(schemas() / "c1.json" / "inside", "x");  // a directory is never removed as a file
  auto r = clear_connection("c1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(fs::exists(queries() / "c1"));
  EXPECT_TRUE(fs::exists(schemas() / "c1.json" / "inside"));
}

class SweepTest : public ClearTest {
 protected:
  void SetUp() override {
    ClearTest::SetUp();
    outside_ = base_ / "outside";
    write_file(outside_ / "keep.txt", "target");
    for (const char* p : {"c1/t1/index.bin", "c1/t2/index.bin", "c1/t3/e_0.bin", "c2/t1/index.bin",
                          "c10/t1/index.bin"}) {
      write_file(queries() / p, "x");
    }
    write_file(queries() / "c1" / "stray.txt", "x");
    write_file(queries() / "loose", "x");
    fs::create_directory_symlink(outside_, queries() / "c1" / "link");
    for (const char* s : {"c1.json", "c1.json.tmp", "c1.json.tmp-Xy12Zw", "c2.json", "c9.json"}) write_file(schemas() / s, "{}");
  }
  fs::path outside_;
};

TEST_F(SweepTest, KeepsWhatIsKnownAndRemovesTheRest) {
  touch_lock(queries() / "c1" / "t3");
  touch_lock(queries() / "c10" / "t1");
  touch_lock(queries() / "c1" / "t1");
  sweep({"c1", "c2", "c2"}, {{"c1", {"t1", "t2"}}, {"c2", {}}, {"c10", {"t1"}}});
  EXPECT_EQ(tree(), (std::set<std::string>{"queries", "queries/c1", "queries/c1/t1", "queries/c1/t1/index.bin",
                                           "queries/c1/t2", "queries/c1/t2/index.bin", "queries/c2",
                                           "queries/loose", "schemas", "schemas/c1.json", "schemas/c2.json"}));
  // The link went; what it pointed at did not.
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "target");
  EXPECT_EQ(lock_entries(), 3u);  // the kept tab's lock and the scope locks of c1 and c2
  EXPECT_EQ(lock_files(), (std::set<std::string>{"c1.lock", "c2.lock"}));
}

TEST_F(SweepTest, NothingKnownRemovesEveryConnectionAndSnapshot) {
  sweep({}, {});
  EXPECT_EQ(tree(), (std::set<std::string>{"queries", "queries/loose", "schemas"}));
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "target");
}

TEST_F(SweepTest, AKnownConnectionWithoutKnownTabsLosesEveryTab) {
  sweep({"c1"}, {{"c2", {"t1"}}});
  EXPECT_EQ(tree(), (std::set<std::string>{"queries", "queries/c1", "queries/loose", "schemas",
                                           "schemas/c1.json"}));
}

TEST_F(SweepTest, NeonBranchIdsAreComparedByTheirMappedNames) {
  const std::string neon = "proj:branch:br-1";
  const std::string tab = "tab:1";
  auto dir = cache().tab_dir(neon, tab);
  ASSERT_TRUE(dir);
  write_file(*dir / "index.bin", "x");
  write_file(*cache().schema_snapshot_path(neon), "{}");

  sweep({"c1", neon}, {{neon, {tab}}, {"c1", {"t1"}}});
  EXPECT_TRUE(fs::exists(*dir / "index.bin"));
  EXPECT_TRUE(fs::exists(*cache().schema_snapshot_path(neon)));
  sweep({"c1", neon}, {{neon, {"tab"}}});
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_TRUE(fs::exists(dir->parent_path()));
  sweep({"c1"}, {});
  EXPECT_FALSE(fs::exists(dir->parent_path()));
  EXPECT_FALSE(fs::exists(*cache().schema_snapshot_path(neon)));
}

}  // namespace
}  // namespace vellumdock::cache::test
