#pragma once
// The task context: one value that belongs to a task, not to a thread (the logging layer keeps
// its current span here). A task's slot is made current on the thread for every step the task
// runs, and the thread's previous slot comes back when the step ends, so the value survives every
// co_await and never shows in another task that runs on the same thread in between.
//
//   runtime::TaskContext& here = runtime::current_context();  // the running task's, or the thread's
//   auto saved = std::exchange(here.value, make_mine());       // set for the rest of the task...
//   here.value = std::move(saved);                             // ...until put back
//
// Who gets which slot: every task of runtime::spawn a fresh, empty one; runtime::spawn_child and
// block_on one that starts with the caller's value; coroutines a task co_spawns on its own
// executor (with_timeout) share its slot; a run_blocking call runs with a copy of the caller's
// value, a post_blocking call (nobody waits for it) with none. A thread outside any task has a
// slot of its own. Nothing here locks: a slot is
// only touched by the one thread that runs its task's current step.
//
// Read the slot through current_context() only (never cache the reference across a co_await: the
// task may resume on another thread, and g++ may keep a thread_local's address across it).
#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace vellumdock::runtime {

struct TaskContext {
  std::shared_ptr<const void> value;
};
using ContextSlot = std::shared_ptr<TaskContext>;

// The slot of the task whose step this thread runs, else the thread's own.
TaskContext& current_context() noexcept;

// A new slot that starts with the current slot's value.
ContextSlot inherit_context();

// Makes `slot` current on this thread until the scope ends (the previous one comes back).
class ContextScope {
 public:
  explicit ContextScope(TaskContext* slot) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  TaskContext* saved_;
};

// An executor that runs everything it is given with its slot current, on `Inner`. Copies share
// one block holding the inner executor and the slot, so that the executor is two words and fits
// the small-object buffer of any_io_executor: wrapping it, and the work-tracking copies every
// asynchronous operation makes, allocate nothing. Of the properties, blocking (never / possibly)
// and relationship (fork / continuation) are kept and applied as a function is run; the others
// are queried from the inner executor. Outstanding work is not tracked (the runtime holds its
// io_context's work until it stops).
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, ContextSlot slot) : block_(new Block{{1}, std::move(inner), std::move(slot)}) {}
  ContextExecutor(const ContextExecutor& other) noexcept : block_(other.block_), never_(other.never_), continuation_(other.continuation_) {
    acquire(block_);
  }
  ContextExecutor(ContextExecutor&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)), never_(other.never_), continuation_(other.continuation_) {}
  ContextExecutor& operator=(ContextExecutor other) noexcept {
    std::swap(block_, other.block_);
    never_ = other.never_;
    continuation_ = other.continuation_;
    return *this;
  }
  ~ContextExecutor() { release(block_); }

  template <class Property>
    requires boost::asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    namespace ex = boost::asio::execution;
    if constexpr (std::is_convertible_v<Property, ex::blocking_t>) {
      return never_ ? ex::blocking_t(ex::blocking.never) : ex::blocking_t(boost::asio::query(block_->inner, p));
    } else if constexpr (std::is_convertible_v<Property, ex::relationship_t>) {
      return continuation_ ? ex::relationship_t(ex::relationship.continuation) : ex::relationship_t(ex::relationship.fork);
    } else {
      return boost::asio::query(block_->inner, p);
    }
  }
  ContextExecutor require(boost::asio::execution::blocking_t::never_t) const { return with(true, continuation_); }
  ContextExecutor require(boost::asio::execution::blocking_t::possibly_t) const { return with(false, continuation_); }
  ContextExecutor prefer(boost::asio::execution::blocking_t::never_t) const { return with(true, continuation_); }
  ContextExecutor prefer(boost::asio::execution::blocking_t::possibly_t) const { return with(false, continuation_); }
  ContextExecutor prefer(boost::asio::execution::relationship_t::fork_t) const { return with(never_, false); }
  ContextExecutor prefer(boost::asio::execution::relationship_t::continuation_t) const { return with(never_, true); }
  ContextExecutor prefer(boost::asio::execution::outstanding_work_t::tracked_t) const { return *this; }
  ContextExecutor prefer(boost::asio::execution::outstanding_work_t::untracked_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    namespace ex = boost::asio::execution;
    Bound<std::decay_t<F>> bound{Handle(block_), std::forward<F>(f)};
    const Inner& inner = block_->inner;
    if (never_ && continuation_) {
      boost::asio::prefer(boost::asio::require(inner, ex::blocking.never), ex::relationship.continuation)
          .execute(std::move(bound));
    } else if (never_) {
      boost::asio::require(inner, ex::blocking.never).execute(std::move(bound));
    } else if (continuation_) {
      boost::asio::prefer(inner, ex::relationship.continuation).execute(std::move(bound));
    } else {
      inner.execute(std::move(bound));
    }
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.block_ == b.block_ && a.never_ == b.never_ && a.continuation_ == b.continuation_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const noexcept { return block_->inner; }
  const ContextSlot& slot() const noexcept { return block_->slot; }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    Inner inner;
    ContextSlot slot;
  };
  static void acquire(Block* block) noexcept {
    if (block) block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Block* block) noexcept {
    if (block && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
  }
  // Keeps the block (and so the slot) alive while a function given to the executor waits and runs.
  class Handle {
   public:
    explicit Handle(Block* block) noexcept : block_(block) { acquire(block_); }
    Handle(Handle&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle() { release(block_); }
    TaskContext* slot() const noexcept { return block_->slot.get(); }

   private:
    Block* block_;
  };

  ContextExecutor with(bool never, bool continuation) const {
    ContextExecutor copy(*this);
    copy.never_ = never;
    copy.continuation_ = continuation;
    return copy;
  }

  // The handle is declared first, so the slot outlives the function it runs.
  template <class F>
  struct Bound {
    Handle handle;
    F f;
    void operator()() {
      ContextScope scope(handle.slot());
      std::move(f)();
    }
  };

  Block* block_;
  bool never_ = false;
  bool continuation_ = false;
};

}  // namespace vellumdock::runtime
