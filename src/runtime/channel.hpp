#pragma once
// A bounded multi-producer channel and a one-shot, for coroutines on the runtime.
//
// Channel: send waits while the buffer is full; waiting senders and receivers are served in FIFO
// order. close() on either end (or dropping the last Sender) ends it: sends fail with Closed, the
// senders still waiting fail with Closed (their values are dropped), and the receiver first drains
// what is buffered, then receives end-of-stream (nullopt). Dropping the Receiver closes the channel
// and drops what is buffered.
//
// One-shot: one value, sent once without waiting, awaited once. Dropping the sender without
// sending makes the receiver see Closed; sending after the receiver is gone gives Closed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/error.hpp"
#include "runtime/wait.hpp"

namespace vellumdock::runtime {

template <class T>
class Receiver;
template <class T>
class OneshotReceiver;

namespace detail {

inline Error closed_error(const char* message) { return {ErrorKind::Closed, message}; }

template <class T>
struct ChannelWaiter : WaitNode {
  ChannelWaiter(bool sending, std::optional<T> value) : sending(sending), value(std::move(value)) {}
  bool sending;
  std::optional<T> value;  // a sender's value until taken; what a receiver was handed
  bool accepted = false;   // a sender's value went into the channel
};

template <class T>
class ChannelState final : public WaitOwner {
 public:
  using Waiter = ChannelWaiter<T>;
  using Waiters = std::vector<std::shared_ptr<Waiter>>;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  }

  enum class Offer { Accepted, Full, Closed };

  // Takes `value` only when accepted.
  Offer offer(T& value) {
    std::shared_ptr<Waiter> receiver;
    {
      std::lock_guard lock(mutex_);
      Offer result = offer_locked(value, receiver);
      if (!receiver) return result;
    }
    resume_ok(*receiver);
    return Offer::Accepted;
  }

  // The front value, or nullopt when closed and drained, or `waiting` set when the caller must wait.
  std::optional<T> take(bool& waiting) {
    std::shared_ptr<Waiter> sender;
    std::optional<T> result;
    {
      std::lock_guard lock(mutex_);
      waiting = false;
      if (buffer_.empty()) {
        waiting = !closed_;
        return std::nullopt;
      }
      result.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      sender = admit_sender_locked();
    }
    if (sender) resume_ok(*sender);
    return result;
  }

  void close(bool drop_buffer) {
    Waiters woken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (drop_buffer) buffer_.clear();
      for (auto* queue : {&senders_waiting_, &receivers_waiting_}) {
        for (auto& waiter : *queue) {
          waiter->done = true;
          woken.push_back(std::move(waiter));
        }
        queue->clear();
      }
    }
    for (auto& waiter : woken) resume_ok(*waiter);
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) close(false);
  }

 private:
  Offer offer_locked(T& value, std::shared_ptr<Waiter>& receiver) {
    if (closed_) return Offer::Closed;
    if (!receivers_waiting_.empty()) {
      receiver = std::move(receivers_waiting_.front());
      receivers_waiting_.pop_front();
      receiver->value.emplace(std::move(value));
      receiver->done = true;
      return Offer::Accepted;
    }
    if (buffer_.size() < capacity_ && senders_waiting_.empty()) {
      buffer_.push_back(std::move(value));
      return Offer::Accepted;
    }
    return Offer::Full;
  }

  // A slot came free: the first waiting sender's value moves into the buffer.
  std::shared_ptr<Waiter> admit_sender_locked() {
    if (senders_waiting_.empty()) return nullptr;
    auto sender = std::move(senders_waiting_.front());
    senders_waiting_.pop_front();
    buffer_.push_back(std::move(*sender->value));
    sender->value.reset();
    sender->accepted = true;
    sender->done = true;
    return sender;
  }

  void enqueue(const std::shared_ptr<WaitNode>& node) override {
    auto waiter = std::static_pointer_cast<Waiter>(node);
    std::shared_ptr<Waiter> other;
    {
      std::lock_guard lock(mutex_);
      // Re-check under the lock: the state may have changed since the caller's fast path.
      if (waiter->sending) {
        Offer result = offer_locked(*waiter->value, other);
        if (result == Offer::Full) {
          senders_waiting_.push_back(std::move(waiter));
          return;
        }
        waiter->accepted = result == Offer::Accepted;
        if (waiter->accepted) waiter->value.reset();
      } else if (!buffer_.empty()) {
        waiter->value.emplace(std::move(buffer_.front()));
        buffer_.pop_front();
        other = admit_sender_locked();
      } else if (!closed_) {
        receivers_waiting_.push_back(std::move(waiter));
        return;
      }
      waiter->done = true;
    }
    resume_ok(*waiter);
    if (other) resume_ok(*other);
  }

  void cancel(const std::shared_ptr<WaitNode>& node) override {
    cancel_waiter(mutex_, node, [&] {
      std::erase(static_cast<Waiter&>(*node).sending ? senders_waiting_ : receivers_waiting_, node);
    });
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<T> buffer_;
  bool closed_ = false;
  std::size_t senders_ = 0;
  std::deque<std::shared_ptr<Waiter>> senders_waiting_;
  std::deque<std::shared_ptr<Waiter>> receivers_waiting_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { state_->add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits while the channel is full. Closed when the channel is or becomes closed first.
  boost::asio::awaitable<Outcome<void>> send(T value) {
    auto state = state_;
    if (auto result = offer(*state, value)) co_return *result;
    auto waiter = std::make_shared<detail::ChannelWaiter<T>>(true, std::move(value));
    co_await detail::wait_on(*state, waiter);
    if (!waiter->accepted) co_return std::unexpected(detail::closed_error("channel closed"));
    co_return Outcome<void>{};
  }

  // Never waits: Full when no slot is free, Closed when closed.
  Outcome<void> try_send(T value) {
    if (auto result = offer(*state_, value)) return *result;
    return std::unexpected(Error{ErrorKind::Full, "channel full"});
  }

  void close() { state_->close(false); }
  bool is_closed() const { return state_->is_closed(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }

  // The finished outcome, or nullopt when the channel is full.
  static std::optional<Outcome<void>> offer(detail::ChannelState<T>& state, T& value) {
    using Offer = typename detail::ChannelState<T>::Offer;
    switch (state.offer(value)) {
      case Offer::Accepted: return Outcome<void>{};
      case Offer::Closed: return Outcome<void>(std::unexpected(detail::closed_error("channel closed")));
      case Offer::Full: break;
    }
    return std::nullopt;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->close(true);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() {
    if (state_) state_->close(true);
  }

  // The next value in send order; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    bool waiting = false;
    auto value = state->take(waiting);
    if (!waiting) co_return value;
    auto waiter = std::make_shared<detail::ChannelWaiter<T>>(false, std::nullopt);
    co_await detail::wait_on(*state, waiter);
    co_return std::move(waiter->value);
  }

  // Never waits: the front value, nullopt when nothing is waiting, Closed once the channel is
  // closed and drained.
  Outcome<std::optional<T>> try_receive() {
    bool waiting = false;
    auto value = state_->take(waiting);
    if (value || waiting) return value;
    return std::unexpected(detail::closed_error("channel closed"));
  }

  // Waits at most `limit` for the next value: the value, TimedOut when the limit passed first,
  // Closed once the channel is closed and drained. A value handed over as the limit passes is
  // returned, never lost.
  boost::asio::awaitable<Outcome<T>> receive_for(std::chrono::steady_clock::duration limit) {
    auto state = state_;
    bool waiting = false;
    if (auto value = state->take(waiting)) co_return std::move(*value);
    if (!waiting) co_return std::unexpected(detail::closed_error("channel closed"));
    auto waiter = std::make_shared<detail::ChannelWaiter<T>>(false, std::nullopt);
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, limit);
    auto expired = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([state, expired, weak = std::weak_ptr<detail::ChannelWaiter<T>>(waiter)](
                          boost::system::error_code ec) {
      if (ec) return;
      *expired = true;
      if (auto node = weak.lock()) static_cast<detail::WaitOwner&>(*state).cancel(node);
    });
    bool aborted = false;
    try {
      co_await detail::wait_on(*state, waiter);
    } catch (const boost::system::system_error&) {
      if (!*expired) throw;  // the caller itself was cancelled
      aborted = true;
    }
    timer->cancel();
    if (aborted) co_return std::unexpected(Error{ErrorKind::TimedOut, "receive timed out"});
    if (!waiter->value) co_return std::unexpected(detail::closed_error("channel closed"));
    co_return std::move(*waiter->value);
  }

  void close() { state_->close(false); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---- one-shot

namespace detail {
template <class T>
class OneshotState final : public WaitOwner {
 public:
  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    std::shared_ptr<WaitNode> waiter;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      value_.emplace(std::move(value));
      waiter = settle_locked();
    }
    if (waiter) resume_ok(*waiter);
    return true;
  }

  void drop_sender() {
    std::shared_ptr<WaitNode> waiter;
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
      waiter = settle_locked();
    }
    if (waiter) resume_ok(*waiter);
  }

  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    value_.reset();
  }

  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  // The value, Closed if the sender is gone without one, or nullopt when the caller must wait.
  std::optional<Outcome<T>> poll() {
    std::lock_guard lock(mutex_);
    if (value_) {
      Outcome<T> result(std::move(*value_));
      value_.reset();
      sender_gone_ = true;  // a second receive finds nothing
      return result;
    }
    if (sender_gone_) return Outcome<T>(std::unexpected(closed_error("one-shot sender dropped")));
    return std::nullopt;
  }

 private:
  std::shared_ptr<WaitNode> settle_locked() {
    if (waiter_) waiter_->done = true;
    return std::move(waiter_);
  }

  void enqueue(const std::shared_ptr<WaitNode>& node) override {
    {
      std::lock_guard lock(mutex_);
      if (!value_ && !sender_gone_) {
        waiter_ = node;
        return;
      }
      node->done = true;
    }
    resume_ok(*node);
  }

  void cancel(const std::shared_ptr<WaitNode>& node) override {
    cancel_waiter(mutex_, node, [&] { waiter_.reset(); });
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  std::shared_ptr<WaitNode> waiter_;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_sender();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }

  // Closed when the receiver is gone or a value was already sent.
  Outcome<void> send(T value) {
    auto state = std::move(state_);
    if (!state) return std::unexpected(detail::closed_error("one-shot already sent"));
    if (!state->send(std::move(value))) return std::unexpected(detail::closed_error("one-shot receiver dropped"));
    return {};
  }

  // True when sending can no longer be received.
  bool is_closed() const { return !state_ || state_->receiver_gone(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The value, or Closed when the sender was dropped without sending (or it was received already).
  boost::asio::awaitable<Outcome<T>> receive() {
    auto state = state_;
    if (auto result = state->poll()) co_return std::move(*result);
    co_await detail::wait_on(*state, std::make_shared<detail::WaitNode>());
    co_return std::move(*state->poll());
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vellumdock::runtime
