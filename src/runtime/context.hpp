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

// An executor that runs everything it is given with its slot current. Properties go to the
// wrapped executor; what require and prefer give back is wrapped with the same slot.
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, ContextSlot slot) noexcept : inner_(std::move(inner)), slot_(std::move(slot)) {}

  template <class Property>
    requires boost::asio::can_query<const Inner&, const Property&>::value
  decltype(auto) query(const Property& p) const {
    return boost::asio::query(inner_, p);
  }
  template <class Property>
    requires boost::asio::can_require<const Inner&, const Property&>::value
  auto require(const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::require(inner_, p))>;
    return ContextExecutor<Next>(boost::asio::require(inner_, p), slot_);
  }
  template <class Property>
    requires boost::asio::can_prefer<const Inner&, const Property&>::value
  auto prefer(const Property& p) const {
    using Next = std::decay_t<decltype(boost::asio::prefer(inner_, p))>;
    return ContextExecutor<Next>(boost::asio::prefer(inner_, p), slot_);
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Bound<std::decay_t<F>>{slot_, std::forward<F>(f)});
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.slot_ == b.slot_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

  const Inner& inner() const noexcept { return inner_; }
  const ContextSlot& slot() const noexcept { return slot_; }

 private:
  // The slot is declared first, so it outlives the function it runs.
  template <class F>
  struct Bound {
    ContextSlot slot;
    F f;
    void operator()() {
      ContextScope scope(slot.get());
      std::move(f)();
    }
  };

  Inner inner_;
  ContextSlot slot_;
};

}  // namespace vellumdock::runtime
