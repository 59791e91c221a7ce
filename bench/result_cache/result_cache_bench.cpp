// Put and load of one 10,000-row, 20-column tab entry through the result cache (MessagePack on
// disk), with throughput (MB/s of the entry file) and the peak heap one operation takes.
// run.sh prints python3-msgpack packing and unpacking the same data beside it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "cache/cache.hpp"
#include "cache/queries.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

// ── Heap accounting: live bytes and their peak, over every thread ──
namespace {
// Counting is switched on only for the one untimed run that measures the peak.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  // The 16 bytes in front hold the counted size; a multiple of 16 keeps the alignment malloc gives
  // on 64-bit platforms.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = g_counting.load(std::memory_order_relaxed) ? n : 0;
  // A block made while counting is off carries 0, so neither its allocation nor its later release
  // touches the counters.
  if (const auto size = static_cast<std::int64_t>(*static_cast<std::size_t*>(p))) {
    const auto live = g_live.fetch_add(size) + size;
    auto peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this thread has raised it or another
    // has published one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return static_cast<char*>(p) + 16;
}
void counted_free(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  // The size comes from the block, not from g_counting, so a counted block is subtracted even if
  // it is freed after counting stops.
  if (const auto size = *reinterpret_cast<std::size_t*>(base)) g_live.fetch_sub(static_cast<std::int64_t>(size));
  std::free(base);
}
}  // namespace

// These replace the global operators for the whole program. They must stay together: counted_free
// steps back 16 bytes and would pass free a wrong address for a block that counted_alloc did not
// make.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;
using namespace vellumdock;
using cache::queries::TabCacheEntry;

constexpr int kRows = 10'000;
constexpr int kCols = 20;

// The same formula as peer.py: ints, floats, texts, booleans with nulls, wide ints.
TabCacheEntry make_entry() {
  db::types::QueryResult r;
  for (int j = 0; j < kCols; ++j) {
    char name[16];
    std::snprintf(name, sizeof name, "col_%02d", j);
    r.columns.push_back({name, "text", db::types::ColumnKind::Text});
  }
  r.rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (int j = 0; j < kCols; ++j) {
      const std::string& name = r.columns[static_cast<std::size_t>(j)].name;
      // Twenty columns over five cases give four columns of each kind.
      switch (j % 5) {
        // Row 2, column 5 gives 2 * 5 - 5000 = -4990.
        case 0: row[name] = static_cast<std::int64_t>(i) * j - 5000; break;
        case 1: row[name] = i * 0.25 + j; break;
        case 2: row[name] = "value-" + std::to_string(i) + "-" + std::to_string(j); break;
        case 3:
          // Rows 0, 7, 14 and so on are null; of the rest, odd rows are true and even rows false.
          if (i % 7 == 0) {
            row[name] = nullptr;
          } else {
            row[name] = (i % 2) == 1;
          }
          break;
        default:
          // From row 2 on the value needs more than 32 bits (2 * 2654435761 = 5308871522). Row
          // 9,999 gives about 2.65e13, so the modulo changes nothing at this row count.
          row[name] = (static_cast<std::uint64_t>(i) * 2654435761u) % (std::uint64_t{1} << 63);
      }
    }
    r.rows.push_back(std::move(row));
  }
  r.query_time_ms = 12;
  return TabCacheEntry{1, {std::move(r)}};
}

struct World {
  // Declared before the cache, so it is destroyed after it.
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  fs::path dir;
  std::optional<cache::Cache> cache;
  TabCacheEntry entry = make_entry();
  World() {
    dir = fs::temp_directory_path() / ("vd-result-cache-bench-" + std::to_string(::getpid()));
    cache.emplace(*cache::Cache::init_at(dir));
    TabCacheEntry copy = entry;
    auto stored = runtime::block_on(rt, [&]() -> boost::asio::awaitable<Result<void>> {
      co_return co_await cache->put_tab_entry("c1", "t1", "k", std::move(copy));
    });
    // Without this entry, loads would miss and entry_bytes would have no file to size.
    if (!stored) std::abort();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::size_t entry_bytes() const { return fs::file_size(dir / "cache" / "queries" / "c1" / "t1" / "e_0.bin"); }
};

World& world() {
  // Built on the first call and kept until exit, so both benchmarks share one runtime, cache
  // directory and stored entry.
  static World w;
  return w;
}

void report(benchmark::State& state, std::int64_t peak) {
  const auto bytes = static_cast<std::int64_t>(world().entry_bytes());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

// Peak heap of one untimed run of `f`, counting only what it allocates.
template <class F>
std::int64_t measure_peak(F&& f) {
  // Both counters are zeroed before counting starts. The switch is global, so allocations on the
  // runtime's threads count too.
  g_live.store(0);
  g_peak.store(0);
  g_counting.store(true);
  f();
  g_counting.store(false);
  return g_peak.load();
}

void put_once(benchmark::State& state, TabCacheEntry entry) {
  World& w = world();
  // Capturing by reference works because block_on returns only once the coroutine has its result.
  auto done = runtime::block_on(w.rt, [&]() -> boost::asio::awaitable<Result<void>> {
    co_return co_await w.cache->put_tab_entry("c1", "t1", "k", std::move(entry));
  });
  if (!done) state.SkipWithError(done.error().display().c_str());
}

void load_once(benchmark::State& state) {
  World& w = world();
  auto got = runtime::block_on(w.rt, [&]() -> boost::asio::awaitable<Result<std::optional<TabCacheEntry>>> {
    co_return co_await w.cache->load_tab_entry("c1", "t1", "k");
  });
  // The order matters: an error, then a miss, must be ruled out before the entry is read.
  if (!got || !*got || (*got)->statements[0].rows.size() != kRows) state.SkipWithError("load missed");
  benchmark::DoNotOptimize(got);
}

void BM_Put(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    TabCacheEntry copy = w.entry;  // put takes its entry by value
    state.ResumeTiming();
    put_once(state, std::move(copy));
  }
  // Copied before counting starts, so the entry's own blocks carry 0 and the peak shows what the
  // put allocates on top of it.
  TabCacheEntry copy = w.entry;
  report(state, measure_peak([&] { put_once(state, std::move(copy)); }));
}
// Wall-clock time, because work done on the runtime's threads would not show in this thread's CPU
// time.
BENCHMARK(BM_Put)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load(benchmark::State& state) {
  for (auto _ : state) load_once(state);
  report(state, measure_peak([&] { load_once(state); }));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
