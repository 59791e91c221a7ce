/*
 * Wakes waiters by counting rounds: a ticket holds the round it was taken in, and a later round
 * settles it. A wait whose ticket is still current queues a node. notify_all advances the round,
 * empties the queue and resumes the nodes after unlocking.
 */
#include "runtime/notify.hpp"

#include <algorithm>
#include <utility>

namespace vellumdock::runtime {

struct Notify::Waiter : detail::WaitNode {
  explicit Waiter(std::uint64_t round) : round(round) {}
  std::uint64_t round;  // the ticket's round: any later round wakes it
};

Notify::Ticket Notify::listen() const {
  std::lock_guard lock(mutex_);
  return Ticket(round_);
}

boost::asio::awaitable<void> Notify::wait(Ticket ticket) {
  {
    std::lock_guard lock(mutex_);
    // With a ticket from round 3, one notify_all makes round_ 4 and the wait returns without
    // suspending.
    if (round_ != ticket.round_) co_return;
  }
  co_await detail::wait_on(*this, std::make_shared<Waiter>(ticket.round_));
}

boost::asio::awaitable<void> Notify::wait() { co_await wait(listen()); }

void Notify::notify_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    ++round_;
    // The swap empties the queue, so a task that waits again after waking needs another
    // notify_all.
    woken.swap(waiters_);
    for (auto& waiter : woken) waiter->done = true;
  }
  for (auto& waiter : woken) detail::resume_ok(*waiter);
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Notify::enqueue(const std::shared_ptr<detail::WaitNode>& node) {
  auto waiter = std::static_pointer_cast<Waiter>(node);
  {
    std::lock_guard lock(mutex_);
    // A notify_all may have come between wait()'s check and now.
    if (round_ == waiter->round) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    waiter->done = true;
  }
  detail::resume_ok(*waiter);
}

void Notify::cancel(const std::shared_ptr<detail::WaitNode>& node) {
  detail::cancel_waiter(mutex_, node, [&] { std::erase(waiters_, node); });
}

}  // namespace vellumdock::runtime
