/*
 * Keeps dated log files and feeds them from a background thread. Producers append to a queue under
 * a mutex, and the writer thread swaps the whole queue out and writes it with the mutex released,
 * so slow disk writes do not hold up producers. A count of unwritten lines, not the queue's
 * length, decides when lines are dropped and when a flush may return. The file side picks its name
 * anew for each line and reopens when the day changes.
 */
#include "logging/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace vellumdock::logging {

namespace fs = std::filesystem;

std::string daily_file_name(std::string_view prefix, std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 125, 0 and 31 give 2025-01-31.
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

void prune_logs(const fs::path& dir, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The cutoff is split into seconds and nanoseconds to compare with st_mtim at full precision.
  // Fourteen days are 1,209,600 seconds; an entry modified exactly at the cutoff stays.
  const auto cutoff_ns = duration_cast<nanoseconds>((now - log_max_age).time_since_epoch()).count();
  const auto cutoff = timespec{static_cast<time_t>(cutoff_ns / 1'000'000'000),
                               static_cast<long>(cutoff_ns % 1'000'000'000)};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // stat follows a symlink, so the age of its target decides, while unlink takes away only the
    // link.
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const timespec& m = st.st_mtim;
    const bool older = m.tv_sec < cutoff.tv_sec || (m.tv_sec == cutoff.tv_sec && m.tv_nsec < cutoff.tv_nsec);
    // unlink, not remove: a directory is never removed.
    if (older) ::unlink(it->path().c_str());
  }
}

DailyFile::DailyFile(fs::path dir, std::string prefix, Clock clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyFile::open_for(const std::string& name) {
  if (fd_ >= 0) ::close(fd_);
  // Without blocking on a FIFO or a device in the file's place; only a regular file is written.
  fd_ = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  struct stat st {};
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd_);
    fd_ = -1;
  }
  // The mode given to open applies only to a file it creates, so fchmod also narrows one that
  // already existed. O_NONBLOCK was wanted for the open alone.
  if (fd_ >= 0) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    ::fchmod(fd_, 0600);
    current_ = name;
  } else {
    // With fd_ at -1 the next line tries to open the file again.
    current_.clear();
  }
}

void DailyFile::write(std::string_view line) {
  const std::string name = daily_file_name(prefix_, clock_());
  if (fd_ < 0 || name != current_) open_for(name);
  if (fd_ < 0) return;
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may accept only part of the line; the loop goes on with the rest.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The thread starts in the initializer list and uses the mutex, queue and counters at once, so
// thread_ must stay the last member declared.
NonBlockingWriter::NonBlockingWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity), thread_([this] { run(); }) {}

NonBlockingWriter::~NonBlockingWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

bool NonBlockingWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // pending_ includes the batch already taken by the writer, which queue_.size() would miss.
    if (pending_ >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    ++pending_;
  }
  wake_.notify_one();
  return true;
}

void NonBlockingWriter::flush() {
  std::unique_lock lock(mutex_);
  // Waits for the count to reach zero, so lines pushed by other threads meanwhile prolong the
  // wait.
  idle_.wait(lock, [&] { return pending_ == 0; });
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::run() {
  constexpr std::size_t chunk = 256;
  std::deque<std::string> batch;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    batch.swap(queue_);
    lock.unlock();
    // The lines stay counted until written, so a stalled disk fills the queue and drops.
    std::size_t written = 0;
    for (const std::string& line : batch) {
      sink_(line);
      // Room is given back in steps, so producers need not wait for a whole batch: 600 lines
      // release 256, 256 and, after the loop, 88.
      if (++written == chunk) {
        std::lock_guard relock(mutex_);
        pending_ -= written;
        written = 0;
      }
    }
    batch.clear();
    lock.lock();
    pending_ -= written;
    if (pending_ == 0) idle_.notify_all();
  }
}

}  // namespace vellumdock::logging
