#pragma once
// The log directory's files: daily file names, pruning, and the non-blocking line writer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vellumdock::logging {

inline constexpr std::string_view log_file_prefix = "vellumdock.log";
inline constexpr std::size_t log_queue_lines = 128000;
inline constexpr std::chrono::seconds log_max_age{14 * 24 * 3600};

// "vellumdock.log.2025-01-31": the prefix, a full stop and the UTC day of `at`.
std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point at);

// Removes every entry of `dir` (not recursively, whatever its name) whose modification time is
// strictly earlier than `now` minus 14 days. Directories stay; every failure is ignored.
void prune_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// Appends lines to the file of the current UTC day in `dir`, moving to the next day's file at
// the first line of a new day. Files are created owner-only (0600). Used by one thread.
class DailyFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  DailyFile(std::filesystem::path dir, std::string prefix, Clock clock = {});
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Write failures are ignored (the line is lost).
  void write(std::string_view line);

 private:
  void open_for(const std::string& name);

  std::filesystem::path dir_;
  std::string prefix_;
  Clock clock_;
  std::string current_;
  int fd_ = -1;
};

// Hands lines to one writer thread through a queue of at most `capacity` lines (counting the
// lines the writer has taken but not yet written). When the queue is full a line is dropped:
// `push` never waits for the writer.
class NonBlockingWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;  // runs on the writer thread
  explicit NonBlockingWriter(Sink sink, std::size_t capacity = log_queue_lines);
  // Writes what is queued, then stops the thread.
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // False when the line was dropped.
  bool push(std::string line);
  // Waits until every line pushed before the call has been written.
  void flush();
  std::uint64_t dropped() const;

 private:
  void run();

  Sink sink_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t pending_ = 0;  // queued + taken, not yet written
  std::uint64_t dropped_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vellumdock::logging
