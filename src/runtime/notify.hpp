#pragma once
// A notification that wakes every task waiting on it at once. It carries no value.
//
//   runtime::Notify done;
//   auto ticket = done.listen();      // under the caller's own lock: from here on it cannot miss
//   ...unlock...
//   co_await done.wait(ticket);       // returns once notify_all has run after listen()
//   // elsewhere:
//   done.notify_all();                // wakes all waiters and settles every ticket taken so far
//
// A ticket stands for "a notify_all after this point": taking one is what registers a waiter, so
// a wake-up that comes between listen() and wait() is not lost, and wait() then returns at once.
// A notify_all with nobody listening is not remembered for later tickets.
//
// Nothing here holds a lock across an await; notify_all never blocks on a waiter. A waiter that is
// cancelled leaves the queue (operation_aborted) and takes nothing from the others. The object must
// outlive every wait on it (share it to make sure).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/wait.hpp"

namespace vellumdock::runtime {

class Notify final : private detail::WaitOwner {
 public:
  class Ticket {
   private:
    friend class Notify;
    explicit Ticket(std::uint64_t round) : round_(round) {}
    std::uint64_t round_;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Never blocks beyond the object's own short mutex.
  Ticket listen() const;
  // Suspends until a notify_all that ran after the ticket was taken; at once when one has.
  // Throws boost::system::system_error (operation_aborted) when the caller is cancelled.
  boost::asio::awaitable<void> wait(Ticket ticket);
  // listen() and wait() in one: only a notify_all after this call wakes it.
  boost::asio::awaitable<void> wait();
  void notify_all();

  // Tasks suspended in wait() right now; for diagnostics and tests.
  std::size_t waiting() const;

 private:
  struct Waiter;
  void enqueue(const std::shared_ptr<detail::WaitNode>& node) override;
  void cancel(const std::shared_ptr<detail::WaitNode>& node) override;

  mutable std::mutex mutex_;
  std::uint64_t round_ = 0;  // how many notify_all calls there have been
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vellumdock::runtime
