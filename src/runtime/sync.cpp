/*
 * Grants a read-write lock in arrival order, using a reader count, a writer flag and a queue under
 * one mutex. A request first tries to take the lock directly and otherwise queues; a release, a
 * cancellation or a new arrival in the queue can then admit waiters from its head. Admission
 * changes the lock's state on the waiter's behalf, so a resumed coroutine already holds the lock
 * and only wraps it in a guard. Mutex is the same lock taken exclusively.
 */
#include "runtime/sync.hpp"

#include <utility>

namespace vellumdock::runtime {

namespace asio = boost::asio;

struct RwLock::Waiter : detail::WaitNode {
  explicit Waiter(bool exclusive) : exclusive(exclusive) {}
  bool exclusive;
};

namespace {
// Wakes the admitted waiters, after the lock's mutex has been released.
template <class Admitted>
void resume_all(Admitted& admitted) {
  for (auto& waiter : admitted) detail::resume_ok(*waiter);
}
}  // namespace

// ---- guards

template <bool Exclusive>
LockGuard<Exclusive>::LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

template <bool Exclusive>
LockGuard<Exclusive>& LockGuard<Exclusive>::operator=(LockGuard&& other) noexcept {
  // Self-assignment must keep the hold; otherwise the lock held so far is released before the
  // other guard's is taken over.
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

template <bool Exclusive>
LockGuard<Exclusive>::~LockGuard() {
  unlock();
}

template <bool Exclusive>
void LockGuard<Exclusive>::unlock() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release(Exclusive);
}

template class LockGuard<false>;
template class LockGuard<true>;

// ---- lock

asio::awaitable<ReadGuard> RwLock::read() {
  co_await acquire(false);
  co_return ReadGuard(this);
}

asio::awaitable<WriteGuard> RwLock::write() {
  co_await acquire(true);
  co_return WriteGuard(this);
}

std::optional<ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (!try_acquire_locked(false)) return std::nullopt;
  return ReadGuard(this);
}

std::optional<WriteGuard> RwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (!try_acquire_locked(true)) return std::nullopt;
  return WriteGuard(this);
}

RwLock::State RwLock::state() const {
  std::lock_guard lock(mutex_);
  return {readers_, writer_, queue_.size()};
}

asio::awaitable<void> RwLock::acquire(bool exclusive) {
  {
    std::lock_guard lock(mutex_);
    if (try_acquire_locked(exclusive)) co_return;
  }
  co_await detail::wait_on(*this, std::make_shared<Waiter>(exclusive));
}

bool RwLock::try_acquire_locked(bool exclusive) {
  // A non-empty queue refuses even a reader that could share the lock: with one reader inside and
  // a writer queued, a new reader fails here and goes behind the writer.
  if (writer_ || !queue_.empty()) return false;
  if (exclusive) {
    if (readers_ != 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void RwLock::enqueue(const std::shared_ptr<detail::WaitNode>& node) {
  auto waiter = std::static_pointer_cast<Waiter>(node);
  std::deque<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(waiter));
    // The lock may have been released between the fast path and now.
    admit_locked(admitted);
  }
  resume_all(admitted);
}

void RwLock::cancel(const std::shared_ptr<detail::WaitNode>& node) {
  std::deque<std::shared_ptr<Waiter>> admitted;
  detail::cancel_waiter(mutex_, node, [&] {
    std::erase(queue_, node);
    // A cancelled writer at the head may have been holding back readers behind it.
    admit_locked(admitted);
  });
  resume_all(admitted);
}

void RwLock::release(bool exclusive) {
  std::deque<std::shared_ptr<Waiter>> admitted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    admit_locked(admitted);
  }
  resume_all(admitted);
}

void RwLock::admit_locked(std::deque<std::shared_ptr<Waiter>>& admitted) {
  // With the lock free and reader, reader, writer, reader queued, the first two are admitted,
  // readers_ becomes 2 and the loop stops at the writer; the last reader stays queued behind it.
  while (!queue_.empty() && !writer_) {
    auto& head = queue_.front();
    if (head->exclusive) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    head->done = true;
    // head refers into the queue, so the pointer is moved out before pop_front destroys the
    // element.
    admitted.push_back(std::move(head));
    queue_.pop_front();
  }
}

// ---- mutex

asio::awaitable<MutexGuard> Mutex::lock() { co_return MutexGuard(co_await lock_.write()); }

std::optional<MutexGuard> Mutex::try_lock() {
  if (auto guard = lock_.try_write()) return MutexGuard(std::move(*guard));
  return std::nullopt;
}

}  // namespace vellumdock::runtime
