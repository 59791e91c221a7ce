/*
 * Takes an flock on a lock file and ties it to a descriptor owned by a move-only object. Opening
 * goes through a helper that accepts nothing but a regular file; the acquire loop then checks that
 * the path still names the inode it locked and starts over if not. The asynchronous variant runs
 * the same loop on the blocking pool. Removal unlinks before it closes, the order that the inode
 * check depends on.
 */
#include "file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace vellumdock::file_lock {

namespace fs = std::filesystem;
using db::types::AppError;
using db::types::IoError;

Result<FileLock> FileLock::acquire(const fs::path& lock_file, Mode mode) {
  const int operation = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
  for (;;) {
    auto opened = open_regular_file(lock_file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const int fd = *opened;
    int rc;
    do {
      rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(AppError(IoError::from_errno(err)));
    }
    // A holder may have removed the file while we waited: then the lock we got guards nothing.
    struct stat held {}, named {};
    // Example: B waits on inode 10, A unlinks it and closes. B now holds inode 10 while the path
    // is gone or names inode 11, so B closes and loops to lock the current file. A failed stat
    // counts as a mismatch too.
    if (::fstat(fd, &held) == 0 && ::lstat(lock_file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return FileLock(fd, lock_file);
    }
    ::close(fd);
  }
}

Result<int> open_regular_file(const fs::path& path, int flags, unsigned mode) {
  const auto not_regular = [&] {
    return std::unexpected(AppError(IoError::other(path.filename().string() + " is not a regular file")));
  };
  // A socket cannot be opened at all (ENXIO): say what stands there instead.
  struct stat named {};
  // The look beforehand must treat a symlink as the open will: with O_NOFOLLOW the link itself is
  // examined, otherwise its target.
  const bool follow = (flags & O_NOFOLLOW) == 0;
  if ((follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named)) == 0 && S_ISSOCK(named.st_mode)) {
    return not_regular();
  }
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(AppError(IoError::from_errno(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(AppError(IoError::from_errno(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(AppError(IoError::from_errno(EISDIR)));
    return not_regular();
  }
  // Cleared only when the caller did not ask for O_NONBLOCK itself.
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

boost::asio::awaitable<Result<FileLock>> FileLock::acquire_async(fs::path lock_file, Mode mode) {
  auto take = [path = std::move(lock_file), mode] { return acquire(path, mode); };
  std::optional<Result<FileLock>> out;
  try {
    auto op = runtime::run_blocking(std::move(take));
    // If starting or awaiting the task throws, `out` stays empty and the generic error below is
    // returned.
    out.emplace(co_await std::move(op));
  } catch (const std::exception&) {
  }
  if (out) co_return std::move(*out);
  co_return std::unexpected(AppError(IoError::other("background task failed")));
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is dropped before the other is taken over; the source is left at -1, so
    // its destructor closes nothing.
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::remove() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  release();
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the flock
  fd_ = -1;
}

fs::path lock_file_for(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".lock");
}

}  // namespace vellumdock::file_lock
