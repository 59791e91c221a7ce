#pragma once
// Tasks on the runtime: spawn with a join handle and abort, block_on for plain code, and
// run_blocking, which awaits a callable run on the blocking pool.
//
//   runtime::BlockingLane lane(runtime, 5);                 // at most 5 of its calls at once
//   auto op = runtime::run_blocking(lane, [] { return PQexec(...); });
//   auto result = co_await std::move(op);
//   runtime::post_blocking(lane, [conn = std::move(conn)] {});  // closes off the runtime
//
// Blocking calls run in lanes. A lane admits at most its limit of calls at once (later ones wait,
// in arrival order, without holding a thread) and the blocking pool has a thread for every call
// the lanes have admitted (it grows when all are busy), so a lane's stalled calls never hold up
// another lane's. Calls that name no lane share the runtime's general lane, whose limit is
// RuntimeOptions::blocking_threads.
//
// Each task runs on a strand of its own, so a task never runs on two threads at once; different
// tasks run in parallel. Exceptions that escape a task never reach the runtime: join reports them.
// Each task has its own context slot (runtime/context.hpp): spawn starts it empty, spawn_child
// and block_on with the caller's value, and run_blocking hands the caller's value to its call.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/context.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace vellumdock::runtime {

namespace detail {

template <class T>
struct awaitable_value {};
template <class T>
struct awaitable_value<boost::asio::awaitable<T>> {
  using type = T;
};

// A callable that makes the task's coroutine.
template <class F>
concept TaskFactory = std::invocable<F&> && requires { typename awaitable_value<std::invoke_result_t<F&>>::type; };

// Keeps the callable (and its captures) alive inside the coroutine frame while the task runs.
template <TaskFactory F>
auto call_owned(F f) -> std::invoke_result_t<F&> {
  co_return co_await f();
}

// What a task's handles share. The task's coroutine and all cancellation run on `executor`.
class TaskCore : public WaitOwner, public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(Runtime& runtime, ContextSlot context);
  const boost::asio::any_io_executor& executor() const { return executor_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  void abort();
  bool is_finished() const;
  boost::asio::awaitable<void> wait_finished();
  // The error a task that ended with an exception reports.
  Error failure(std::exception_ptr error) const;
  // Called on the task's executor when its coroutine has stored its outcome.
  void finish();
  // Releases the core from the task's completion after the coroutine has fully unwound.
  static void release_later(std::shared_ptr<TaskCore> core);

 private:
  void enqueue(const std::shared_ptr<WaitNode>& node) override;
  void cancel(const std::shared_ptr<WaitNode>& node) override;

  mutable std::mutex mutex_;
  bool finished_ = false;
  bool abort_requested_ = false;
  std::shared_ptr<WaitNode> joiner_;
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
};

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<Outcome<T>> outcome;  // written by the task before finish(), read after it
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> work) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      state->outcome.emplace();
    } else {
      state->outcome.emplace(co_await std::move(work));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) state->outcome.emplace(std::unexpected(state->failure(error)));
  state->finish();
}

}  // namespace detail

template <class T>
class JoinHandle;
namespace detail {
template <class T>
JoinHandle<T> spawn_in(Runtime& runtime, ContextSlot context, boost::asio::awaitable<T> work);
}  // namespace detail

// Stops a task without owning its result. Copyable; aborting a finished task does nothing.
class AbortHandle {
 public:
  void abort() const {
    if (core_) core_->abort();
  }
  bool is_finished() const { return !core_ || core_->is_finished(); }

 private:
  template <class>
  friend class JoinHandle;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::TaskCore> core_;
};

// Owns a spawned task's result. Dropping the handle detaches the task, which runs on.
template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the task to end: its value, Aborted when it was aborted before it ended, Panicked
  // when an exception escaped it. Only one join may wait at a time; the result is handed out once
  // (a later join gives Closed). Cancelling the join does not cancel the task.
  boost::asio::awaitable<Outcome<T>> join() {
    auto state = state_;
    co_await state->wait_finished();
    if (!state->is_finished()) co_return std::unexpected(Error{ErrorKind::Closed, "task is already being joined"});
    if (!state->outcome) co_return std::unexpected(Error{ErrorKind::Closed, "task result already taken"});
    Outcome<T> result = std::move(*state->outcome);
    state->outcome.reset();
    co_return result;
  }

  // Cancels the task at its current or next suspension point.
  void abort() const { state_->abort(); }
  bool is_finished() const { return state_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

 private:
  template <class U>
  friend JoinHandle<U> detail::spawn_in(Runtime& runtime, ContextSlot context, boost::asio::awaitable<U> work);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
template <class T>
JoinHandle<T> spawn_in(Runtime& runtime, ContextSlot context, boost::asio::awaitable<T> work) {
  auto state = std::make_shared<TaskState<T>>(runtime, std::move(context));
  boost::asio::co_spawn(state->executor(), run_task(state, std::move(work)),
                        boost::asio::bind_cancellation_slot(state->slot(), [state](std::exception_ptr) mutable {
                          TaskCore::release_later(std::move(state));
                        }));
  return JoinHandle<T>(std::move(state));
}
}  // namespace detail

template <class T>
JoinHandle<T> spawn(Runtime& runtime, boost::asio::awaitable<T> work) {
  return detail::spawn_in(runtime, std::make_shared<TaskContext>(), std::move(work));
}

// Spawns on the runtime of the calling worker thread (else the global runtime).
template <class T>
JoinHandle<T> spawn(boost::asio::awaitable<T> work) {
  return spawn(Runtime::current(), std::move(work));
}

// Spawns the coroutine a callable makes; the callable lives as long as the task (so a capturing
// lambda is safe here, unlike a lambda coroutine called in place).
template <detail::TaskFactory F>
auto spawn(Runtime& runtime, F f) {
  return spawn(runtime, detail::call_owned(std::move(f)));
}
template <detail::TaskFactory F>
auto spawn(F f) {
  return spawn(Runtime::current(), detail::call_owned(std::move(f)));
}

// A task whose context starts as the caller's (its logging span): for work the caller awaits,
// such as one task per item of a set it joins. Work that outlives the caller takes spawn.
template <class T>
JoinHandle<T> spawn_child(boost::asio::awaitable<T> work) {
  return detail::spawn_in(Runtime::current(), inherit_context(), std::move(work));
}
template <detail::TaskFactory F>
auto spawn_child(F f) {
  return spawn_child(detail::call_owned(std::move(f)));
}

namespace detail {
template <class T>
boost::asio::awaitable<void> fulfil(std::promise<T> promise, boost::asio::awaitable<T> work) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(work));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) promise.set_exception(error);
}

// A strand of the runtime whose steps run with `context` current.
boost::asio::any_io_executor new_strand(Runtime& runtime, ContextSlot context);
void check_block_on(Runtime& runtime);
}  // namespace detail

// Runs a coroutine to completion from plain code (tests, the command line, start-up), rethrowing
// its exception. Never call it from a worker thread of the same runtime.
template <class T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> work) {
  detail::check_block_on(runtime);
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(detail::new_strand(runtime, inherit_context()), detail::fulfil(std::move(promise), std::move(work)),
                        boost::asio::detached);
  return future.get();
}
template <class T>
T block_on(boost::asio::awaitable<T> work) {
  return block_on(Runtime::global(), std::move(work));
}
template <detail::TaskFactory F>
auto block_on(Runtime& runtime, F f) {
  return block_on(runtime, detail::call_owned(std::move(f)));
}
template <detail::TaskFactory F>
auto block_on(F f) {
  return block_on(Runtime::global(), detail::call_owned(std::move(f)));
}

namespace detail {

// The threads of the blocking pool and the calls running on them. Shared by the lanes, so that a
// lane outliving its runtime's stop only counts.
//
// With a `linger` time, a thread whose call has returned waits that long for the next call before
// it goes back to the pool (one such thread at a time): a call posted meanwhile is handed to it
// directly, without the wake-up of a sleeping thread.
class ThreadBudget {
 public:
  ThreadBudget(boost::asio::thread_pool& pool, std::size_t base,
               std::chrono::microseconds linger = std::chrono::microseconds(0));
  // Before a call is posted: adds a thread when every thread is busy (none after stop).
  void begin_call();
  void end_call();
  // Runs `job` on a thread of the pool: the lingering one when there is one, else posted.
  void post(std::move_only_function<void()> job);
  std::size_t threads() const;
  void stop_and_join();

 private:
  void run_and_linger(std::move_only_function<void()> job);

  boost::asio::thread_pool& pool_;
  const std::chrono::microseconds linger_;
  mutable std::mutex mutex_;
  std::size_t threads_;
  std::size_t busy_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> extra_;
  std::mutex handoff_mutex_;
  bool lingering_ = false;                     // guarded by handoff_mutex_
  std::move_only_function<void()> handed_;     // guarded by handoff_mutex_
  std::atomic<std::size_t> posted_{0};         // posted calls no thread has taken yet
};

class LaneCore : public std::enable_shared_from_this<LaneCore> {
 public:
  LaneCore(Runtime& runtime, std::size_t limit);
  LaneCore(const LaneCore&) = delete;
  LaneCore& operator=(const LaneCore&) = delete;

  // Runs `job` on the blocking pool once the lane admits it. Never blocks.
  void submit(std::move_only_function<void()> job);
  std::size_t limit() const { return limit_; }
  std::size_t running() const;
  std::size_t queued() const;

 private:
  void start(std::move_only_function<void()> job);
  void next();

  Runtime& runtime_;
  std::shared_ptr<ThreadBudget> budget_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<std::move_only_function<void()>> queue_;
};

// One call on the blocking pool. Settled by the pool thread when the call returns, or by the
// waiter's cancellation, whichever comes first; a cancelled call runs to its end unobserved.
class BlockingCall : public WaitNode, public WaitOwner {
 public:
  explicit BlockingCall(std::shared_ptr<LaneCore> lane) : lane_(std::move(lane)) {}
  std::move_only_function<void()> body;

 private:
  void enqueue(const std::shared_ptr<WaitNode>& node) override;
  void cancel(const std::shared_ptr<WaitNode>& node) override;
  void execute();

  std::shared_ptr<LaneCore> lane_;
  std::mutex mutex_;
};

template <class R>
class BlockingResult : public BlockingCall {
 public:
  using BlockingCall::BlockingCall;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};
}  // namespace detail

// A share of the blocking pool (see above). Copies share the lane; a default-constructed one
// stands for the general lane of the runtime that runs the call.
class BlockingLane {
 public:
  BlockingLane() = default;
  BlockingLane(Runtime& runtime, std::size_t limit);

  std::size_t limit() const;
  // Calls started and not yet returned (also those whose caller stopped waiting).
  std::size_t running() const;
  // Calls waiting for the lane.
  std::size_t queued() const;
  // The lane's core, or the general lane of `runtime`.
  std::shared_ptr<detail::LaneCore> core_or(Runtime& runtime) const;

 private:
  std::shared_ptr<detail::LaneCore> core_;
};

// Runs `f` in `lane` on the blocking pool of the current runtime and gives its value (or rethrows
// its exception), with a copy of the caller's context value. The awaiting task holds no worker
// thread meanwhile. If the task is cancelled,
// the await ends at once with operation_aborted; `f` itself cannot be interrupted and finishes
// unseen (still counted by its lane).
template <class F>
  requires std::invocable<F&>
auto run_blocking(BlockingLane lane, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::BlockingResult<R>>(lane.core_or(Runtime::current()));
  call->body = [result = call.get(), f = std::move(f), context = current_context().value]() mutable {
    TaskContext here{std::move(context)};
    ContextScope scope(&here);
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result->value.emplace(true);
      } else {
        result->value.emplace(f());
      }
    } catch (...) {
      result->error = std::current_exception();
    }
  };
  co_await detail::wait_on(*call, call);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

// The same in the general lane.
template <class F>
  requires std::invocable<F&>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(BlockingLane{}, std::move(f));
}

// Runs `f` in `lane` without waiting for it (closing connections, dropping the last reference
// to something whose destructor blocks). Exceptions of `f` are dropped.
template <class F>
  requires std::invocable<F&>
void post_blocking(const BlockingLane& lane, F f) {
  lane.core_or(Runtime::current())->submit([f = std::move(f)]() mutable {
    try {
      f();
    } catch (...) {
    }
  });
}

}  // namespace vellumdock::runtime
