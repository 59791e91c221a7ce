#include "runtime/task.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vellumdock::runtime::detail {

namespace asio = boost::asio;

using TaskExecutor = ContextExecutor<asio::strand<asio::io_context::executor_type>>;
// any_io_executor keeps an executor this small in its own buffer: wrapping the task's executor,
// and the copies each asynchronous operation makes of it, allocate nothing.
static_assert(sizeof(TaskExecutor) <= sizeof(std::shared_ptr<void>) + sizeof(void*));

asio::any_io_executor new_strand(Runtime& runtime, ContextSlot context) {
  return TaskExecutor(asio::make_strand(runtime.context()), std::move(context));
}

void check_block_on(Runtime& runtime) {
  if (runtime.in_worker_thread()) throw std::logic_error("block_on called from a worker thread of its runtime");
  // A stopped runtime would never run the work: fail instead of waiting forever.
  if (runtime.is_stopped()) throw std::logic_error("block_on called on a stopped runtime");
}

// ---- tasks

TaskCore::TaskCore(Runtime& runtime, ContextSlot context) : executor_(new_strand(runtime, std::move(context))) {}

void TaskCore::abort() {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
  }
  // Cancellation signals are not thread-safe: emit on the task's own strand, and only while the
  // coroutine is still there to receive it.
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

Error TaskCore::failure(std::exception_ptr error) const {
  {
    std::lock_guard lock(mutex_);
    if (abort_requested_) return {ErrorKind::Aborted, "task aborted"};
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {ErrorKind::Panicked, e.what()};
  } catch (...) {
    return {ErrorKind::Panicked, "task ended with an unknown exception"};
  }
}

void TaskCore::finish() {
  std::shared_ptr<WaitNode> joiner;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    joiner = std::move(joiner_);
    if (joiner) joiner->done = true;
  }
  if (joiner) resume_ok(*joiner);
}

void TaskCore::release_later(std::shared_ptr<TaskCore> core) {
  // The completion runs inside the coroutine's last step, which still uses the cancellation state
  // kept in signal_; a handler posted to the same strand runs only after that step has returned.
  auto executor = core->executor_;
  asio::post(executor, [core = std::move(core)] {});
}

asio::awaitable<void> TaskCore::wait_finished() {
  if (is_finished()) co_return;
  co_await wait_on(*this, std::make_shared<WaitNode>());
}

void TaskCore::enqueue(const std::shared_ptr<WaitNode>& node) {
  {
    std::lock_guard lock(mutex_);
    // A second concurrent joiner is let through at once and finds the task unfinished.
    if (!finished_ && !joiner_) {
      joiner_ = node;
      return;
    }
    node->done = true;
  }
  resume_ok(*node);
}

void TaskCore::cancel(const std::shared_ptr<WaitNode>& node) {
  cancel_waiter(mutex_, node, [&] { joiner_.reset(); });
}

// ---- lanes

LaneCore::LaneCore(Runtime& runtime, std::size_t limit)
    : runtime_(runtime), budget_(runtime.thread_budget()), limit_(std::max<std::size_t>(limit, 1)) {}

void LaneCore::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= limit_) {
      queue_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  start(std::move(job));
}

void LaneCore::start(std::move_only_function<void()> job) {
  budget_->begin_call();
  budget_->post([self = shared_from_this(), job = std::move(job)]() mutable {
    job();
    job = nullptr;  // what the job held goes before the next one starts
    self->budget_->end_call();
    self->next();
  });
}

void LaneCore::next() {
  std::move_only_function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      --running_;
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  start(std::move(job));
}

std::size_t LaneCore::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t LaneCore::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace vellumdock::runtime::detail

namespace vellumdock::runtime {

BlockingLane::BlockingLane(Runtime& runtime, std::size_t limit)
    : core_(std::make_shared<detail::LaneCore>(runtime, limit)) {}

std::size_t BlockingLane::limit() const { return core_ ? core_->limit() : 0; }
std::size_t BlockingLane::running() const { return core_ ? core_->running() : 0; }
std::size_t BlockingLane::queued() const { return core_ ? core_->queued() : 0; }

std::shared_ptr<detail::LaneCore> BlockingLane::core_or(Runtime& runtime) const {
  return core_ ? core_ : runtime.general_lane();
}

}  // namespace vellumdock::runtime

namespace vellumdock::runtime::detail {

// ---- blocking calls

void BlockingCall::enqueue(const std::shared_ptr<WaitNode>& node) {
  // The call does not keep its lane: a queued call and its lane would hold each other.
  auto lane = std::move(lane_);
  lane->submit([self = std::static_pointer_cast<BlockingCall>(node)] { self->execute(); });
}

void BlockingCall::execute() {
  body();
  {
    std::lock_guard lock(mutex_);
    if (done) return;
    done = true;
  }
  resume_ok(*this);
}

void BlockingCall::cancel(const std::shared_ptr<WaitNode>& node) {
  cancel_waiter(mutex_, node, [] {});
}

}  // namespace vellumdock::runtime::detail
