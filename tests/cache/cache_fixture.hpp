/*
 * Gives each cache test a temporary base directory of its own, a cache initialised in a data
 * directory below it, and a runtime on which coroutines run to completion. SetUp has to succeed
 * before cache() is called, because the cache sits in an optional that SetUp fills. TearDown
 * destroys the cache first and then deletes the whole tree.
 */
#pragma once
// A fresh data directory and runtime per test, and small file helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "cache/cache.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace vellumdock::cache::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, std::string_view bytes) {
  // Parents are created, so a test can plant a file in a tab directory that the cache has not made
  // yet.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Names of the entries of a directory.
inline std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing. It gives an empty set, just
  // as an empty directory does.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

class CacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vd-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    data_ = base_ / "data";
    auto made = Cache::init_at(data_);
    ASSERT_TRUE(made) << made.error().display();
    cache_.emplace(std::move(*made));
  }
  void TearDown() override {
    cache_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Runs a coroutine made by `f` on the test's runtime and gives its value.
  template <class F>
  auto run(F f) {
    return runtime::block_on(rt_, std::move(f));
  }

  Cache& cache() { return *cache_; }
  fs::path queries() const { return data_ / "cache" / "queries"; }
  fs::path schemas() const { return data_ / "cache" / "schemas"; }


  runtime::Runtime rt_{{.worker_threads = 4, .blocking_threads = 8}};
  fs::path base_;
  fs::path data_;
  std::optional<Cache> cache_;
};

}  // namespace vellumdock::cache::test
