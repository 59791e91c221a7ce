// get_description and get_resolved_columns of a 200-column table from 8 reader tasks (8 worker
// threads) while one writer keeps storing other tables, against 8 threads doing the same look-up
// and copy on a bare std::shared_mutex-guarded hash map with one writer thread. Prints the mean
// and p99 per call of both and their ratio (target: at most 2x), then the same with no writer.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "db/schema/cache.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vellumdock;
using bench::Clock;
using bench::percentile;
using db::schema::SchemaCache;
using db::types::ResolvedColumns;
using db::types::TableDescription;

constexpr int kReaders = 8;
// Eight readers give 160,000 samples per method in each run.
constexpr int kCallsPerReader = 20'000;
constexpr int kTables = 150;  // under the cap: the writer never evicts the read table

// Of the 200 columns, 67 are character varying and 40 have a default; column 15 is both. Only
// column 0 is a primary key, and ordinals start at 1.
TableDescription wide_table(const std::string& name) {
  TableDescription d;
  d.table.schema = "public";
  d.table.name = name;
  for (int i = 0; i < 200; ++i) {
    db::types::ColumnInfo c;
    c.name = "column_number_" + std::to_string(i);
    c.data_type = i % 3 == 0 ? "character varying" : "bigint";
    c.column_kind = db::types::ColumnKind::Text;
    c.column_default = i % 5 == 0 ? std::optional<std::string>("nextval('seq'::regclass)") : std::nullopt;
    c.is_primary_key = i == 0;
    c.ordinal_position = i + 1;
    d.columns.push_back(std::move(c));
  }
  return d;
}

// The quotes are part of the key. Every stored table is named "t", so the key alone tells the
// entries apart.
std::string key_of(int i) { return "\"public\".\"table_" + std::to_string(i) + "\""; }

// One sample per call, in microseconds, merged over all readers.
struct Timings {
  std::vector<double> description_us;
  std::vector<double> resolved_us;
};

void report(const char* what, const std::vector<double>& ours, const std::vector<double>& bare) {
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  };
  // The ratio compares means only: 3 us against 2 us prints 1.50x.
  std::printf("%-22s cache mean %8.2f us p99 %8.2f us | shared_mutex map mean %8.2f us p99 %8.2f us | ratio %.2fx\n",
              what, mean(ours), percentile(ours, 0.99), mean(bare), percentile(bare, 0.99), mean(ours) / mean(bare));
}

Timings run_cache(bool with_writer) {
  // The writer is a ninth task on these eight workers, whereas run_bare gives it a thread of its
  // own.
  runtime::Runtime rt({.worker_threads = kReaders});
  auto cache = std::make_shared<SchemaCache>();
  // Only descriptions are stored here; the readers abort unless that also lets
  // get_resolved_columns answer.
  for (int i = 0; i < kTables; ++i) runtime::block_on(rt, cache->put_description(key_of(i), wide_table("t")));
  std::atomic<bool> stop = false;
  auto writer = runtime::spawn(rt, [&]() -> boost::asio::awaitable<void> {
    // n runs from 1 to 149 and back to 1 (149 % 149 + 1), so table 0, which the readers use, is
    // never rewritten. With no writer the task ends at once.
    for (int n = 1; with_writer && !stop; n = n % (kTables - 1) + 1) co_await cache->put_description(key_of(n), wide_table("t"));
  });
  std::vector<runtime::JoinHandle<Timings>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(runtime::spawn(rt, [&]() -> boost::asio::awaitable<Timings> {
      Timings t;
      const std::string key = key_of(0);
      for (int i = 0; i < kCallsPerReader; ++i) {
        auto start = Clock::now();
        auto d = co_await cache->get_description(key);
        t.description_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // The clock is read again so that growing the sample vector falls between the two
        // measurements.
        start = Clock::now();
        auto rc = co_await cache->get_resolved_columns(key);
        t.resolved_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // A miss would be timed as a call that copied nothing, so it ends the run.
        if (!d || !rc) std::abort();
      }
      co_return t;
    }));
  }
  Timings all;
  for (auto& r : readers) {
    auto t = runtime::block_on(rt, r.join());
    all.description_us.insert(all.description_us.end(), t->description_us.begin(), t->description_us.end());
    all.resolved_us.insert(all.resolved_us.end(), t->resolved_us.begin(), t->resolved_us.end());
  }
  // Set only after every reader has been joined, so the writer keeps storing while samples are
  // taken. It is joined before returning because its coroutine refers to locals of this function.
  stop = true;
  (void)runtime::block_on(rt, writer.join());
  return all;
}

Timings run_bare(bool with_writer) {
  std::shared_mutex mutex;
  std::unordered_map<std::string, TableDescription> descriptions;
  std::unordered_map<std::string, ResolvedColumns> resolved;
  for (int i = 0; i < kTables; ++i) {
    auto d = wide_table("t");
    // The resolved columns have to be derived before d is moved away on the next line.
    resolved[key_of(i)] = ResolvedColumns::from_columns(d.columns);
    descriptions[key_of(i)] = std::move(d);
  }
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int n = 1; with_writer && !stop; n = n % (kTables - 1) + 1) {
      // Both values are built before the lock is taken, so readers are shut out only while the
      // maps are updated.
      auto d = wide_table("t");
      auto rc = ResolvedColumns::from_columns(d.columns);
      std::unique_lock lock(mutex);
      resolved[key_of(n)] = std::move(rc);
      descriptions[key_of(n)] = std::move(d);
    }
  });
  // Sized up front and never resized, so each thread can append to its own element without a lock.
  std::vector<Timings> per(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // r is captured by value because the loop changes it while the threads run.
    readers.emplace_back([&, r] {
      const std::string key = key_of(0);
      for (int i = 0; i < kCallsPerReader; ++i) {
        auto start = Clock::now();
        // Declared outside the locked block so that the copy outlives the lock. The copy is made
        // under the shared lock, and both it and the unlocking fall inside the timed span.
        std::optional<TableDescription> d;
        {
          std::shared_lock lock(mutex);
          if (auto it = descriptions.find(key); it != descriptions.end()) d = it->second;
        }
        per[r].description_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        std::optional<ResolvedColumns> rc;
        {
          std::shared_lock lock(mutex);
          if (auto it = resolved.find(key); it != resolved.end()) rc = it->second;
        }
        per[r].resolved_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!d || !rc) std::abort();
      }
    });
  }
  // The same order as in run_cache: readers first, then stop, then the writer. After the joins the
  // samples can be merged without a lock.
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  Timings all;
  for (auto& t : per) {
    all.description_us.insert(all.description_us.end(), t.description_us.begin(), t.description_us.end());
    all.resolved_us.insert(all.resolved_us.end(), t.resolved_us.begin(), t.resolved_us.end());
  }
  return all;
}

}  // namespace

int main() {
  // The two sides run one after the other, so they do not compete for cores, and each call builds
  // its tables afresh.
  for (bool with_writer : {true, false}) {
    auto bare = run_bare(with_writer);
    auto ours = run_cache(with_writer);
    std::printf("%d readers x %d calls, %s\n", kReaders, kCallsPerReader,
                with_writer ? "one writer storing 200-column tables all the while" : "no writer");
    report("get_description", ours.description_us, bare.description_us);
    report("get_resolved_columns", ours.resolved_us, bare.resolved_us);
  }
  return 0;
}
