#include "runtime/wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vellumdock::runtime::detail {

namespace asio = boost::asio;

namespace {
struct InitiateWait {
  template <class Handler>
  void operator()(Handler handler, WaitOwner* owner, std::shared_ptr<WaitNode> node) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The slot is cleared on the waiter's executor, where cancellation is emitted, before the
    // coroutine continues; so the cancel handler never outlives the wait. (The executor is the
    // handler's own, taken as it resumes rather than kept beside it.)
    node->resume = [handler = std::move(handler), slot](boost::system::error_code ec) mutable {
      const auto executor = asio::get_associated_executor(handler);
      asio::defer(executor, [handler = std::move(handler), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec);
      });
    };
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type) {
        if (auto n = weak.lock()) n->owner->cancel(n);
      });
    }
    owner->enqueue(node);
  }
};
}  // namespace

// Not a coroutine itself: the awaitable of the initiation is the wait (one frame less per wait).
asio::awaitable<void> wait_on(WaitOwner& owner, std::shared_ptr<WaitNode> node) {
  node->owner = &owner;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      InitiateWait{}, asio::use_awaitable, &owner, std::move(node));
}

}  // namespace vellumdock::runtime::detail
