#pragma once
// Advisory file locks between processes: `flock` on a lock file, which every process of this
// program that opens the same data directory takes the same way.
//
//   auto held = file_lock::FileLock::acquire(dir / ".connections.json.lock");   // blocks
//   if (!held) return std::unexpected(held.error());                            // Io
//   ... read, change and write the file ...                                     // released on scope exit
//
//   auto op = file_lock::FileLock::acquire_async(path, file_lock::Mode::Shared); // on the blocking pool
//   auto held = co_await std::move(op);
//
// Take the process's own lock of the same file first (a std::mutex or an asynchronous lock):
// flock also excludes two descriptors of one process, so two tasks of one process waiting here
// would each hold a blocking-pool thread. The lock file (0600) is created when missing and kept
// afterwards; `remove` unlinks it while it is held, and a waiter that then gets the old file
// notices and locks the new one, so removing never lets two holders in. A lock that cannot be
// opened or taken is Io with the system's text, never a silent success.
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "db/types/error.hpp"

namespace vellumdock::file_lock {

using db::types::Result;

enum class Mode : unsigned char { Shared, Exclusive };

class FileLock {
 public:
  // Blocks the calling thread until the lock is held.
  static Result<FileLock> acquire(const std::filesystem::path& lock_file, Mode mode = Mode::Exclusive);
  // The same wait on the runtime's blocking pool.
  static boost::asio::awaitable<Result<FileLock>> acquire_async(std::filesystem::path lock_file,
                                                               Mode mode = Mode::Exclusive);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const noexcept { return fd_ >= 0; }
  // Unlinks the lock file and releases the lock.
  void remove();
  void release() noexcept;

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The lock file that guards `target`: ".<name>.lock" beside it.
std::filesystem::path lock_file_for(const std::filesystem::path& target);

// Opens a file of the data directory that must be a regular file, without blocking on what
// else may stand in its place: `flags` (O_CLOEXEC and O_NOCTTY added) with O_NONBLOCK for the
// open, cleared afterwards. A FIFO, socket or device is Io "<name> is not a regular file"; a
// directory Io EISDIR; a failed open Io with the system's text. The caller closes the
// descriptor.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

}  // namespace vellumdock::file_lock
