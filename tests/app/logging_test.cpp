// The logging pieces on their own: filter, record forms, file names, pruning, the writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/file.hpp"
#include "logging/filter.hpp"
#include "logging/record.hpp"
#include "temp_dir.hpp"

namespace vellumdock::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using Json = nlohmann::ordered_json;

// 2025-01-31T08:05:09.123456Z
const system_clock::time_point sample_time = sys_days{year{2025} / 1 / 31} + 8h + 5min + 9s + 123456us;

// One row of the filter table: the directive text, the level and target of a record, and whether
// that record should get through.
struct FilterCase {
  const char* spec;  // nullptr: unparsable
  Level level;
  const char* target;
  bool passes;
};

// With "warn,vellumdock_lib=debug,vellumdock_lib::db=error", a record from
// vellumdock_lib::db::pool matches both targets; the longer one decides, so Warn is rejected.
// vellumdock_lib::cache matches only the shorter one and passes at Debug, while frontend matches
// neither and falls back to the bare "warn". Empty text behaves like "info", level words ignore
// case, and spaces and a trailing comma are skipped.
TEST(EnvFilter, DirectivesDecideByLongestTargetPrefixThenBareLevel) {
  const std::vector<FilterCase> cases = {
      {"", Level::Info, "vellumdock_lib::db", true},
      {"", Level::Debug, "vellumdock_lib::db", false},
      {"debug", Level::Debug, "anything", true},
      {"debug", Level::Trace, "anything", false},
      {"WARN", Level::Info, "x", false},
      {"error", Level::Error, "x", true},
      {"off", Level::Error, "x", false},
      {"vellumdock_lib::db=trace", Level::Trace, "vellumdock_lib::db::manager", true},
      {"vellumdock_lib::db=trace", Level::Debug, "vellumdock_lib::cache", false},  // no bare level: info
      {"vellumdock_lib::db=trace", Level::Info, "vellumdock_lib::cache", true},
      {"warn,vellumdock_lib=debug,vellumdock_lib::db=error", Level::Warn, "vellumdock_lib::db::pool", false},
      {"warn,vellumdock_lib=debug,vellumdock_lib::db=error", Level::Debug, "vellumdock_lib::cache", true},
      {"warn,vellumdock_lib=debug,vellumdock_lib::db=error", Level::Info, "frontend", false},
      {" info , frontend = trace ,", Level::Trace, "frontend", true},
      {"frontend=debug,frontend=error", Level::Warn, "frontend", false},  // the later directive wins
  };
  for (const auto& c : cases) {
    auto f = EnvFilter::parse(c.spec);
    // Stops the test on a failed parse, since f is dereferenced on the next line.
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << "'" << c.spec << "' " << level_word(c.level) << " " << c.target;
  }
  // One bad directive rejects the whole text: "info,nope" yields no filter even though "info" is
  // valid by itself.
  for (const char* bad : {"verbose", "=debug", "a=loud", "info,nope"}) {
    EXPECT_FALSE(EnvFilter::parse(bad)) << bad;
  }
}

// Inside "fields" the message comes first and the rest follow in the order passed. Numbers and
// booleans keep their JSON types, and a Debug value is written as an ordinary string.
TEST(RecordForms, FileLineIsCompactJsonInTheFixedMemberOrder) {
  const Field fields[] = {{"port", 5432}, {"ratio", 0.5}, {"ok", true}, {"name", "a\"b"}, {"err", Debug{"IO error: x"}}};
  const RecordView r{Level::Warn, "vellumdock_lib::db::manager", "connected", fields, sample_time};
  EXPECT_EQ(json_line(r),
            "{\"timestamp\":\"2025-01-31T08:05:09.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"connected\","
            "\"port\":5432,\"ratio\":0.5,\"ok\":true,\"name\":\"a\\\"b\",\"err\":\"IO error: x\"},"
            "\"target\":\"vellumdock_lib::db::manager\"}\n");
  const RecordView plain{Level::Info, "frontend", "hi", {}, sample_time};
  EXPECT_EQ(json_line(plain),
            "{\"timestamp\":\"2025-01-31T08:05:09.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"hi\"},"
            "\"target\":\"frontend\"}\n");
  // Invalid UTF-8 never breaks the line.
  const RecordView bad{Level::Error, "t", "\xff", {}, sample_time};
  // With exceptions turned off, parse() returns a discarded value for malformed text, so a broken
  // line shows up as a failed check rather than a throw.
  EXPECT_FALSE(Json::parse(json_line(bad), nullptr, false).is_discarded());
  // The text form does not quote or escape values: the name appears as a"b, where the JSON form
  // writes a\"b.
  EXPECT_EQ(text_line(RecordView{Level::Info, "vellumdock_lib::mcp", "ready", fields, sample_time}),
            "2025-01-31T08:05:09.123456Z  INFO vellumdock_lib::mcp: ready port=5432 ratio=0.5 ok=true name=a\"b "
            "err=IO error: x\n");
}

// Unlike the file line, the extra fields are sorted by key and every value becomes a string: b=1,
// a="x", c=1.0 gives a, b, c with "x", "1" and "1.0".
TEST(RecordForms, FieldVisitorKeepsMessageTargetAndSortedExtraFields) {
  {
    FieldVisitor v;
    v.visit(RecordView{Level::Info, "t", "only a message", {}, sample_time});
    EXPECT_EQ(v.message, "only a message");
    // Without extra fields the result is empty, not the text of an empty object.
    EXPECT_FALSE(v.extra_fields_json());
  }
  {
    const Field fields[] = {{"b", 1}, {"a", "x"}, {"c", 1.0}};
    FieldVisitor v;
    v.visit(RecordView{Level::Info, "t", "m", fields, sample_time});
    EXPECT_EQ(v.extra_fields_json(), R"({"a":"x","b":"1","c":"1.0"})");
  }
  {
    // "message" and "target_module" are taken out of the extra fields: the first replaces the
    // record's own message, the second sets the target override. For the repeated key "k" the
    // later value wins.
    const Field fields[] = {{"target_module", ""}, {"message", "replaced"}, {"k", "1"}, {"k", "2"}};
    FieldVisitor v;
    v.visit(RecordView{Level::Info, "frontend", "original", fields, sample_time});
    EXPECT_EQ(v.message, "replaced");
    EXPECT_EQ(v.target_override, "");
    EXPECT_EQ(v.extra_fields_json(), R"({"k":"2"})");
  }
}

// The name changes exactly at midnight UTC: 23:59:59 on 31 December still belongs to the old
// year's file, and 00:00:00 starts the new one. Month and day are padded to two digits.
TEST(LogFiles, DailyNameUsesTheUtcDay) {
  EXPECT_EQ(daily_file_name(log_file_prefix, sample_time), "vellumdock.log.2025-01-31");
  EXPECT_EQ(daily_file_name(log_file_prefix, sys_days{year{2024} / 12 / 31} + 23h + 59min + 59s),
            "vellumdock.log.2024-12-31");
  EXPECT_EQ(daily_file_name(log_file_prefix, sys_days{year{2025} / 1 / 1}), "vellumdock.log.2025-01-01");
}

// Splits the time into whole seconds and leftover nanoseconds, and sets both access and
// modification time. It expects times from 1970 on, because an earlier one with a fraction would
// give a negative nanosecond part.
void set_mtime(const fs::path& p, system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const timespec times[2] = {{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
                             {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Age is judged by modification time, not by the date in the name. The cut-off is 2025-01-17
// 08:05:09.123456, and the comparison is strict: a file of exactly that time stays, one a
// nanosecond older goes.
TEST(LogFiles, PruningRemovesFilesOlderThanFourteenDaysWhateverTheirName) {
  testing::TempDir dir;
  const auto now = sample_time;
  const auto cutoff = now - log_max_age;
  const std::vector<std::pair<std::string, system_clock::time_point>> files = {
      {"vellumdock.log.2025-01-17", cutoff},              // exactly at the cut-off: stays
      {"vellumdock.log.2025-01-16", cutoff - 1s},         // a second older: removed
      {"notes.txt", cutoff - 1ns},                        // any name
      {"vellumdock.log.2025-01-30", now - 24h},
  };
  for (const auto& [name, t] : files) {
    std::ofstream(dir.path() / name) << "x";
    set_mtime(dir.path() / name, t);
  }
  // Directories are left in place however old they are; this one is 100 hours past the cut-off.
  fs::create_directory(dir.path() / "old-dir");
  set_mtime(dir.path() / "old-dir", cutoff - 100h);

  prune_logs(dir.path(), now);
  EXPECT_TRUE(fs::exists(dir.path() / "vellumdock.log.2025-01-17"));
  EXPECT_FALSE(fs::exists(dir.path() / "vellumdock.log.2025-01-16"));
  EXPECT_FALSE(fs::exists(dir.path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "vellumdock.log.2025-01-30"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "old-dir"));
  prune_logs(dir.path() / "missing", now);  // nothing to list: ignored
}

TEST(LogFiles, DailyFileAppendsOwnerOnlyAndMovesOnAtANewDay) {
  testing::TempDir dir;
  auto at = std::make_shared<system_clock::time_point>(sample_time);
  {
    // The clock is passed in and reads the shared time point, so the test can move to the next day
    // while the file object stays in use.
    DailyFile file(dir.path(), std::string(log_file_prefix), [at] { return *at; });
    file.write("one\n");
    file.write("two\n");
    *at = sample_time + 16h;  // 2025-02-01 00:05 UTC
    file.write("three\n");
  }
  // The block above has ended, so the DailyFile is already destroyed when its output is read back.
  std::ifstream first(dir.path() / "vellumdock.log.2025-01-31");
  std::string content((std::istreambuf_iterator<char>(first)), {});
  EXPECT_EQ(content, "one\ntwo\n");
  std::ifstream second(dir.path() / "vellumdock.log.2025-02-01");
  content.assign((std::istreambuf_iterator<char>(second)), {});
  EXPECT_EQ(content, "three\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "vellumdock.log.2025-02-01").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NonBlockingWriter, DropsInsteadOfWaitingWhenTheWriterStalls) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<std::size_t> written{0};
  std::atomic<bool> stalled{false};
  // The sink runs on the writer's own thread. Its first call finds the flag false, sets it and
  // blocks; later calls find it true and only count. It captures by reference, so everything it
  // uses is declared before the writer and outlives it.
  NonBlockingWriter writer([&](std::string_view) {
    if (!stalled.exchange(true)) released.wait();  // the first line blocks the writer thread
    ++written;
  });

  constexpr int threads = 8;
  // The total has to exceed log_queue_lines, or nothing would be dropped and the count of accepted
  // lines would not match the bound.
  constexpr int per_thread = 25000;  // 200,000 records
  std::atomic<std::size_t> accepted{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        if (writer.push("line\n")) ++accepted;
      }
    });
  }
  // These joins are the real test: a push that waited for room would never return, because the
  // sink is released only further down.
  for (auto& p : producers) p.join();  // every producer returned while the writer was stalled

  // Lines taken by the stalled writer still count against the bound.
  EXPECT_EQ(accepted.load(), log_queue_lines);
  // Each push is either accepted or counted as dropped, so the two add up to 200,000.
  EXPECT_EQ(writer.dropped(), threads * per_thread - accepted.load());
  // Must come before flush(), which would otherwise wait for a sink that is still blocked. The
  // checks above use EXPECT so that a failure cannot return early and skip this release.
  release.set_value();
  writer.flush();
  EXPECT_EQ(written.load(), accepted.load());
  EXPECT_TRUE(writer.push("after\n"));  // room again
}

}  // namespace
}  // namespace vellumdock::logging
