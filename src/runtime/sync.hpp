#pragma once
// Asynchronous locks that may be held across co_await. Both are strictly FIFO: a waiter is never
// overtaken by a later one, so a waiting writer holds back the readers that queue after it, and a
// run of readers at the head of the queue is admitted together. A waiter that is cancelled (abort,
// time-out) leaves the queue and passes on any admission it was holding up.
//
// The lock must outlive every guard and every waiter. Guards may be moved, also to other tasks.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/wait.hpp"

namespace vellumdock::runtime {

class RwLock;

// Holds a share (Exclusive false) or all (Exclusive true) of an RwLock until destroyed.
template <bool Exclusive>
class LockGuard {
 public:
  LockGuard(LockGuard&& other) noexcept;
  LockGuard& operator=(LockGuard&& other) noexcept;
  ~LockGuard();
  void unlock();  // early release; the destructor then does nothing

 private:
  friend class RwLock;
  explicit LockGuard(RwLock* lock) : lock_(lock) {}
  RwLock* lock_;
};

using ReadGuard = LockGuard<false>;
using WriteGuard = LockGuard<true>;

class RwLock final : private detail::WaitOwner {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Succeed only when the lock could be taken at once without passing a waiter.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // Snapshot for diagnostics and tests.
  struct State {
    std::size_t readers;
    bool writer;
    std::size_t waiting;
  };
  State state() const;

 private:
  template <bool>
  friend class LockGuard;
  struct Waiter;

  boost::asio::awaitable<void> acquire(bool exclusive);
  bool try_acquire_locked(bool exclusive);
  void release(bool exclusive);
  void enqueue(const std::shared_ptr<detail::WaitNode>& node) override;
  void cancel(const std::shared_ptr<detail::WaitNode>& node) override;
  // Admits waiters from the head of the queue; the caller resumes them after unlocking.
  void admit_locked(std::deque<std::shared_ptr<Waiter>>& admitted);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// A FIFO mutex: an RwLock used only exclusively.
class MutexGuard {
 public:
  void unlock() { guard_.unlock(); }

 private:
  friend class Mutex;
  explicit MutexGuard(WriteGuard guard) : guard_(std::move(guard)) {}
  WriteGuard guard_;
};

class Mutex {
 public:
  boost::asio::awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();
  bool is_locked() const { return lock_.state().writer; }

 private:
  RwLock lock_;
};

}  // namespace vellumdock::runtime
