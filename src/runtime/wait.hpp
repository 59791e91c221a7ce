#pragma once
// The one way a coroutine of this toolkit suspends until something else wakes it: a WaitNode in
// its owner's queue. Owners keep their own std::mutex; a node is settled (`done`) exactly once,
// under that mutex, either by a wake-up or by the waiter's cancellation, and whoever settles it
// calls `resume` afterwards, outside the mutex.
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace vellumdock::runtime::detail {

struct WaitNode;

class WaitOwner {
 public:
  // Under its own mutex: settle the node at once (resuming it after unlocking), or queue it.
  virtual void enqueue(const std::shared_ptr<WaitNode>& node) = 0;
  // The waiter was cancelled: if the node is still queued, settle and unqueue it (then hand any
  // wake-up it was blocking to the next waiters) and resume it with operation_aborted.
  virtual void cancel(const std::shared_ptr<WaitNode>& node) = 0;

 protected:
  ~WaitOwner() = default;
};

struct WaitNode {
  virtual ~WaitNode() = default;
  WaitOwner* owner = nullptr;
  bool done = false;  // guarded by the owner's mutex
  // Posts the waiter's continuation to its own executor. Called once, by whoever settled the node.
  std::move_only_function<void(boost::system::error_code)> resume;
};

// Suspends until the node is resumed. Throws boost::system::system_error (operation_aborted) when
// the caller is cancelled while waiting. The owner must outlive the wait.
boost::asio::awaitable<void> wait_on(WaitOwner& owner, std::shared_ptr<WaitNode> node);

// Resumes a node that was settled by the caller.
inline void resume_ok(WaitNode& node) { node.resume(boost::system::error_code{}); }

// The usual WaitOwner::cancel: under `mutex`, if the node is not settled yet, settle it and run
// `unqueue`; then resume it with operation_aborted.
template <class Unqueue>
void cancel_waiter(std::mutex& mutex, const std::shared_ptr<WaitNode>& node, Unqueue unqueue) {
  {
    std::lock_guard lock(mutex);
    if (node->done) return;
    node->done = true;
    unqueue();
  }
  node->resume(boost::asio::error::operation_aborted);
}

}  // namespace vellumdock::runtime::detail
