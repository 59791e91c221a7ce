/*
 * Spawns the resolvers and invalidators on the caller's runtime and blocks until they have all
 * ended. Each resolver works on its own clone of the connection, and all tasks share one set of
 * atomic counters. The call counter also tells the invalidators when to stop. Errors and wrong
 * sizes are counted without ending a resolver early, so judging the totals is left to the caller.
 */
#pragma once
// Column resolution racing invalidation, for any engine: ten tasks resolve one table 100 times
// each (resolve_columns and resolve_column_data_types in turn) while two tasks keep invalidating
// it. Counts the calls that failed and the ones that answered fewer than `width` columns.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/introspector.hpp"
#include "db/schema/cache.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

namespace vellumdock::db::test {

struct RaceOutcome {
  int calls = 0;
  int failures = 0;
  int short_answers = 0;
};

inline RaceOutcome race_resolution_with_invalidation(runtime::Runtime& rt, const DatabaseConnection& conn,
                                                     const std::string& schema, const std::string& table,
                                                     std::size_t width) {
  struct Counts {
    std::atomic<int> calls{0}, failures{0}, short_answers{0};
  };
  auto counts = std::make_shared<Counts>();
  // Parameters are taken by value so that the coroutine keeps them; the clone passed in is a
  // temporary that is gone before the task finishes.
  auto resolver = [](DatabaseConnection c, std::string schema, std::string table, std::size_t width,
                     std::shared_ptr<Counts> counts) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto columns = co_await introspector::SchemaIntrospector::resolve_columns(c, schema, table);
      if (!columns) {
        ++counts->failures;
      } else if (columns->column_names.size() != width) {
        // Any size other than width counts, a longer answer included.
        ++counts->short_answers;
      }
      auto data_types = co_await introspector::SchemaIntrospector::resolve_column_data_types(c, schema, table);
      if (!data_types) {
        ++counts->failures;
      } else if (data_types->size() != width) {
        ++counts->short_answers;
      }
      counts->calls += 2;
    }
  };
  auto invalidator = [](std::shared_ptr<schema::SchemaCache> cache, std::string key,
                        std::shared_ptr<Counts> counts) -> boost::asio::awaitable<void> {
    // 10 resolvers times 50 rounds times 2 calls make 1000. Change one of these numbers alone and
    // the invalidators stop too early or never.
    while (counts->calls.load() < 1000) {
      co_await cache->invalidate_table(key);
      co_await runtime::sleep_for(std::chrono::microseconds(200));
    }
  };
  std::vector<runtime::JoinHandle<void>> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(runtime::spawn(rt, resolver(conn.clone(), schema, table, width, counts)));
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(runtime::spawn(rt, invalidator(conn.schema_cache(), conn.cache_key(schema, table), counts)));
  }
  for (auto& t : tasks) (void)runtime::block_on(rt, t.join());
  return {counts->calls.load(), counts->failures.load(), counts->short_answers.load()};
}

}  // namespace vellumdock::db::test
