#pragma once
// What the schema cache and access tests share: controllable clocks, records to store, and a
// runtime to run the coroutines on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "db/schema/cache.hpp"
#include "runtime/task.hpp"

namespace vellumdock::db::schema::test {

using namespace std::chrono_literals;

// A monotonic and a wall clock that move only when told; safe to read from any thread.
class ManualClocks {
 public:
  MonotonicClock::time_point monotonic() const {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  WallClock::time_point wall() const {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  void advance(MonotonicClock::duration by) {
    std::lock_guard lock(mutex_);
    mono_ += by;
    wall_ += std::chrono::duration_cast<WallClock::duration>(by);
  }
  // Moves the monotonic clock to at least `at` (a sleeper's wake-up; concurrent sleeps overlap).
  void advance_to(MonotonicClock::time_point at) {
    std::lock_guard lock(mutex_);
    if (at > mono_) {
      wall_ += std::chrono::duration_cast<WallClock::duration>(at - mono_);
      mono_ = at;
    }
  }
  void set_wall(WallClock::time_point at) {
    std::lock_guard lock(mutex_);
    wall_ = at;
  }
  std::uint64_t wall_ms() const { return epoch_ms(wall()); }

  CacheClocks cache_clocks() {
    return {[this] { return monotonic(); }, [this] { return wall(); }};
  }

 private:
  mutable std::mutex mutex_;
  MonotonicClock::time_point mono_ = MonotonicClock::time_point(1000h);
  WallClock::time_point wall_ = WallClock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1).time_since_epoch());
};

inline types::ColumnInfo column(std::string name, std::int32_t position, bool primary = false) {
  types::ColumnInfo c;
  c.name = std::move(name);
  c.data_type = "integer";
  c.column_kind = types::ColumnKind::Integer;
  c.is_primary_key = primary;
  c.ordinal_position = position;
  return c;
}

// A table "public.<name>" with an "id" primary key and `width` more columns c1, c2, ...
inline TableDescription description(const std::string& name, int width = 2) {
  TableDescription d;
  d.table.schema = "public";
  d.table.name = name;
  d.columns.push_back(column("id", 1, true));
  for (int i = 1; i <= width; ++i) d.columns.push_back(column("c" + std::to_string(i), i + 1));
  return d;
}

inline std::string key_of(const std::string& table) { return "\"public\".\"" + table + "\""; }

}  // namespace vellumdock::db::schema::test
