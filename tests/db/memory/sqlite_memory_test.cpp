// SQLite's page cache from slabs: pages read on several connections at once, from threads of
// their own, come back as written; the memory SQLite counts returns to where it was once the
// connections close, and a second pass reuses the freed blocks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite/memory.hpp"

namespace vellumdock::db::sqlite {
namespace {

namespace fs = std::filesystem;

// The sum the statement's rows give: each row's id times its blob's length plus its first byte.
long long read_all(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  long long sum = 0;
  if (sqlite3_prepare_v2(db, "SELECT id, b FROM t ORDER BY id", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
      sum += sqlite3_column_int64(st, 0) * sqlite3_column_bytes(st, 1) + (b ? b[0] : 0);
    }
  } else {
    sum = -1;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return sum;
}

TEST(SqliteMemory, PagesFromSlabsReadBackOnManyConnections) {
  use_page_slabs();  // before SQLite starts in this process
  const fs::path path = fs::temp_directory_path() / ("vd-sqlite-memory-" + std::to_string(::getpid()) + ".db");
  fs::remove(path);
  long long expected = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &ins, nullptr), SQLITE_OK);
    for (int id = 1; id <= 3000; ++id) {
      const std::string blob(static_cast<std::size_t>(500 + id % 700), static_cast<char>(id % 251));
      sqlite3_bind_int(ins, 1, id);
      sqlite3_bind_blob(ins, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
      sqlite3_reset(ins);
      expected += static_cast<long long>(id) * static_cast<long long>(blob.size()) + (id % 251);
    }
    sqlite3_finalize(ins);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const sqlite3_int64 before = sqlite3_memory_used();
  for (int pass = 0; pass < 2; ++pass) {  // the second pass takes the blocks the first gave back
    std::vector<long long> sums(4, 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < sums.size(); ++i) readers.emplace_back([&, i] { sums[i] = read_all(path.string()); });
    for (auto& r : readers) r.join();
    for (const long long s : sums) EXPECT_EQ(s, expected) << "pass " << pass;
    EXPECT_EQ(sqlite3_memory_used(), before) << "pass " << pass;
  }
  fs::remove(path);
}

}  // namespace
}  // namespace vellumdock::db::sqlite
